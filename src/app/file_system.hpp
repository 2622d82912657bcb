#pragma once
// The file-system plugin: existence tests, directory creation and listing, and whole-file reading, confined
// to the application's five directories. A path is matched to the directory it lies in by its text, then
// opened beneath that directory's descriptor (base/beneath.hpp): a symbolic link inside, placed or swapped in
// while a call runs, never leads a call outside. The commands run on the runtime, off the UI thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/framework.hpp"

namespace zavo::app {

// The largest file read whole: what a page's typed array and the road to it take in one piece.
inline constexpr std::uint64_t kMaxReadBytes = std::uint64_t{1} << 31;

// A path of the scope: the directory it lies in and the rest of it below that directory.
struct ScopedPath {
  std::filesystem::path root;  // one of the five directories, as configured or as the system resolves it
  std::string relative;        // "/"-separated, "" for the directory itself
  std::string shown;           // the path as the messages name it
};

// Where `path` (or `base_dir`/`path`) lies. Refused with "forbidden path: {}" when it is relative without a
// base, holds a ".." component or a NUL, or lies below none of the five directories (the innermost one
// that holds it is taken); "unknown directory: {}" for a base that names none.
std::expected<ScopedPath, std::string> scope_of(const AppDirs& dirs, std::string_view path,
                                                std::optional<std::string_view> base_dir = std::nullopt);

// Serves "fs|exists", "fs|mkdir", "fs|read_dir", "fs|read_file", "fs|read_text_file" and
// "fs|read_text_file_lines" as tasks on the application's runtime; false for any other name. read_file
// answers a binary value (events::Payload::binary).
bool serve_file_system_command(Application& app, const AppDirs& dirs, Call& call);

}  // namespace zavo::app
