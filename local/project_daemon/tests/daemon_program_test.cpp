// The daemon program from outside: started with no arguments on its real
// ports, with its configuration folder in a temporary folder. Serial: the
// ports are fixed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "core/src/json/value.h"
#include "local/project_daemon/src/load/project_loading.h"
#include "local/project_daemon/src/service/dispatch.h"
#include "local/project_daemon/tests/storm_fixture.h"
#include "local/src/project/local_project.h"
#include "platform/tests/temp_dir.h"

extern char** environ;

namespace zarp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DaemonProgramTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    dir_ = fs::canonical(dir_);
    fs::create_directories(dir_ / "config" / "zarp-local");
    auto project = local::LocalProject::create(dir_ / "p").value();
    project.properties.data_root = fs::path("data");
    ASSERT_TRUE(project.save().ok());
    project_id_ = to_string(project.properties.rid);
    fs::create_directories(dir_ / "p" / "data");
    std::ofstream(dir_ / "config" / "zarp-local" / "project_manifest.json") << "[\"" << (dir_ / "p").string() << "\"]";
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    TempDirTest::TearDown();
  }

  void start() { pid_ = spawn_daemon(); }

  pid_t spawn_daemon() {
    std::string config = "XDG_CONFIG_HOME=" + (dir_ / "config").string();
    std::string data = "XDG_DATA_HOME=" + (dir_ / "share").string();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("XDG_CONFIG_HOME=", 0) != 0 && std::string_view(*e).rfind("XDG_DATA_HOME=", 0) != 0)
        env.push_back(*e);
    env.push_back(config.data());
    env.push_back(data.data());
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(ZARP_DAEMON_PROGRAM), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, ZARP_DAEMON_PROGRAM, nullptr, nullptr, argv, env.data()), 0);
    return pid;
  }

  // One request on a new REQ socket; nullopt when no reply came in time.
  std::optional<std::string> ask(const std::string& request, std::chrono::milliseconds wait = 2000ms) {
    zmq::socket_t socket(context_, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(wait.count()));
    socket.connect("tcp://127.0.0.1:7047");
    socket.send(zmq::buffer(request), zmq::send_flags::none);
    zmq::message_t reply;
    if (!socket.recv(reply)) return std::nullopt;
    return reply.to_string();
  }

  // Probes until the daemon answers (it binds its sockets before loading).
  void wait_until_serving() {
    for (int i = 0; i < 100; ++i) {
      if (ask(R"({"Config": "Id"})", 200ms) == "\"zarp local project daemon\"") return;
    }
    FAIL() << "the daemon never answered the identity probe";
  }

  zmq::context_t context_;
  pid_t pid_ = -1;
  std::string project_id_;
};

TEST_F(DaemonProgramTest, AnswersQueriesRefusesBadRequestsAndPublishesChanges) {
  start();
  wait_until_serving();

  // Bad requests get one empty frame each, and the next request is served.
  for (std::string bad : {std::string(""), std::string("{}"), std::string("null"), std::string("\xff\xfe"),
                          std::string(R"({"Config": "Id"} x)")}) {
    EXPECT_EQ(ask(bad), "") << bad;
  }
  EXPECT_EQ(ask("{\"Config\": {\"Id\": null}}\n"), "\"zarp local project daemon\"");

  auto manifest = ask(R"({"State": "ProjectManifest"})");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(*manifest, "{\"Ok\":[\"" + (dir_ / "p").string() + "\"]}");
  auto project = ask(R"({"Project": {"GetById": ")" + project_id_ + "\"}}");
  ASSERT_TRUE(project);
  EXPECT_NE(project->find(project_id_), std::string::npos) << *project;

  zmq::socket_t updates(context_, zmq::socket_type::sub);
  updates.set(zmq::sockopt::rcvtimeo, 5000);
  updates.set(zmq::sockopt::subscribe, "zarp://local-project-daemon");
  updates.connect("tcp://127.0.0.1:7048");
  std::this_thread::sleep_for(300ms);  // a subscription takes effect asynchronously

  // A new folder in the data tree becomes a container: its update is
  // published under the project's topic, as one two-frame message.
  fs::create_directories(dir_ / "p" / "data" / "new");
  zmq::message_t topic;
  ASSERT_TRUE(updates.recv(topic)) << "no update published";
  EXPECT_EQ(topic.to_string(), "zarp://local-project-daemon/project/" + project_id_);
  ASSERT_TRUE(topic.more());
  zmq::message_t body;
  ASSERT_TRUE(updates.recv(body));
  EXPECT_FALSE(body.more());
  EXPECT_EQ(body.to_string().front(), '[');
  EXPECT_NE(body.to_string().find("new"), std::string::npos) << body.to_string();
}

TEST_F(DaemonProgramTest, SecondDaemonEndsBecauseThePortsAreTaken) {
  start();
  wait_until_serving();
  pid_t second = spawn_daemon();
  ASSERT_GT(second, 0);
  int status = 0;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ask(R"({"Config": "Id"})"), "\"zarp local project daemon\"");
}

TEST_F(DaemonProgramTest, KilledInTheMiddleOfAStormThenRestartedEndsEqualToAFreshLoad) {
  const fs::path data = dir_ / "p" / "data";
  start();
  wait_until_serving();
  const unsigned seed = std::random_device{}();
  std::cout << "storm seed " << seed << std::endl;
  SCOPED_TRACE("storm seed " + std::to_string(seed));
  testing::FolderStorm storm(data, seed);
  for (int burst = 0; burst < 6; ++burst) {
    storm.burst(50);
    if (burst != 2) continue;
    // Killed while it works through the bursts; the storm goes on meanwhile.
    ASSERT_EQ(kill(pid_, SIGKILL), 0);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    storm.burst(30);
    start();
    wait_until_serving();
  }

  const std::string request = R"({"State": {"Graph": ")" + (dir_ / "p").string() + "\"}}";
  project_daemon::Query query{project_daemon::Query::State{project_daemon::query::State{project_daemon::query::State::Graph{dir_ / "p"}}}};
  std::map<std::string, std::string> held, loaded;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(500ms);
    auto reply = ask(request);
    if (!reply) continue;
    auto value = json::parse(*reply);
    if (!value.ok()) continue;
    held = testing::containers_by_graph_path(std::move(value).value());
    DaemonState fresh;
    fresh.projects.push_back(load_project_state(dir_ / "p"));
    loaded = testing::containers_by_graph_path(project_daemon::dispatch_query(fresh, query));
    if (held == loaded) break;
  }
  EXPECT_GT(loaded.size(), 1u);
  EXPECT_EQ(held, loaded);
}

}  // namespace
}  // namespace zarp
