/*
 * Drives RequestReader over an in-memory byte source to check what it takes from a request: the
 * method, the target with its leading slashes removed, and the value of the last Range header. It
 * also checks the reader's limits and errors. Each table case is read both one byte at a time and
 * in 4096-byte reads, so lines split across reads must give the same result.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "server/detail/request.hpp"

namespace zavo::server::detail {
namespace {

// Hands out `bytes` at most `step` bytes per read, then the end of the stream.
ByteSource memory_source(std::string bytes, std::size_t step) {
  // The offset sits behind a shared pointer, so every copy of the callable advances the same
  // position. Once all bytes are handed out, each read returns 0, which marks the end of the
  // stream.
  auto offset = std::make_shared<std::size_t>(0);
  return [bytes = std::move(bytes), step,
          offset](std::span<char> out) -> std::expected<std::size_t, std::string> {
    // Each read returns the smallest of the step, the room in out and the bytes still left.
    const std::size_t n = std::min({step, out.size(), bytes.size() - *offset});
    std::copy_n(bytes.data() + *offset, n, out.data());
    *offset += n;
    return n;
  };
}

std::expected<Request, std::string> parse(std::string bytes, const ServerLimits& limits = {},
                                          std::size_t step = 4096) {
  RequestReader reader(memory_source(std::move(bytes), step), limits);
  return reader.read();
}

TEST(RequestReader, MethodTargetAndRange) {
  struct Case {
    std::string bytes;
    std::optional<std::string> method;
    std::string target;
    std::optional<std::string> range;
  };
  // The target drops its leading slashes but keeps any query and fragment. An empty or blank
  // stream gives no method and an empty target. A line of only spaces and tabs ends the head, and
  // a bare LF also ends a line. Bytes after the blank line are never read as headers.
  const Case cases[] = {
      {"GET /abc HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n\r\n", "GET", "abc", "bytes=0-9"},
      {"GET ///abc?x=1#f HTTP/1.1\r\n\r\n", "GET", "abc?x=1#f", std::nullopt},
      {"GET /%61bc\r\n\r\n", "GET", "%61bc", std::nullopt},
      {"GET / HTTP/1.1\r\n\r\n", "GET", "", std::nullopt},
      {"OPTIONS\r\n\r\n", "OPTIONS", "", std::nullopt},
      {"", std::nullopt, "", std::nullopt},
      {"\r\n", std::nullopt, "", std::nullopt},
      {"GET /a\r\nrange:   bytes=1-2  \r\nRANGE:bytes=3-4\r\n\r\n", "GET", "a",
       "bytes=3-4"},                                                      // the last wins
      {"GET /a\r\n Range: bytes=1-2\r\n\r\n", "GET", "a", std::nullopt},  // indented: not a Range line
      {"GET /a\r\nRanges: bytes=1-2\r\n\r\n", "GET", "a", std::nullopt},
      {"GET /a\r\nRange: bytes=1-2\r\n \t \r\nRange: bytes=5-6\r\n\r\n", "GET", "a",
       "bytes=1-2"},                                          // blank-ish line ends
      {"GET /a\nRange: bytes=7-8", "GET", "a", "bytes=7-8"},  // bare LF, stream ends without a blank line
      {"POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nRange: bytes=1-1\r\n\r\n", "POST", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{4096}}) {
      auto request = parse(c.bytes, {}, step);
      ASSERT_TRUE(request) << c.bytes << ": " << request.error();
      EXPECT_EQ(request->method, c.method) << c.bytes;
      EXPECT_EQ(request->target, c.target) << c.bytes;
      EXPECT_EQ(request->range, c.range) << c.bytes;
    }
  }
}

TEST(RequestReader, RejectsInvalidUtf8InAnyLine) {
  for (std::string bytes : {"GET /\xFF HTTP/1.1\r\n\r\n", "GET /a\r\nX-Name: \xC3\x28\r\n\r\n"}) {
    auto request = parse(bytes);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), "stream did not contain valid UTF-8");
  }
}

TEST(RequestReader, BoundsLineLengthAndHeaderCount) {
  ServerLimits limits;
  limits.max_line_bytes = 64;
  limits.max_header_lines = 3;

  // "GET /" is 5 bytes, the 57 letters and CR LF bring it to exactly 64, so the limit counts the
  // line ending.
  const std::string fits = "GET /" + std::string(64 - 7, 'a') + "\r\n";  // exactly 64 bytes with its CR LF
  EXPECT_TRUE(parse(fits + "\r\n", limits));
  // A step of 7 spreads the over-long line across several reads before the limit is hit.
  auto long_request_line = parse("GET /" + std::string(100, 'a') + "\r\n\r\n", limits, 7);
  ASSERT_FALSE(long_request_line);
  EXPECT_EQ(long_request_line.error(), "request line longer than 64 bytes");
  auto long_header = parse("GET /a\r\nX: " + std::string(1 << 20, 'b'), limits, 8192);
  ASSERT_FALSE(long_header);
  EXPECT_EQ(long_header.error(), "header line longer than 64 bytes");

  EXPECT_TRUE(parse("GET /a\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", limits));
  // Three header lines plus the blank line pass, while a fourth header line exceeds the limit of
  // three.
  auto too_many = parse("GET /a\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", limits);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "more than 3 header lines");
}

// The source's error text comes back unchanged as the reader's error.
TEST(RequestReader, PassesOnTheSourceFailure) {
  RequestReader reader(
      [](std::span<char>) -> std::expected<std::size_t, std::string> {
        return std::unexpected(std::string("Connection reset by peer (os error 104)"));
      },
      ServerLimits{});
  auto request = reader.read();
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(), "Connection reset by peer (os error 104)");
}

}  // namespace
}  // namespace zavo::server::detail
