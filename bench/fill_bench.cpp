// Filling the search database with one generated project of 10,000
// containers, each with its properties, settings, 10 assets and 2 flags (one
// on the container, one on an asset), from the state records in memory,
// beside inserting the same rows into the same schema with plain prepared
// statements in one transaction, in one run; both as one bulk write, whose
// indexes are built at its end, as the server fills. Goal: the fill at most
// 1.5 times the plain statements; compare the medians of repetitions
// (--benchmark_repetitions=5). Each iteration starts from a fresh database
// with the schema applied (not timed).
//
// BM_ProjectsThroughStateClient and BM_ResourcesThroughProjectClient time
// apart what the fill asks the daemon for the same project (the list of
// project states, then the project's container graph), from a REP socket of
// this process that answers with the texts the daemon's writers make.
//
// BM_ResidentAfterFill runs the search database's thread as the desktop
// program does, on a project of 100,000 assets in 500 containers that such a
// socket serves, and reports the process's resident size before the thread
// starts and once the fill is done (its first search answered), in MB
// ("before_mb", "after_mb", "growth_mb"). Goal: growth_mb at most 100.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/src/json/record.h"
#include "desktop/resource_db/src/server/database/container_insertion.h"
#include "desktop/resource_db/src/server/database/fill.h"
#include "desktop/resource_db/src/server/database/server.h"
#include "desktop/resource_db/src/server/store/schema.h"
#include "desktop/resource_db/src/server/store/values.h"
#include "local/project_daemon/src/client/daemon_client.h"
#include "local/project_daemon/tests/scripted_daemon.h"
#include "bench/bench_ids.h"
#include "bench/plain_sqlite.h"

namespace {

using namespace zarp;
using namespace zarp::resource_db;

constexpr int kContainers = 10'000;
constexpr int kAssets = 10;
constexpr int kFanOut = 7;
// The project of the memory benchmark.
constexpr int kLargeContainers = 500;
constexpr int kLargeAssets = 200;

using bench::bench_id;

const Timestamp& created() {
  static const Timestamp t = parse_timestamp("2024-01-02T12:00:00Z").value();
  return t;
}

struct GeneratedProject {
  state::Project state;
  Graph graph;
};

GeneratedProject generate(int containers, int assets_each) {
    GeneratedProject p;
    p.graph.nodes.reserve(static_cast<size_t>(containers));
    p.graph.children.resize(static_cast<size_t>(containers));
    int flag = 0;
    for (int n = 0; n < containers; ++n) {
      state::Container c;
      c.name = OsString{"container " + std::to_string(n)};
      StoredProperties stored{bench_id(n), ContainerProperties::named("sample " + std::to_string(n)), {}};
      stored.properties.tags = {"raw", "2024"};
      stored.properties.description = "measurements of the night survey";
      c.properties = stored;
      c.settings = container::Settings{UserId::email("a@example.com"), created(), {}};
      std::vector<state::Asset> assets;
      for (int a = 0; a < assets_each; ++a) {
        zarp::Asset asset;
        asset.rid = bench_id(containers + n * assets_each + a);
        asset.properties.created = created();
        asset.properties.creator = Creator::user(std::nullopt);
        asset.properties.name = "spectrum " + std::to_string(a);
        asset.properties.kind = "Table";
        asset.properties.tags = {"raw"};
        asset.path = "file_" + std::to_string(a) + ".csv";
        assets.push_back(state::Asset{std::move(asset), FileResource::Present});
      }
      c.assets = std::move(assets);
      c.flags = ContainerFlags{
          {"/", {Flag{bench_id(2'000'000 + flag++), Severity::Warning, "check the container", std::nullopt}}},
          {"file_3.csv", {Flag{bench_id(2'000'000 + flag++), Severity::Info, "check the file", std::nullopt}}}};
      p.graph.nodes.push_back(std::move(c));
      if (n > 0) p.graph.children[(n - 1) / kFanOut].push_back(U64(n));
    }
    Project properties = Project::create("bench");
    properties.rid = bench_id(1'000'000);
    project::Settings settings = project::Settings::create();
    settings.created = created();
    p.state = state::Project{"/bench", FolderResource<ProjectData>{
                                           ProjectData{properties, settings, std::vector<state::Analysis>{}}}};
    return p;
}

const GeneratedProject& generated() {
  static const GeneratedProject project = generate(kContainers, kAssets);
  return project;
}

// A fresh database file with the schema, for each iteration.
struct FreshDatabase {
  std::filesystem::path folder;
  FreshDatabase() {
    char pattern[] = "/tmp/zarp-fill-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
  }
  ~FreshDatabase() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  Database open() {
    std::error_code ignored;
    std::filesystem::remove(folder / "db.sqlite3", ignored);
    Database db = Database::open(folder / "db.sqlite3").value();
    apply_schema(db).value();
    return db;
  }
};

void BM_FillFromStateRecords(benchmark::State& state) {
  const GeneratedProject& project = generated();
  FreshDatabase fresh;
  for (auto _ : state) {
    state.PauseTiming();
    {
      Database db = fresh.open();
      state.ResumeTiming();
      BulkWrite bulk(db);
      const auto inserted = insert_project_records(db, project.state);
      spawn_insert_container_tree(db, inserted->record, project.graph);
      bulk.finish().value();
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}

// The same rows, each table's statement prepared once, in the bulk write's
// transaction.
void BM_PlainPreparedStatements(benchmark::State& state) {
  const GeneratedProject& project = generated();
  const std::vector<std::filesystem::path> paths = container_graph_paths(project.graph);
  const std::int64_t created_ns = datetime_nanoseconds(created()).value();
  FreshDatabase fresh;
  for (auto _ : state) {
    state.PauseTiming();
    {
      Database db = fresh.open();
      sqlite3* h = db.handle();
      state.ResumeTiming();
      BulkWrite bulk(db);
      auto prepare = [&](const char* sql) { return bench::prepare(h, sql); };
      constexpr auto text = bench::bind_text;
      constexpr auto run = bench::run_once;
      sqlite3_stmt* container = prepare("INSERT INTO container (_project, name, path) VALUES (1, ?1, ?2)");
      sqlite3_stmt* properties = prepare(
          "INSERT INTO container_properties (id, _project, _container, name, kind, description, tags, metadata, "
          "metadata_search) VALUES (?1, 1, ?2, ?3, NULL, ?4, ?5, '{}', '')");
      sqlite3_stmt* settings = prepare(
          "INSERT INTO container_settings (_project, _container, creator_email, creator_id, created) "
          "VALUES (1, ?1, ?2, NULL, ?3)");
      sqlite3_stmt* links = prepare("UPDATE container SET properties = ?1, settings = ?2 WHERE id = ?3");
      sqlite3_stmt* asset = prepare(
          "INSERT INTO asset (id, _project, _container, name, kind, description, tags, metadata, path, "
          "fs_resource_present, creator, creator_email, creator_id, created, metadata_search) "
          "VALUES (?1, 1, ?2, ?3, ?4, NULL, ?5, '{}', ?6, 1, 'User', NULL, NULL, ?7, '')");
      sqlite3_stmt* flag = prepare(
          "INSERT INTO flag (id, _project, _container, resource_container, resource_asset, path, severity, message) "
          "VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6, ?7)");
      sqlite3_exec(h,
                   "INSERT INTO project (id, path) VALUES (1, '/bench');"
                   "INSERT INTO project_properties (id, _project, name, description, data_root, analysis_root) "
                   "VALUES ('00000000-0000-4000-8000-000001000000', 1, 'bench', NULL, 'data', NULL);"
                   "INSERT INTO project_settings (id, _project, created) VALUES (1, 1, 0);"
                   "UPDATE project SET properties = '00000000-0000-4000-8000-000001000000', settings = 1",
                   nullptr, nullptr, nullptr);
      for (size_t n = 0; n < project.graph.nodes.size(); ++n) {
        const state::Container& c = project.graph.nodes[n];
        text(container, 1, c.name.bytes);
        text(container, 2, paths[n].native());
        run(container);
        const std::int64_t id = sqlite3_last_insert_rowid(h);
        const std::string rid = to_string(c.properties->rid);
        text(properties, 1, rid);
        sqlite3_bind_int64(properties, 2, id);
        text(properties, 3, c.properties->properties.name);
        text(properties, 4, *c.properties->properties.description);
        text(properties, 5, json::encode_compact(c.properties->properties.tags).value());
        run(properties);
        sqlite3_bind_int64(settings, 1, id);
        text(settings, 2, *c.settings->creator->if_email());
        sqlite3_bind_int64(settings, 3, created_ns);
        run(settings);
        text(links, 1, rid);
        sqlite3_bind_int64(links, 2, sqlite3_last_insert_rowid(h));
        sqlite3_bind_int64(links, 3, id);
        run(links);
        for (const state::Asset& a : *c.assets) {
          text(asset, 1, to_string(a.inner.rid));
          sqlite3_bind_int64(asset, 2, id);
          text(asset, 3, *a.inner.properties.name);
          text(asset, 4, *a.inner.properties.kind);
          text(asset, 5, json::encode_compact(a.inner.properties.tags).value());
          text(asset, 6, a.inner.path.native());
          sqlite3_bind_int64(asset, 7, created_ns);
          run(asset);
        }
        for (const auto& [path, flags] : *c.flags)
          for (const Flag& f : flags) {
            text(flag, 1, to_string(f.id));
            sqlite3_bind_int64(flag, 2, id);
            const bool own = path == "/";
            if (own) sqlite3_bind_int64(flag, 3, id); else sqlite3_bind_null(flag, 3);
            if (own) sqlite3_bind_null(flag, 4); else text(flag, 4, to_string((*c.assets)[3].inner.rid));
            text(flag, 5, path.native());
            text(flag, 6, f.severity == Severity::Info ? "Info" : "Warning");
            text(flag, 7, f.message);
            run(flag);
          }
      }
      for (sqlite3_stmt* s : {container, properties, settings, links, asset, flag}) sqlite3_finalize(s);
      bulk.finish().value();
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}

// The fill's two requests and the texts the daemon's writers answer them
// with for `p`.
std::map<std::string, std::string> fill_replies(const GeneratedProject& p) {
  const std::optional<ProjectResourcesEntry> entry{
      ProjectResourcesEntry{p.state.path, *p.state.fs_resource.present, FolderResource<Graph>{p.graph}}};
  return {{R"({"State":"Projects"})", json::encode_compact(std::vector<state::Project>{p.state}).value()},
          {R"({"Project":{"Resources":")" + to_string(bench_id(1'000'000)) + R"("}})",
           json::encode_compact(entry).value()}};
}

// A REP socket of this process that answers the fill's two requests for the
// generated project.
zarp::testing::ScriptedDaemon& canned() {
  static zarp::testing::ScriptedDaemon daemon;
  static const bool scripted = [] {
    daemon.set_replies(fill_replies(generated()));
    return true;
  }();
  (void)scripted;
  return daemon;
}

void BM_ProjectsThroughStateClient(benchmark::State& state) {
  canned();
  const daemon_client::Client client(daemon_client::ClientOptions{canned().rep_endpoint, 5000, 30000});
  for (auto _ : state) {
    auto reply = client.state.projects();
    if (!reply || reply->size() != 1) {
      state.SkipWithError("no project states read");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}

void BM_ResourcesThroughProjectClient(benchmark::State& state) {
  canned();
  const daemon_client::Client client(daemon_client::ClientOptions{canned().rep_endpoint, 5000, 30000});
  for (auto _ : state) {
    auto reply = client.project.resources(bench_id(1'000'000));
    if (!reply || !*reply) {
      state.SkipWithError("no resources read");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}

// The process's resident size, in MB.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

void BM_ResidentAfterFill(benchmark::State& state) {
  // The desktop programs' own allocator setting (headless_main.cpp).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  auto daemon = std::make_unique<zarp::testing::ScriptedDaemon>();
  {
    const GeneratedProject project = generate(kLargeContainers, kLargeAssets);
    daemon->set_replies(fill_replies(project));
  }
  FreshDatabase fresh;
  double before = 0, after = 0;
  for (auto _ : state) {
    malloc_trim(0);
    before = resident_mb();
    ResourceDbOptions options;
    options.data_folder = fresh.folder;
    options.daemon = daemon_client::ClientOptions{daemon->rep_endpoint, 5000, 60000};
    options.feed_updates = [](UpdateSender) {};
    Client client = start_resource_db(std::move(options)).value();
    // Commands are served once the fill is done.
    const auto found = client.search_assets("spectrum", "/bench");
    if (!found || found->assets.size() != static_cast<size_t>(kLargeContainers * kLargeAssets)) {
      state.SkipWithError("the fill did not hold the project's assets");
      break;
    }
    after = resident_mb();
  }
  state.counters["before_mb"] = before;
  state.counters["after_mb"] = after;
  state.counters["growth_mb"] = after - before;
}

BENCHMARK(BM_FillFromStateRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PlainPreparedStatements)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ProjectsThroughStateClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResourcesThroughProjectClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResidentAfterFill)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
