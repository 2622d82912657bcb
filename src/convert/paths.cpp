#include "convert/paths.hpp"

#include <string>

namespace zavo::convert {
namespace {

// The path without trailing separators and trailing "." components, which do not name a file.
std::filesystem::path without_trailing_parts(const std::filesystem::path& path) {
  std::string text = path.native();
  for (;;) {
    if (text.size() > 1 && text.back() == '/') {
      text.pop_back();
    } else if (text.size() > 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
    } else {
      break;
    }
  }
  return text;
}

// The final file name, or empty when the path ends in no name (a root, "." or "..").
std::string final_name(const std::filesystem::path& path) {
  const std::filesystem::path file = path.filename();
  if (file == "." || file == "..") return {};
  return file.native();
}

// The name without its last extension; a leading full stop starts no extension.
std::string stem_of(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

std::filesystem::path default_output_path(const std::filesystem::path& input) {
  const auto path = without_trailing_parts(input);
  std::string stem = stem_of(final_name(path));
  if (stem.ends_with(".copc")) stem.resize(stem.size() - 5);
  auto folder = path.has_relative_path() ? path.parent_path() : path;
  return folder / (stem + ".copc.laz");
}

}  // namespace zavo::convert
