/*
 * Implements the pieces the conversion's commands, job and COPC stage share: reading the "crs"
 * argument, building and sending the progress event, wording the read-error warning, mapping a
 * stage's progress onto a percent band, and the cancel flags. The cancel map is one instance per
 * process, made on the first call. Sending a progress event never throws, so a job's loop carries
 * on whatever the event channel does.
 */
#include "convert/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace zavo::convert {

json::Read<CrsOptions> read_crs_options(const json::Value& value) {
  if (value.is_null()) return CrsOptions{};
  auto code = [](const json::Value& v) { return json::read_optional<std::uint16_t>(v, json::read_u16); };
  // Static, so the field table is built once and shared by every later call.
  static const std::array<json::Field<CrsOptions>, 3> fields{{
      json::member_field("sourceEpsg", &CrsOptions::source_epsg, code, true),
      json::member_field("targetEpsg", &CrsOptions::target_epsg, code, true),
      json::member_field("verticalEpsg", &CrsOptions::vertical_epsg, code, true),
  }};
  return json::read_record<CrsOptions>(value, "CrsOptions", fields);
}

events::Payload ConversionProgress::to_json() const {
  events::Payload payload = events::Payload::object();
  payload["file"] = file;
  payload["percent"] = percent;
  payload["pointsProcessed"] = points_processed;
  payload["totalPoints"] = total_points;
  payload["status"] = status;
  // A missing message goes out as JSON null rather than being left out, so the payload always
  // carries all six keys.
  payload["message"] = message ? events::Payload(*message) : events::Payload(nullptr);
  return payload;
}

std::string read_error_warning(std::uint64_t unread, std::string_view error) {
  return fmt::format("Warning: {} points skipped (read error: {})", unread, error);
}

std::uint32_t stage_percent(std::uint64_t done, std::uint64_t total, std::uint32_t base, std::uint32_t span,
                            std::uint32_t cap) {
  // Example: done 500 of total 1000 with span 80 gives 0.5 * 80 = 40, so base 15 gives 55. A zero
  // total with done > 0 divides to +infinity and ends at the cap; 0 of 0 is NaN and gives base.
  double share = static_cast<double>(done) / static_cast<double>(total) * static_cast<double>(span);
  if (!(share > 0.0)) share = 0.0;                    // negative or NaN
  share = std::trunc(std::min(share, 4294967295.0));  // saturate like a float-to-u32 conversion
  // The sum stays in double, so base + share cannot wrap a 32-bit integer before the cap applies.
  return static_cast<std::uint32_t>(std::min(static_cast<double>(base) + share, static_cast<double>(cap)));
}

events::CancelFlagMap& conversion_cancel_flags() {
  // A function-local static: the standard makes its first construction thread-safe, and every
  // caller gets the same map.
  static events::CancelFlagMap flags;
  return flags;
}

bool is_conversion_cancelled(std::string_view cancel_key) {
  return conversion_cancel_flags().is_cancelled(cancel_key);
}

void emit_conversion_progress(const events::AppHandle& app, std::string_view file, std::uint32_t percent,
                              std::uint64_t points_processed, std::uint64_t total_points,
                              std::string_view status, std::optional<std::string> message) {
  // The try also covers building the record, whose string copies can throw.
  try {
    ConversionProgress progress{std::string(file),   percent,           points_processed, total_points,
                                std::string(status), std::move(message)};
    (void)app.emit(kConversionProgressEvent, progress.to_json());
  } catch (...) {
    // A failed emission changes nothing: the job carries on.
  }
}

}  // namespace zavo::convert
