// A temporary project on disk, its state loaded into a DaemonState, and the
// helpers the event-handler tests share: writing files, building classified
// events, and comparing the state with a fresh load of the disk.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json/record.h"
#include "local/fs_daemon/src/event.h"
#include "local/project_daemon/src/event/event_context.h"
#include "local/project_daemon/src/state/update.h"
#include "local/project_daemon/src/load/project_loading.h"
#include "local/src/common/layout.h"
#include "local/src/project/container.h"
#include "local/src/project/local_project.h"
#include "platform/src/thread.h"
#include "platform/tests/temp_dir.h"

namespace zarp::testing {

namespace fs = std::filesystem;

// Waits for the threads of a watcher whose client was dropped to end: they
// are detached, and one still ending when the test program exits holds
// what it has not freed yet.
inline void expect_watcher_threads_ended() {
  EXPECT_TRUE(platform::wait_for_threads_to_end(
      [](std::string_view name) { return name.find("file system") != name.npos || name.starts_with("zarp notify"); },
      std::chrono::seconds(60)));
}

inline fs_daemon::Event make_event(fs_daemon::EventKind kind, std::vector<fs::path> paths) {
  auto event = fs_daemon::new_event(ResourceId::new_v7(), std::chrono::steady_clock::now(), std::move(kind));
  event.paths = std::move(paths);
  return event;
}

class DaemonEventTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    dir_ = fs::canonical(dir_);
    project_ = dir_ / "p";
    auto project = local::LocalProject::create(project_).value();
    project.properties.analysis_root = fs::path("analysis");
    ASSERT_TRUE(project.save().ok());
    project_id_ = project.properties.rid;
    data_ = project_ / "data";
    fs::create_directories(data_);
    fs::create_directories(project_ / "analysis");
    container_at(data_);
  }

  static void write_file(const fs::path& path, const std::string& text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // A container at `folder` with one asset per name (files not created).
  static void container_at(const fs::path& folder, const std::vector<std::string>& assets = {}) {
    auto c = local::Container::create(folder);
    for (const auto& name : assets) c.assets.push_back(zarp::Asset::create(name));
    ASSERT_TRUE(c.save().ok());
  }

  static fs::path config_file(const fs::path& folder, std::string_view name) { return folder / local::kAppDir / name; }

  // (Re)loads the project into the state.
  void load() {
    state_ = DaemonState{};
    state_.projects.push_back(load_project_state(project_));
  }

  project_daemon::EventContext context() { return project_daemon::EventContext{state_, config_, nullptr}; }

  const ProjectResources& resources() const { return *state_.projects.at(0).fs_resource.present; }
  const NodeGraph& graph() const { return *resources().graph.present; }

  // The container at a graph path; fails the test when there is none.
  state::Container at(const fs::path& graph_path) const {
    auto node = graph::find(graph(), graph_path);
    EXPECT_TRUE(node.ok() && node.value()) << graph_path;
    if (!node.ok() || !node.value()) return {};
    return node.value()->snapshot();
  }
  bool has_node(const fs::path& graph_path) const {
    auto node = graph::find(graph(), graph_path);
    return node.ok() && node.value();
  }

  // The state of the project equals what a fresh load of the disk gives.
  void expect_state_matches_disk() const {
    ProjectState fresh = load_project_state(project_);
    ASSERT_TRUE(fresh.fs_resource.present);
    const ProjectResources& now = resources();
    EXPECT_EQ(to_project_data(now), to_project_data(*fresh.fs_resource.present));
    ASSERT_EQ(now.graph.present.has_value(), fresh.fs_resource.present->graph.present.has_value());
    if (now.graph.present) {
      auto held = graph::to_serializable(*now.graph.present);
      auto loaded = graph::to_serializable(*fresh.fs_resource.present->graph.present);
      EXPECT_EQ(held.nodes.size(), loaded.nodes.size());
      // Sibling order follows the listing order of the disk, so compare the
      // containers by their graph paths.
      EXPECT_EQ(containers_by_path(*now.graph.present), containers_by_path(*fresh.fs_resource.present->graph.present));
    }
  }

  static std::map<std::string, std::string> containers_by_path(const NodeGraph& g) {
    std::map<std::string, std::string> out;
    for (const auto& node : g.nodes) out[graph::path(g, node).value()] = json::encode_compact(node.snapshot()).value();
    return out;
  }

  fs::path project_;
  fs::path data_;
  ResourceId project_id_;
  DaemonState state_;
  project_daemon::EventConfig config_;
};

// Graph path → compact text of the container, for a serializable graph
// (sibling order left aside: it follows the listing order of the disk).
inline std::map<std::string, std::string> containers_by_graph_path(const Graph& g) {
  std::map<std::string, std::string> out;
  if (g.nodes.empty()) return out;
  std::vector<std::pair<std::size_t, std::string>> stack{{0, "/"}};
  while (!stack.empty()) {
    auto [index, path] = stack.back();
    stack.pop_back();
    out[path] = json::encode_compact(g.nodes[index]).value();
    for (const U64& child : g.children[index]) {
      std::string name = g.nodes[child.value].name.bytes;
      stack.emplace_back(child.value, path == "/" ? "/" + name : path + "/" + name);
    }
  }
  return out;
}

// The project-level payload of a project update.
inline const update::Project& project_payload(const Update& u) {
  return std::get<UpdateKind::Project>(u.kind.value).update;
}

}  // namespace zarp::testing
