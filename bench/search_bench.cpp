// The asset search over 100,000 generated asset records (names, kinds,
// descriptions, tags, metadata and paths of realistic lengths), beside a
// direct SQLite FTS5 query of the same rows in the same run: one FTS5 table
// over the same six columns with the built-in "unicode61 remove_diacritics 2"
// and "porter" tokenizers, bm25() with the same weights, ORDER BY the score.
//
// BM_AssetSearch/<i> and BM_DirectFts5/<i> run query i of kQueries (one-word,
// two-word, prefix and accented queries); BM_AssetSearchAll and
// BM_DirectFts5All run the whole list once per iteration; BM_InTurns runs
// the two sides of each query in turns and reports their medians and ratio.
// Goals: the median and the whole list at most 1.0 times the direct
// query's. BM_ManyWords times searches of 5,000 words (one-letter words;
// words and parts of words; two-digit parts of the paths' numbers), which
// the bound on a search's words keeps near the time of a few ordinary words.
//
// The fill: BM_BuildTimes reports the two build times ("store_s",
// "direct_s", the medians of three rounds that fill the two in turns; the
// median of the rounds' ratios "fill_ratio"; of the store's the building of its
// indexes "store_index_s"; processor time "store_cpu_s",
// "direct_cpu_s") and the two files' sizes ("store_mb", "direct_mb",
// "file_ratio"). The store is filled container by container through its
// multi-row inserts inside one bulk write, as the server fills it, its
// indexes built at the end; BM_BuildOneByOne fills another store with one
// create per asset, indexed record by record. Goals: fill_ratio at most 2,
// file_ratio at most 2. ZARP_BENCH_SQL, when set, is run on the store's
// database before it is filled (to try a pragma or an option of the index).
//
// BM_NumberParts: searches of parts of numbers over another store of
// 300,000 assets whose names and paths carry numbers (some 300,000
// different runs of digits), beside an ordinary one-word search of the same
// rows ("spectrum", a kind), in turns: "17", "170", "sample 17" and 16
// two-digit parts. Counters: each search's median (ms), its hits, and its ratio to the
// one-word search. Goal: "17" and the 16 parts each at most 2 times the
// one-word search.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "desktop/resource_db/src/server/store/records.h"
#include "desktop/resource_db/src/server/store/schema.h"
#include "desktop/resource_db/src/server/store/search.h"

namespace {

using namespace zarp;
using namespace zarp::resource_db;

constexpr int kAssets = 100'000;
constexpr int kContainers = 500;

struct Query {
  const char* text;    // what the user types, for the store
  const char* direct;  // the same in FTS5's own syntax
};
constexpr Query kQueries[] = {
    {"spectrum", "spectrum"},
    {"calibration", "calibration"},
    {"raw spectrum", "raw spectrum"},
    {"night survey", "night survey"},
    {"spec", "spec*"},
    {"calib", "calib*"},
    {"gal\xC3\xA1xia", "gal\xC3\xA1xia"},
    {"caf\xC3\xA9", "caf\xC3\xA9"},
};

const std::vector<std::string> kWords = {
    "spectrum", "spectra", "calibration", "survey", "night", "galaxy", "galaxies", "raw", "processed", "image",
    "telescope", "detector", "flux", "noise", "filter", "exposure", "dark", "flat", "bias", "frame", "sample",
    "cell", "culture", "protein", "sequence", "gene", "assay", "plate", "well", "reading", "sensor", "field",
    "station", "river", "soil", "water", "temperature", "pressure", "humidity", "wind", "series", "batch",
    "trial", "patient", "control", "treatment", "dose", "response", "model", "simulation", "mesh", "grid",
    "analysis", "result", "report", "summary", "table", "figure", "plot", "chart", "draft", "final", "review",
    "caf\xC3\xA9", "gal\xC3\xA1xia", "r\xC3\xA9sum\xC3\xA9", "na\xC3\xAFve", "stra\xC3\x9F" "e", "m\xC3\xBCller",
    "north", "south", "east", "west", "alpha", "beta", "gamma", "delta", "omega", "first", "second", "third",
    "morning", "evening", "winter", "summer", "spring", "autumn", "lab", "office", "remote", "local", "backup"};
const std::vector<std::string> kKinds = {"Image", "Table", "Spectrum", "Sequence", "Report", "Model",
                                         "Figure", "Log", "Archive", "Notebook", "Raw", "Video"};

struct Row {
  ResourceId rid;
  int container;
  std::string name, kind, description, path;
  std::vector<std::string> tags;
  Metadata metadata;
  std::string metadata_search;  // what the store's trigger makes of it
};

std::vector<Row> generate_rows() {
  std::mt19937 random(20261216);
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  auto words = [&](int low, int high) {
    std::string out;
    const int n = std::uniform_int_distribution<int>(low, high)(random);
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + pick(kWords);
    return out;
  };
  std::vector<Row> rows(kAssets);
  for (int i = 0; i < kAssets; ++i) {
    Row& r = rows[static_cast<size_t>(i)];
    r.rid.bytes[0] = 0x40;
    for (int b = 0; b < 4; ++b) r.rid.bytes[15 - b] = static_cast<uint8_t>(i >> (8 * b));
    r.container = i % kContainers + 1;
    r.name = words(2, 4);
    r.kind = pick(kKinds);
    r.description = words(8, 25);
    const int tags = std::uniform_int_distribution<int>(1, 4)(random);
    for (int t = 0; t < tags; ++t) r.tags.push_back(pick(kWords));
    const std::string instrument = words(1, 2), person = pick(kWords);
    r.metadata["instrument"] = MetadataValue::text(instrument);
    r.metadata["operator"] = MetadataValue::text(person);
    r.metadata["run"] = MetadataValue::from_signed(i % 977);
    r.metadata_search = "instrument:" + instrument + " operator:" + person + " run:" + std::to_string(i % 977) + " ";
    r.path = pick(kWords) + "/" + pick(kWords) + "/" + pick(kWords) + "_" + std::to_string(i) + ".csv";
  }
  return rows;
}

double cpu_seconds_since(std::clock_t start) { return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC; }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

state::Asset asset_of(const Row& r) {
  state::Asset asset;
  asset.inner.rid = r.rid;
  asset.inner.path = r.path;
  asset.inner.properties.name = r.name;
  asset.inner.properties.kind = r.kind;
  asset.inner.properties.description = r.description;
  asset.inner.properties.tags = r.tags;
  asset.inner.properties.metadata = r.metadata;
  return asset;
}

// A store at `file` holding `rows`, and the wall and processor seconds of
// filling it. `batched`: each container's assets in the store's multi-row
// inserts, as the server fills a container; else one create per asset.
struct Filled {
  Database store;
  double seconds, cpu;
  double indexing = 0;  // of seconds: building the indexes at the end
};
Filled fill_store(const std::filesystem::path& file, const std::vector<Row>& rows, bool batched) {
  Database store = Database::open(file).value();
  apply_schema(store).value();
  if (const char* extra = getenv("ZARP_BENCH_SQL")) store.execute(extra).value();
  // The state records, as the server has them from the daemon before it
  // fills (not timed).
  std::vector<std::vector<state::Asset>> by_container(kContainers);
  if (batched)
    for (const Row& r : rows) by_container[static_cast<size_t>(r.container - 1)].push_back(asset_of(r));
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpu = std::clock();
  std::optional<BulkWrite> bulk;
  if (batched) bulk.emplace(store);
  auto transaction = Transaction::begin(store).value();
  store.execute("INSERT INTO project (id, path) VALUES (1, '/p')").value();
  for (int c = 1; c <= kContainers; ++c)
    store.execute("INSERT INTO container (id, _project, name, path) VALUES (" + std::to_string(c) + ", 1, 'c', '/c" +
                  std::to_string(c) + "')")
        .value();
  const RecordId project{Table::project, std::int64_t{1}};
  if (batched) {
    // Each container's list by itself, as the server's container insertion
    // writes it inside the bulk write's transaction.
    transaction.commit().value();
    for (int c = 1; c <= kContainers; ++c)
      insert_assets(store, project, RecordId{Table::container, std::int64_t{c}}, by_container[static_cast<size_t>(c - 1)])
          .value();
  } else {
    for (const Row& r : rows)
      create_asset(store, project, RecordId{Table::container, std::int64_t{r.container}}, asset_of(r)).value();
    transaction.commit().value();
  }
  const auto indexing = std::chrono::steady_clock::now();
  if (bulk) bulk->finish().value();
  return Filled{std::move(store), seconds_since(start), cpu_seconds_since(cpu), seconds_since(indexing)};
}

// A direct FTS5 table at `file` holding `rows`, and the seconds of filling
// it.
struct FilledDirect {
  sqlite3* db = nullptr;
  double seconds, cpu;
};
FilledDirect fill_direct(const std::filesystem::path& file, const std::vector<Row>& rows) {
  sqlite3* direct = nullptr;
  sqlite3_open(file.c_str(), &direct);
  // The store connection's own pragmas, so that the two differ only in
  // their tables and queries.
  sqlite3_exec(direct, "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
  sqlite3_exec(direct, std::string(kPageCachePragma).c_str(), nullptr, nullptr, nullptr);
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpu = std::clock();
  sqlite3_exec(direct,
               "CREATE VIRTUAL TABLE assets USING fts5(name, kind, description, tags, metadata, path, "
               "tokenize = 'porter unicode61 remove_diacritics 2'); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(direct, "INSERT INTO assets (rowid, name, kind, description, tags, metadata, path) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)", -1, &insert, nullptr);
  std::int64_t rowid = 0;
  for (const Row& r : rows) {
    std::string tags;
    for (const std::string& t : r.tags) tags += (tags.empty() ? "" : " ") + t;
    const std::string& metadata = r.metadata_search;
    sqlite3_bind_int64(insert, 1, ++rowid);
    sqlite3_bind_text(insert, 2, r.name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, r.kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, r.description.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, tags.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 6, metadata.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 7, r.path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(direct, "COMMIT;", nullptr, nullptr, nullptr);
  return FilledDirect{direct, seconds_since(start), cpu_seconds_since(cpu)};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Fills of the two, in turns, each timed in kFillRounds rounds whose order
// alternates, so that a change of the machine's speed (a shared host's)
// weighs on both alike; the times are the rounds' medians, and the last
// round's databases serve the queries.
constexpr int kFillRounds = 3;

struct Databases {
  std::filesystem::path folder;
  std::vector<Row> rows;
  std::optional<Database> store;
  sqlite3* direct = nullptr;
  double store_seconds = 0, direct_seconds = 0, store_indexing = 0;
  // The same in processor time, which the machine's load moves less.
  double store_cpu = 0, direct_cpu = 0;
  // The median of the rounds' ratios.
  double fill_ratio = 0;

  Databases() {
    char pattern[] = "/tmp/zarp-search-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
    rows = generate_rows();
    std::vector<double> seconds[2], cpus[2], indexings, ratios;
    for (int round = 0; round < kFillRounds; ++round) {
      store.reset();
      if (direct) sqlite3_close(direct);
      direct = nullptr;
      std::filesystem::remove(folder / "store.sqlite3");
      std::filesystem::remove(folder / "direct.sqlite3");
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == (round % 2 == 0)) {
          Filled filled = fill_store(folder / "store.sqlite3", rows, true);
          seconds[0].push_back(filled.seconds);
          cpus[0].push_back(filled.cpu);
          indexings.push_back(filled.indexing);
          store.emplace(std::move(filled.store));
        } else {
          const FilledDirect filled = fill_direct(folder / "direct.sqlite3", rows);
          seconds[1].push_back(filled.seconds);
          cpus[1].push_back(filled.cpu);
          direct = filled.db;
        }
      }
      ratios.push_back(seconds[0].back() / seconds[1].back());
    }
    store_seconds = median(seconds[0]);
    direct_seconds = median(seconds[1]);
    store_cpu = median(cpus[0]);
    direct_cpu = median(cpus[1]);
    store_indexing = median(indexings);
    fill_ratio = median(ratios);
  }
  ~Databases() {
    store.reset();
    sqlite3_close(direct);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

Databases& databases() {
  static Databases instance;
  return instance;
}

// The direct query's hits: rowid and score, best first.
size_t direct_search(sqlite3* db, const char* query) {
  static sqlite3_stmt* statement = nullptr;
  if (!statement)
    sqlite3_prepare_v3(db,
                       "SELECT rowid, -bm25(assets, 3, 3, 1, 2, 2, 3) * 0.071429 AS score FROM assets "
                       "WHERE assets MATCH ?1 ORDER BY score DESC",
                       -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  sqlite3_bind_text(statement, 1, query, -1, SQLITE_STATIC);
  size_t hits = 0;
  std::vector<std::pair<std::int64_t, double>> rows;
  while (sqlite3_step(statement) == SQLITE_ROW)
    rows.emplace_back(sqlite3_column_int64(statement, 0), sqlite3_column_double(statement, 1));
  hits = rows.size();
  sqlite3_reset(statement);
  return hits;
}

void BM_BuildTimes(benchmark::State& state) {
  Databases& d = databases();
  for (auto _ : state) benchmark::DoNotOptimize(d.store_seconds);
  state.counters["store_s"] = d.store_seconds;
  state.counters["direct_s"] = d.direct_seconds;
  state.counters["store_cpu_s"] = d.store_cpu;
  state.counters["direct_cpu_s"] = d.direct_cpu;
  state.counters["fill_ratio"] = d.fill_ratio;
  state.counters["store_index_s"] = d.store_indexing;
  // The files' sizes, in MB, and their ratio.
  const double store_mb = static_cast<double>(std::filesystem::file_size(d.folder / "store.sqlite3")) / 1e6;
  const double direct_mb = static_cast<double>(std::filesystem::file_size(d.folder / "direct.sqlite3")) / 1e6;
  state.counters["store_mb"] = store_mb;
  state.counters["direct_mb"] = direct_mb;
  state.counters["file_ratio"] = store_mb / direct_mb;
}
BENCHMARK(BM_BuildTimes)->Iterations(1);

// The store filled by one create per asset, beside the batched fill above.
void BM_BuildOneByOne(benchmark::State& state) {
  Databases& d = databases();
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    const std::filesystem::path file = d.folder / "one_by_one.sqlite3";
    {
      const Filled filled = fill_store(file, d.rows, false);
      seconds = filled.seconds;
      cpu = filled.cpu;
    }
    std::filesystem::remove(file);
  }
  state.counters["store_s"] = seconds;
  state.counters["store_cpu_s"] = cpu;
}
BENCHMARK(BM_BuildOneByOne)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AssetSearch(benchmark::State& state) {
  Databases& d = databases();
  const Query& q = kQueries[state.range(0)];
  size_t hits = 0;
  for (auto _ : state) hits = find_asset_resources(*d.store, q.text, std::filesystem::path("/p")).value().assets.size();
  state.counters["hits"] = static_cast<double>(hits);
  state.SetLabel(q.text);
}
BENCHMARK(BM_AssetSearch)->DenseRange(0, std::size(kQueries) - 1)->Unit(benchmark::kMillisecond);

void BM_DirectFts5(benchmark::State& state) {
  Databases& d = databases();
  const Query& q = kQueries[state.range(0)];
  size_t hits = 0;
  for (auto _ : state) hits = direct_search(d.direct, q.direct);
  state.counters["hits"] = static_cast<double>(hits);
  state.SetLabel(q.direct);
}
BENCHMARK(BM_DirectFts5)->DenseRange(0, std::size(kQueries) - 1)->Unit(benchmark::kMillisecond);

// Each query's two searches taken in turns, so that a change in the
// machine's load falls on both alike. Counters: the median over the queries
// of each side's median time (ms), their ratio, the largest ratio of a
// single query, and each query's ratio ("ratio_<i>", i as in kQueries).
void BM_InTurns(benchmark::State& state) {
  Databases& d = databases();
  constexpr int kRounds = 15;
  std::vector<double> store, direct, ratios;
  for (auto _ : state)
    for (const Query& q : kQueries) {
      std::vector<double> s, t;
      for (int round = 0; round < kRounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(find_asset_resources(*d.store, q.text, std::filesystem::path("/p")).value());
        s.push_back(seconds_since(start));
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(direct_search(d.direct, q.direct));
        t.push_back(seconds_since(start));
      }
      store.push_back(median(s));
      direct.push_back(median(t));
      ratios.push_back(store.back() / direct.back());
    }
  state.counters["store_ms"] = median(store) * 1000;
  state.counters["direct_ms"] = median(direct) * 1000;
  state.counters["ratio"] = median(store) / median(direct);
  state.counters["worst_ratio"] = *std::max_element(ratios.begin(), ratios.end());
  for (size_t i = 0; i < std::size(kQueries); ++i) state.counters["ratio_" + std::to_string(i)] = ratios[i];
}
BENCHMARK(BM_InTurns)->Iterations(1)->Unit(benchmark::kMillisecond);

// A search of 5,000 one-letter words, and one of 5,000 words of the
// vocabulary and their parts: each costs no more than a bounded number of
// words.
void BM_ManyWords(benchmark::State& state) {
  Databases& d = databases();
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    if (state.range(0) == 0)
      text += std::string(1, static_cast<char>('a' + i % 26)) + " ";
    else if (state.range(0) == 1)
      text += kWords[static_cast<size_t>(i) % kWords.size()].substr(0, 2 + i % 4) + " ";
    else  // two-digit parts, each held by thousands of the paths' numbers
      text += std::to_string(10 + (i * 7) % 90) + " ";
  }
  for (auto _ : state) benchmark::DoNotOptimize(find_asset_resources(*d.store, text, std::filesystem::path("/p")).value());
  const char* labels[] = {"5000 one-letter words", "5000 words and parts", "5000 two-digit parts"};
  state.SetLabel(labels[state.range(0)]);
}
BENCHMARK(BM_ManyWords)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

std::vector<Row> generate_number_rows(int count) {
  std::mt19937 random(20261227);
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  std::uniform_int_distribution<int> number(0, 999'999);
  std::vector<Row> rows(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Row& r = rows[static_cast<size_t>(i)];
    r.rid.bytes[0] = 0x40;
    for (int b = 0; b < 4; ++b) r.rid.bytes[15 - b] = static_cast<uint8_t>(i >> (8 * b));
    r.container = i % kContainers + 1;
    r.name = pick(kWords) + "_" + std::to_string(number(random)) + " " + pick(kWords);
    r.kind = pick(kKinds);
    r.path = pick(kWords) + "/run" + std::to_string(number(random)) + ".csv";
  }
  return rows;
}

void BM_NumberParts(benchmark::State& state) {
  std::string sixteen;
  for (int part = 10; part < 26; ++part) sixteen += std::to_string(part) + " ";
  const std::vector<std::pair<std::string, std::string>> searches = {
      {"spectrum", "word"}, {"17", "part"}, {"170", "part3"}, {"sample 17", "word_and_part"}, {sixteen, "parts16"}};
  char pattern[] = "/tmp/zarp-search-bench-numbers-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(pattern);
  {
    Filled filled = fill_store(folder / "numbers.sqlite3", generate_number_rows(300'000), true);
    constexpr int kRounds = 7;
    std::vector<std::vector<double>> times(searches.size());
    std::vector<size_t> hits(searches.size());
    for (auto _ : state)
      for (int round = 0; round < kRounds; ++round)
        for (size_t i = 0; i < searches.size(); ++i) {
          const auto start = std::chrono::steady_clock::now();
          hits[i] = find_asset_resources(filled.store, searches[i].first, std::filesystem::path("/p"))
                        .value()
                        .assets.size();
          times[i].push_back(seconds_since(start));
        }
    const double word = median(times[0]);
    for (size_t i = 0; i < searches.size(); ++i) {
      const std::string& name = searches[i].second;
      state.counters[name + "_ms"] = median(times[i]) * 1000;
      state.counters[name + "_hits"] = static_cast<double>(hits[i]);
      if (i > 0) state.counters[name + "_ratio"] = median(times[i]) / word;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_NumberParts)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AssetSearchAll(benchmark::State& state) {
  Databases& d = databases();
  for (auto _ : state)
    for (const Query& q : kQueries)
      benchmark::DoNotOptimize(find_asset_resources(*d.store, q.text, std::filesystem::path("/p")).value());
}
BENCHMARK(BM_AssetSearchAll)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_DirectFts5All(benchmark::State& state) {
  Databases& d = databases();
  for (auto _ : state)
    for (const Query& q : kQueries) benchmark::DoNotOptimize(direct_search(d.direct, q.direct));
}
BENCHMARK(BM_DirectFts5All)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
