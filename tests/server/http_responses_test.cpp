/*
 * Checks the exact bytes of every response from a running file server over real loopback
 * connections: the status line, the fixed cross-origin block, the headers for each status, and the
 * body. The builders below assemble each expected reply from the same pieces the server must send,
 * so every test can compare whole replies with EXPECT_EQ. The fixture writes a patterned 1000-byte
 * file and an empty file into a temporary folder, then registers the first to get its token. Each
 * get opens a fresh connection, sends one request and reads until the server closes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "loopback.hpp"
#include "support/test_support.hpp"

namespace zavo::server::test {
namespace {

// Every reply carries this block right after its status line. Connection: close makes each reply
// end when the server closes, which is how the client knows the body is complete.
constexpr std::string_view cors =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Range\r\n"
    "Access-Control-Expose-Headers: Content-Range, Content-Length, Accept-Ranges\r\n"
    "Connection: close\r\n";

// Builds the status line, the cross-origin block, any extra header lines, the blank line and then
// the body. With no extra lines and no body, this is exactly a bodiless reply such as the 204 and
// 404 below.
std::string response(std::string_view status, std::string_view own_lines = "", std::string_view body = "") {
  return std::string("HTTP/1.1 ")
      .append(status)
      .append("\r\n")
      .append(cors)
      .append(own_lines)
      .append("\r\n")
      .append(body);
}

const std::string no_content = response("204 No Content");
const std::string not_found = response("404 Not Found");

// Expected 200 reply for the full content. With with_body false it gives the HEAD form: the same
// headers, including the full Content-Length, but no body.
std::string whole(std::string_view content, bool with_body = true) {
  return response("200 OK",
                  "Content-Type: application/octet-stream\r\nContent-Length: " +
                      std::to_string(content.size()) + "\r\nAccept-Ranges: bytes\r\n",
                  with_body ? content : "");
}

// Expected 206 reply for bytes first..last inclusive. For example, first 990 and last 999 of 1000
// bytes give Content-Length 10 and Content-Range bytes 990-999/1000.
std::string partial(std::string_view content, std::size_t first, std::size_t last, bool with_body = true) {
  return response(
      "206 Partial Content",
      "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(last - first + 1) +
          "\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
          std::to_string(content.size()) + "\r\nAccept-Ranges: bytes\r\n",
      with_body ? content.substr(first, last - first + 1) : "");
}

// A 416 reply gives the file size after the asterisk and has no Content-Type, no Content-Length
// and no body.
std::string unsatisfiable(std::size_t size) {
  return response("416 Range Not Satisfiable", "Content-Range: bytes */" + std::to_string(size) + "\r\n");
}

// Neighbouring bytes differ by 131 or 132 modulo 256, so they are never equal and a body shifted
// by one byte fails the comparison. For example, i = 1 gives 131, i = 2 gives 6 and i = 251 gives
// 114.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class HttpResponses : public ::testing::Test {
 protected:
  // Registration does not need the file to exist, as FilesComeAndGoUnderTheirToken shows;
  // token_for only turns a path string into a URL segment.
  void SetUp() override {
    write_file(dir / "kilo.bin", content);
    write_file(dir / "empty.bin", "");
    token = server.token_for((dir / "kilo.bin").string());
  }
  std::string get(std::string_view request) { return exchange(server.state.port, request); }

  zavo::test::TempDir dir;
  TestServer server;
  const std::string content = pattern(1000);
  std::string token;
};

// The block must be 215 bytes long and must follow the 204 status line byte for byte.
TEST_F(HttpResponses, CrossOriginBlockIsTheFixed215Bytes) {
  EXPECT_EQ(cors.size(), 215u);
  const auto reply = get("OPTIONS /" + token + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply, no_content);
  EXPECT_EQ(reply.substr(reply.find("\r\n") + 2, 215), cors);
}

TEST_F(HttpResponses, RangeTableOnAThousandBytes) {
  struct Case {
    std::string range_lines;
    std::string expected;
  };
  // An end past the file is clamped, and a suffix longer than the file returns the whole file as a
  // 206. A start at or past the size, or after the end, gives 416. A malformed end such as 20-30,
  // a list, or a spaced dash runs to the end of the file, and an unparsable start counts as 0. An
  // unknown or upper-case unit is ignored and gives a plain 200. Header names match in any case,
  // the last Range line wins, and an indented line is not a Range header.
  const Case cases[] = {
      {"", whole(content)},
      {"Range: bytes=0-99\r\n", partial(content, 0, 99)},
      {"Range: bytes=990-5000\r\n", partial(content, 990, 999)},
      {"Range: bytes=999-\r\n", partial(content, 999, 999)},
      {"Range: bytes=1000-\r\n", unsatisfiable(1000)},
      {"Range: bytes=10-5\r\n", unsatisfiable(1000)},
      {"Range: bytes=-100\r\n", partial(content, 900, 999)},
      {"Range: bytes=-5000\r\n", partial(content, 0, 999)},
      {"Range: bytes=-0\r\n", unsatisfiable(1000)},
      {"Range: bytes=0-99,200-299\r\n", partial(content, 0, 999)},
      {"Range: bytes=-5,10-20\r\n", partial(content, 0, 999)},
      {"Range: bytes=x-9\r\n", partial(content, 0, 9)},
      {"Range: bytes=10-20-30\r\n", partial(content, 10, 999)},
      {"Range: bytes= 0-9\r\n", partial(content, 0, 9)},
      {"Range: bytes=0 - 9\r\n", partial(content, 0, 999)},
      {"Range: items=0-5\r\n", whole(content)},
      {"Range: BYTES=0-5\r\n", whole(content)},
      {"range: bytes=0-99\r\n", partial(content, 0, 99)},
      {"Range: bytes=0-1\r\nRANGE: bytes=5-6\r\n", partial(content, 5, 6)},
      {" Range: bytes=0-1\r\n", whole(content)},
  };
  // Each case uses its own connection, because every reply closes the one it came on.
  for (const auto& c : cases) {
    EXPECT_EQ(get("GET /" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.range_lines + "\r\n"), c.expected)
        << c.range_lines;
  }
}

// Only the exact upper-case HEAD drops the body, while a Range header still applies to it.
TEST_F(HttpResponses, MethodsOtherThanOptionsAreServedLikeGet) {
  const std::string target = "/" + token + " HTTP/1.1\r\n";
  EXPECT_EQ(get("HEAD " + target + "\r\n"), whole(content, false));
  EXPECT_EQ(get("HEAD " + target + "Range: bytes=0-9\r\n\r\n"), partial(content, 0, 9, false));
  EXPECT_EQ(get("HEAD " + target + "Range: bytes=5000-\r\n\r\n"), unsatisfiable(1000));
  // Method names are case-sensitive, so head and options are served like GET, with a body.
  EXPECT_EQ(get("head " + target + "\r\n"), whole(content));
  EXPECT_EQ(get("options " + target + "\r\n"), whole(content));
  EXPECT_EQ(get("DELETE " + target + "\r\n"), whole(content));
  // The body is never read, and the response still reaches the client whole.
  EXPECT_EQ(
      get("POST " + target + "Content-Length: 200000\r\nRange: bytes=1-2\r\n\r\n" + std::string(200000, 'p')),
      partial(content, 1, 2));
}

// An OPTIONS request gets the 204 whatever its target, even none, and any Range header is ignored.
TEST_F(HttpResponses, OptionsNeedsNoRegisteredTarget) {
  for (std::string request :
       {"OPTIONS /" + token + " HTTP/1.1\r\n\r\n", std::string("OPTIONS /nothing HTTP/1.1\r\n\r\n"),
        std::string("OPTIONS\r\n\r\n"), std::string("OPTIONS * HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n")}) {
    EXPECT_EQ(get(request), no_content) << request;
  }
}

// Targets are matched as raw text once the leading slashes are dropped. A query stays part of the
// key, percent escapes are not decoded, and a trailing slash makes a different key. The registered
// path is not normalised either, so dir/./kilo.bin still opens the file.
TEST_F(HttpResponses, TargetsAreLookedUpExactlyAsSent) {
  ASSERT_TRUE(server.state.registry->add("abc?x=1", (dir / "." / "kilo.bin").string()));
  ASSERT_TRUE(server.state.registry->add("%61bc", (dir / "kilo.bin").string() + "/"));  // no such file: 404
  EXPECT_EQ(get("GET ///" + token + " HTTP/1.1\r\n\r\n"), whole(content));
  EXPECT_EQ(get("GET /abc?x=1 HTTP/1.1\r\n\r\n"), whole(content));
  EXPECT_EQ(get("GET /abc HTTP/1.1\r\n\r\n"), not_found);
  EXPECT_EQ(get("GET /" + token + "/ HTTP/1.1\r\n\r\n"), not_found);
  EXPECT_EQ(get("GET /%61bc HTTP/1.1\r\n\r\n"), not_found);
  // An empty target, or a request line with no target at all, finds nothing.
  EXPECT_EQ(get("GET / HTTP/1.1\r\n\r\n"), not_found);
  EXPECT_EQ(get("GET\r\n\r\n"), not_found);
  EXPECT_EQ(get("GET /zzzzzzzzzzzzzzzzzzzzzzzz HTTP/1.1\r\n\r\n"), not_found);
  Client silent(server.state.port);  // sends nothing and ends its side: the empty request is not found
  silent.close_sending();
  EXPECT_EQ(silent.read_all(), not_found);
  // The page's paths are used unchanged, and a NUL names no file.
  const std::string with_nul = (dir / "kilo.bin").string() + std::string("\0.txt", 5);
  EXPECT_EQ(get("GET /" + server.token_for(with_nul) + " HTTP/1.1\r\n\r\n"), not_found);
}

// The token stays valid while the file is absent, and each request looks at the file again. It
// therefore answers 404, then the new content, then 404 again once the file is removed.
TEST_F(HttpResponses, FilesComeAndGoUnderTheirToken) {
  const auto later = dir / "later.bin";
  const std::string request = "GET /" + server.token_for(later.string()) + " HTTP/1.1\r\n\r\n";
  EXPECT_EQ(get(request), not_found);
  write_file(later, "hello");
  EXPECT_EQ(get(request), whole("hello"));
  std::filesystem::remove(later);
  EXPECT_EQ(get(request), not_found);
}

// A zero-byte file is served whole with Content-Length 0. Every range on it, even an empty or
// unparsable one, is unsatisfiable with size 0.
TEST_F(HttpResponses, EmptyFile) {
  const std::string target = "/" + server.token_for((dir / "empty.bin").string()) + " HTTP/1.1\r\n";
  EXPECT_EQ(get("GET " + target + "\r\n"), whole(""));
  for (std::string range : {"bytes=0-", "bytes=-1", "bytes=0-0", "bytes=", "bytes=x"}) {
    EXPECT_EQ(get("GET " + target + "Range: " + range + "\r\n\r\n"), unsatisfiable(0)) << range;
  }
}

// The size 5,000,017 keeps the end off any block boundary. EXPECT_TRUE on == stops gtest from
// printing megabytes of both strings when it fails.
TEST_F(HttpResponses, LargeBodiesStreamWholeAndByRange) {
  const std::string big = pattern(5'000'000 + 17);  // crosses many 8 KiB and 64 KiB blocks
  write_file(dir / "big.bin", big);
  const std::string target = "/" + server.token_for((dir / "big.bin").string()) + " HTTP/1.1\r\n";
  EXPECT_TRUE(get("GET " + target + "\r\n") == whole(big));
  EXPECT_TRUE(get("GET " + target + "Range: bytes=65535-4194304\r\n\r\n") == partial(big, 65535, 4194304));
}

TEST_F(HttpResponses, FilesAreSentAsFarAsTheyReadNotAsFarAsTheirSize) {
  // A kernel text file reports size 0 yet has content: the body runs to its end all the same.
  std::string version;
  std::getline(std::ifstream("/proc/version"), version);
  const auto proc = split_response(get("GET /" + server.token_for("/proc/version") + " HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(proc.head, split_response(whole("")).head);
  // getline drops the line's newline, so it is added back before comparing the body.
  EXPECT_EQ(proc.body, version + "\n");
}

TEST_F(HttpResponses, OnlyRegularFilesAreServed) {
  // A FIFO (with or without a writer), an endless device and a directory are no file to serve: 404, at once.
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(get("GET /" + server.token_for(fifo.string()) + " HTTP/1.1\r\n\r\n"), not_found);
  // Opening the FIFO read-write and non-blocking gives it a writer without waiting for a reader.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(get("GET /" + server.token_for(fifo.string()) + " HTTP/1.1\r\n\r\n"), not_found);
  ::close(writer);
  EXPECT_EQ(get("GET /" + server.token_for("/dev/zero") + " HTTP/1.1\r\n\r\n"), not_found);
  EXPECT_EQ(get("GET /" + server.token_for(dir.path().string()) + " HTTP/1.1\r\nRange: bytes=0-9\r\n\r\n"),
            not_found);
  // None of these 404 replies produces a log line.
  EXPECT_TRUE(server.log->lines().empty());
}

// A request with an invalid byte sequence, in the request line or in any header, gets no reply at
// all. The server closes the connection and logs one line.
TEST_F(HttpResponses, NonUtf8RequestLineGetsNoResponseAndOneLogLine) {
  EXPECT_EQ(get("GET /\xC3\x28 HTTP/1.1\r\n\r\n"), "");
  EXPECT_TRUE(server.log->wait_for("file_server: stream did not contain valid UTF-8"));
  EXPECT_EQ(get("GET /" + token + " HTTP/1.1\r\nX-Bad: \xFF\r\n\r\n"), "");
  // Exactly two lines are expected, one for each rejected request.
  EXPECT_EQ(server.log->lines(),
            std::vector<std::string>(2, "file_server: stream did not contain valid UTF-8"));
}

// The file is 64 MiB so that the server is still writing when the client closes.
TEST_F(HttpResponses, ClientLeavingEarlyIsLoggedAndHarmsNoOne) {
  const std::string big = pattern(64 << 20);
  write_file(dir / "huge.bin", big);
  const std::string request = "GET /" + server.token_for((dir / "huge.bin").string()) + " HTTP/1.1\r\n\r\n";
  {
    Client quitter(server.state.port);
    ASSERT_TRUE(quitter.send(request));
    char first[16];
    // The test waits for the first bytes so that the server has begun sending before the socket
    // closes.
    pollfd ready{quitter.fd_for_test(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10'000), 1) << "the response's first bytes: not within 10 s";
    ASSERT_GT(::recv(quitter.fd_for_test(), first, sizeof first, 0), 0);
  }  // closes with most of the body unread
  // The error is logged from the server side, so the test waits for it. Either of the two error
  // texts is accepted.
  EXPECT_TRUE(server.log->wait_for_prefix("file_server: "));
  const auto line = server.log->lines().at(0);
  EXPECT_TRUE(line == "file_server: Connection reset by peer (os error 104)" ||
              line == "file_server: Broken pipe (os error 32)")
      << line;
  // The server still answers a new request after a client fails.
  EXPECT_EQ(get("GET /" + token + " HTTP/1.1\r\n\r\n"), whole(content));

  // A client that closes before sending anything gets a 404 it never reads.
  { Client silent(server.state.port); }
  // The server keeps serving after that silent client too.
  EXPECT_EQ(get("GET /" + token + " HTTP/1.1\r\n\r\n"), whole(content));
}

}  // namespace
}  // namespace zavo::server::test
