// The fixture of the tests of the server loop, the fill and the subscriber:
// a search database server on a thread that the test joins, asking a
// scripted daemon (request and update sockets on free ports), and the
// fixture projects that the daemon holds.
//
// Projects: "/w/p1" (properties and settings; its graph: the root with two
// assets and flags on itself, on one asset and on a path without asset; "x"
// below it with no assets; "y" below "x" whose properties, settings and
// assets failed to load, with flags), "/w/p2" (its settings failed; its
// root only, with an absent asset) and "/w/gone" (its folder absent). The
// daemon also knows "/w/p3", added to the manifest later.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/src/json/writer.h"
#include "desktop/resource_db/src/server/database/server.h"
#include "local/project_daemon/tests/fixtures.h"
#include "local/project_daemon/tests/scripted_daemon.h"
#include "platform/src/thread.h"
#include "platform/tests/loopback_listener.h"
#include "platform/tests/temp_dir.h"
#include "platform/tests/wait_until.h"

namespace zarp::resource_db::testing {

using zarp::testing::at_noon;
using zarp::testing::rid;

// The first value of the first row of the first statement, as JSON text.
inline std::string first_value(const Result<RawResponse, DbError>& response) {
  if (!response.ok()) return "error: " + describe(response.error());
  const auto& rows = *response.value().at(0).if_array();
  if (rows.empty()) return "no row";
  return json::encode_compact(rows.at(0).if_object()->at(0).value).value();
}

// The database's response to the SQL `text`, run on the server's thread in
// turn with its commands, or the error.
inline Result<RawResponse, DbError> sql(const Client& client, std::string text) {
  std::optional<Result<RawResponse, DbError>> response;
  auto ran = client.inspect([&](Database& db) { response.emplace(db.run_raw(text)); });
  if (!ran.ok()) return Err{std::move(ran).error()};
  return std::move(*response);
}

template <class T>
std::string text_of(const T& value) {
  return json::encode_compact(value).value();
}

// A server on a thread the test joins, over a command channel of its own.
struct JoinedServer {
  explicit JoinedServer(ResourceDbOptions options) {
    auto [sender, receiver] = platform::channel<ServerCommand>();
    client.emplace(sender);
    auto handed = std::make_shared<platform::Receiver<ServerCommand>>(std::move(receiver));
    auto given = std::make_shared<ResourceDbOptions>(std::move(options));
    thread = platform::spawn_thread("test resource database", [handed, given] {
               run_resource_db(std::move(*handed), std::move(*given)).unwrap();
             }).value();
  }
  ~JoinedServer() {
    if (thread.joinable()) (void)end();
  }
  // Ends the loop by closing the command channel, and waits for the thread.
  std::optional<std::string> end() {
    client.reset();
    return thread.join();
  }

  std::optional<Client> client;
  platform::NamedThread thread;
};

// Where a test's server looks for the daemon when no daemon is wanted:
// ports on which nothing listens, and a short wait for the fill's answer.
inline ResourceDbOptions without_daemon(const std::filesystem::path& data_folder) {
  ResourceDbOptions options;
  options.data_folder = data_folder;
  const uint16_t requests = zarp::testing::LoopbackListener().port();
  const uint16_t updates = zarp::testing::LoopbackListener().port();
  options.daemon.endpoint = "tcp://127.0.0.1:" + std::to_string(requests);
  options.updates_endpoint = "tcp://127.0.0.1:" + std::to_string(updates);
  options.daemon.recv_timeout = 200;
  return options;
}

inline state::Asset asset_state(int id, std::string path, std::string name = "",
                                FileResource present = FileResource::Present) {
  state::Asset a{zarp::testing::asset(id, std::move(path)), present};
  if (!name.empty()) a.inner.properties.name = std::move(name);
  return a;
}

inline Project project_properties(int id, std::string name) {
  Project p;
  p.rid = rid(id);
  p.name = std::move(name);
  p.data_root = "data";
  return p;
}

inline project::Settings project_settings() {
  project::Settings s;
  s.local_format_version = "0.11.1";
  s.created = at_noon();
  s.creator = UserId::email("a@example.com");
  return s;
}

// A fixture project: its state and its graph.
struct FixtureProject {
  state::Project state;
  std::optional<Graph> graph;
  ResourceId rid;
};

inline FixtureProject project_p1(std::filesystem::path path = "/w/p1") {
  ProjectData data{project_properties(1, "First"), project_settings(), std::vector<state::Analysis>{}};
  state::Container root = zarp::testing::container("data", 11);
  root.assets = std::vector<state::Asset>{asset_state(21, "a.csv", "Spectrum"), asset_state(22, "b/c.txt")};
  root.flags = ContainerFlags{{"/", {zarp::testing::flag(31, "root")}},
                              {"a.csv", {zarp::testing::flag(32, "on a")}},
                              {"missing.txt", {zarp::testing::flag(33, "on nothing")}}};
  state::Container x = zarp::testing::container("x", 12);
  state::Container y = zarp::testing::container("y", 13);
  y.properties = Err{IoSerde::serde("bad")};
  y.settings = Err{IoSerde::io(ErrorKind::NotFound)};
  y.assets = Err{IoSerde::serde("bad")};
  y.flags = ContainerFlags{{"/", {zarp::testing::flag(34, "on y")}}, {"a.csv", {zarp::testing::flag(35, "lost")}}};
  Graph graph{{root, x, y}, {{1}, {2}, {}}};
  return {state::Project{std::move(path), FolderResource<ProjectData>{data}}, graph, rid(1)};
}

inline FixtureProject project_p2() {
  ProjectData data{project_properties(2, "Second"), Err{IoSerde::serde("bad settings")},
                   std::vector<state::Analysis>{}};
  state::Container root = zarp::testing::container("data", 14);
  root.assets = std::vector<state::Asset>{asset_state(23, "d.txt", "", FileResource::Absent)};
  return {state::Project{"/w/p2", FolderResource<ProjectData>{data}}, Graph{{root}, {{}}}, rid(2)};
}

inline FixtureProject project_gone() {
  return {state::Project{"/w/gone", FolderResource<ProjectData>::absent()}, std::nullopt, rid(9)};
}

inline FixtureProject project_p3() {
  ProjectData data{project_properties(3, "Third"), project_settings(), std::vector<state::Analysis>{}};
  state::Container root = zarp::testing::container("data", 15);
  root.assets = std::vector<state::Asset>{asset_state(24, "e.txt", "Added later")};
  return {state::Project{"/w/p3", FolderResource<ProjectData>{data}}, Graph{{root}, {{}}}, rid(3)};
}

inline const std::string kProjectsRequest = R"({"State":"Projects"})";

// Scripts `daemon` to hold `projects` (in that order, the first `listed` of
// them in its list of all projects) and to answer the resources request of
// each and the get_many request of each one alone.
inline void hold(zarp::testing::ScriptedDaemon& daemon, const std::vector<FixtureProject>& projects, size_t listed) {
  std::map<std::string, std::string> replies;
  std::string all = "[";
  for (size_t i = 0; i < projects.size(); ++i) {
    const FixtureProject& p = projects[i];
    if (i < listed) all += (all.size() > 1 ? "," : "") + text_of(p.state);
    const std::string resources =
        p.graph && p.state.fs_resource.present
            ? text_of(ProjectResourcesEntry{p.state.path, *p.state.fs_resource.present, FolderResource<Graph>{*p.graph}})
            : "null";
    replies[R"({"Project":{"Resources":")" + to_string(p.rid) + R"("}})"] = resources;
    replies[R"({"Project":{"GetMany":[")" + p.state.path.string() + R"("]}})"] = "[" + text_of(p.state) + "]";
  }
  replies[kProjectsRequest] = all + "]";
  daemon.set_replies(std::move(replies));
}

// A server filled from a scripted daemon, with the update channel's sender
// in the test's hands.
class FilledServerTest : public zarp::testing::TempDirTest {
 protected:
  void TearDown() override {
    server_.reset();
    TempDirTest::TearDown();
  }

  // Starts the server; its first answer comes after the fill.
  void start(bool through_subscriber = false) {
    ResourceDbOptions options;
    options.data_folder = dir_;
    options.daemon.endpoint = daemon_.rep_endpoint;
    options.daemon.recv_timeout = 2000;
    options.updates_endpoint = daemon_.pub_endpoint;
    if (!through_subscriber)
      options.feed_updates = [this](UpdateSender s) {
        std::lock_guard lock(mutex_);
        updates_.emplace(std::move(s));
      };
    server_.emplace(std::move(options));
    (void)first_value(sql(client(), "SELECT 1"));
  }

  const Client& client() { return *server_->client; }
  std::string value(const std::string& text) { return first_value(sql(client(), text)); }

  // Sends `batch`, then a batch that removes a marker project, and waits
  // until the marker is gone: `batch` has then been applied.
  void apply(UpdateBatch batch) {
    ASSERT_EQ(value("INSERT INTO project (path) VALUES ('/marker') RETURNING 1"), "1");
    {
      std::lock_guard lock(mutex_);
      ASSERT_TRUE(updates_->send(std::move(batch)).ok());
      ASSERT_TRUE(updates_->send(UpdateBatch{removed({"/marker"})}).ok());
    }
    ASSERT_TRUE(wait_for("SELECT count(*) FROM project WHERE path = '/marker'", "0"));
  }

  // Polls `sql` until its first value is `expected`.
  bool wait_for(const std::string& sql, const std::string& expected) {
    if (zarp::testing::wait_until([&] { return value(sql) == expected; })) return true;
    ADD_FAILURE() << sql << " never gave " << expected << ", last " << value(sql);
    return false;
  }

  // What the database holds: the number of records of each table, in table
  // order, and the project paths in order.
  std::string held() {
    std::string out;
    for (const char* table : {"project", "project_properties", "project_settings", "container",
                              "container_properties", "container_settings", "asset", "flag"})
      out += value(std::string("SELECT count(*) FROM ") + table) + " ";
    std::string paths = value("SELECT group_concat(path, ' ') FROM (SELECT path FROM project ORDER BY path)");
    if (paths.size() >= 2 && paths.front() == '"') paths = paths.substr(1, paths.size() - 2);
    return out + paths;
  }

  static Update app(update::App change) {
    return Update{rid(90), rid(91), UpdateKind{UpdateKind::App{std::move(change)}}};
  }
  static Update manifest(update::ProjectManifest change) {
    return app(update::App{update::App::ProjectManifest{std::move(change)}});
  }
  static Update removed(update::Paths paths) {
    return manifest(update::ProjectManifest{update::ProjectManifest::Removed{std::move(paths)}});
  }

  zarp::testing::ScriptedDaemon daemon_;
  std::mutex mutex_;
  std::optional<UpdateSender> updates_;
  std::optional<JoinedServer> server_;
};

}  // namespace zarp::resource_db::testing
