#pragma once
// A file a job writes before its result is complete: beside the file the result becomes, under a name no
// other file has. It is created exclusively, so it never is, replaces or later removes a file that existed
// before; it is removed on every way out unless the job moves it into place.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zavo::base {

class ScratchFile {
 public:
  // Creates the empty file "{destination's name}.{16 random hex digits}{ending}" in the destination's
  // folder. When `destination` is a symbolic link, the file the link names is the destination (it is written
  // through the link, as opening the link would). Fails with the system's message.
  static std::expected<ScratchFile, std::string> create(const std::filesystem::path& destination,
                                                        std::string_view ending);

  ScratchFile(ScratchFile&& other) noexcept;
  ScratchFile& operator=(ScratchFile&& other) noexcept;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  // Removes the file unless it was committed; a failure to remove is ignored.
  ~ScratchFile();

  const std::filesystem::path& path() const { return path_; }

  // Renames the file onto its destination, replacing a file there in one step; after success it is no
  // longer removed. Fails with the system's message, and the file stays to be removed.
  std::expected<void, std::string> commit();

 private:
  ScratchFile(std::filesystem::path path, std::filesystem::path destination);
  void remove() noexcept;

  std::filesystem::path path_;  // empty once committed or moved from
  std::filesystem::path destination_;
};

}  // namespace zavo::base
