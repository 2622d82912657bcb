/*
 * Runs each classification on a thread of its own under a cancel flag keyed by the input path,
 * waits for it, and turns how the thread ended into a JSON answer or a failure text.
 * cancel_classification sets that same flag.
 */
#include "classify/commands.hpp"

#include <fmt/format.h>

#include <variant>

#include "classify/job.hpp"

namespace zavo::classify {

Answer classify_from_model(const events::AppHandle& app, ClassifyInput input) {
  return detail::classify_from_model_with(run_classification, app, std::move(input));
}

Answer detail::classify_from_model_with(const JobBody& body, const events::AppHandle& app, ClassifyInput input) {
  // The key is copied because input is moved into the job.
  const std::string cancel_key = input.input_path;
  // The flag is reset to false first, so a cancel left over from an earlier run on this path
  // cannot stop this one.
  auto& flags = classification_cancel_flags();
  (void)flags.set(cancel_key, false);  // an unusable map is skipped silently

  // The lambda captures locals by reference, which holds only because this call waits for the
  // thread to end.
  auto end = base::run_job_thread<base::JobResult<std::string>>(
      [&body, &app, &input, &cancel_key] { return body(app, std::move(input), cancel_key); });
  if (auto* not_started = std::get_if<base::ThreadNotStarted>(&end)) {
    // Nothing ran, so the entry goes and the page learns why.
    (void)flags.remove(cancel_key);
    return std::unexpected(fmt::format("Failed to start classification thread: {}", not_started->reason));
  }
  if (std::holds_alternative<base::ThreadPanicked>(end))
    return std::unexpected(std::string("Classification thread panicked"));
  (void)flags.remove(cancel_key);
  auto& result = std::get<base::JobResult<std::string>>(end);
  // A job that ran but failed answers its own message.
  if (!result) return std::unexpected(std::move(result.error().message));
  return events::Payload(std::move(*result));
}

Answer cancel_classification(const std::string& input_path, events::CancelFlagMap& flags) {
  // This only sets the flag; the job checks it under its own key and stops on its own.
  if (!flags.set(input_path, true)) return std::unexpected(std::string("Failed to set cancel flag"));
  return events::Payload(nullptr);
}

}  // namespace zavo::classify
