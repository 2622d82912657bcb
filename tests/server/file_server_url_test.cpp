/*
 * Checks how the file server hands out URLs and tokens. url_for must return the same URL for an
 * identical path string and a fresh token for every other spelling, because paths are not
 * normalised; the registry size counts tokens. Concurrent calls for one path must agree on a
 * single token. make_token's letters must pass a chi-square uniformity test, and two servers must
 * bind distinct non-zero loopback ports.
 */
#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>
#include <thread>

#include "loopback.hpp"
#include "server/detail/token.hpp"

namespace zavo::server::test {
namespace {

TEST(FileServeUrl, OneTokenPerPathAsWritten) {
  TestServer server;
  const std::string url = server.url_for("/data/a.copc.laz");
  EXPECT_EQ(server.url_for("/data/a.copc.laz"), url);
  EXPECT_EQ(server.state.registry->size(), 1u);

  // A URL is the loopback address, the server's port, then a 24-letter lowercase token.
  const std::regex form(R"(http://127\.0\.0\.1:(\d+)/([a-z]{24}))");
  std::set<std::string> urls{url};
  for (const char* spelling :
       {"/data/A.copc.laz", "/data//a.copc.laz", "data/a.copc.laz", "/data/./a.copc.laz", ""}) {
    const std::string other = server.url_for(spelling);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(other, match, form)) << other;
    EXPECT_EQ(match[1].str(), std::to_string(server.state.port));
    EXPECT_TRUE(urls.insert(other).second) << spelling << " reused a token";
  }
  // One token for the original path plus one for each of the five other spellings, the empty
  // string included.
  EXPECT_EQ(server.state.registry->size(), 6u);
}

TEST(FileServeUrl, ConcurrentCallsForOnePathAgree) {
  TestServer server;
  std::array<std::string, 8> urls;
  std::vector<std::jthread> callers;
  for (auto& url : urls) callers.emplace_back([&] { url = server.url_for("/same/path"); });
  // Clearing the vector joins every jthread before the results are read.
  callers.clear();
  for (const auto& url : urls) EXPECT_EQ(url, urls[0]);
  EXPECT_EQ(server.state.registry->size(), 1u);
}

TEST(Token, LettersAreUniform) {
  // 10,000 tokens give 240,000 letters. A modulo bias (the first 22 letters 11% more likely) gives a
  // chi-square near 350; a fair source stays below 100 with a probability beyond 1 - 1e-10.
  std::array<std::size_t, 26> counts{};
  for (int i = 0; i < 10000; ++i) {
    auto token = detail::make_token();
    ASSERT_TRUE(token) << token.error();
    ASSERT_EQ(token->size(), 24u);
    for (char c : *token) {
      ASSERT_TRUE(c >= 'a' && c <= 'z') << c;
      ++counts[static_cast<std::size_t>(c - 'a')];
    }
  }
  const double expected = 240000.0 / 26;
  double chi_square = 0;
  // Sums (observed - expected)^2 / expected over the 26 letters, which gives 25 degrees of
  // freedom.
  for (auto n : counts) chi_square += (n - expected) * (n - expected) / expected;
  EXPECT_LT(chi_square, 100.0);
}

TEST(StartFileServer, EachServerHasItsOwnLoopbackPort) {
  auto first = start_file_server();
  auto second = start_file_server();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->port, 0);
  EXPECT_NE(first->port, second->port);
}

}  // namespace
}  // namespace zavo::server::test
