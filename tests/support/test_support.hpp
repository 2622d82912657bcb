#pragma once
// Helpers shared by the module tests: fixture paths and scratch directories.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zavo::test {

// Path of a file under the shared test data folder, e.g. testdata("pdal/simple.las").
std::filesystem::path testdata(const std::string& relative);

// Whole file as bytes (empty when it cannot be read).
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// The names in a folder (not in its sub-folders).
std::set<std::string> names_in(const std::filesystem::path& dir);

// What a folder holds, sub-folders included, by relative name: "file {bytes}", "link {target}" (never
// followed), "folder" or "other {type}". To see that a job left a folder as it was.
std::map<std::string, std::string> folder_contents(const std::filesystem::path& dir);

// The outputs a job may be pointed at through links, made in `dir`: notes.txt ("notes"), a FIFO
// pipe.copc.laz, kept/real.copc.laz ("old"), and the links to_notes.copc.laz, to_pipe.copc.laz and
// to_real.copc.laz to them. False when the FIFO cannot be made.
bool make_output_links(const std::filesystem::path& dir);

// A fresh directory under the system temp folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace zavo::test
