// Cost of answering the web view from the packed set: lookup alone, decoding
// alone, and whole requests (page, route fallback, a ~100 KB module).
#include <benchmark/benchmark.h>

#include "korvanest_bench_assets.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"

namespace {

using korvanest::bench::bench_assets;
using korvanest::shell::kContentSecurityPolicy;
using korvanest::shell::serve_asset;

constexpr const char* kScript = "/_app/immutable/chunks/app.js";

// Times the hash or name search alone: the entry found is never decoded, so set this beside
// BM_DecodeScript to see what decoding adds.
void BM_Lookup(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bench_assets().find(kScript));
}
BENCHMARK(BM_Lookup);

// Uses the same path as the route_fallback case of serve, so the price of the failed search can be
// read apart from that whole request.
void BM_LookupMiss(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bench_assets().find("/connections/3f2a9c"));
}
BENCHMARK(BM_LookupMiss);

// The body size is taken from the last response; the request is the same each time, so iterations
// times that size gives the total for the throughput figure.
void serve(benchmark::State& state, const char* request) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto response = serve_asset(bench_assets(), request, kContentSecurityPolicy);
    bytes = response.body.size();
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_DecodeScript(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The result is dereferenced unchecked, so kScript must name a file in the packed set.
    auto body = bench_assets().get(kScript);
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  // Size as packed, to compare with the decoded bytes.
  state.counters["stored_bytes"] = static_cast<double>(bench_assets().find(kScript)->stream.size());
}
BENCHMARK(BM_DecodeScript);

BENCHMARK_CAPTURE(serve, index_page, "/");
BENCHMARK_CAPTURE(serve, route_fallback, "/connections/3f2a9c");
BENCHMARK_CAPTURE(serve, script_100k, kScript);

}  // namespace

BENCHMARK_MAIN();
