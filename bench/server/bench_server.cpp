// Loopback file server: request latency for small ranges, body throughput for large ranges and whole files,
// and many readers at once. Each request is one connection, as the page makes them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "server/file_server.hpp"

namespace {

// 256 MiB; range starts are drawn below file_size - length, so each requested range lies inside
// the file.
constexpr std::size_t file_size = 256u << 20;

struct Fixture {
  // Writes 256 blocks of 1 MiB from a fixed seed, so every run serves the same bytes, then starts
  // the server and keeps the path token.
  Fixture() {
    // The process id keeps concurrent runs from writing the same file.
    path = std::filesystem::temp_directory_path() / fmt::format("zavo-bench-server-{}.bin", ::getpid());
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(1);
    std::string block(1 << 20, '\0');
    for (std::size_t written = 0; written < file_size; written += block.size()) {
      for (auto& byte : block) byte = static_cast<char>(random());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // Closing flushes every byte before the server starts.
    out.close();
    auto started = zavo::server::start_file_server();
    // Without a server no benchmark can run, so the process ends with the server's message.
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      std::exit(1);
    }
    state = *started;
    const auto url = zavo::server::get_file_serve_url(state, path.string());
    // The token is the text after the last '/' of the serve URL, used as the request path.
    token = url->substr(url->rfind('/') + 1);
  }
  ~Fixture() { std::filesystem::remove(path); }

  std::filesystem::path path;
  zavo::server::FileServerState state;
  std::string token;
};

Fixture& fixture() {
  // Built on the first call only; the file is removed when the static is destroyed at exit.
  static Fixture instance;
  return instance;
}

// One request on a fresh connection; answers the bytes received (head and body).
std::size_t fetch(const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(fixture().state.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t received = 0;
  // The response is read only when connect succeeds and one send takes the whole request;
  // otherwise 0 is returned. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // One 1 MiB buffer per thread, reused; its contents are discarded, only counted.
    static thread_local std::string buffer(1 << 20, '\0');
    // Reads until the server closes the connection (recv returns 0) or fails.
    for (ssize_t got; (got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;)
      received += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return received;
}

std::string range_request(std::uint64_t first, std::uint64_t length) {
  // The range end is inclusive: first 100 and length 4096 give "bytes=100-4195".
  return fmt::format("GET /{} HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes={}-{}\r\n\r\n", fixture().token,
                     first, first + length - 1);
}

void BM_RangeRequest(benchmark::State& state) {
  const auto length = static_cast<std::uint64_t>(state.range(0));
  // Seeding by thread index gives each thread its own reproducible sequence of ranges.
  std::mt19937_64 random(static_cast<std::uint64_t>(state.thread_index()));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::uint64_t first = random() % (file_size - length);
    bytes += fetch(range_request(first, length));
  }
  // The count includes response headers as well as bodies.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
// Real time is measured because the server's work happens outside the benchmark thread.
BENCHMARK(BM_RangeRequest)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime();
BENCHMARK(BM_RangeRequest)->Arg(256 << 10)->Threads(8)->Threads(64)->UseRealTime();

void BM_WholeFile(benchmark::State& state) {
  const std::string request = fmt::format("GET /{} HTTP/1.1\r\n\r\n", fixture().token);
  std::size_t bytes = 0;
  for (auto _ : state) bytes += fetch(request);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WholeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fixture();  // writes the file and starts the server outside the timed loops
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
