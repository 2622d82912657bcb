#pragma once
// The page-facing classification commands. Each takes its arguments already read and typed, and answers a
// JSON value or a failure text.
#include <expected>
#include <functional>
#include <string>

#include "base/job.hpp"
#include "classify/input.hpp"
#include "classify/progress.hpp"

namespace zavo::classify {

using Answer = std::expected<events::Payload, std::string>;

// Runs one classification on a thread of its own and waits for it; answers the output path as a JSON string.
Answer classify_from_model(const events::AppHandle& app, ClassifyInput input);

namespace detail {
// classify_from_model with the job body given: lets the command's handling of a job that ends abnormally be
// exercised. The job owns the request it is given (it moves the features in place and lets go of what it no
// longer needs).
using JobBody =
    std::function<base::JobResult<std::string>(const events::AppHandle&, ClassifyInput, const std::string&)>;
Answer classify_from_model_with(const JobBody& body, const events::AppHandle& app, ClassifyInput input);
}  // namespace detail

// Asks the classification of `input_path` to stop; answers null, or "Failed to set cancel flag".
Answer cancel_classification(const std::string& input_path,
                             events::CancelFlagMap& flags = classification_cancel_flags());

}  // namespace zavo::classify
