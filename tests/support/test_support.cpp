#include "support/test_support.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace zavo::test {

std::filesystem::path testdata(const std::string& relative) {
  return std::filesystem::path(ZAVO_TESTDATA_DIR) / relative;
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

bool make_output_links(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  write_bytes(dir / "notes.txt", {'n', 'o', 't', 'e', 's'});
  if (::mkfifo((dir / "pipe.copc.laz").c_str(), 0600) != 0) return false;
  fs::create_directory(dir / "kept");
  write_bytes(dir / "kept" / "real.copc.laz", {'o', 'l', 'd'});
  fs::create_symlink("notes.txt", dir / "to_notes.copc.laz");
  fs::create_symlink("pipe.copc.laz", dir / "to_pipe.copc.laz");
  fs::create_symlink("kept/real.copc.laz", dir / "to_real.copc.laz");
  return true;
}

std::map<std::string, std::string> folder_contents(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::vector<fs::path> folders{dir};
  while (!folders.empty()) {
    const fs::path folder = folders.back();
    folders.pop_back();
    for (const auto& entry : fs::directory_iterator(folder)) {
      const auto name = entry.path().lexically_relative(dir).string();
      switch (const auto type = entry.symlink_status().type()) {
        case fs::file_type::symlink:
          out[name] = "link " + fs::read_symlink(entry.path()).string();
          break;
        case fs::file_type::regular: {
          const auto bytes = read_bytes(entry.path());
          out[name] = "file " + std::string(bytes.begin(), bytes.end());
          break;
        }
        case fs::file_type::directory:
          out[name] = "folder";
          folders.push_back(entry.path());
          break;
        default:
          out[name] = "other " + std::to_string(static_cast<int>(type));
      }
    }
  }
  return out;
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("zavo-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                      std::to_string(rd() % 1000000));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zavo::test
