#pragma once
// A file a job writes before its result is complete, in the folder of the file the result becomes.
//
// Where the file system allows, the file has no name at all (O_TMPFILE) until commit() gives it the
// destination's, so that a process that dies, however it dies, leaves nothing behind. Elsewhere it is named
// "{destination's name}.{16 random hex digits}{ending}", created exclusively, so that it never is, replaces
// or later removes a file that existed before, and it is listed among the live scratch files that
// remove_live_scratch_files() removes when the process ends. Either way it goes on every way out of the job
// unless it was committed.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zavo::base {

class ScratchFile {
 public:
  // A scratch file for `destination`. A symbolic link at `destination` is followed to where it leads (see
  // link_target): that path is the destination, and the link stays a link. Fails with the system's message
  // (the folder's, for a folder that is missing or not writable).
  static std::expected<ScratchFile, std::string> create(const std::filesystem::path& destination,
                                                        std::string_view ending);

  ScratchFile(ScratchFile&& other) noexcept;
  ScratchFile& operator=(ScratchFile&& other) noexcept;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  // Removes the file unless it was committed; a failure to remove is ignored.
  ~ScratchFile();

  // Where the file is opened, to write it from its start or to read it back: "/proc/self/fd/{n}" for an
  // unnamed file, its name otherwise. Valid while this object lives.
  const std::filesystem::path& path() const { return path_; }
  // The file the scratch file becomes (links at the path it was created for followed).
  const std::filesystem::path& destination() const { return destination_; }
  // False for an unnamed file.
  bool named() const { return named_; }

  // Brings the file's data to the disk, then gives it the destination's name, replacing a file there in one
  // step: an unnamed file is linked straight to that name when nothing holds it, else under a fresh name
  // beside it that is then renamed over it. After success it is no longer removed. Fails with the system's
  // message; the file stays to be removed and whatever held the destination is left as it was.
  std::expected<void, std::string> commit();

 private:
  ScratchFile(int fd, std::filesystem::path path, std::filesystem::path destination, std::string_view ending,
              bool named, int listed);
  static std::expected<ScratchFile, std::string> create_named(const std::filesystem::path& destination,
                                                              std::string_view ending);
  std::expected<void, std::string> link_over_destination();
  void release() noexcept;

  int fd_ = -1;  // open until the object goes; -1 once moved from
  std::filesystem::path path_;
  std::filesystem::path destination_;
  std::string ending_;
  bool named_ = false;
  bool committed_ = false;
  int listed_ = -1;  // the named file's place among the live scratch files, or -1
};

// Removes every named scratch file that is live, and refuses to create named ones from then on: for the end
// of the process, when no job will come to commit or remove its own (the window's close, a termination
// signal). Async-signal-safe.
void remove_live_scratch_files() noexcept;

// Has SIGTERM, SIGINT, SIGHUP and SIGQUIT, where their action is still the default one, remove the live
// scratch files before they end the process as they would have.
void remove_scratch_files_on_termination_signals();

// For tests: named scratch files, as on a file system without unnamed ones (true), or the usual choice.
void force_named_scratch_files(bool on);

}  // namespace zavo::base
