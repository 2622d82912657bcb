#pragma once
// Web origins and the rule that admits a page's calls: an exact scheme, host and port, or any host one or
// more labels below a registrable domain that is still that domain's own (by the Public Suffix List).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/public_suffix.hpp"

namespace zavo::app {

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::uint16_t port = 0;  // the scheme's default when none is written
  bool operator==(const Origin&) const = default;

  // A serialised origin, "scheme://host" or "scheme://host:port", and nothing else: no path, query, user
  // information or trailing slash; "null" and opaque origins are refused.
  static std::optional<Origin> parse(std::string_view text);
  // The origin of an absolute http(s) or custom-scheme URL ("https://a.b/x?y" gives https://a.b).
  static std::optional<Origin> of_url(std::string_view url);
  std::string to_string() const;
};

struct OriginPattern {
  enum class Kind { Exact, Subdomains };
  Kind kind = Kind::Exact;
  Origin origin;  // for Subdomains: the scheme, port and registrable (parent) domain
  // For Subdomains: a host below the parent matches only while the parent is still its registrable domain,
  // so that a public suffix inside the parent's names ("s3.amazonaws.com" under "amazonaws.com") is not
  // covered. Without a list nothing matches.
  std::shared_ptr<const PublicSuffixList> suffixes;

  bool matches(const Origin& origin) const;
};

class OriginPolicy {
 public:
  void admit(OriginPattern pattern) { patterns_.push_back(std::move(pattern)); }
  // Whether a call from a page of this serialised origin is admitted.
  bool admits(std::string_view origin) const;
  const std::vector<OriginPattern>& patterns() const { return patterns_; }

 private:
  std::vector<OriginPattern> patterns_;
};

}  // namespace zavo::app
