#pragma once
// Where a conversion writes: the default output beside the input; whether two paths name one file.
#include <filesystem>

namespace zavo::convert {

// "{stem}.copc.laz" in the input's folder; the stem is the input's file name without its last extension
// and without one trailing ".copc" (this letter case only).
std::filesystem::path default_output_path(const std::filesystem::path& input);

// True when both paths name one existing file (hard links and symbolic links included).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace zavo::convert
