// The listener against the real daemon program on its real ports, with the
// daemon's configuration folder in a temporary folder. Serial: the ports are
// fixed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/app/tests/listener_fakes.h"
#include "local/project_daemon/tests/daemon_process.h"
#include "local/src/project/container_tree.h"
#include "platform/tests/wait_until.h"

namespace zarp::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ListenerWithDaemonTest : public ::zarp::testing::DaemonProcessTest {
 protected:
  void SetUp() override {
    DaemonProcessTest::SetUp();
    ASSERT_TRUE(local::create_child_container_folder(dir_ / "p" / "data").ok());
  }

  void start_daemon() {
    start();
    ASSERT_GT(pid_, 0);
    // The daemon binds its sockets before it loads; wait until it answers.
    daemon_client::ClientOptions options;
    options.recv_timeout = 200;
    daemon_client::Client daemon(options);
    for (int i = 0; i < 100; ++i) {
      if (daemon.state.local_config().ok()) return;
    }
    FAIL() << "the daemon never answered";
  }
};

TEST_F(ListenerWithDaemonTest, AChangedContainerFileReachesTheFrontEnd) {
  start_daemon();
  auto emitter = std::make_shared<testing::RecordingEmitter>();
  ASSERT_TRUE(start_update_listener(State::create(), emitter).ok());

  void* ctx = zmq_ctx_new();
  void* updates = zmq_socket(ctx, ZMQ_SUB);
  zmq_setsockopt(updates, ZMQ_SUBSCRIBE, "zarp://local-project-daemon", 27);
  zmq_connect(updates, "tcp://127.0.0.1:7048");
  // The frames of the next message within `patience`; none when none came.
  auto next_message = [&](std::chrono::milliseconds patience) {
    std::vector<std::string> frames;
    zmq_pollitem_t item{updates, 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, static_cast<long>(patience.count())) != 1) return frames;
    for (int more = 1; more;) {
      zmq_msg_t frame;
      zmq_msg_init(&frame);
      if (zmq_msg_recv(&frame, updates, 0) < 0) break;
      frames.emplace_back(static_cast<const char*>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
      more = zmq_msg_more(&frame);
      zmq_msg_close(&frame);
    }
    return frames;
  };
  // Both subscriptions take effect asynchronously: files are made in the
  // data folder until the test's socket and the listener have each heard of
  // one.
  bool socket_heard = false, listener_heard = false;
  for (int n = 0; !(socket_heard && listener_heard); ++n) {
    ASSERT_LT(n, 120) << "no update of a new file reached " << (socket_heard ? "the listener" : "the test");
    std::ofstream(dir_ / "p" / "data" / ("probe-" + std::to_string(n) + ".txt")) << n;
    socket_heard = !next_message(1s).empty() || socket_heard;
    listener_heard = !emitter->wait_and_take(socket_heard ? 1s : 0s).empty() || listener_heard;
  }

  // The file is replaced whole, as the programs write their files.
  const fs::path file = dir_ / "p" / "data" / ".zarp" / "container.json";
  std::stringstream record;
  record << std::ifstream(file).rdbuf();
  std::string text = record.str();
  const std::string unset = "\"description\": null";
  ASSERT_NE(text.find(unset), std::string::npos) << text;
  text.replace(text.find(unset), unset.size(), "\"description\": \"changed\"");
  std::ofstream(dir_ / "p" / "data" / ".zarp" / ".~zarptmp.test") << text;
  fs::rename(dir_ / "p" / "data" / ".zarp" / ".~zarptmp.test", file);

  // Updates of the probes may still come first: the change is the first
  // message that carries properties.
  std::vector<std::string> frames;
  for (auto until = std::chrono::steady_clock::now() + zarp::testing::kPatience;
       std::chrono::steady_clock::now() < until;) {
    frames = next_message(1s);
    if (frames.size() == 2 && frames[1].find("\"Properties\"") != std::string::npos) break;
  }
  zmq_close(updates);
  zmq_ctx_term(ctx);
  ASSERT_EQ(frames.size(), 2u);
  json::Value batch = testing::parsed(frames[1]);
  ASSERT_TRUE(batch.if_array() && batch.if_array()->size() == 1u) << frames[1];
  const json::Value& published = batch.if_array()->front();
  EXPECT_EQ(testing::text_at(published, {"kind", "Project", "update", "Container", "update", "Properties", "Modified",
                                         "properties", "description"}),
            "changed")
      << frames[1];

  std::vector<testing::Emission> emitted;
  ASSERT_TRUE(zarp::testing::wait_until([&] {
    for (auto& e : emitter->take())
      if (e.json.find("\"Properties\"") != std::string::npos) emitted.push_back(std::move(e));
    return !emitted.empty();
  }));
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].label, "fs-updates");
  EXPECT_EQ(emitted[0].thread, "zarp desktop project daemon event listener");
  EXPECT_EQ(emitted[0].event, "zarp:project/" + project_id_);
  json::Array events = testing::events_of(emitted[0]);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(testing::text_at(events[0], {"parent"}), testing::text_at(published, {"id"}));
  EXPECT_EQ(testing::text_at(events[0], {"kind", "Project"}), testing::text_at(published, {"kind", "Project", "update"}));
}

}  // namespace
}  // namespace zarp::desktop
