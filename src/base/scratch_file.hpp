#pragma once
// A file a job writes before its result is complete, in the folder where the result goes (a Destination).
//
// Where the file system allows, the file has no name at all (O_TMPFILE) until commit() gives it the
// destination's, so that a process that dies, however it dies, leaves nothing behind (but in the few system
// calls of a commit that replaces an existing file, see commit()). Elsewhere it is named
// "{final name}.{16 random hex digits}{ending}" (the final name shortened where the whole would pass the
// system's 255 bytes), created exclusively, so that it never is, replaces or later removes a file that
// existed before, and it is listed among the live scratch files that the end of the process removes. Either
// way it goes on every way out of the job unless it was committed.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/destination.hpp"

namespace zavo::base {

class ScratchFile {
 public:
  // A scratch file in the destination's folder. Fails with the system's message (the folder's, for one
  // that is not writable).
  static std::expected<ScratchFile, std::string> create(const Destination& destination,
                                                        std::string_view ending);

  ScratchFile(ScratchFile&& other) noexcept;
  ScratchFile& operator=(ScratchFile&& other) noexcept;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  // Removes the file unless it was committed; a failure to remove is ignored.
  ~ScratchFile();

  // Where the file is opened, to write it from its start or to read it back: "/proc/self/fd/{n}" (its
  // name in the folder only on a system without /proc). Valid while this object lives.
  const std::filesystem::path& path() const { return path_; }
  // The file the scratch file becomes.
  const Destination& destination() const { return destination_; }
  // False for an unnamed file.
  bool named() const { return named_; }

  // Brings the file's data to the disk, then gives it the destination's final name in the destination's
  // folder. To a name nothing holds, an unnamed file is linked straight (a link never replaces anything).
  // Otherwise the final name is looked at (Destination::replaceable: a link, anything but a regular file, a
  // kept file or one this process may not write is refused), the new file gets the permission bits of the
  // file there (where the file system keeps any), takes a fresh name beside it and is exchanged with the
  // final name in one step; what the exchange took out is judged by the same rule, and removed, or put back
  // and refused: nothing that held the final name ever loses its name. Where the file system exchanges no
  // names, the fresh name is renamed over the final name instead (a rename replaces a link put there since
  // the look, never what the link leads to). Termination signals wait for the commit's names to settle (see
  // handle_termination_signals). After success the file is no longer removed. Fails with the refusal or the
  // system's message; the file stays to be removed and whatever held the final name is left as it was.
  std::expected<void, std::string> commit();

 private:
  ScratchFile(int fd, std::filesystem::path path, Destination destination, std::string name,
              std::string_view ending, int listed);
  static std::expected<ScratchFile, std::string> create_named(const Destination& destination,
                                                              std::string_view ending);
  std::expected<void, std::string> replace_final_name();
  std::optional<std::expected<void, std::string>> exchange_into_place(const std::string& from);
  bool holds_this_file(const std::string& name) const;
  void release() noexcept;

  int fd_ = -1;  // open until the object goes; -1 once moved from
  std::filesystem::path path_;
  Destination destination_;
  std::string name_;  // the named file's name in the folder; empty for an unnamed file
  std::string ending_;
  bool named_ = false;
  bool committed_ = false;
  int listed_ = -1;  // the named file's place among the live scratch files, or -1
};

// For tests: where a commit stands when the hook runs. Start: as it begins, after the data reached the
// disk (a path changed here changed after every check made before the commit). BeforeRename: after the
// final name was looked at and the file has the name it is exchanged or renamed from, just before that.
enum class CommitStep { Start, BeforeRename };
// For tests: `hook` runs at both steps of every commit from now on (none: no hook).
void set_commit_hook(std::function<void(CommitStep)> hook);

// Removes every named scratch file that is live, once the commits under way are done, and refuses to create
// or commit any from then on: for the end of the process, when no job will come to commit or remove its own
// (the window's close).
void remove_live_scratch_files() noexcept;

// Has SIGTERM, SIGINT, SIGHUP and SIGQUIT, where their action is still the default one, end the process as
// they would have, but only once no commit is under way (a commit's names settle in a few system calls:
// its fresh name and the final one), and after the live named scratch files were removed. For every
// program that runs jobs; a signal may come to any of its threads.
void handle_termination_signals();

// For tests: named scratch files, as on a file system without unnamed ones (true), or the usual choice.
void force_named_scratch_files(bool on);
// For tests: commits rename over the final name, as on a file system that exchanges no names (true), or
// exchange where the file system can.
void force_rename_without_exchange(bool on);

}  // namespace zavo::base
