#include "app/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "base/beneath.hpp"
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

// The whole file, read from the descriptor opened beneath the scope, into a std::string or byte vector.
template <class Container>
std::expected<Container, std::string> read_whole(const ScopedPath& p) {
  auto fd = open_scoped(p, O_RDONLY | O_NONBLOCK | O_NOCTTY);  // a FIFO must not block the open
  if (!fd) return std::unexpected(open_failure(p, "read", fd.error()));
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(open_failure(p, "read", errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("not a regular file: {}", p.shown));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxReadBytes) return std::unexpected(too_large(p, size));
  try {
    Container out(static_cast<std::size_t>(size), 0);
    std::size_t filled = 0;
    for (;;) {
      char probe[4096];
      // Into the room the size gave; past it, a probe tells whether the file grew meanwhile.
      const bool in_room = filled < out.size();
      const ssize_t got = in_room ? ::read(fd->get(), out.data() + filled, out.size() - filled)
                                  : ::read(fd->get(), probe, sizeof probe);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(open_failure(p, "read", errno));
      }
      if (got == 0) break;
      if (!in_room) {
        if (out.size() + static_cast<std::size_t>(got) > kMaxReadBytes) return std::unexpected(too_large(p, out.size() + static_cast<std::size_t>(got)));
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

Answer exists(const ScopedPath& p) {
  auto fd = open_scoped(p, O_PATH);
  if (fd) return events::Payload(true);
  if (fd.error() == ENOENT || fd.error() == ENOTDIR) return events::Payload(false);
  return std::unexpected(open_failure(p, "look up", fd.error()));
}

// Creates the directory `p` names; with `recursive`, also the missing ones above it, each opened beneath
// the one before. An existing directory is no failure.
Answer make_directory(const ScopedPath& p, bool recursive) {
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
    if (::mkdirat(at->get(), step.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(open_failure(p, "create", errno));
    // What is there now must be a directory (a file of that name is "File exists").
    auto next = base::open_beneath(at->get(), step, O_PATH | O_DIRECTORY);
    if (!next) return std::unexpected(open_failure(p, "create", next.error() == ENOTDIR ? EEXIST : next.error()));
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
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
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

Answer read_text(const ScopedPath& p, bool lines) {
  auto contents = read_whole<std::string>(p);
  if (!contents) return std::unexpected(contents.error());
  // Text must be UTF-8 to travel as JSON text.
  if (!base::is_valid_utf8(*contents)) return std::unexpected(fmt::format("not UTF-8 text: {}", p.shown));
  if (!lines) return events::Payload(std::move(*contents));
  events::Payload out = events::Payload::array();
  std::size_t start = 0;
  while (start < contents->size()) {
    std::size_t end = contents->find('\n', start);
    if (end == std::string::npos) end = contents->size();
    std::size_t cut = end;
    if (cut > start && (*contents)[cut - 1] == '\r') --cut;
    out.push_back(contents->substr(start, cut - start));
    start = end + 1;
  }
  return out;
}

Answer run(const AppDirs& dirs, const std::string& command, const Arguments& args) {
  auto path = args.required<std::string>("path", json::read_string);
  if (!path) return std::unexpected(path.error());
  auto base = args.optional<std::string>("baseDir", json::read_string);
  if (!base) return std::unexpected(base.error());
  auto scoped = scope_of(dirs, *path, *base);
  if (!scoped) return std::unexpected(scoped.error());
  if (command == "fs|exists") return exists(*scoped);
  if (command == "fs|mkdir") {
    auto recursive = args.optional<bool>("recursive", [](const json::Value& v) -> json::Read<bool> {
      if (!v.is_boolean()) return std::unexpected(json::invalid_type(v, "a boolean"));
      return v.get<bool>();
    });
    if (!recursive) return std::unexpected(recursive.error());
    return make_directory(*scoped, recursive->value_or(false));
  }
  if (command == "fs|read_dir") return read_dir(*scoped);
  if (command == "fs|read_file") {
    auto bytes = read_whole<std::vector<std::uint8_t>>(*scoped);
    if (!bytes) return std::unexpected(bytes.error());
    return events::Payload::binary(std::move(*bytes));
  }
  if (command == "fs|read_text_file") return read_text(*scoped, false);
  if (command == "fs|read_text_file_lines") return read_text(*scoped, true);
  return std::unexpected(fmt::format("Command {} is not available in this application", command));
}

}  // namespace

std::expected<ScopedPath, std::string> scope_of(const AppDirs& dirs, std::string_view text,
                                                std::optional<std::string_view> base_dir) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(forbidden(text));
  fs::path path(text);
  if (base_dir) {
    auto base = dirs.named(*base_dir);
    if (!base) return std::unexpected(fmt::format("unknown directory: {}", *base_dir));
    path = *base / path;
  }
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
      if (!root_names || root_names->size() > names->size() || (root && root_names->size() <= depth)) continue;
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

bool serve_file_system_command(Application& app, const AppDirs& dirs, Call& call) {
  if (!call.command.starts_with("fs|")) return false;
  app.runtime().spawn(Runtime::Lane::Short, [dirs, call = std::move(call)]() mutable {
    try {
      const Arguments args(call.command, call.payload);
      call.responder.answer(run(dirs, call.command, args));
    } catch (const std::exception& e) {
      call.responder.reject(fmt::format("Command {} failed: {}", call.command, e.what()));
    }
  });
  return true;
}

}  // namespace zavo::app
