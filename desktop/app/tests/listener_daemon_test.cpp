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
  int wait_ms = 10000;
  zmq_setsockopt(updates, ZMQ_RCVTIMEO, &wait_ms, sizeof wait_ms);
  zmq_setsockopt(updates, ZMQ_SUBSCRIBE, "zarp://local-project-daemon", 27);
  zmq_connect(updates, "tcp://127.0.0.1:7048");
  std::this_thread::sleep_for(500ms);  // both subscriptions take effect asynchronously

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

  std::vector<std::string> frames;
  for (int more = 1; more;) {
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    ASSERT_GE(zmq_msg_recv(&frame, updates, 0), 0) << "nothing published";
    frames.emplace_back(static_cast<const char*>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
    more = zmq_msg_more(&frame);
    zmq_msg_close(&frame);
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

  std::vector<testing::Emission> emitted = emitter->wait_and_take(10s);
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
