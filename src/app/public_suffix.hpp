#pragma once
// The Public Suffix List, through libpsl: which part of a host name is registrable (the public suffix, such
// as "co.uk" or "github.io", and one label more). The list is the newer of libpsl's built-in copy and the
// system's packaged one; no copy lives in this program.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct psl_ctx_st;

namespace zavo::app {

class PublicSuffixList {
 public:
  // The system's list, or nullptr when libpsl has none to give.
  static std::shared_ptr<const PublicSuffixList> load();

  // The registrable domain of an ASCII host name (letter case ignored; internationalised names in their
  // punycode form, as engines report them), in lower case. Nothing for a public suffix itself, an IP
  // address, or text that is not a plain host name (an empty label, a trailing dot, a byte outside ASCII).
  std::optional<std::string> registrable_domain(std::string_view host) const;

  ~PublicSuffixList();
  PublicSuffixList(const PublicSuffixList&) = delete;
  PublicSuffixList& operator=(const PublicSuffixList&) = delete;

 private:
  PublicSuffixList(const psl_ctx_st* list, psl_ctx_st* owned) : list_(list), owned_(owned) {}
  const psl_ctx_st* list_;
  psl_ctx_st* owned_;  // freed with the object; null for the built-in list
};

// Whether a host is an IP address: an IPv6 literal in brackets, or a name whose last label is a number
// (decimal, or hexadecimal after "0x"), which URL parsers read as IPv4.
bool is_ip_host(std::string_view host);

}  // namespace zavo::app
