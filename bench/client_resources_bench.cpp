// The desktop's `ProjectClient::resources` for a project of 10,000
// containers with 10 assets each, beside the same request made with bare
// libzmq whose reply is only parsed into a value tree, in one run. Both ask
// one REP socket of this process that answers with the reply text the
// daemon's record writers make for that project, so the two differ only in
// the client's work: its socket handling and the reading of the reply into
// the state records. Goal: the client at most 1.3 times the bare request;
// compare the medians of repetitions (--benchmark_repetitions=5).
#include <benchmark/benchmark.h>
#include <zmq.h>

#include <cstdio>
#include <string>

#include "core/src/json/daemon_reply.h"
#include "core/src/json/record.h"
#include "local/project_daemon/src/client/daemon_client.h"
#include "local/project_daemon/tests/client_fixture.h"
#include "bench/bench_ids.h"

namespace {

using namespace zarp;

constexpr int kContainers = 10'000;
constexpr int kAssets = 10;
constexpr int kFanOut = 7;

using bench::bench_id;

const std::string& resources_reply() {
  static const std::string text = [] {
    const Timestamp created = parse_timestamp("2024-01-02T12:00:00Z").value();
    Graph graph;
    graph.nodes.reserve(kContainers);
    graph.children.resize(kContainers);
    for (int n = 0; n < kContainers; ++n) {
      state::Container c;
      c.name = OsString{"container " + std::to_string(n)};
      StoredProperties stored{bench_id(n), ContainerProperties::named("c" + std::to_string(n)), {}};
      stored.properties.tags = {"raw", "2024"};
      c.properties = stored;
      c.settings = container::Settings{std::nullopt, created, {}};
      std::vector<state::Asset> assets;
      for (int a = 0; a < kAssets; ++a) {
        zarp::Asset asset;
        asset.rid = bench_id(kContainers + n * kAssets + a);
        asset.properties.created = created;
        asset.properties.creator = Creator::user(std::nullopt);
        asset.path = "file_" + std::to_string(a) + ".csv";
        assets.push_back(state::Asset{std::move(asset), FileResource::Present});
      }
      c.assets = std::move(assets);
      c.flags = ContainerFlags{};
      graph.nodes.push_back(std::move(c));
      if (n > 0) graph.children[(n - 1) / kFanOut].push_back(U64(n));
    }
    Project properties = Project::create("bench");
    properties.rid = bench_id(1'000'000);
    const ProjectData data{properties, project::Settings::create(), std::vector<state::Analysis>{}};
    const std::optional<ProjectResourcesEntry> entry{
        ProjectResourcesEntry{"/bench", data, FolderResource<Graph>{std::move(graph)}}};
    return json::encode_compact(entry).value();
  }();
  return text;
}

// A REP socket that answers every request with the reply text.
zarp::testing::FakeDaemon& canned() {
  static zarp::testing::FakeDaemon daemon({resources_reply()});
  return daemon;
}

void BM_ResourcesThroughProjectClient(benchmark::State& state) {
  const daemon_client::Client client(daemon_client::ClientOptions{canned().endpoint(), 5000, 30000});
  for (auto _ : state) {
    auto reply = client.project.resources(bench_id(1'000'000));
    if (!reply || !*reply) {
      state.SkipWithError("no resources read");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_bytes"] = static_cast<double>(resources_reply().size());
}

void BM_ResourcesBareRequestParsedToValueTree(benchmark::State& state) {
  std::string request;
  namespace q = project_daemon::query;
  (void)daemon_client::serialize_daemon_query(
      project_daemon::Query{project_daemon::Query::Project{q::Project{q::Project::Resources{bench_id(1'000'000)}}}},
      request);
  void* ctx = zmq_ctx_new();
  const int linger = 0, timeout = 30000;
  for (auto _ : state) {
    void* req = zmq_socket(ctx, ZMQ_REQ);
    zmq_setsockopt(req, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(req, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_connect(req, canned().endpoint().c_str());
    zmq_send(req, request.data(), request.size(), 0);
    zmq_msg_t reply;
    zmq_msg_init(&reply);
    if (zmq_msg_recv(&reply, req, 0) < 0) {
      state.SkipWithError("no reply");
      zmq_msg_close(&reply);
      zmq_close(req);
      break;
    }
    auto value = json::parse_daemon_reply(
        std::string_view(static_cast<const char*>(zmq_msg_data(&reply)), zmq_msg_size(&reply)));
    zmq_msg_close(&reply);
    zmq_close(req);
    if (!value) {
      state.SkipWithError("reply not parsed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  zmq_ctx_term(ctx);
}

// The two steps of the client's reading, without sockets: the reply text
// into a value tree, and the tree into the state records.
void BM_ReplyTextToValueTree(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::parse_daemon_reply(resources_reply()));
}

void BM_ValueTreeToStateRecords(benchmark::State& state) {
  const json::Value value = json::parse_daemon_reply(resources_reply()).value();
  for (auto _ : state) benchmark::DoNotOptimize(json::from_value<std::optional<ProjectResourcesEntry>>(value));
}

BENCHMARK(BM_ReplyTextToValueTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ValueTreeToStateRecords)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResourcesThroughProjectClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResourcesBareRequestParsedToValueTree)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
