#pragma once
// Path tests the jobs share.
#include <filesystem>

namespace zavo::base {

// True when the path names an existing file of any kind, links followed (a dangling link names nothing).
bool path_exists(const std::filesystem::path& path);

}  // namespace zavo::base
