#pragma once
// What the conversion's commands, its job and the job's COPC stage share at run time: the cancel flags,
// the "conversion-progress" event, the job record and the "crs" argument.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/record_reader.hpp"
#include "events/app_handle.hpp"
#include "events/cancel_flags.hpp"

namespace zavo::convert {

inline constexpr std::string_view kConversionProgressEvent = "conversion-progress";

// The three optional EPSG codes of a conversion.
struct CrsOptions {
  std::optional<std::uint16_t> source_epsg;    // "sourceEpsg"
  std::optional<std::uint16_t> target_epsg;    // "targetEpsg"
  std::optional<std::uint16_t> vertical_epsg;  // "verticalEpsg"
  bool operator==(const CrsOptions&) const = default;
};

// Reads "crs" from an object or a three-element array; null gives no codes. The error is the reader's
// message ("invalid type: ..., expected struct CrsOptions", "invalid length 2, expected struct CrsOptions
// with 3 elements", ...).
json::Read<CrsOptions> read_crs_options(const json::Value& value);

struct ConversionProgress {
  std::string file;
  std::uint32_t percent = 0;
  std::uint64_t points_processed = 0;
  std::uint64_t total_points = 0;
  std::string status;
  std::optional<std::string> message;

  // {"file","percent","pointsProcessed","totalPoints","status","message"} in this order.
  events::Payload to_json() const;
};

// The process-wide map of conversion cancel requests, made on first use.
events::CancelFlagMap& conversion_cancel_flags();
bool is_conversion_cancelled(std::string_view cancel_key);

// Sends one "conversion-progress" event. Failures are dropped: the caller never learns of them.
void emit_conversion_progress(const events::AppHandle& app, std::string_view file, std::uint32_t percent,
                              std::uint64_t points_processed, std::uint64_t total_points,
                              std::string_view status, std::optional<std::string> message);

// The warning of a loop whose reader stopped at a read error: points it kept reading past are dropped on
// purpose, never in silence. "Warning: {unread} points skipped (read error: {error})", `unread` being the
// announced points that were not read and `error` the first read error.
std::string read_error_warning(std::uint64_t unread, std::string_view error);

// min(base + trunc(done / total * span), cap): the quotient and product in 64-bit floating point, clamped
// below at 0 (a NaN counts as 0), truncated toward zero; a zero total with work done counts as complete.
std::uint32_t stage_percent(std::uint64_t done, std::uint64_t total, std::uint32_t base, std::uint32_t span,
                            std::uint32_t cap);

// What convert_file hands to the job's thread.
struct ConversionJob {
  events::AppHandle app_handle;
  std::filesystem::path input_path;
  std::string event_file;  // "inputPath" as the page sent it
  std::string cancel_key;  // "inputPath" as the page sent it
  std::filesystem::path output_path;
  std::string output_text;
  CrsOptions crs;
};

}  // namespace zavo::convert
