#pragma once
// The last stage of every conversion: the source's points, shuffled, into the COPC writer, then the
// written file read back three ways.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/destination.hpp"
#include "base/job.hpp"
#include "convert/progress.hpp"
#include "las/header.hpp"

namespace zavo::convert {

// ceil(count * 46 / 2^20) in 64-bit floating point, saturating: the memory the writer's level-of-detail
// placement needs, in MiB. Reported, never enforced.
std::uint64_t estimated_ram_mib(std::uint64_t count);

// Writes `source_path`'s points as a COPC file and verifies it; answers `output_text`. The file is written
// aside, in the folder of `destination` (what the job decided for `output_path` as it started), and moved
// onto the output only then: a failure or a cancel leaves what was there untouched.
base::JobResult<std::string> write_copc_and_verify(
    const std::filesystem::path& source_path, las::LasHeader header, std::uint64_t count,
    const std::filesystem::path& output_path, const base::Destination& destination,
    const std::string& output_text, const events::AppHandle& app, const std::string& event_file,
    const std::string& cancel_key);

// Reads the written file back: raw header fields, COPC records and hierarchy, up to 100 points.
std::expected<void, std::string> verify_copc_output(const std::filesystem::path& output_path,
                                                    const events::AppHandle& app,
                                                    const std::string& event_file);

}  // namespace zavo::convert
