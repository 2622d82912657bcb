#pragma once
// Where a conversion writes by default: beside the input.
#include <filesystem>

namespace zavo::convert {

// "{stem}.copc.laz" in the input's folder; the stem is the input's file name without its last extension
// and without one trailing ".copc" (this letter case only).
std::filesystem::path default_output_path(const std::filesystem::path& input);

}  // namespace zavo::convert
