#pragma once
// The file-system plugin: existence tests, directory creation and listing, whole-file reading and reading a
// text file line by line, confined to the application's five directories. A path is matched to the
// directory it lies in by its text, then opened beneath that directory's descriptor (base/beneath.hpp): a
// symbolic link inside, placed or swapped in while a call runs, never leads a call outside. The commands run
// on the runtime, off the UI thread.
//
// The arguments are those of the framework's page API: {path, options: {baseDir}} ({mode, recursive,
// baseDir} for mkdir), baseDir a number of the framework's base directories; read_text_file_lines_next
// takes {rid}. File contents travel as bytes (events::Payload::binary), which the page decodes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/framework.hpp"
#include "app/paths.hpp"

namespace zavo::app {

// The largest file read whole, and the longest line: what a page's typed array and the road to it take in
// one piece.
inline constexpr std::uint64_t kMaxReadBytes = std::uint64_t{1} << 31;

// A path of the scope: the directory it lies in and the rest of it below that directory.
struct ScopedPath {
  std::filesystem::path root;  // one of the five directories, as configured or as the system resolves it
  std::string relative;        // "/"-separated, "" for the directory itself
  std::string shown;           // the path as the messages name it
};

// Where `path` (or `base`/`path`) lies. Refused with "forbidden path: {}" when it is relative without a
// base, holds a ".." component or a NUL, or lies below none of the five directories (the innermost one
// that holds it is taken).
std::expected<ScopedPath, std::string> scope_of(
    const AppDirs& dirs, std::string_view path,
    const std::optional<std::filesystem::path>& base = std::nullopt);

// The "options" argument: every member may be absent or null, members of other names are ignored.
struct FileOptions {
  std::optional<BaseDirectory> base_dir;  // what a relative path is relative to
  std::optional<std::uint32_t> mode;      // mkdir: the new directories' permission bits
  std::optional<bool> recursive;          // mkdir: the missing directories above too
};
// {baseDir} (an object, or an array of the values in that order), for every command but mkdir.
json::Read<FileOptions> read_file_options(const json::Value& value);
// {mode, recursive, baseDir}, for mkdir.
json::Read<FileOptions> read_mkdir_options(const json::Value& value);

// Serves "fs|exists", "fs|mkdir", "fs|read_dir", "fs|read_file", "fs|read_text_file",
// "fs|read_text_file_lines" and "fs|read_text_file_lines_next" as tasks on the application's runtime; false
// for any other name. read_file and read_text_file answer the file's bytes; read_text_file_lines opens the
// file as a resource of the page and answers its id; read_text_file_lines_next {rid} answers the next
// line's bytes followed by a 0, or the single byte 1 once the lines are done (the file is then closed, as it
// is after a failure to read).
bool serve_file_system_command(Application& app, const AppDirs& dirs, Call& call);

}  // namespace zavo::app
