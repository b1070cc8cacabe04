// The identity query's round trip, as a client that opens a new REQ socket
// per request sees it: through our query actor and a main-loop thread that
// answers over a reply channel, beside a bare libzmq REP socket that answers
// the same text (the same work minus the actor). Goal: the actor's round trip
// at most 1.3 times the bare one; compare the medians of repetitions made in
// one run (--benchmark_repetitions=9), as the machine's load moves both.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local/project_daemon/src/service/peer_check.h"
#include "local/project_daemon/src/service/query_actor.h"

namespace {

using zarp::json::Value;
using zarp::platform::Receiver;
using zarp::platform::Sender;
using Answer = std::optional<zarp::project_daemon::QueryAnswer>;

constexpr std::string_view kIdentityRequest = R"({"Config": "Id"})";
constexpr std::string_view kIdentityReply = "\"zarp local project daemon\"";

// One request on a new socket of `ctx`; false when the reply is not the
// identity.
bool identity_round_trip(void* ctx, const std::string& endpoint) {
  void* req = zmq_socket(ctx, ZMQ_REQ);
  const int linger = 0;
  zmq_setsockopt(req, ZMQ_LINGER, &linger, sizeof linger);
  zmq_connect(req, endpoint.c_str());
  zmq_send(req, kIdentityRequest.data(), kIdentityRequest.size(), 0);
  char reply[64];
  const int n = zmq_recv(req, reply, sizeof reply, 0);
  zmq_close(req);
  return n == static_cast<int>(kIdentityReply.size()) && std::string_view(reply, n) == kIdentityReply;
}

void run_round_trips(benchmark::State& state, const std::string& endpoint) {
  void* ctx = zmq_ctx_new();
  for (auto _ : state)
    if (!identity_round_trip(ctx, endpoint)) {
      state.SkipWithError("wrong identity reply");
      break;
    }
  zmq_ctx_term(ctx);
}

void BM_IdentityThroughQueryActor(benchmark::State& state) {
  struct Command {
    Sender<Answer> reply;
  };
  auto [commands, inbox] = zarp::platform::channel<Command>();
  std::thread main_loop([inbox = std::move(inbox)]() mutable {
    while (auto cmd = inbox.recv()) (void)cmd->reply.send(Value("zarp local project daemon"));
  });
  auto actor = zarp::project_daemon::QueryActor::create(
      "tcp://127.0.0.1:0", [commands = std::move(commands)](std::string_view text) -> std::optional<Receiver<Answer>> {
        if (text != kIdentityRequest) return std::nullopt;
        auto [reply, answer] = zarp::platform::reply_channel<Answer>();
        (void)commands.send(Command{std::move(reply)});
        return std::move(answer);
      });
  if (!actor) {
    state.SkipWithError(describe(actor.error()).c_str());
    return;
  }
  const std::string endpoint = actor->endpoint();
  auto stop = actor->stop_hook();
  auto thread = zarp::project_daemon::start_query_actor_thread(std::move(*actor)).unwrap();
  run_round_trips(state, endpoint);
  stop.stop();
  (void)thread.join();
  main_loop.join();
}

void BM_IdentityThroughBareRepSocket(benchmark::State& state) {
  void* ctx = zmq_ctx_new();
  void* rep = zmq_socket(ctx, ZMQ_REP);
  zmq_bind(rep, "tcp://127.0.0.1:0");
  char endpoint[256];
  size_t size = sizeof endpoint;
  zmq_getsockopt(rep, ZMQ_LAST_ENDPOINT, endpoint, &size);
  std::thread server([rep] {
    char request[256];
    while (zmq_recv(rep, request, sizeof request, 0) >= 0)
      if (zmq_send(rep, kIdentityReply.data(), kIdentityReply.size(), 0) < 0) break;
    zmq_close(rep);
  });
  run_round_trips(state, endpoint);
  zmq_ctx_shutdown(ctx);
  server.join();
  zmq_ctx_term(ctx);
}

// The same-user check alone, as the query actor makes it before each reply:
// one accepted loopback connection, judged once, among `state.range(0)`
// other descriptors of the process (every descriptor is looked at once per
// check).
void BM_ConnectionCheck(benchmark::State& state) {
  using namespace zarp::project_daemon;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 8);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  std::vector<int> others;
  for (int64_t i = 0; i < state.range(0); ++i) others.push_back(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const TcpEndpoint server{*zarp::platform::parse_ip_address("127.0.0.1"), ntohs(address.sin_port)};
  const uint32_t uid = static_cast<uint32_t>(getuid());
  ConnectionGuard guard(server, uid);
  for (auto _ : state)
    if (!guard.refresh() || !guard.admits(server.address)) {
      state.SkipWithError("own connection refused");
      break;
    }
  for (int fd : others) close(fd);
  close(accepted);
  close(client);
  close(listener);
}

// The same check as the query actor makes it now: the socket's monitor
// reported the one connection when it was accepted, and before each reply
// only the reports queued since are read (none here), however many
// descriptors the process holds.
void BM_ConnectionCheckByMonitor(benchmark::State& state) {
  using namespace zarp::project_daemon;
  auto ctx = ZmqContext::create().unwrap();
  auto rep = ZmqSocket::open(*ctx, ZMQ_REP).unwrap();
  auto monitor = ConnectionMonitor::attach(*ctx, rep.get()).unwrap();
  rep.bind("tcp://127.0.0.1:0").unwrap();
  const TcpEndpoint server = *zarp::platform::parse_tcp_endpoint(rep.last_endpoint());
  ConnectionGuard guard(server, static_cast<uint32_t>(getuid()));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  zmq_pollitem_t item{monitor.reports(), 0, ZMQ_POLLIN, 0};
  zmq_poll(&item, 1, 5000);
  std::vector<int> others;
  for (int64_t i = 0; i < state.range(0); ++i) others.push_back(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  for (auto _ : state)
    if (!monitor.drain(guard).ok() || !guard.admits(server.address)) {
      state.SkipWithError("own connection not reported");
      break;
    }
  for (int fd : others) close(fd);
  close(client);
}

BENCHMARK(BM_ConnectionCheck)->Arg(0)->Arg(32);
BENCHMARK(BM_ConnectionCheckByMonitor)->Arg(0)->Arg(32);
BENCHMARK(BM_IdentityThroughQueryActor)->UseRealTime();
BENCHMARK(BM_IdentityThroughBareRepSocket)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
