#pragma once
// The page-facing conversion commands. Each takes its arguments already read and typed, and answers a
// JSON value or a failure text.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/job.hpp"
#include "convert/progress.hpp"

namespace zavo::convert {

using Answer = std::expected<events::Payload, std::string>;

// Runs one conversion on a thread of its own and waits for it; answers the output path as a JSON string.
Answer convert_file(const events::AppHandle& app, const std::string& input_path,
                    const std::optional<std::string>& output_path, const std::optional<CrsOptions>& crs);

namespace detail {
// convert_file with the job body given: lets the command's handling of a job that ends abnormally be
// exercised.
using JobBody = std::function<base::JobResult<std::string>(const ConversionJob&)>;
Answer convert_file_with(const JobBody& body, const events::AppHandle& app, const std::string& input_path,
                         const std::optional<std::string>& output_path, const std::optional<CrsOptions>& crs);
}  // namespace detail

// Asks the conversion of `input_path` to stop; answers null, or "Failed to set cancel flag".
Answer cancel_conversion(const std::string& input_path,
                         events::CancelFlagMap& flags = conversion_cancel_flags());

// What kind of LAS/LAZ file `path` is: {"valid","isCopc","hasCrs","epsgCode","pointCount","pointFormat",
// "fileSize","message"}.
Answer validate_file(const std::string& path);

// {"valid","code","name"}: whether the code is known, and its name.
Answer validate_epsg(std::uint16_t code);

}  // namespace zavo::convert
