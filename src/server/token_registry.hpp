#pragma once
// The files the server may hand out, each under a random token. Entries are only ever added.
#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zavo::server {

class TokenRegistry {
 public:
  // Copy of the path registered under `token` (an exact key), if any.
  std::optional<std::string> path_for(std::string_view token) const;
  // The token of `path` (compared byte for byte), if it has one.
  std::optional<std::string> token_for(std::string_view path) const;
  // Registers `path` under `token`. Answers the token the path ends up with: an earlier token of the same
  // path wins; nullopt when `token` already names another path (the caller draws a new one).
  std::optional<std::string> add(std::string token, std::string path);
  std::size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

  mutable std::shared_mutex mutex_;
  Map paths_by_token_;
  Map tokens_by_path_;  // reverse index, so that asking again for a path is no scan
};

}  // namespace zavo::server
