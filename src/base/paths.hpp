#pragma once
// Path tests the jobs share: whether a path names anything, whether two paths name one file, and where a
// chain of symbolic links at a path ends.
#include <expected>
#include <filesystem>
#include <string>

#include "base/posix.hpp"  // os_error_text, which these report in

namespace zavo::base {

// True when the path names an existing file of any kind, links followed (a dangling link names nothing).
bool path_exists(const std::filesystem::path& path);

// True when both paths name one existing file (hard links and symbolic links included).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The path that the symbolic links at `path`'s final name lead to, one link after another: `path` itself
// when it names no link; a relative link target counts from the folder of its link. The end need not exist
// (a dangling link gives the path it names). Folders on the way are left to the system to follow. Fails
// with the system's message, "Too many levels of symbolic links (os error 40)" for a loop.
std::expected<std::filesystem::path, std::string> link_target(const std::filesystem::path& path);

}  // namespace zavo::base
