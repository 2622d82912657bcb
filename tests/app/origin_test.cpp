// Which pages may call the application, and the fixed configuration.
#include <gtest/gtest.h>

#include "app/config.hpp"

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

TEST(Configuration, WindowBaseAddressAndPermissions) {
  const auto production = build_config({false, "https://app.zavo.example/"});
  ASSERT_TRUE(production);
  EXPECT_EQ(production->base_url, "https://app.zavo.example/");
  EXPECT_EQ(build_config({true, "https://app.zavo.example/"})->base_url, "http://localhost:3000/");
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
