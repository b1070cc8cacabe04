// Applying a batch of the daemon's project updates to a search database that
// holds one project of 10,000 containers (3 assets each): 1,000 container
// properties updates (`Modified`) and 1,000 asset-list updates (`Modified`:
// one asset kept with new properties, one kept as it is, one gone and one
// new), as the server loop applies a batch (apply_update_batch: one
// transaction for the batch, a savepoint for each update); beside the same
// changes made with plain prepared UPDATE, INSERT and DELETE statements in
// one transaction, in one run. Goal: the updates at most 1.3 times the plain
// statements; compare the medians of repetitions taken in turns
// (--benchmark_repetitions=8 --benchmark_enable_random_interleaving=true:
// on a shared host, repetitions of one after the other's met another speed).
//
// The two benchmarks share one filled database; each iteration applies the
// next of two batches that turn the records back and forth, so every
// iteration finds the records as the one before last left them.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_ids.h"
#include "bench/plain_sqlite.h"
#include "core/src/json/record.h"
#include "desktop/resource_db/src/server/database/container_insertion.h"
#include "desktop/resource_db/src/server/database/fill.h"
#include "desktop/resource_db/src/server/database/project_updates.h"
#include "desktop/resource_db/src/server/database/server.h"
#include "desktop/resource_db/src/server/store/schema.h"
#include "desktop/resource_db/src/server/store/values.h"

namespace {

using namespace zarp;
using namespace zarp::resource_db;
using bench::bench_id;

constexpr int kContainers = 10'000;
constexpr int kChanged = 1'000;  // containers changed by a batch: every tenth
constexpr int kFanOut = 9;
const std::filesystem::path kProjectPath = "/bench/updates";

state::Asset generated_asset(int id, const std::string& path, const std::string& name) {
  zarp::Asset asset;
  asset.rid = bench_id(id);
  asset.properties.created = parse_timestamp("2024-01-02T12:00:00Z").value();
  asset.properties.creator = Creator::user(UserId::email("a@example.com"));
  asset.properties.name = name;
  asset.properties.tags = {"raw", "night"};
  asset.path = path;
  return state::Asset{std::move(asset), FileResource::Present};
}

// The asset list of container `n` in one of its two forms: the first has
// "a.csv", "b.csv" and "c.csv"; the second renames a.csv's asset, keeps
// b.csv, drops c.csv and adds "d.csv".
std::vector<state::Asset> asset_list(int n, int form) {
  const int base = kContainers + n * 4;
  if (form == 0)
    return {generated_asset(base, "a.csv", "spectrum"), generated_asset(base + 1, "b.csv", "image"),
            generated_asset(base + 2, "c.csv", "table")};
  return {generated_asset(base, "a.csv", "spectrum calibrated"), generated_asset(base + 1, "b.csv", "image"),
          generated_asset(base + 3, "d.csv", "notes")};
}

ContainerProperties container_properties(int n, int form) {
  ContainerProperties p = ContainerProperties::named((form == 0 ? "sample " : "specimen ") + std::to_string(n));
  p.description = form == 0 ? "measurements of the night survey" : "measurements repeated";
  p.tags = {"raw", form == 0 ? "2024" : "2025"};
  p.metadata = {{"run", MetadataValue::from_signed(n)}};
  return p;
}

struct Fixture {
  std::filesystem::path folder;
  std::optional<Database> db;
  // The server state the loop applies batches with; it holds the database
  // once the fill is done.
  std::optional<DatabaseServer> server;
  std::vector<std::filesystem::path> paths;
  std::vector<UpdateBatch> batches;  // form 1, then form 0
  int next = 0;

  Fixture() {
    char pattern[] = "/tmp/zarp-updates-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
    db.emplace(Database::open(folder / "db.sqlite3").value());
    apply_schema(*db).value();
    Graph graph;
    graph.children.resize(kContainers);
    for (int n = 0; n < kContainers; ++n) {
      state::Container c;
      c.name = OsString{"container" + std::to_string(n)};
      c.properties = StoredProperties{bench_id(n), container_properties(n, 0), {}};
      c.settings = container::Settings{std::nullopt, parse_timestamp("2024-01-02T12:00:00Z").value(), {}};
      c.assets = asset_list(n, 0);
      c.flags = ContainerFlags{};
      graph.nodes.push_back(std::move(c));
      if (n > 0) graph.children[(n - 1) / kFanOut].push_back(U64(n));
    }
    Project properties = Project::create("bench");
    properties.rid = bench_id(1'000'000);
    const state::Project project{kProjectPath, FolderResource<ProjectData>{ProjectData{
                                                   properties, project::Settings::create(), std::vector<state::Analysis>{}}}};
    const auto inserted = insert_project_records(*db, project);
    spawn_insert_container_tree(*db, inserted->record, graph);
    paths = container_graph_paths(graph);
    server.emplace(DatabaseServer{nullptr, std::move(*db), platform::channel<ServerCommand>().second,
                                  platform::channel<UpdateBatch>().second});
    db.reset();

    using P = update::Project;
    for (int form : {1, 0}) {
      UpdateBatch batch;
      for (int k = 0; k < kChanged; ++k) {
        const int n = k * (kContainers / kChanged);
        using SP = update::DataResource<StoredProperties>;
        using AS = update::DataResource<update::AssetStates>;
        auto update = [&](update::Container change) {
          return Update{bench_id(3'000'000), bench_id(3'000'001),
                        UpdateKind{UpdateKind::Project{properties.rid, kProjectPath,
                                                       P{P::Container{paths[n], std::move(change)}}}}};
        };
        batch.push_back(update(update::Container{update::Container::Properties{
            SP{SP::Modified{StoredProperties{bench_id(n), container_properties(n, form), {}}}}}}));
        batch.push_back(update(update::Container{update::Container::Assets{AS{AS::Modified{asset_list(n, form)}}}}));
      }
      batches.push_back(std::move(batch));
    }
  }
  ~Fixture() {
    server.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  // The batch of the next iteration and its form.
  std::pair<const UpdateBatch*, int> take() {
    const int i = next++ % 2;
    return {&batches[i], i == 0 ? 1 : 0};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ProjectUpdates(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    UpdateBatch batch = *f.take().first;
    state.ResumeTiming();
    apply_update_batch(*f.server, std::move(batch));
  }
  state.counters["updates"] = 2 * kChanged;
}

// The same changes: each container looked up by its path, its properties
// rewritten, its vanished asset deleted, its kept ones rewritten and its new
// one inserted, all statements prepared once.
void BM_PlainStatements(benchmark::State& state) {
  Fixture& f = fixture();
  sqlite3* h = f.server->database.handle();
  auto prepare = [&](const char* sql) { return bench::prepare(h, sql); };
  constexpr auto text = bench::bind_text;
  constexpr auto run = bench::run_once;
  sqlite3_stmt* container = prepare("SELECT id FROM container WHERE _project = 1 AND path = ?1");
  sqlite3_stmt* properties = prepare(
      "UPDATE container_properties SET name = ?2, kind = NULL, description = ?3, tags = ?4, metadata = ?5 "
      "WHERE id = ?1");
  sqlite3_stmt* remove = prepare("DELETE FROM asset WHERE id = ?1");
  sqlite3_stmt* merge = prepare(
      "UPDATE asset SET name = ?2, kind = NULL, description = NULL, tags = ?3, metadata = '{}', path = ?4, "
      "fs_resource_present = 1, creator = 'User', creator_email = ?5, creator_id = NULL, created = ?6 WHERE id = ?1");
  sqlite3_stmt* insert = prepare(
      "INSERT INTO asset (id, _project, _container, name, kind, description, tags, metadata, path, "
      "fs_resource_present, creator, creator_email, creator_id, created, metadata_search) "
      "VALUES (?1, 1, ?2, ?3, NULL, NULL, ?4, '{}', ?5, 1, 'User', ?6, NULL, ?7, '')");
  const std::int64_t created = datetime_nanoseconds(parse_timestamp("2024-01-02T12:00:00Z").value()).value();
  for (auto _ : state) {
    const int form = f.take().second;
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    for (int k = 0; k < kChanged; ++k) {
      const int n = k * (kContainers / kChanged);
      const ContainerProperties p = container_properties(n, form);
      text(properties, 1, to_string(bench_id(n)));
      text(properties, 2, p.name);
      text(properties, 3, *p.description);
      text(properties, 4, json::encode_compact(p.tags).value());
      text(properties, 5, json::encode_compact(p.metadata).value());
      run(properties);

      text(container, 1, f.paths[n].native());
      sqlite3_step(container);
      const std::int64_t id = sqlite3_column_int64(container, 0);
      sqlite3_reset(container);
      const std::vector<state::Asset> now = asset_list(n, form), before = asset_list(n, 1 - form);
      text(remove, 1, to_string(before[2].inner.rid));
      run(remove);
      for (int a = 0; a < 2; ++a) {
        const zarp::Asset& asset = now[a].inner;
        text(merge, 1, to_string(asset.rid));
        text(merge, 2, *asset.properties.name);
        text(merge, 3, json::encode_compact(asset.properties.tags).value());
        text(merge, 4, asset.path.native());
        text(merge, 5, *asset.properties.creator.if_user()->value().if_email());
        sqlite3_bind_int64(merge, 6, created);
        run(merge);
      }
      const zarp::Asset& added = now[2].inner;
      text(insert, 1, to_string(added.rid));
      sqlite3_bind_int64(insert, 2, id);
      text(insert, 3, *added.properties.name);
      text(insert, 4, json::encode_compact(added.properties.tags).value());
      text(insert, 5, added.path.native());
      text(insert, 6, *added.properties.creator.if_user()->value().if_email());
      sqlite3_bind_int64(insert, 7, created);
      run(insert);
    }
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  }
  for (sqlite3_stmt* s : {container, properties, remove, merge, insert}) sqlite3_finalize(s);
  state.counters["updates"] = 2 * kChanged;
}

BENCHMARK(BM_ProjectUpdates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_PlainStatements)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
