// Which pages may call the application, and the fixed configuration.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/public_suffix.hpp"

namespace zavo::app {
namespace {

TEST(Origins, OnlyTheAdmittedPagesAndNoLookAlikes) {
  const auto production = build_config({false, "https://app.zavo.example/"});
  const auto development = build_config({true, "https://app.zavo.example/"});
  ASSERT_TRUE(production && development);
  struct Case {
    const char* origin;
    bool production, development;
  };
  const Case cases[] = {
      {"https://app.zavo.example", true, true},       // the hosted origin
      {"https://APP.Zavo.Example", true, true},       // host names ignore letter case
      {"https://app.zavo.example:443", true, true},   // the default port written out
      {"https://maps.zavo.example", true, true},      // a subdomain of its parent domain
      {"https://a.b.zavo.example", true, true},       // a deeper one
      {"zavo://localhost", true, true},               // local content of the application
      {"http://localhost:3000", false, true},         // the development server, in development builds only
      {"https://zavo.example", false, false},         // the parent domain itself
      {"https://evilzavo.example", false, false},     // a look-alike host
      {"https://zavo.example.evil.test", false, false},  // a suffix trick
      {"https://app.zavo.example.evil.test", false, false},
      {"http://app.zavo.example", false, false},      // another scheme
      {"https://app.zavo.example:8443", false, false},  // another port
      {"http://localhost:3001", false, false},
      {"https://localhost:3000", false, false},
      {"http://127.0.0.1:3000", false, false},
      {"http://localhost", false, false},
      {"null", false, false},                         // opaque origins (sandboxed frames, files)
      {"", false, false},
      {"https://app.zavo.example/", false, false},    // not an origin: a path
      {"https://user@app.zavo.example", false, false},
      {"https://app.zavo.example.", false, false},
      {"https://.zavo.example", false, false},
      {"file://", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(production->origins.admits(c.origin), c.production);
    EXPECT_EQ(development->origins.admits(c.origin), c.development);
  }
  // A hosted origin of two labels is its own parent: never a whole top-level domain.
  const auto short_host = build_config({false, "https://zavo.example/"});
  ASSERT_TRUE(short_host);
  EXPECT_TRUE(short_host->origins.admits("https://app.zavo.example"));
  EXPECT_FALSE(short_host->origins.admits("https://other.example"));
}

// The parent domain is the hosted origin's registrable domain by the system's Public Suffix List: subdomains
// of the hosted owner's names, never another owner's under a shared suffix.
TEST(Origins, ParentDomainByThePublicSuffixList) {
  struct Case {
    const char* hosted;  // the production address
    const char* origin;  // a calling page
    bool admitted;
  };
  const Case cases[] = {
      // A registrable domain under a two-label suffix.
      {"https://zavo.co.uk/", "https://zavo.co.uk", true},
      {"https://zavo.co.uk/", "https://app.zavo.co.uk", true},
      {"https://zavo.co.uk/", "https://a.b.zavo.co.uk", true},
      {"https://zavo.co.uk/", "https://evil.co.uk", false},
      {"https://zavo.co.uk/", "https://co.uk", false},
      {"https://zavo.co.uk/", "https://app.zavo.co.uk:8443", false},
      {"https://zavo.co.uk/", "http://app.zavo.co.uk", false},
      {"https://app.zavo.co.uk/", "https://maps.zavo.co.uk", true},
      {"https://app.zavo.co.uk/", "https://zavo.co.uk", false},  // the parent itself is no subdomain
      {"https://app.zavo.co.uk/", "https://evil.co.uk", false},
      // A hosted origin that is a public suffix's direct child keeps itself and its own subdomains.
      {"https://app.github.io/", "https://app.github.io", true},
      {"https://app.github.io/", "https://x.app.github.io", true},
      {"https://app.github.io/", "https://attacker.github.io", false},
      {"https://app.github.io/", "https://github.io", false},
      // A suffix inside the parent's names belongs to others: its names are not the parent's subdomains.
      {"https://console.amazonaws.com/", "https://docs.amazonaws.com", true},
      {"https://console.amazonaws.com/", "https://bucket.s3.amazonaws.com", false},
      // A public suffix, an IP address: no parent, the hosted origin alone.
      {"https://github.io/", "https://github.io", true},
      {"https://github.io/", "https://attacker.github.io", false},
      {"https://192.168.1.10/", "https://192.168.1.10", true},
      {"https://192.168.1.10/", "https://7.168.1.10", false},
      {"https://192.168.1.10/", "https://1.10", false},
      {"https://[::1]/", "https://[::1]", true},
      {"https://intranet/", "https://app.intranet", false},
      // Letter case and the default port, in the build setting and in the caller.
      {"https://Zavo.CO.uk/", "https://APP.zavo.co.uk", true},
      {"https://Zavo.CO.uk/", "https://evil.CO.UK:443", false},
      {"https://zavo.co.uk:8443/", "https://app.zavo.co.uk:8443", true},
      {"https://zavo.co.uk:8443/", "https://app.zavo.co.uk", false},
      // A trailing dot names another origin.
      {"https://zavo.co.uk/", "https://app.zavo.co.uk.", false},
      // Internationalised names in punycode, as the engine reports them: 公司.cn is a public suffix.
      {"https://app.zavo.xn--55qx5d.cn/", "https://maps.zavo.xn--55qx5d.cn", true},
      {"https://app.zavo.xn--55qx5d.cn/", "https://evil.xn--55qx5d.cn", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} calls {}", c.origin, c.hosted));
    const auto config = build_config({false, c.hosted});
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->origins.admits(c.origin), c.admitted);
  }
  // Build settings that name no origin the engine would report: a trailing dot, a host outside ASCII.
  for (const char* bad : {"https://zavo.co.uk./", "https://zävo.de/"})
    EXPECT_FALSE(build_config({false, bad})) << bad;
}

TEST(Origins, RegistrableDomainsAndIpHosts) {
  const auto list = PublicSuffixList::load();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->registrable_domain("a.b.zavo.co.uk"), "zavo.co.uk");
  EXPECT_EQ(list->registrable_domain("WWW.Zavo.CO.UK"), "zavo.co.uk");
  EXPECT_EQ(list->registrable_domain("foo.bar.ck"), "foo.bar.ck");  // a wildcard rule, *.ck
  EXPECT_EQ(list->registrable_domain("www.ck"), "www.ck");          // and its exception, !www.ck
  for (const char* none : {"co.uk", "github.io", "zavo.co.uk.", ".zavo.co.uk", "a..zavo.co.uk", "", "192.168.1.10",
                           "127.1", "0x7f.1", "[::1]", "zävo.de"})
    EXPECT_EQ(list->registrable_domain(none), std::nullopt) << none;
  EXPECT_TRUE(is_ip_host("10.0.0.0x1f"));
  EXPECT_FALSE(is_ip_host("zavo.co.uk"));
  EXPECT_FALSE(is_ip_host("app.0xy"));
}

TEST(Configuration, WindowBaseAddressAndPermissions) {
  const auto production = build_config({false, "https://app.zavo.example/"});
  ASSERT_TRUE(production);
  EXPECT_EQ(production->base_url, "https://app.zavo.example/");
  EXPECT_EQ(build_config({true, "https://app.zavo.example/"})->base_url, "http://localhost:3000/");
  // Only a development build lets the page open the web inspector.
  EXPECT_FALSE(production->devtools);
  EXPECT_TRUE(build_config({true, "https://app.zavo.example/"})->devtools);
  EXPECT_EQ(production->window.label, "main");
  EXPECT_EQ(production->window.title, "Zavo Desktop");
  EXPECT_EQ(production->window.width, 1280);
  EXPECT_EQ(production->window.min_height, 600);
  EXPECT_EQ(production->allowed_commands.size(), 100u);
  for (const char* bad : {"http://app.zavo.example/", "https://app.zavo.example", "https://app.zavo.example/x/", "app"})
    EXPECT_FALSE(build_config({false, bad})) << bad;
  EXPECT_TRUE(build_config(built_flavour()));
}

}  // namespace
}  // namespace zavo::app
