// Whatever the file system does, the daemon's state ends equal to the disk:
// a table of shell-like operations, each row run against a daemon of its own
// (the real watcher, the main loop, the query socket and the update socket
// on free ports). After every phase of a row, once the daemon is quiet, its
// replies equal those of a state freshly loaded from the disk, and the
// updates it published name the changes a client expects.
//
// Set ZARP_TRACE_EVENTS=1 to print every watcher event a row causes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/src/json/record.h"
#include "core/src/json/writer.h"
#include "local/fs_daemon/src/watcher.h"
#include "core/src/json/utf8.h"
#include "local/project_daemon/src/event/reconcile.h"
#include "local/project_daemon/src/server/run_daemon.h"
#include "local/project_daemon/src/server/startup_load.h"
#include "local/project_daemon/src/service/dispatch.h"
#include "local/project_daemon/src/service/publisher.h"
#include "local/project_daemon/tests/convergence_rows.h"
#include "local/project_daemon/tests/dispatch_fixture.h"
#include "local/project_daemon/tests/transport_fixture.h"
#include "local/src/common/names.h"
#include "local/src/project/analyses.h"
#include "local/src/project/local_project.h"
#include "platform/src/file.h"
#include "platform/src/thread.h"
#include "platform/tests/temp_dir.h"

namespace zarp::project_daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using convergence::Phase;
using convergence::Row;



// The name of an update (dispatch_fixture.h), with the change of a
// container's file after it: "Container.Flags.Modified".
std::string full_update_name(const Update& u) {
  std::string name = zarp::testing::project_update_name(u);
  const auto* kind = std::get_if<UpdateKind::Project>(&u.kind.value);
  if (kind == nullptr) return name;
  if (const auto* container = std::get_if<update::Project::Container>(&kind->update.value))
    std::visit([&](const auto& file) { name += "." + std::string(std::visit([](const auto& c) { return c.name; },
                                                                            file.value.value)); },
               container->update.value);
  return name;
}

// Whether `wanted` are, in order, prefixes of names among `names`.
bool names_include(const std::vector<std::string>& names, const std::vector<std::string>& wanted) {
  auto next = names.begin();
  for (const auto& w : wanted) {
    next = std::find_if(next, names.end(), [&](const std::string& n) { return n.starts_with(w); });
    if (next == names.end()) return false;
    ++next;
  }
  return true;
}

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Readable names of an event's kind for the trace.
std::string event_text(const fs_daemon::Event& event) {
  static const char* const kinds[] = {"Config", "Project", "Graph", "GraphResource", "Container", "AssetFile",
                                      "AnalysisFile", "File", "Folder", "Nonresource", "Any", "OutOfSync"};
  std::string text = kinds[event.kind.index()];
  std::visit(
      [&](const auto& kind) {
        if constexpr (requires { kind.event.index(); }) {
          text += "/" + std::to_string(kind.event.index());
          std::visit(
              [&](const auto& sub) {
                if constexpr (requires { sub.event.index(); }) text += "/" + std::to_string(sub.event.index());
              },
              kind.event);
        }
      },
      event.kind);
  for (const auto& path : event.paths) text += " " + path.string();
  return text;
}

// Graph path → compact text of the container, from a State Graph reply text.
std::map<std::string, std::string> containers_of(const std::string& reply) {
  auto graph = json::decode<std::optional<Graph>>(reply);
  if (!graph.ok() || !graph.value()) return {};
  return zarp::testing::containers_by_graph_path(*graph.value());
}

class ConvergenceTableTest : public zarp::testing::TempDirTest, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    dir_ = fs::canonical(dir_);
    if (const char* old = getenv("XDG_CONFIG_HOME")) saved_home_ = old;
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    fs::path store = dir_ / "config" / "zarp-local";
    fs::create_directories(store);
    files_.user_manifest = store / "users.json";
    files_.project_manifest = store / "project_manifest.json";
    files_.local_config = store / "local_config.json";
    write_file(files_.user_manifest, "[]");
    write_file(files_.local_config, "{\"user\":null}");
    trace_ = getenv("ZARP_TRACE_EVENTS") != nullptr;
    for (const char* name : {"alpha", "beta"}) make_project(dir_ / name);
  }

  static void make_project(const fs::path& folder) {
    auto project = local::LocalProject::create(folder).value();
    project.properties.data_root = fs::path("data");
    project.properties.analysis_root = fs::path("analysis");
    ASSERT_TRUE(project.save().ok());
    fs::create_directories(folder / "data");
    fs::create_directories(folder / "analysis");
    ASSERT_TRUE(local::Container::create(folder / "data").save().ok());
  }

  void TearDown() override {
    stop();
    disk_full_.reset();
    saved_home_ ? ::setenv("XDG_CONFIG_HOME", saved_home_->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    TempDirTest::TearDown();
  }

  static void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  void run(const std::string& line) {
    auto words = split_words(line);
    ASSERT_FALSE(words.empty());
    const std::string& op = words[0];
    auto at = [&](std::size_t i) { return dir_ / words.at(i); };
    if (trace_) std::fprintf(stderr, "$ %s\n", line.c_str());
    if (op == "mkdir") {
      fs::create_directories(at(1));
    } else if (op == "rm") {
      fs::remove_all(at(2));
    } else if (op == "mv") {
      fs::rename(at(1), at(2));
    } else if (op == "write") {
      std::string text;
      for (std::size_t i = 2; i < words.size(); ++i) text += (i > 2 ? " " : "") + words[i];
      write_file(at(1), text.empty() ? "x" : text);
    } else if (op == "ln") {
      fs::create_symlink(words.at(2), at(3));
    } else if (op == "container") {
      fs::create_directories(at(1));
      ASSERT_TRUE(local::Container::create(at(1)).save().ok());
    } else if (op == "absent") {
      EXPECT_FALSE(fs::exists(fs::symlink_status(at(1)))) << at(1);
    } else if (op == "listed" || op == "unlisted") {
      auto assets = local::load_container_assets(at(1));
      ASSERT_TRUE(assets.ok()) << at(1);
      bool found = std::any_of(assets.value().begin(), assets.value().end(),
                               [&](const zarp::Asset& a) { return a.path == fs::path(words.at(2)); });
      EXPECT_EQ(found, op == "listed") << line;
    } else if (op == "project") {
      make_project(at(1));
    } else if (op == "manifest") {
      Row listed;
      listed.manifest.assign(words.begin() + 1, words.end());
      write_file(files_.project_manifest, manifest_text(listed));
    } else if (op == "analyses") {
      ASSERT_TRUE(local::Analyses::create(at(1)).save().ok());
    } else if (op == "replace-by-rename") {
      replace_by_rename(at(1), words.at(2));
    } else if (op == "entry") {
      auto assets = local::load_container_assets(at(1));
      ASSERT_TRUE(assets.ok()) << at(1);
      AssetList list = std::move(assets).value();
      list.push_back(zarp::Asset::create(words.at(2)));
      fs::path file = local::assets_file_path(at(1));
      fs::path copy = file;
      copy += ".new";
      write_file(copy, json::encode_compact(list).value());
      fs::rename(copy, file);
    } else if (op == "named") {
      auto stored = local::load_container_properties(at(1));
      ASSERT_TRUE(stored.ok()) << at(1);
      EXPECT_EQ(stored.value().properties.name, words.at(2)) << line;
    } else if (op == "remember" || op == "same-id" || op == "other-id") {
      auto stored = local::load_container_properties(at(op == "remember" ? 1 : 2));
      ASSERT_TRUE(stored.ok()) << line;
      if (op == "remember") {
        remembered_[words.at(1)] = stored.value().rid;
      } else if (op == "same-id") {
        EXPECT_EQ(stored.value().rid, remembered_.at(words.at(1))) << line;
      } else {
        EXPECT_NE(stored.value().rid, remembered_.at(words.at(1))) << line;
      }
    } else if (op == "records") {
      EXPECT_TRUE(fs::exists(local::container_file_path(at(1))) && fs::exists(local::assets_file_path(at(1)))) << line;
    } else if (op == "cp-r") {
      fs::copy(at(1), at(2), fs::copy_options::recursive);
    } else if (op == "disk-full") {
      disk_full_.emplace(&platform::FileCalls::write, [](int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
      });
    } else if (op == "disk-ok") {
      disk_full_.reset();
    } else if (op == "edit-container") {
      auto loaded = local::Container::load(at(1));
      ASSERT_TRUE(loaded.ok());
      local::Container container = std::move(loaded).value();
      container.properties.description = words.at(2);
      ASSERT_TRUE(container.save().ok());
    } else {
      FAIL() << "unknown operation " << line;
    }
  }

  static void replace_by_rename(const fs::path& folder, const std::string& which) {
    std::string text, name;
    if (which == "properties") {
      auto stored = local::load_container_properties(folder).value();
      stored.properties.description = "edited";
      text = json::encode_compact(stored).value();
      name = "container.json";
    } else if (which == "assets") {
      auto assets = local::load_container_assets(folder).value();
      assets.push_back(zarp::Asset::create("new.csv"));
      text = json::encode_compact(assets).value();
      name = "assets.json";
    } else if (which == "settings") {
      auto settings = local::load_container_settings(folder).value();
      settings.created = parse_timestamp("2024-01-02T12:00:00Z").value();
      text = json::encode_compact(settings).value();
      name = "container_settings.json";
    } else {
      text = "{\"f.csv\":[" + json::encode_compact(Flag::create(Severity::Warning, "m")).value() + "]}";
      name = "flags.json";
    }
    fs::path file = folder / local::kAppDir / name;
    fs::path copy = file;
    copy += ".new";
    write_file(copy, text);
    fs::rename(copy, file);
  }

  // The manifest's entries as written ("REL:x" is the relative path "x").
  std::string manifest_text(const Row& row) {
    std::vector<std::string> entries = row.manifest;
    if (entries.empty()) entries = {"alpha", "beta"};
    std::string text = "[";
    for (const auto& entry : entries) {
      if (text.size() > 1) text += ",";
      text += entry.starts_with("REL:") ? "\"" + entry.substr(4) + "\"" : "\"" + (dir_ / entry).string() + "\"";
    }
    return text + "]";
  }

  void start(const Row& row) {
    write_file(files_.project_manifest, manifest_text(row));
    auto manifest = load_project_manifest(files_.project_manifest);
    ASSERT_TRUE(manifest.ok());
    auto handles = fs_daemon::start_fs_watcher(
        fs_daemon::daemon_watcher_config(files_.user_manifest, files_.project_manifest, files_.local_config),
        registered_project_folders(manifest.value()));
    ASSERT_TRUE(handles.ok());
    auto first = handles->messages.recv_timeout(20s);
    ASSERT_TRUE(first.ok());
    DaemonState state = load_daemon_state(files_, triage_first_report(files_, first.value()));
    for (const auto& line : row.while_loading) run(line);

    auto publisher = Publisher::create("tcp://127.0.0.1:0");
    ASSERT_TRUE(publisher.ok());
    publisher_.emplace(std::move(publisher).value());
    auto [queries, query_receiver] = platform::channel<QueryCommand>();
    auto actor = QueryActor::create("tcp://127.0.0.1:0", forward_queries_to(std::move(queries)));
    ASSERT_TRUE(actor.ok());
    actor_stop_.emplace(actor->stop_hook());
    client_.emplace(actor->endpoint());
    auto actor_thread = start_query_actor_thread(std::move(actor).value());
    ASSERT_TRUE(actor_thread.ok());
    actor_thread_.emplace(std::move(actor_thread).value());
    subscribe();

    // The watcher's messages pass through here on their way to the loop, so
    // that a row's events can be traced.
    auto [forward, forwarded] = platform::channel<fs_daemon::WatcherMessage>();
    forwarder_ = std::thread([this, messages = std::move(handles->messages), forward = std::move(forward)]() mutable {
      while (!stopping_) {
        auto message = messages.recv_timeout(100ms);
        if (!message.ok()) continue;
        const auto* batch = std::get_if<fs_daemon::watcher_message::Ok>(&message.value());
        if (trace_ && batch != nullptr)
          for (const auto& event : batch->events) std::fprintf(stderr, "  event %s\n", event_text(event).c_str());
        if (!forward.send(std::move(message).value()).ok()) return;
      }
    });
    daemon_.emplace(Daemon{std::move(state), files_, std::move(handles->client), std::move(query_receiver),
                           std::move(forwarded),
                           [this](const std::vector<Update>& updates) {
                             std::vector<std::string> failures;
                             for (const ZmqError& e : publish_batch(*publisher_, updates)) failures.push_back(describe(e));
                             return failures;
                           }});
    // As the daemon program starts.
    EventContext context{daemon_->state, daemon_->files, &*daemon_->watcher};
    write_records_owed_at_start(context);
    loop_ = std::thread([this] { daemon_main_loop(*daemon_); });
  }

  // A subscriber known to be connected (a PUB socket drops what it sends
  // before that): probes are published until one arrives.
  void subscribe() {
    subscriber_.emplace(publisher_->endpoint(), ZMQ_SUB);
    zmq_setsockopt(subscriber_->socket(), ZMQ_SUBSCRIBE, kUpdateTopicPrefix.data(), kUpdateTopicPrefix.size());
    const std::vector<Update> probe = {
        Update{ResourceId::new_v7(), ResourceId::new_v7(),
               UpdateKind{UpdateKind::App{update::App{
                   update::App::LocalConfig{update::LocalConfig{update::LocalConfig::Updated{}}}}}}}};
    ASSERT_TRUE(testing::await_subscription(*subscriber_, [&] { return publish_batch(*publisher_, probe).empty(); }));
  }

  void stop() {
    if (!loop_.joinable()) return;
    // The loop ends when the forwarder closes its channel; the watcher ends
    // with its client, which the daemon holds.
    stopping_ = true;
    forwarder_.join();
    loop_.join();
    daemon_.reset();
    actor_stop_->stop();
    actor_thread_->join();
    client_.reset();
    subscriber_.reset();
  }

  // Every update published until the `wanted` names were seen and then
  // nothing came for `quiet` (at most 30 s): its name and the project
  // folder it names (empty for application updates).
  std::vector<std::pair<std::string, std::string>> collect_until_quiet(const std::vector<std::string>& wanted,
                                                                       std::chrono::milliseconds quiet) {
    std::vector<std::pair<std::string, std::string>> seen;
    std::vector<std::string> names;
    auto last = Clock::now();
    const auto deadline = last + 30s;
    while ((Clock::now() - last < quiet || !names_include(names, wanted)) && Clock::now() < deadline) {
      bool more = false;
      auto topic = subscriber_->recv(&more);
      if (!topic) continue;
      last = Clock::now();
      EXPECT_TRUE(more);
      auto payload = subscriber_->recv();
      EXPECT_TRUE(payload);
      if (!payload) continue;
      EXPECT_NE(*payload, "[]") << *topic;
      auto batch = read_update_batch(*payload);
      EXPECT_TRUE(batch.ok()) << *payload;
      if (!batch.ok()) continue;
      for (const Update& u : batch.value()) {
        std::string folder;
        if (const auto* project = std::get_if<UpdateKind::Project>(&u.kind.value)) folder = project->path.string();
        seen.emplace_back(full_update_name(u), folder);
        names.push_back(seen.back().first);
      }
    }
    return seen;
  }

  std::string ask(const Query& query) {
    auto text = write_query(query);
    EXPECT_TRUE(text.ok());
    auto reply = client_->request(text.value());
    EXPECT_TRUE(reply) << text.value();
    return reply.value_or("");
  }

  static std::string reply_text(const DaemonState& state, const Query& query) {
    auto reply = dispatch_query(state, query);
    return reply ? json::encode_compact(*reply).value() : "";
  }

  // The daemon's replies equal those of a state loaded afresh from the disk.
  void expect_replies_of_a_fresh_load(const std::string& where) {
    DaemonState fresh = load_daemon_state(files_, FirstReportTriage{});
    Query projects{Query::State{query::State{query::State::Projects{}}}};
    EXPECT_EQ(ask(projects), reply_text(fresh, projects)) << where;
    for (const ProjectState& project : fresh.projects) {
      Query graph{Query::State{query::State{query::State::Graph{project.path}}}};
      EXPECT_EQ(containers_of(ask(graph)), containers_of(reply_text(fresh, graph))) << where << ": " << project.path;
    }
    fresh_paths_.clear();
    for (const ProjectState& project : fresh.projects) fresh_paths_.push_back(project.path.string());
  }

  // The records on disk are what the operations made one at a time would
  // have written: every container of a fresh load with records stores its
  // folder's name and lists every regular file of its folder, and no
  // temporary file of a write is left in a ".zarp" folder.
  void expect_complete_records(const std::string& where) {
    DaemonState fresh = load_daemon_state(files_, FirstReportTriage{});
    for (const ProjectState& project : fresh.projects) {
      if (!project.fs_resource.present || !project.fs_resource.present->properties.ok() ||
          !project.fs_resource.present->graph.present)
        continue;
      const NodeGraph& graph = *project.fs_resource.present->graph.present;
      fs::path data = project.fs_resource.present->properties.value().data_folder(project.path).value();
      std::vector<std::pair<Node, fs::path>> stack{{graph.root, data}};
      while (!stack.empty()) {
        auto [node, folder] = std::move(stack.back());
        stack.pop_back();
        state::Container held = node.snapshot();
        if (!(node == graph.root) && held.properties.ok()) {
          EXPECT_EQ(held.properties.value().properties.name, json::to_utf8_lossy(folder.filename().native()))
              << where << ": " << folder;
        }
        if (held.assets.ok()) {
          EXPECT_TRUE(names_every_asset_file(folder, held.assets.value())) << where << ": unlisted files in " << folder;
        }
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(local::app_dir_path(folder), error)) {
          EXPECT_FALSE(entry.path().filename().native().starts_with(local::kTmpPrefix)) << where << ": " << entry.path();
        }
        if (const auto* children = graph::children_of(graph, node))
          for (const Node& child : *children) stack.emplace_back(child, folder / child.name().bytes);
      }
    }
  }

  EventConfig files_;
  bool trace_ = false;
  std::map<std::string, ResourceId> remembered_;
  std::vector<std::string> fresh_paths_;
  std::optional<Publisher> publisher_;
  std::optional<testing::TestClient> client_;
  std::optional<testing::TestClient> subscriber_;
  std::optional<QueryActorStop> actor_stop_;
  std::optional<platform::NamedThread> actor_thread_;
  std::optional<platform::ScopedFileCall<ssize_t (*)(int, const void*, size_t)>> disk_full_;
  std::atomic<bool> stopping_{false};
  std::optional<Daemon> daemon_;
  std::thread forwarder_;
  std::thread loop_;

 private:
  std::optional<std::string> saved_home_;
};

TEST_P(ConvergenceTableTest, EndsEqualToAFreshLoadWithTheExpectedUpdates) {
  const Row& row = GetParam();
  for (const auto& line : row.before) run(line);
  start(row);
  // What changed while the daemon loaded is still on its way to it (and the
  // records it writes for those changes come back as changes of their own).
  if (!row.while_loading.empty()) collect_until_quiet({}, 1500ms);
  expect_replies_of_a_fresh_load("at start");
  expect_complete_records("at start");
  for (std::size_t i = 0; i < row.phases.size(); ++i) {
    const Phase& phase = row.phases[i];
    for (const auto& line : phase.ops) run(line);
    auto seen = collect_until_quiet(phase.expect, 1500ms);
    std::vector<std::string> names;
    for (const auto& [name, folder] : seen) {
      names.push_back(name);
      if (!folder.empty()) {
        EXPECT_NE(std::find(fresh_paths_.begin(), fresh_paths_.end(), folder), fresh_paths_.end())
            << "an update names the project as " << folder;
      }
    }
    if (trace_) std::fprintf(stderr, "  published %s\n", ::testing::PrintToString(names).c_str());
    const std::string where = "phase " + std::to_string(i + 1) + ", published " + ::testing::PrintToString(names);
    EXPECT_TRUE(names_include(names, phase.expect)) << where << ", expected " << ::testing::PrintToString(phase.expect);
    for (const auto& unwanted : phase.never)
      for (const auto& n : names) {
        EXPECT_FALSE(n.starts_with(unwanted)) << where;
      }
    expect_replies_of_a_fresh_load(where);
    expect_complete_records(where);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ConvergenceTableTest, ::testing::ValuesIn(convergence::rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace zarp::project_daemon
