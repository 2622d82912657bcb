#include "app/origin.hpp"

#include <algorithm>
#include <charconv>

namespace zavo::app {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// 0 marks a scheme with no known default; to_string never prints port 0.
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// A host name of dot-separated labels of letters, digits and hyphens (no empty label, no hyphen at a
// label's ends), or an IPv6 literal in brackets.
bool valid_host(std::string_view h) {
  // The limit of 253 applies to the whole host. A bracketed literal is checked only for hex
  // digits, ':' and '.', not against the full IPv6 grammar.
  if (h.empty() || h.size() > 253) return false;
  if (h.front() == '[') {
    return h.back() == ']' && h.size() > 2 &&
           std::all_of(h.begin() + 1, h.end() - 1, [](char c) {
             return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
           });
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = h.find('.', start);
    // For "a.b" the labels are "a" and "b". "a..b" and "a." both yield an empty label and are
    // refused.
    const std::string_view label = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '-'; }))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<Origin> Origin::parse(std::string_view text) {
  // Text without "://" is refused. Userinfo such as "user@host" fails later, since valid_host
  // allows no '@'.
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = text.substr(0, sep);
  std::string_view authority = text.substr(sep + 3);
  if (!valid_scheme(scheme)) return std::nullopt;
  Origin o;
  std::transform(scheme.begin(), scheme.end(), std::back_inserter(o.scheme), lower);
  o.port = default_port(o.scheme);
  // The port: digits after the last colon outside an IPv6 literal.
  const std::size_t colon = authority.rfind(':');
  // For "[::1]:8080" the last colon has no ']' after it, so 8080 is the port. For "[::1]" a ']'
  // follows the colon, so the default port is kept.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535 ||
        !std::all_of(digits.begin(), digits.end(), is_digit))
      return std::nullopt;
    o.port = static_cast<std::uint16_t>(value);
    authority = authority.substr(0, colon);
  }
  if (!valid_host(authority)) return std::nullopt;
  std::transform(authority.begin(), authority.end(), std::back_inserter(o.host), lower);
  return o;
}

std::optional<Origin> Origin::of_url(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::size_t end = url.find_first_of("/?#", sep + 3);
  return parse(url.substr(0, end));
}

std::string Origin::to_string() const {
  std::string text = scheme + "://" + host;
  if (port != default_port(scheme) && port != 0) text += ":" + std::to_string(port);
  return text;
}

bool OriginPattern::matches(const Origin& o) const {
  if (o.scheme != origin.scheme || o.port != origin.port) return false;
  if (kind == Kind::Exact) return o.host == origin.host;
  // At least one whole label in front of the parent domain: "a.zavo.example" for "zavo.example", never
  // "evilzavo.example" nor "zavo.example" itself.
  const std::string& parent = origin.host;
  // For host "a.zavo.example" (14 chars) and parent "zavo.example" (12): 14 > 13, the suffix
  // matches, and the character at index 1 is '.'.
  if (o.host.size() <= parent.size() + 1 || !o.host.ends_with(parent) || o.host[o.host.size() - parent.size() - 1] != '.')
    return false;
  // Without a suffix list a subdomain pattern never matches. A host whose registrable domain lies
  // deeper than parent is refused.
  return suffixes != nullptr && suffixes->registrable_domain(o.host) == parent;
}

bool OriginPolicy::admits(std::string_view text) const {
  const auto origin = Origin::parse(text);
  if (!origin) return false;
  // Unparsable text, or a policy with no patterns, admits nothing.
  return std::any_of(patterns_.begin(), patterns_.end(), [&](const OriginPattern& p) { return p.matches(*origin); });
}

}  // namespace zavo::app
