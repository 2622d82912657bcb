/*
 * Keeps two maps in step under one shared mutex: lookups take a shared lock and may run together,
 * while add takes the exclusive lock so that both maps change as one.
 */
#include "server/token_registry.hpp"

#include <mutex>

namespace zavo::server {

std::optional<std::string> TokenRegistry::path_for(std::string_view token) const {
  std::shared_lock lock(mutex_);
  if (auto it = paths_by_token_.find(token); it != paths_by_token_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> TokenRegistry::token_for(std::string_view path) const {
  std::shared_lock lock(mutex_);
  if (auto it = tokens_by_path_.find(path); it != tokens_by_path_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> TokenRegistry::add(std::string token, std::string path) {
  std::unique_lock lock(mutex_);
  // The path is checked first, so an already registered path keeps its token even when the new
  // token is free.
  if (auto it = tokens_by_path_.find(path); it != tokens_by_path_.end()) return it->second;
  if (paths_by_token_.contains(token)) return std::nullopt;
  paths_by_token_.emplace(token, path);
  tokens_by_path_.emplace(std::move(path), token);
  return token;
}

std::size_t TokenRegistry::size() const {
  std::shared_lock lock(mutex_);
  return paths_by_token_.size();
}

}  // namespace zavo::server
