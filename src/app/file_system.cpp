#include "app/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "base/beneath.hpp"
#include "base/posix.hpp"
#include "base/utf8.hpp"

namespace zavo::app {
namespace {

namespace fs = std::filesystem;

// The names of an absolute path below "/", without "." and empty ones; nothing when one is "..".
std::optional<std::vector<std::string>> names_of(const fs::path& path) {
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::nullopt;
    names.push_back(name);
  }
  return names;
}

std::string forbidden(std::string_view path) {
  return fmt::format("forbidden path: {}", path);
}

// The failure of an open beneath the scope: a link that would lead out is a forbidden path, the rest the
// system's reason.
std::string open_failure(const ScopedPath& p, std::string_view doing, int error) {
  if (error == EXDEV || error == ELOOP) return forbidden(p.shown);
  return fmt::format("cannot {} {}: {}", doing, p.shown, base::os_error_text(error));
}

std::expected<base::UniqueFd, int> open_scoped(const ScopedPath& p, int flags) {
  // The directory itself is the application's own, named by its configuration: links to it are followed.
  const int root = ::open(p.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return std::unexpected(errno);
  const base::UniqueFd root_fd(root);
  return base::open_beneath(root_fd.get(), p.relative, flags);
}

std::string too_large(const ScopedPath& p, std::uint64_t size) {
  return fmt::format("file too large to read whole: {} ({} bytes, at most {})", p.shown, size, kMaxReadBytes);
}

// The file `p` names, opened beneath the scope for reading, with its size; anything but a regular file is
// refused (a FIFO must not block the open, nor a read later).
std::expected<std::pair<base::UniqueFd, std::uint64_t>, std::string> open_regular(const ScopedPath& p) {
  auto fd = open_scoped(p, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(open_failure(p, "read", fd.error()));
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(open_failure(p, "read", errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("not a regular file: {}", p.shown));
  return std::pair{std::move(*fd), static_cast<std::uint64_t>(st.st_size)};
}

// The whole file, read from the descriptor opened beneath the scope.
std::expected<std::vector<std::uint8_t>, std::string> read_whole(const ScopedPath& p) {
  auto opened = open_regular(p);
  if (!opened) return std::unexpected(opened.error());
  const int fd = opened->first.get();
  const std::uint64_t size = opened->second;
  if (size > kMaxReadBytes) return std::unexpected(too_large(p, size));
  try {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size), 0);
    std::size_t filled = 0;
    for (;;) {
      std::uint8_t probe[4096];
      // Into the room the size gave; past it, a probe tells whether the file grew meanwhile.
      const bool in_room = filled < out.size();
      const ssize_t got =
          in_room ? ::read(fd, out.data() + filled, out.size() - filled) : ::read(fd, probe, sizeof probe);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(open_failure(p, "read", errno));
      }
      if (got == 0) break;
      if (!in_room) {
        const std::size_t grown = out.size() + static_cast<std::size_t>(got);
        if (grown > kMaxReadBytes) return std::unexpected(too_large(p, grown));
        out.insert(out.end(), probe, probe + got);
      }
      filled += static_cast<std::size_t>(got);
    }
    out.resize(filled);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(fmt::format("not enough memory to read {} ({} bytes)", p.shown, size));
  }
}

// A text file handed to the page a line at a time (read_text_file_lines), from the descriptor opened beneath
// the scope. A line ends at "\n", a "\r" before it dropped; a last line without "\n" counts, as it is. The
// bytes go as they are: the page decodes them.
class LineReader : public PageResources::Resource {
 public:
  LineReader(base::UniqueFd fd, std::string shown) : fd_(std::move(fd)), shown_(std::move(shown)) {}

  // The next line, or nothing once the lines are done.
  std::expected<std::optional<std::vector<std::uint8_t>>, std::string> next() {
    std::lock_guard lock(mutex_);  // two calls for one id may run at once
    try {
      for (;;) {
        const auto newline =
            std::find(buffer_.begin() + static_cast<std::ptrdiff_t>(scanned_), buffer_.end(), '\n');
        if (newline != buffer_.end()) {
          const auto at = static_cast<std::size_t>(newline - buffer_.begin());
          return take(at, at + 1);
        }
        scanned_ = buffer_.size();
        if (done_) {
          if (start_ == buffer_.size()) return std::nullopt;
          return take(buffer_.size(), buffer_.size());
        }
        if (auto more = read_more(); !more) return std::unexpected(more.error());
      }
    } catch (const std::bad_alloc&) {
      return std::unexpected(fmt::format("not enough memory to read a line of {}", shown_));
    }
  }

 private:
  static constexpr std::size_t kChunk = 64 << 10;

  // The line from start_ to `end`; `next` is past its "\n", if it has one.
  std::vector<std::uint8_t> take(std::size_t end, std::size_t next) {
    std::size_t cut = end;
    if (next > end && cut > start_ && buffer_[cut - 1] == '\r') --cut;
    std::vector<std::uint8_t> line;
    line.reserve(cut - start_ + 1);  // room for the byte the answer ends with
    line.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                buffer_.begin() + static_cast<std::ptrdiff_t>(cut));
    start_ = scanned_ = next;
    return line;
  }

  // Keeps only the line begun so far, then reads on; a line longer than kMaxReadBytes is refused.
  std::expected<void, std::string> read_more() {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    scanned_ -= start_;
    start_ = 0;
    if (buffer_.size() > kMaxReadBytes)
      return std::unexpected(
          fmt::format("line too long to read: {} (more than {} bytes)", shown_, kMaxReadBytes));
    const std::size_t had = buffer_.size();
    buffer_.resize(had + kChunk);
    ssize_t got;
    do {
      got = ::read(fd_.get(), buffer_.data() + had, kChunk);
    } while (got < 0 && errno == EINTR);
    const int error = errno;
    buffer_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0)
      return std::unexpected(fmt::format("cannot read {}: {}", shown_, base::os_error_text(error)));
    done_ = got == 0;
    return {};
  }

  std::mutex mutex_;
  base::UniqueFd fd_;
  std::string shown_;
  std::vector<std::uint8_t> buffer_;  // read from the file; what lies before start_ was handed out
  std::size_t start_ = 0;             // where the next line begins
  std::size_t scanned_ = 0;           // no "\n" lies between start_ and here
  bool done_ = false;                 // the file's end was read
};

Answer open_lines(Application& app, const ScopedPath& p, std::uint64_t document) {
  auto opened = open_regular(p);
  if (!opened) return std::unexpected(opened.error());
  auto rid =
      app.page_resources().add(std::make_shared<LineReader>(std::move(opened->first), p.shown), document);
  if (!rid) return std::unexpected(rid.error());
  return events::Payload(*rid);
}

// The next line's bytes and a 0, or the byte 1 once the lines are done. The file is closed at its end and
// after a failure.
Answer next_line(Application& app, std::uint32_t rid) {
  const auto reader = app.page_resources().get<LineReader>(rid);
  if (!reader) return std::unexpected(no_such_resource(rid));
  auto line = reader->next();
  if (!line || !*line) app.page_resources().close(rid);
  if (!line) return std::unexpected(line.error());
  if (!*line) return events::Payload::binary({1});
  (*line)->push_back(0);
  return events::Payload::binary(std::move(**line));
}

Answer exists(const ScopedPath& p) {
  auto fd = open_scoped(p, O_PATH);
  if (fd) return events::Payload(true);
  if (fd.error() == ENOENT || fd.error() == ENOTDIR) return events::Payload(false);
  return std::unexpected(open_failure(p, "look up", fd.error()));
}

// Creates the directory `p` names; with `recursive`, also the missing ones above it, each opened beneath
// the one before. An existing directory is no failure.
Answer make_directory(const ScopedPath& p, bool recursive, mode_t mode) {
  if (p.relative.empty() || recursive) {
    // The scope's directory itself lies outside the scope's reach: created by its configured name.
    std::error_code ec;
    if (recursive) {
      fs::create_directories(p.root, ec);
    } else {
      fs::create_directory(p.root, ec);
    }
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", p.root.string(), ec.message()));
    if (p.relative.empty()) return events::Payload(nullptr);
  }
  const fs::path relative(p.relative);
  std::vector<std::string> steps;
  std::string start;  // where the steps begin, beneath the scope's directory
  if (recursive) {
    for (const auto& part : relative) steps.push_back(part.string());
  } else {
    steps.push_back(relative.filename().string());
    start = relative.parent_path().string();
  }
  auto at = open_scoped({p.root, start, p.shown}, O_PATH | O_DIRECTORY);
  if (!at) return std::unexpected(open_failure(p, "create", at.error()));
  for (const std::string& step : steps) {
    if (::mkdirat(at->get(), step.c_str(), mode) != 0 && errno != EEXIST)
      return std::unexpected(open_failure(p, "create", errno));
    // What is there now must be a directory (a file of that name is "File exists").
    auto next = base::open_beneath(at->get(), step, O_PATH | O_DIRECTORY);
    if (!next)
      return std::unexpected(open_failure(p, "create", next.error() == ENOTDIR ? EEXIST : next.error()));
    at = std::move(next);
  }
  return events::Payload(nullptr);
}

Answer read_dir(const ScopedPath& p) {
  auto fd = open_scoped(p, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(open_failure(p, "list", fd.error()));
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd->get()), ::closedir);
  if (!dir) return std::unexpected(open_failure(p, "list", errno));
  fd->release();
  events::Payload entries = events::Payload::array();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
    }
    // A name that is not UTF-8 is given with U+FFFD in place of its bad bytes: pages take text only.
    entries.push_back({{"name", base::to_utf8_lossy(name)},
                       {"isDirectory", type == DT_DIR},
                       {"isFile", type == DT_REG},
                       {"isSymlink", type == DT_LNK}});
  }
  if (errno != 0) return std::unexpected(open_failure(p, "list", errno));
  return entries;
}

json::Read<std::optional<BaseDirectory>> read_base(const json::Value& value) {
  return json::read_optional<BaseDirectory>(value, read_base_directory);
}

template <class T>
json::Read<std::optional<T>> read_optional_value(const json::Value& value,
                                                 json::Read<T> (*read)(const json::Value&)) {
  return json::read_optional<T>(value, read);
}

json::Read<bool> read_bool(const json::Value& value) {
  if (!value.is_boolean()) return std::unexpected(json::invalid_type(value, "a boolean"));
  return value.get<bool>();
}

json::Read<std::uint32_t> read_u32(const json::Value& value) {
  return json::read_unsigned<std::uint32_t>(value, "u32");
}

const json::Field<FileOptions> kFileOptions[] = {
    json::member_field("baseDir", &FileOptions::base_dir, read_base, true),
};
const json::Field<FileOptions> kMkdirOptions[] = {
    json::member_field(
        "mode", &FileOptions::mode,
        [](const json::Value& v) { return read_optional_value<std::uint32_t>(v, read_u32); }, true),
    json::member_field(
        "recursive", &FileOptions::recursive,
        [](const json::Value& v) { return read_optional_value<bool>(v, read_bool); }, true),
    json::member_field("baseDir", &FileOptions::base_dir, read_base, true),
};

Answer run(Application& app, const AppDirs& dirs, const Call& call, std::uint64_t document) {
  const std::string& command = call.command;
  const Arguments args(command, call.payload);
  if (command == "fs|read_text_file_lines_next") {
    auto rid = args.required<std::uint32_t>("rid", read_u32);
    if (!rid) return std::unexpected(rid.error());
    return next_line(app, *rid);
  }
  auto path = args.required<std::string>("path", json::read_string);
  if (!path) return std::unexpected(path.error());
  const bool mkdir = command == "fs|mkdir";
  auto options = args.optional<FileOptions>("options", mkdir ? read_mkdir_options : read_file_options);
  if (!options) return std::unexpected(options.error());
  const FileOptions given = options->value_or(FileOptions{});
  std::optional<fs::path> base;
  if (given.base_dir) {
    auto dir = base_directory(dirs, *given.base_dir);
    if (!dir) return std::unexpected(dir.error());
    base = std::move(*dir);
  }
  auto scoped = scope_of(dirs, *path, base);
  if (!scoped) return std::unexpected(scoped.error());
  if (command == "fs|exists") return exists(*scoped);
  if (mkdir)
    return make_directory(*scoped, given.recursive.value_or(false),
                          static_cast<mode_t>(given.mode.value_or(0777) & 07777));
  if (command == "fs|read_dir") return read_dir(*scoped);
  if (command == "fs|read_file" || command == "fs|read_text_file") {
    auto bytes = read_whole(*scoped);
    if (!bytes) return std::unexpected(bytes.error());
    return events::Payload::binary(std::move(*bytes));
  }
  if (command == "fs|read_text_file_lines") return open_lines(app, *scoped, document);
  return std::unexpected(fmt::format("Command {} is not available in this application", command));
}

}  // namespace

std::expected<ScopedPath, std::string> scope_of(const AppDirs& dirs, std::string_view text,
                                                const std::optional<fs::path>& base) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(forbidden(text));
  fs::path path(text);
  if (base) path = *base / path;
  if (!path.is_absolute()) return std::unexpected(forbidden(text));
  const auto names = names_of(path);
  if (!names) return std::unexpected(forbidden(text));
  // The innermost directory of the scope that holds the path, by its configured name or its real one.
  std::optional<fs::path> root;
  std::size_t depth = 0;
  for (const fs::path* dir : {&dirs.config, &dirs.data, &dirs.local_data, &dirs.cache, &dirs.log}) {
    std::error_code ec;
    for (const fs::path& spelling : {*dir, fs::canonical(*dir, ec)}) {
      const auto root_names = spelling.is_absolute() ? names_of(spelling) : std::nullopt;
      if (!root_names || root_names->size() > names->size() || (root && root_names->size() <= depth))
        continue;
      if (!std::equal(root_names->begin(), root_names->end(), names->begin())) continue;
      root = spelling;
      depth = root_names->size();
    }
  }
  if (!root) return std::unexpected(forbidden(text));
  std::string relative;
  for (std::size_t i = depth; i < names->size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative += (*names)[i];
  }
  return ScopedPath{*root, std::move(relative), path.string()};
}

json::Read<FileOptions> read_file_options(const json::Value& value) {
  return json::read_record<FileOptions>(value, "FileOptions", kFileOptions);
}

json::Read<FileOptions> read_mkdir_options(const json::Value& value) {
  return json::read_record<FileOptions>(value, "MkdirOptions", kMkdirOptions);
}

bool serve_file_system_command(Application& app, const AppDirs& dirs, Call& call) {
  if (!call.command.starts_with("fs|")) return false;
  // The document the call came from, taken now, on the thread that sees the page replaced.
  const std::uint64_t document = app.page_resources().document();
  app.runtime().spawn(Runtime::Lane::Short, [&app, dirs, document, call = std::move(call)]() mutable {
    try {
      call.responder.answer(run(app, dirs, call, document));
    } catch (const std::exception& e) {
      call.responder.reject(fmt::format("Command {} failed: {}", call.command, e.what()));
    }
  });
  return true;
}

}  // namespace zavo::app
