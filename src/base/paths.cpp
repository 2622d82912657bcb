/*
 * Answers whether a path exists without throwing: any stat failure counts as no file.
 */
#include "base/paths.hpp"

#include <system_error>

namespace zavo::base {

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace zavo::base
