/*
 * Probes loopback ports with check_daemon_liveness and checks how each kind of listener is
 * classified: none, the real query actor, fakes with fixed replies, a silent one, and one owned by
 * another user. The first test keeps all its listeners alive while a table of ports is probed. The
 * second forks a child that listens as another user, with one pipe to report its port and another
 * to hold it until the probe is over.
 */
#include "local/project_daemon/src/client/liveness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "local/project_daemon/src/service/query_actor.h"
#include "local/project_daemon/src/state/reply.h"
#include "local/project_daemon/tests/client_fixture.h"
#include "platform/src/tcp_table.h"
#include "platform/tests/as_nobody.h"

namespace zarp::daemon_client {
namespace {

using testing::FakeDaemon;
using Answer = std::optional<json::Value>;

// The daemon's own query actor on a free port, answering the Config query
// as the daemon does and no other.
struct DaemonActor {
  DaemonActor() {
    // Port 0 lets the system choose a free port, so the real one is known only from the endpoint
    // once the actor exists.
    auto actor = project_daemon::QueryActor::create(
        "tcp://127.0.0.1:0", [](std::string_view text) -> std::optional<platform::Receiver<Answer>> {
          auto query = project_daemon::read_query(text);
          if (!query || !std::holds_alternative<Query::Config>(query->value)) return std::nullopt;
          // The reply is sent before the receiver is handed back, so the answer is already waiting
          // when the actor receives.
          auto [reply, answer] = platform::reply_channel<Answer>();
          (void)reply.send(reply::config());
          return std::move(answer);
        });
    // The port and the stop hook are taken here because the actor is moved into its thread below.
    port = platform::parse_tcp_endpoint(actor.value().endpoint())->port;
    stop.emplace(actor->stop_hook());
    thread = project_daemon::start_query_actor_thread(std::move(*actor)).value();
  }
  ~DaemonActor() {
    // Stopping comes first: the join waits for the actor's thread to end.
    stop->stop();
    (void)thread.join();
  }
  uint16_t port = 0;
  std::optional<project_daemon::QueryActorStop> stop;
  platform::NamedThread thread;
};

TEST(Liveness, AnswersTrueOnlyForTheIdentityFromAListenerOfThisUser) {
  DaemonActor daemon;
  FakeDaemon fake({"\"zarp local project daemon\""});
  FakeDaemon capitals({"\"ZARP LOCAL PROJECT DAEMON\""});
  FakeDaemon trailing_space({"\"zarp local project daemon \""});
  // The byte 0xff never occurs in valid UTF-8.
  FakeDaemon not_utf8({"\"\xff\""});
  FakeDaemon not_a_string({"[\"zarp local project daemon\"]"});
  FakeDaemon empty({""});
  testing::LoopbackListener silent;  // takes connections, never answers
  ASSERT_GE(silent.fd, 0);
  struct Case {
    const char* name;
    uint16_t port;
    Liveness answer;
  };
  const std::vector<Case> cases = {
      {"nothing listening", testing::unused_port(), Liveness::NothingListens},
      {"the daemon's query actor", daemon.port, Liveness::Identity},
      {"a peer that answers the identity", fake.port(), Liveness::Identity},
      {"the identity in capitals", capitals.port(), Liveness::NoIdentity},
      {"the identity followed by a space", trailing_space.port(), Liveness::NoIdentity},
      {"a reply that is not UTF-8", not_utf8.port(), Liveness::NoIdentity},
      {"the identity inside a list", not_a_string.port(), Liveness::NoIdentity},
      {"an empty reply", empty.port(), Liveness::NoIdentity},
      {"a silent TCP listener", silent.port(), Liveness::NoIdentity},
  };
  for (const Case& c : cases) {
    const LivenessProbe probe{c.port, 300};
    EXPECT_EQ(check_daemon_liveness(probe), c.answer) << c.name;
    EXPECT_EQ(daemon_is_running(probe), c.answer == Liveness::Identity) << c.name;
  }
  // Guards front(), which is undefined on an empty list.
  ASSERT_FALSE(fake.requests().empty());
  EXPECT_EQ(fake.requests().front(), R"({"Config":"Id"})");
}

TEST(Liveness, ListenerOfAnotherUserIsNotAsked) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  // Listens as "nobody" until the parent closes its end of `done`.
  const pid_t child = testing::fork_as_nobody([&] {
    close(ready[0]);
    // The read below sees the end of the pipe only when every write end is closed; a copy kept
    // here would leave the child waiting forever.
    close(done[1]);
    testing::LoopbackListener listener;
    const uint16_t port = listener.port();
    // Sending the port also tells the parent that the listener is up.
    if (listener.fd < 0 || write(ready[1], &port, sizeof port) != sizeof port) return 3;
    char byte;
    (void)!read(done[0], &byte, 1);
    return 0;
  });
  ASSERT_GE(child, 0);
  // Without this, a child that exits early would leave the parent's read blocked instead of
  // returning 0 bytes and failing the assertion.
  close(ready[1]);
  close(done[0]);
  uint16_t port = 0;
  ASSERT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  EXPECT_EQ(check_daemon_liveness(LivenessProbe{port, 300}), Liveness::ForeignListener);
  // Releases the child, which must happen before waiting for its exit.
  close(done[1]);
  close(ready[0]);
  EXPECT_EQ(testing::wait_for_exit(child), 0);
}

}  // namespace
}  // namespace zarp::daemon_client
