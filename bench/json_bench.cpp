// Reading a 20 MB array of asset-like records: our pull reader (every token
// pulled, strings decoded), our value tree, and nlohmann's parser on the same
// text in the same run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "core/src/json/reader.h"
#include "core/src/json/value.h"
#include "core/src/json/writer.h"

namespace {

using namespace zarp::json;
using zarp::Result;
using zarp::Err;

// Built on the first call and kept for the life of the process. The benchmarks call it before
// their timing loops, so generating the text is not measured, and the fixed seed repeats the text
// from run to run.
const std::string& corpus() {
  static const std::string text = [] {
    std::mt19937_64 rng(42);
    std::string out = "[";
    char rid[40];
    // The size is tested only between records, so the last record is whole and the text ends a
    // little past 20,000,000 bytes.
    for (int i = 0; out.size() < 20'000'000; ++i) {
      if (i) out += ",";
      // The widths in the format are minimums; the masks are what cap the parts at 8 and 12
      // digits. With the 16 fixed characters that makes 36, plus the terminator, within the 40 of
      // `rid`.
      std::snprintf(rid, sizeof rid, "%08llx-1d3a-4c5b-9e7f-%012llx", (unsigned long long)(rng() & 0xffffffff),
                    (unsigned long long)(rng() & 0xffffffffffffULL));
      out += "{\"rid\":\"";
      out += rid;
      out += "\",\"properties\":{\"created\":\"2024-05-17T08:30:00.250Z\",\"creator\":{\"User\":{\"Id\":\"";
      out += rid;
      out += "\"}},\"name\":\"sample_" + std::to_string(i) + ".csv\",\"kind\":\"measurement\",";
      out += "\"description\":\"Raw data of run " + std::to_string(i) + ", channel \\\"A\\\"\",";
      out += "\"tags\":[\"raw\",\"2024\",\"lab-3\"],\"metadata\":{\"temperature\":{\"magnitude\":";
      // Hundredths from 20.00 to 29.99, printed with six decimals: a remainder of 537 gives
      // "25.370000".
      out += std::to_string(20.0 + (rng() % 1000) / 100.0);
      out += ",\"unit\":\"C\"},\"count\":" + std::to_string(rng() % 100000) + ",\"ok\":true,\"note\":null}},";
      out += "\"path\":\"data/run_" + std::to_string(i) + "/sample.csv\"}";
    }
    out += "]";
    return out;
  }();
  return text;
}


// Consumes exactly one value, calling itself for elements and members, and stops at the first
// error. `sink` gathers something from what is read, so that the decoding has a used result.
Result<void, Error> pull_value(TextReader& r, std::string& scratch, uint64_t& sink) {
  switch (r.peek_token()) {
    case 'n': return r.parse_null();
    case 't': case 'f': sink += ZARP_TRY(r.parse_bool()); return {};
    case '"': ZARP_TRY(r.parse_string(scratch)); sink += scratch.size(); return {};
    case '[': {
      ZARP_TRY(r.begin_array());
      bool first = true;
      while (ZARP_TRY(r.next_element(first))) ZARP_TRY(pull_value(r, scratch, sink));
      return r.end_array();
    }
    case '{': {
      ZARP_TRY(r.begin_object());
      bool first = true;
      while (ZARP_TRY(r.next_key(first, scratch))) {
        // Must come before the nested pull_value, which reuses `scratch` and overwrites the key.
        sink += scratch.size();
        ZARP_TRY(r.object_colon());
        ZARP_TRY(pull_value(r, scratch, sink));
      }
      return r.end_object();
    }
    default: {
      Number n = ZARP_TRY(r.parse_number());
      sink += n.u;
      return {};
    }
  }
}

void BM_PullReader(benchmark::State& state) {
  const std::string& text = corpus();
  for (auto _ : state) {
    TextReader reader(text);
    // Declared inside the loop, so no pass inherits a buffer grown by the one before.
    std::string scratch;
    uint64_t sink = 0;
    auto r = pull_value(reader, scratch, sink);
    if (!r.ok()) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ValueTree(benchmark::State& state) {
  const std::string& text = corpus();
  for (auto _ : state) {
    // The tree dies at the end of each pass, so freeing it is timed along with building it.
    auto v = parse(text);
    if (!v.ok()) state.SkipWithError(v.error().text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = corpus();
  for (auto _ : state) {
    // Throws on malformed text, hence no result to test.
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_CompactWrite(benchmark::State& state) {
  // Parsed once ahead of the loop, which leaves only the writing in the measured time.
  auto v = parse(corpus()).value();
  for (auto _ : state) {
    std::string out = to_compact(v);
    benchmark::DoNotOptimize(out);
  }
  // Counts the corpus's length, not that of `out`, so the rate has the same base as the readers'
  // rates.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().size()));
}

BENCHMARK(BM_PullReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValueTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
