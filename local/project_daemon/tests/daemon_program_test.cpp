// The daemon program from outside: started with no arguments on its real
// ports, with its configuration folder in a temporary folder. Serial: the
// ports are fixed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "core/src/json/value.h"
#include "local/project_daemon/src/client/daemon_client.h"
#include "local/project_daemon/src/client/liveness.h"
#include "local/project_daemon/src/load/project_loading.h"
#include "local/project_daemon/src/service/dispatch.h"
#include "local/project_daemon/tests/daemon_process.h"
#include "local/project_daemon/tests/deep_tree.h"
#include "local/project_daemon/tests/storm_fixture.h"
#include "local/src/project/container.h"
#include "platform/tests/wait_until.h"

namespace zarp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DaemonProgramTest : public testing::DaemonProcessTest {
 protected:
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

  // Waits for the daemon to end, at most 10 s (then it is killed and the
  // status is that of the kill); returns its wait status.
  int wait_for_end() {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  // Stops the daemon with SIGTERM: it ends with status 0 within the 2 s
  // that README promises.
  void stop_with_sigterm() {
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    const int status = wait_for_end();
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LE(ended - signalled, 2s) << "README promises an end within 2 s of SIGTERM";
    std::cout << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(ended - signalled).count()
              << " ms after the signal\n";
  }

  zmq::context_t context_;
};

// A tree of 3,465 folders 1,155 levels deep (a copy into itself made one) that
// arrives while the daemon runs: the daemon answers again once it has taken
// the tree in, and a SIGTERM while it takes in a second one ends it within
// the 2 s that README promises, with every record it wrote whole.
TEST_F(DaemonProgramTest, ADeepTreeArrivingLeavesTheDaemonAnsweringAndStoppable) {
  constexpr int kLevels = 1'155;
  const fs::path data = dir_ / "p" / "data";
  start();
  wait_until_serving();
  ASSERT_TRUE(zarp::testing::make_deep_tree(dir_ / "first", kLevels));
  fs::rename(dir_ / "first", data / "first");
  // Answered between two folders of the tree; the bound is generous.
  EXPECT_EQ(ask(R"({"Config": "Id"})", 240s), "\"zarp local project daemon\"");

  ASSERT_TRUE(zarp::testing::make_deep_tree(dir_ / "second", kLevels));
  fs::rename(dir_ / "second", data / "second");
  zarp::testing::wait_until([&] { return fs::exists(data / "second" / ".zarp" / "container.json"); });
  stop_with_sigterm();

  // Every record written is whole, and no temporary file is left, in the
  // folders that paths can still name.
  for (auto it = fs::recursive_directory_iterator(dir_ / "p"); it != fs::recursive_directory_iterator(); ++it) {
    const fs::directory_entry& entry = *it;
    if (entry.path().native().size() > 3'000) {
      it.disable_recursion_pending();
      continue;
    }
    EXPECT_EQ(entry.path().filename().string().find(".~zarptmp."), std::string::npos) << entry.path();
    if (entry.path().parent_path().filename() != ".zarp" || !entry.is_regular_file()) continue;
    std::stringstream text;
    text << std::ifstream(entry.path()).rdbuf();
    EXPECT_TRUE(json::parse(text.str()).ok()) << entry.path();
  }
  zarp::testing::remove_deep_tree(data / "first");
  zarp::testing::remove_deep_tree(data / "second");
}

// A copy of a container tree removed again a moment after it was made
// (`cp -r t t2`, a pause, `rm -rf t2`): the daemon writes nothing into the
// copy while it may still be at work there, so the removal succeeds whole,
// whatever the pause.
TEST_F(DaemonProgramTest, ACopyRemovedAMomentAfterItWasMadeIsRemovedWhole) {
  const fs::path data = dir_ / "p" / "data";
  std::vector<fs::path> folders;
  for (int d = 0; d < 40; ++d)
    for (const char* sub : {"a", "b"}) {
      folders.push_back(data / "t" / ("d" + std::to_string(d)) / sub);
      fs::create_directories(folders.back());
      for (int f = 0; f < 40; ++f) std::ofstream(folders.back() / ("f" + std::to_string(f) + ".txt")) << f;
    }
  start();
  wait_until_serving();
  ASSERT_TRUE(zarp::testing::wait_until([&] {
    return std::all_of(folders.begin(), folders.end(),
                       [](const fs::path& f) { return fs::exists(local::container_file_path(f)); });
  }));
  const std::string copy = (data / "t2").string();
  for (const auto pause : {200ms, 500ms}) {
    SCOPED_TRACE(pause.count());
    ASSERT_EQ(std::system(("cp -r '" + (data / "t").string() + "' '" + copy + "'").c_str()), 0);
    // The user's pause between the two commands.
    std::this_thread::sleep_for(pause);
    EXPECT_EQ(std::system(("rm -rf '" + copy + "'").c_str()), 0);
    EXPECT_FALSE(fs::exists(copy));
    if (fs::exists(copy)) fs::remove_all(copy);
  }
}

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
  updates.set(zmq::sockopt::rcvtimeo, 1000);
  updates.set(zmq::sockopt::subscribe, "zarp://local-project-daemon");
  updates.connect("tcp://127.0.0.1:7048");

  // A new folder in the data tree becomes a container: its update is
  // published under the project's topic, as one two-frame message. The
  // subscription takes effect asynchronously, so folders are made until one
  // is heard of.
  zmq::message_t topic;
  bool heard = false;
  for (int n = 0; n < 120 && !heard; ++n) {
    fs::create_directories(dir_ / "p" / "data" / ("new" + std::to_string(n)));
    heard = updates.recv(topic).has_value();
  }
  ASSERT_TRUE(heard) << "no update published";
  EXPECT_EQ(topic.to_string(), "zarp://local-project-daemon/project/" + project_id_);
  ASSERT_TRUE(topic.more());
  zmq::message_t body;
  ASSERT_TRUE(updates.recv(body));
  EXPECT_FALSE(body.more());
  EXPECT_EQ(body.to_string().front(), '[');
  EXPECT_NE(body.to_string().find("new"), std::string::npos) << body.to_string();
}

// A start that went well says so in one line; a SIGTERM ends the daemon
// without a warning.
TEST_F(DaemonProgramTest, LogsWhereItListensAndStopsWithoutAWarning) {
  const fs::path log = dir_ / "daemon.log";
  pid_ = spawn_daemon(&log);
  wait_until_serving();
  auto logged = [&] {
    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    return text.str();
  };
  const std::string listening =
      "INFO [] listening on tcp://127.0.0.1:7047 for queries and on tcp://127.0.0.1:7048 for updates, with 1 "
      "project\n";
  // Until the line comes, or the daemon reports why it could not start.
  ASSERT_TRUE(zarp::testing::wait_until([&] {
    const std::string text = logged();
    return text.find(listening) != std::string::npos || text.find("ERROR") != std::string::npos;
  }));
  ASSERT_NE(logged().find(listening), std::string::npos) << logged();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  const int status = wait_for_end();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string text = logged();
  EXPECT_TRUE(text.starts_with(listening)) << text;
  EXPECT_EQ(text.find("WARN"), std::string::npos) << text;
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("INFO [] stopped by signal 15\n")) << text;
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

TEST_F(DaemonProgramTest, DesktopClientTellsWhetherTheDaemonRunsAndAsksIt) {
  using daemon_client::Client;
  EXPECT_FALSE(daemon_client::daemon_is_running()) << "nothing listens yet";
  start();
  ASSERT_TRUE(zarp::testing::wait_until([] { return daemon_client::daemon_is_running(); }));
  wait_until_serving();

  const Client client;
  const ResourceId id = parse_resource_id(project_id_).value();
  const fs::path folder = dir_ / "p";
  const auto projects = client.state.projects().value();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].path, folder);
  EXPECT_TRUE(client.state.user_manifest()) << "the users file's state, loaded or not";
  EXPECT_TRUE(client.state.local_config());
  EXPECT_EQ(client.user.info(id).value(), std::nullopt) << "no user has the project's id";
  EXPECT_TRUE(client.user.projects(id).value().empty());
  EXPECT_EQ(client.project.get(folder).value(), std::optional(projects[0]));
  EXPECT_EQ(client.project.get(dir_ / "none").value(), std::nullopt);
  const auto entry = client.project.get_by_id(id).value();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->first, folder);
  EXPECT_EQ(client.project.path(id).value(), std::optional(folder));
  EXPECT_EQ(client.project.get_many({dir_ / "none", folder}).value(), projects);
  const auto resources = client.project.resources(id).value();
  ASSERT_TRUE(resources);
  EXPECT_EQ(std::get<0>(*resources), folder);
  ASSERT_TRUE(std::get<2>(*resources).present) << "the data folder exists";
  EXPECT_EQ(std::get<2>(*resources).present->nodes.size(), 1u);
}

TEST_F(DaemonProgramTest, SigtermDuringAStormEndsWithStatusZeroAndEveryFileWhole) {
  start();
  wait_until_serving();
  std::atomic<bool> storming = true;
  std::thread storm([&] {
    // Bursts with pauses a little longer than an arriving tree has to stay
    // unchanged between them: records are written in the pauses (nothing
    // is written into a folder that keeps changing), while batches keep
    // coming.
    for (int i = 0; storming; ++i) {
      const fs::path folder = dir_ / "p" / "data" / ("f" + std::to_string(i % 40)) / ("g" + std::to_string(i));
      fs::create_directories(folder);
      std::ofstream(folder / "x.csv") << i;
      if (i % 7 == 0) std::ofstream(folder.parent_path() / ("y" + std::to_string(i) + ".txt")) << i;
      if (i % 50 == 49) std::this_thread::sleep_for(1300ms);
    }
  });
  // Well into the storm: container files appear once batches are written,
  // in the folders of the storm's first and of later rounds.
  zarp::testing::wait_until([&] {
    return fs::exists(dir_ / "p" / "data" / "f3" / ".zarp" / "assets.json") &&
           fs::exists(dir_ / "p" / "data" / "f3" / "g43" / ".zarp" / "assets.json");
  });
  stop_with_sigterm();
  storming = false;
  storm.join();

  int records = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "p")) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".~zarptmp."), std::string::npos) << entry.path();
    if (entry.path().parent_path().filename() != ".zarp" || !entry.is_regular_file()) continue;
    std::stringstream text;
    text << std::ifstream(entry.path()).rdbuf();
    EXPECT_TRUE(json::parse(text.str()).ok()) << entry.path();
    ++records;
  }
  EXPECT_GT(records, 3);  // the project file and some containers' records
  std::cout << records << " records\n";
}

// A hundred files renamed in one folder (a batch rename), then a normal
// stop at once: the daemon follows every rename before it ends, within the
// 2 s of README, and each entry keeps its id and metadata under its new
// name. A hundred, not more: following them must fit the stop's grace on a
// slow, loaded test machine under the sanitizers, while one list rewritten
// per rename (or a stop that cuts the batch in hand) still loses most.
TEST_F(DaemonProgramTest, SigtermRightAfterABatchRenameKeepsEveryEntryWithItsMetadata) {
  constexpr int kFiles = 100;
  const fs::path folder = dir_ / "p" / "data" / "r";
  fs::create_directories(folder);
  auto container = local::Container::create(folder);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".csv";
    std::ofstream(folder / name) << i;
    zarp::Asset asset = zarp::Asset::create(name);
    asset.properties.metadata["index"] = MetadataValue::from_signed(i);
    container.assets.push_back(std::move(asset));
  }
  ASSERT_TRUE(container.save().ok());
  start();
  wait_until_serving();
  for (int i = 0; i < kFiles; ++i)
    fs::rename(folder / ("f" + std::to_string(i) + ".csv"), folder / ("renamed-" + std::to_string(i) + ".csv"));
  stop_with_sigterm();

  auto listed = local::load_container_assets(folder);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().size(), container.assets.size());
  int followed = 0;
  for (int i = 0; i < kFiles; ++i) {
    const zarp::Asset& entry = listed.value()[i];
    EXPECT_EQ(entry.rid, container.assets[i].rid) << i;
    EXPECT_EQ(entry.properties.metadata, container.assets[i].properties.metadata) << i;
    if (entry.path == fs::path("renamed-" + std::to_string(i) + ".csv")) ++followed;
  }
  EXPECT_EQ(followed, kFiles);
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
    storm.burst(zarp::testing::scaled(50));
    if (burst != 2) continue;
    // Killed while it works through the bursts; the storm goes on meanwhile.
    ASSERT_EQ(kill(pid_, SIGKILL), 0);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    storm.burst(zarp::testing::scaled(30));
    start();
    wait_until_serving();
  }

  const std::string request = R"({"State": {"Graph": ")" + (dir_ / "p").string() + "\"}}";
  project_daemon::Query query{project_daemon::Query::State{project_daemon::query::State{project_daemon::query::State::Graph{dir_ / "p"}}}};
  std::map<std::string, std::string> held, loaded;
  // Settled: the state agrees with the disk, and so do the records.
  zarp::testing::wait_until([&] {
    auto reply = ask(request);
    if (!reply) return false;
    auto value = json::parse(*reply);
    if (!value.ok()) return false;
    held = testing::containers_by_graph_path(std::optional<json::Value>(std::move(value).value()));
    DaemonState fresh;
    fresh.projects.push_back(load_project_state(dir_ / "p"));
    loaded = testing::containers_by_graph_path(project_daemon::dispatch_query(fresh, query));
    return held == loaded && testing::unrecorded_folders(data, testing::Listed::EveryFile).empty();
  });
  EXPECT_GT(loaded.size(), 1u);
  testing::expect_same_graphs(held, loaded);
  testing::expect_every_file_recorded(data, testing::Listed::EveryFile);
}

}  // namespace
}  // namespace zarp
