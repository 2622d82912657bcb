#pragma once
// What the classification's commands and its job share at run time: the cancel flags and the
// "classification-progress" event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "events/app_handle.hpp"
#include "events/cancel_flags.hpp"

namespace zavo::classify {

inline constexpr std::string_view kClassificationProgressEvent = "classification-progress";

struct ClassificationProgress {
  std::string file;
  std::uint32_t percent = 0;
  std::string status;
  std::optional<std::string> message;

  // {"file","percent","status","message"} in this order; an absent message is null.
  events::Payload to_json() const;
};

// The process-wide map of classification cancel requests, made on first use; apart from the conversion's, so
// that a cancel for one kind of job never reaches the other.
events::CancelFlagMap& classification_cancel_flags();
bool is_classification_cancelled(std::string_view path);

// Sends one "classification-progress" event. Failures are dropped: the caller never learns of them.
void emit_classification_progress(const events::AppHandle& app, std::string_view file, std::uint32_t percent,
                                  std::string_view status, std::optional<std::string> message);

}  // namespace zavo::classify
