/*
 * Wraps a libpsl context behind a shared, immutable object and asks it for registrable domains.
 * load prefers the newer of the packaged and built-in lists and records whether the object must
 * free the context. registrable_domain first screens the host with is_ip_host and a character
 * check, lower-casing as it goes, so libpsl only ever sees lower-case ASCII host names.
 */
#include "app/public_suffix.hpp"

#include <libpsl.h>

#include <algorithm>

namespace zavo::app {

std::shared_ptr<const PublicSuffixList> PublicSuffixList::load() {
  // psl_latest compares the built-in list's date with the packaged file's and loads the newer.
  if (psl_ctx_t* latest = psl_latest(nullptr))
    return std::shared_ptr<const PublicSuffixList>(new PublicSuffixList(latest, latest));
  if (const psl_ctx_t* builtin = psl_builtin())
    return std::shared_ptr<const PublicSuffixList>(new PublicSuffixList(builtin, nullptr));
  return nullptr;
}

PublicSuffixList::~PublicSuffixList() {
  if (owned_ != nullptr) psl_free(owned_);
}

bool is_ip_host(std::string_view host) {
  if (host.starts_with('[')) return true;
  const std::size_t dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  // A trailing dot leaves an empty last label, which is not taken as an address.
  if (last.empty()) return false;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() < 2 || last[0] != '0' || (last[1] != 'x' && last[1] != 'X')) return false;
  return std::all_of(last.begin() + 2, last.end(),
                     [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

std::optional<std::string> PublicSuffixList::registrable_domain(std::string_view host) const {
  // Empty labels, leading or trailing dots and IP hosts are refused before any lookup.
  if (host.empty() || host.front() == '.' || host.back() == '.' ||
      host.find("..") != std::string_view::npos || is_ip_host(host))
    return std::nullopt;
  std::string lower;
  lower.reserve(host.size());
  for (char c : host) {
    // libpsl wants lower-case text; anything but letters, digits, hyphens and dots is no host name here.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return std::nullopt;
    lower.push_back(c);
  }
  const char* domain = psl_registrable_domain(list_, lower.c_str());
  // libpsl returns null when the host is itself a public suffix.
  if (domain == nullptr) return std::nullopt;
  return std::string(domain);
}

}  // namespace zavo::app
