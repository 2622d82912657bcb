// Many clients at once, and clients that try to tie the server up: none may stop a well-behaved client.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "loopback.hpp"
#include "support/test_support.hpp"

namespace zavo::server::test {
namespace {

// Fills the string from a fixed seed (7), so the served file and the expected bytes always agree.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(7);
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

class Load : public ::testing::Test {
 protected:
  // Must run before port() or served(). It starts a server with the given limits, writes content
  // to data.bin, and prepares a request for the inclusive range 1000-1999, which is 1000 bytes.
  void start(ServerLimits limits = {}) {
    server = std::make_unique<TestServer>(limits);
    std::ofstream(dir / "data.bin", std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    request = "GET /" + server->token_for((dir / "data.bin").string()) +
              " HTTP/1.1\r\nRange: bytes=1000-1999\r\n\r\n";
  }
  std::uint16_t port() const { return server->state.port; }
  // The well-behaved client: one range request, answered in full.
  bool served() const {
    // exchange opens a fresh connection, so served() shows whether the server still admits a new
    // client.
    const auto response = split_response(exchange(port(), request));
    return response.head.starts_with("HTTP/1.1 206 Partial Content\r\n") &&
           response.body == content.substr(1000, 1000);
  }

  zavo::test::TempDir dir;
  // 8 MiB of content (8 << 20 bytes).
  const std::string content = pattern(8 << 20);
  std::unique_ptr<TestServer> server;
  std::string request;
};

TEST_F(Load, SixtyFourConcurrentRangeReadersGetTheirOwnBytes) {
  start();
  constexpr int readers = 64;
  const std::string token = server->token_for((dir / "data.bin").string());
  // The barrier releases all 64 threads at once, so their requests overlap.
  std::barrier ready(readers);
  std::vector<int> failures(readers, 0);
  std::vector<std::jthread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937_64 random(static_cast<std::uint64_t>(r));
      ready.arrive_and_wait();
      for (int i = 0; i < 6; ++i) {
        const std::size_t first = random() % content.size();
        // Ranges are inclusive, up to 1 MiB long, and clamped to the last byte of the file.
        const std::size_t last = std::min(content.size() - 1, first + random() % (1 << 20));
        const auto response = split_response(exchange(
            port(), fmt::format("GET /{} HTTP/1.1\r\nRange: bytes={}-{}\r\n\r\n", token, first, last)));
        const bool right = response.head.find(fmt::format("\r\nContent-Range: bytes {}-{}/{}\r\n", first,
                                                          last, content.size())) != std::string::npos &&
                           response.body == std::string_view(content).substr(first, last - first + 1);
        if (!right) ++failures[static_cast<std::size_t>(r)];
      }
    });
  }
  // Clearing the vector joins every reader thread before failures is checked.
  threads.clear();
  EXPECT_EQ(failures, std::vector<int>(readers, 0));
}

TEST_F(Load, IdleAndDribblingClientsTimeOut) {
  start({.request_timeout = 300ms});
  std::vector<Client> idle;
  for (int i = 0; i < 5; ++i) idle.emplace_back(port());
  Client dribbler(port());
  ASSERT_TRUE(dribbler.send("GET /"));
  EXPECT_TRUE(served());
  // Five bytes sent 100 ms apart keep the request unfinished for longer than the 300 ms limit; the
  // loop stops early once a send fails.
  for (int i = 0; i < 5 && dribbler.send("a"); ++i) std::this_thread::sleep_for(100ms);
  // The five idle clients never send a byte, yet each must be closed by the server.
  for (auto& client : idle) EXPECT_TRUE(client.closed_by_server(10s));
  EXPECT_TRUE(dribbler.closed_by_server(10s));
  EXPECT_TRUE(server->log->wait_for("file_server: request not complete within 300 ms"));
  EXPECT_TRUE(served());
}

TEST_F(Load, EndlessHeaderLinesAreCutOffWithBoundedMemory) {
  start();
  const std::size_t resident_before = resident_kib();
  constexpr int senders = 8;
  std::vector<std::size_t> accepted(senders, 0);
  std::vector<std::jthread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      Client client(port());
      client.send("GET /x HTTP/1.1\r\nX-Endless: ");
      const std::string chunk(64 << 10, 'a');
      auto& sent = accepted[static_cast<std::size_t>(s)];
      while (sent < (256u << 20) && client.send(chunk)) sent += chunk.size();
    });
  }
  // Asked while the senders are still pushing, so an endless header must not starve a normal
  // client.
  EXPECT_TRUE(served());
  threads.clear();
  for (auto sent : accepted) EXPECT_LT(sent, 256u << 20) << "the server kept reading an endless line";
  EXPECT_TRUE(server->log->wait_for("file_server: header line longer than 16384 bytes"));
  // Eight senders may push up to 2 GiB between them, yet resident memory must grow by less than 64
  // MiB.
  EXPECT_LT(resident_kib(), resident_before + 64 * 1024);
  EXPECT_TRUE(served());
}

TEST_F(Load, ConnectionFloodDoesNotLockOutAPage) {
  // Both ends of every connection live in this process.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Raises the soft limit to min(hard limit, 4096) unless it is already higher; 640 connections
  // with both ends in this process need about 1280 descriptors.
  files.rlim_cur = std::max(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2000) GTEST_SKIP() << "too few file descriptors for the flood";
  start({.max_connections = 64});
  const std::size_t resident_before = resident_kib();
  // Ten times the limit and several times the listen backlog.
  std::vector<Client> flood;
  // 640 connections is ten times the 64-connection limit.
  for (int i = 0; i < 640; ++i) {
    flood.emplace_back(port());
    ASSERT_TRUE(flood.back().connected());
  }
  // The flood's connections never send a request: the oldest make room for new ones.
  EXPECT_TRUE(served());
  EXPECT_TRUE(server->log->wait_for("file_server: connection dropped: too many connections at once"));
  EXPECT_LT(resident_kib(), resident_before + 128 * 1024);
  flood.clear();
  EXPECT_TRUE(served());
}

TEST_F(Load, BusyConnectionsMakeNewOnesWaitNotFail) {
  start({.max_connections = 2});
  // Sparse, and far larger than what socket buffers can take in.
  std::ofstream(dir / "sparse.bin").close();
  // resize_file on an empty file makes a 1 GiB sparse file without writing its bytes.
  std::filesystem::resize_file(dir / "sparse.bin", 1ull << 30);
  const std::string whole = "GET /" + server->token_for((dir / "sparse.bin").string()) + " HTTP/1.1\r\n\r\n";
  auto stalled = std::make_unique<Client>(port());
  Client other_stalled(port());
  // With max_connections = 2, these two unread downloads fill both slots.
  ASSERT_TRUE(stalled->send(whole) && other_stalled.send(whole));  // neither reads its body
  std::this_thread::sleep_for(200ms);

  std::string reply;
  std::atomic<bool> answered{false};
  std::jthread waiting([&] {
    // This exchange blocks until a slot frees up; answered shows whether it returned early.
    reply = exchange(port(), request);
    answered = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(answered) << "served beyond the limit";
  // Destroying the client closes its socket, so the server's next write fails and the slot is
  // released.
  stalled.reset();  // its write fails and frees a slot
  waiting.join();
  EXPECT_EQ(split_response(reply).body, content.substr(1000, 1000));
}

TEST_F(Load, ReadersThatStallEveryResponseAreDroppedAtTheSendDeadline) {
  start({.max_connections = 4, .send_timeout = 300ms});
  // Sparse, and far larger than what socket buffers can take in.
  std::ofstream(dir / "sparse.bin").close();
  std::filesystem::resize_file(dir / "sparse.bin", 1ull << 30);
  const std::string token = server->token_for((dir / "sparse.bin").string());
  std::vector<Client> stalled;
  // Four stalled downloads, whole file or open-ended ranges from 0 and 5, fill all four slots.
  for (const char* range : {"", "Range: bytes=0-\r\n", "Range: bytes=5-\r\n", ""}) {
    stalled.emplace_back(port());
    ASSERT_TRUE(stalled.back().send("GET /" + token + " HTTP/1.1\r\n" + range + "\r\n"));  // never read
  }
  // Every slot is busy sending until the deadline drops the stalled readers; then the page is served.
  EXPECT_TRUE(served());
  EXPECT_TRUE(server->log->wait_for("file_server: response not taken within 300 ms"));
  for (auto& client : stalled) EXPECT_TRUE(client.closed_by_server(10s));
}

TEST_F(Load, ClientsThatNeverCloseMakeRoomOnceAnswered) {
  // close_linger is 600 s and the lingering clients never close, so the two served() calls pass
  // only if answered connections stop counting against the limit of 2.
  start({.max_connections = 2, .close_linger = 600s});
  std::vector<Client> lingering;
  for (int i = 0; i < 2; ++i) {
    lingering.emplace_back(port());
    ASSERT_TRUE(lingering.back().send(request));  // answered, but never read nor closed
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(served());
  EXPECT_TRUE(served());
}

}  // namespace
}  // namespace zavo::server::test
