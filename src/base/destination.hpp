#pragma once
// Where a job's output goes, decided once: the output path is walked when the job starts, name by name, the
// symbolic links on the way followed by this code, and the folder where the walk ends is opened. Every later
// step (the scratch files, the checks, the exchange that puts the output in place) works on that folder's
// descriptor and the final name in it. A path that changes while the job runs can then no longer lead the
// output anywhere else.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/posix.hpp"  // UniqueFd, FileIdentity

namespace zavo::base {

class Destination {
 public:
  // Walks `path` from the current folder (from the root when absolute), one name at a time, and opens the
  // folder that holds its final name; that name need not exist. A symbolic link on the way, at the final
  // name too, is read in the folder that holds it (a relative target counts from there) and its target
  // walked in turn; a link in a sticky folder that others may write is followed only when it belongs to the
  // folder's owner or to this process's effective user, the rule Linux applies to such folders when
  // fs.protected_symlinks is on, applied here whatever that setting. Fails with the system's message:
  // "Permission denied (os error 13)" for a link that rule refuses, "No such file or directory (os error
  // 2)" for a missing folder, "Not a directory (os error 20)", "Too many levels of symbolic links (os error
  // 40)" for a loop, "Is a directory (os error 21)" for a path that ends in a folder's name ("dir/", "..").
  // `kept` is a file the destination never replaces, whatever name it comes to have: the job's input.
  static std::expected<Destination, std::string> decide(const std::filesystem::path& path,
                                                        std::optional<FileIdentity> kept = std::nullopt);

  // The path the links led to (for messages): the folder as the path named it, joined with the name that
  // the links at the final name led to.
  const std::filesystem::path& path() const { return path_; }
  // The opened folder (a path descriptor) and the final name in it.
  int folder() const { return folder_->get(); }
  const std::string& name() const { return name_; }

  // Whether this process may make names in the folder (write it and search it), as putting a file there
  // needs: the system's judgement for the effective user, the superuser's rights and a read-only file system
  // included. Refused with the system's message: "Permission denied (os error 13)", "Read-only file system
  // (os error 30)".
  std::expected<void, std::string> folder_writable() const;

  // True when the final name holds the kept file now.
  bool holds_kept() const;

  // Whether the file at the final name may be replaced now, looked at without following a link: nothing
  // there (nullopt), or a regular file that is none of the kept ones and that this process may write (its
  // permission bits). Refused with what makes it so: "{path} changed into a symbolic link while the job
  // ran" (the links were followed to their end when decided), "Is a directory (os error 21)", "not a
  // regular file", "{path} now names the job's input file", or the system's message ("Permission denied (os
  // error 13)" for a file this process may not write, as opening it for writing would be refused).
  std::expected<std::optional<mode_t>, std::string> replaceable() const { return replaceable(name_); }
  // The same judgement of what `name` in the folder holds: what an exchange took out of the final name.
  std::expected<std::optional<mode_t>, std::string> replaceable(const std::string& name) const;

 private:
  Destination(std::shared_ptr<UniqueFd> folder, std::string name, std::filesystem::path path,
              std::optional<FileIdentity> kept)
      : folder_(std::move(folder)), name_(std::move(name)), path_(std::move(path)), kept_(kept) {}

  std::shared_ptr<UniqueFd> folder_;  // shared by copies: the scratch files made here keep it open
  std::string name_;
  std::filesystem::path path_;
  std::optional<FileIdentity> kept_;
};

}  // namespace zavo::base
