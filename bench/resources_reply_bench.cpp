// BM_ResourcesReply: the Project Resources reply of a project of 10,000
// containers with 10 assets each, asked through a query actor in front of
// the daemon's main loop, beside (in the same iteration) a raw libzmq
// REQ/REP exchange whose reply carries the same number of bytes. Reports
// "daemon_ms", "echo_ms", "ratio" and "MB"; "text_ms": the reply text
// written alone (what holds the main loop); and "value_tree_ms": the same
// reply built as a value tree and written, as it was before.
#include <benchmark/benchmark.h>
#include <zmq.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/query_graph.h"
#include "core/src/json/writer.h"
#include "local/project_daemon/src/server/main_loop.h"
#include "local/project_daemon/src/service/dispatch.h"
#include "local/project_daemon/src/service/query_actor.h"
#include "local/project_daemon/src/service/state_queries.h"

namespace {

using namespace zarp;
using namespace zarp::project_daemon;
using namespace zarp::bench;

constexpr int kAssetsEach = 10;

state::Container resources_container(int n) {
  state::Container c = bench_container(n);
  std::vector<state::Asset> assets;
  for (int i = 0; i < kAssetsEach; ++i) {
    Asset a = Asset::create("run_" + std::to_string(n) + "/sample_" + std::to_string(i) + ".csv");
    a.properties.creator = Creator::user(UserId::id(ResourceId::new_v4()));
    a.properties.name = "sample " + std::to_string(i);
    a.properties.kind = "measurement";
    a.properties.description = "Raw data of run " + std::to_string(n) + ", channel \"A\"";
    a.properties.tags = {"raw", "2024", "lab-3"};
    a.properties.metadata.emplace("temperature", MetadataValue::quantity(20.5 + i, "C"));
    a.properties.metadata.emplace("count", MetadataValue::from_unsigned(1000 + i));
    assets.push_back(state::Asset{std::move(a)});
  }
  c.assets = std::move(assets);
  c.settings = container::Settings::create();
  return c;
}

DaemonState resources_state() { return graph_state(resources_container); }

// One request on a REQ socket; returns the reply's size.
std::size_t zmq_ask(void* socket, const std::string& request) {
  zmq_send(socket, request.data(), request.size(), 0);
  zmq_msg_t reply;
  zmq_msg_init(&reply);
  zmq_msg_recv(&reply, socket, 0);
  const std::size_t size = zmq_msg_size(&reply);
  zmq_msg_close(&reply);
  return size;
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ResourcesReply(benchmark::State& st) {
  // The daemon's side: its main loop over the state, a query actor in front.
  auto [query_sender, query_receiver] = platform::channel<QueryCommand>();
  auto [watcher_sender, watcher_receiver] = platform::channel<fs_daemon::WatcherMessage>();
  Daemon daemon{resources_state(), EventConfig{}, std::nullopt, std::move(query_receiver), std::move(watcher_receiver),
                [](const std::vector<Update>&) { return std::vector<std::string>{}; }};
  std::thread loop([&daemon] { (void)daemon_main_loop(daemon); });
  auto actor = QueryActor::create("tcp://127.0.0.1:0", [commands = query_sender](std::string_view text) {
    std::optional<platform::Receiver<QueryReply>> none;
    auto query = read_query(text);
    if (!query.ok()) return none;
    auto [reply, answer] = platform::reply_channel<QueryReply>();
    (void)commands.send(QueryCommand{std::move(query).value(), std::move(reply)});
    return std::optional(std::move(answer));
  });
  if (!actor.ok()) {
    st.SkipWithError("no query actor");
    return;
  }
  const std::string daemon_endpoint = actor.value().endpoint();
  const QueryActorStop stop = actor.value().stop_hook();
  auto actor_thread = start_query_actor_thread(std::move(actor).value()).value();
  const std::string request = R"({"Project": {"Resources": ")" + to_string(bench_id(1'000'000)) + "\"}}";

  // The anchor: a raw REP socket that answers with as many bytes.
  const std::string same_bytes(project_resources_text(daemon.state, bench_id(1'000'000)).value().size(), 'x');
  void* context = zmq_ctx_new();
  void* rep = zmq_socket(context, ZMQ_REP);
  zmq_bind(rep, "tcp://127.0.0.1:0");
  char echo_endpoint[256];
  size_t endpoint_size = sizeof echo_endpoint;
  zmq_getsockopt(rep, ZMQ_LAST_ENDPOINT, echo_endpoint, &endpoint_size);
  std::thread echo([rep, &same_bytes] {
    for (;;) {
      zmq_msg_t in;
      zmq_msg_init(&in);
      if (zmq_msg_recv(&in, rep, 0) < 0) return;
      zmq_msg_close(&in);
      if (zmq_send(rep, same_bytes.data(), same_bytes.size(), 0) < 0) return;
    }
  });

  void* client_context = zmq_ctx_new();
  void* to_daemon = zmq_socket(client_context, ZMQ_REQ);
  zmq_connect(to_daemon, daemon_endpoint.c_str());
  void* to_echo = zmq_socket(client_context, ZMQ_REQ);
  zmq_connect(to_echo, echo_endpoint);
  // Connections made and buffers grown before anything is timed.
  (void)zmq_ask(to_daemon, request);
  (void)zmq_ask(to_echo, request);

  double daemon_time = 0, echo_time = 0, tree_time = 0, text_time = 0;
  for (auto _ : st) {
    std::size_t got = 0;
    daemon_time += seconds_of([&] { got = zmq_ask(to_daemon, request); });
    if (got != same_bytes.size()) st.SkipWithError("the reply has the wrong size");
    echo_time += seconds_of([&] { got = zmq_ask(to_echo, request); });
    st.PauseTiming();
    tree_time += seconds_of([&] {
      auto value = dispatch_query(daemon.state, read_query(request).value());
      benchmark::DoNotOptimize(json::to_compact(*value).size());
    });
    text_time += seconds_of([&] { benchmark::DoNotOptimize(project_resources_text(daemon.state, bench_id(1'000'000))); });
    st.ResumeTiming();
  }
  const auto n = static_cast<double>(st.iterations());
  st.counters["daemon_ms"] = daemon_time / n * 1000;
  st.counters["echo_ms"] = echo_time / n * 1000;
  st.counters["value_tree_ms"] = tree_time / n * 1000;
  st.counters["text_ms"] = text_time / n * 1000;
  st.counters["ratio"] = daemon_time / echo_time;
  st.counters["MB"] = static_cast<double>(same_bytes.size()) / 1e6;

  zmq_close(to_daemon);
  zmq_close(to_echo);
  zmq_ctx_term(client_context);
  zmq_ctx_shutdown(context);
  echo.join();
  zmq_close(rep);
  zmq_ctx_term(context);
  stop.stop();
  (void)actor_thread.join();
  watcher_sender = platform::Sender<fs_daemon::WatcherMessage>(nullptr);
  loop.join();
}
BENCHMARK(BM_ResourcesReply)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
BENCHMARK_MAIN();
