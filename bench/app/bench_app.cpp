// What the page boundary costs: building the configuration (loading the Public Suffix List), the origin
// check every call makes, and the path rules.
#include <benchmark/benchmark.h>

#include "app/config.hpp"
#include "app/paths.hpp"

namespace {

using zavo::app::build_config;

void BM_BuildConfig(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(build_config({false, "https://app.zavo.co.uk/"}));
}
BENCHMARK(BM_BuildConfig)->Unit(benchmark::kMicrosecond);

// The hosted origin (an exact match), a subdomain of its parent (a suffix lookup), a refused look-alike.
void BM_Admits(benchmark::State& state, const char* origin) {
  const auto config = build_config({false, "https://app.zavo.co.uk/"});
  for (auto _ : state) benchmark::DoNotOptimize(config->origins.admits(origin));
}
BENCHMARK_CAPTURE(BM_Admits, hosted, "https://app.zavo.co.uk");
BENCHMARK_CAPTURE(BM_Admits, subdomain, "https://maps.eu.zavo.co.uk");
BENCHMARK_CAPTURE(BM_Admits, refused, "https://evil.co.uk");

void BM_PathJoin(benchmark::State& state) {
  const std::string parts[] = {"/home/user/.local/share/com.zy.zavo-desktop", "surveys/../exports",
                               "./x.copc.laz"};
  for (auto _ : state) benchmark::DoNotOptimize(zavo::app::paths::join(parts));
}
BENCHMARK(BM_PathJoin);

}  // namespace

BENCHMARK_MAIN();
