// Matching an ignore pattern with many "**" against deep paths: the time
// grows with the path's length, not exponentially with the number of "**".
//
// BM_GlobstarPattern/<n> matches "**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/b"
// against a path of n "a/" components followed by "c" (no match, the case
// that makes a backtracking matcher try every split).
#include <benchmark/benchmark.h>

#include <string>

#include "local/src/common/ignore.h"

namespace {

using namespace zarp;

void BM_GlobstarPattern(benchmark::State& state) {
  local::IgnoreMatcher matcher = local::ignore_matcher("/p");
  if (!local::add_ignore_line(matcher, "**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/b").ok()) {
    state.SkipWithError("pattern refused");
    return;
  }
  std::string path = "/p/";
  for (int64_t i = 0; i < state.range(0); ++i) path += "a/";
  path += "c";
  for (auto _ : state) benchmark::DoNotOptimize(local::is_ignored(matcher, path, true));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_GlobstarPattern)->Arg(10)->Arg(20)->Arg(40)->Arg(50)->Arg(400)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
