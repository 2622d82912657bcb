/*
 * Builds the JSON payload of a classification progress event, keeps the process-wide
 * classification cancel map in a function-local static, and emits progress events while swallowing
 * any exception.
 */
#include "classify/progress.hpp"

namespace zavo::classify {

events::Payload ClassificationProgress::to_json() const {
  events::Payload payload = events::Payload::object();
  payload["file"] = file;
  payload["percent"] = percent;
  payload["status"] = status;
  payload["message"] = message ? events::Payload(*message) : events::Payload(nullptr);
  return payload;
}

events::CancelFlagMap& classification_cancel_flags() {
  static events::CancelFlagMap flags;
  return flags;
}

bool is_classification_cancelled(std::string_view path) {
  return classification_cancel_flags().is_cancelled(path);
}

void emit_classification_progress(const events::AppHandle& app, std::string_view file, std::uint32_t percent,
                                  std::string_view status, std::optional<std::string> message) {
  // The payload and its strings are built inside the try, so a failed allocation is dropped along
  // with a failed emit, and the result of emit is ignored.
  try {
    ClassificationProgress progress{std::string(file), percent, std::string(status), std::move(message)};
    (void)app.emit(kClassificationProgressEvent, progress.to_json());
  } catch (...) {
    // A failed emission changes nothing: the job carries on.
  }
}

}  // namespace zavo::classify
