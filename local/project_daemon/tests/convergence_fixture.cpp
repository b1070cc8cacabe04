/*
 * Runs a whole daemon inside the test process for each row and compares what it publishes and
 * answers with a fresh load of the same disk. start() loads the state, opens the sockets and hands
 * the state to the loop thread; from then on the test learns of it only through the query and
 * update sockets. collect_until_quiet() reads the updates and applies them to mirror_, a
 * subscriber's view of the container ids. expect_replies_of_a_fresh_load() fills fresh_paths_,
 * which seed_mirror() and expect_mirror_of_the_state() go through, so it has to run before them.
 * stop() ends the threads in a fixed order.
 */
#include "local/project_daemon/tests/convergence_fixture.h"

#include <stdlib.h>
#include <zmq.h>

#include <fstream>
#include <sstream>

#include "core/src/json/record.h"
#include "core/src/json/utf8.h"
#include "core/src/json/writer.h"
#include "local/fs_daemon/src/watcher.h"
#include "local/project_daemon/src/event/reconcile.h"
#include "local/project_daemon/src/server/run_daemon.h"
#include "local/project_daemon/src/server/startup_load.h"
#include "local/project_daemon/src/service/dispatch.h"
#include "local/project_daemon/tests/dispatch_fixture.h"
#include "local/src/common/names.h"
#include "local/src/project/local_project.h"

namespace zarp::project_daemon::convergence {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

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

// Readable names of an event's kind for the trace.
std::string event_text(const fs_daemon::Event& event) {
  // Indexed by the position of the kind in its variant, so the names must keep the order and
  // number of its alternatives.
  static const char* const kinds[] = {"Config", "Project", "Graph", "GraphResource", "Container", "AssetFile",
                                      "AnalysisFile", "File", "Folder", "Nonresource", "Any", "OutOfSync"};
  std::string text = kinds[event.kind.index()];
  std::visit(
      [&](const auto& kind) {
        // Kinds that carry a variant of their own get its index appended, and so does a variant
        // nested in that: alternative 2 and then 0 adds "/2/0". A kind without one prints its name
        // alone.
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
  // A null reply, which means no graph, and one that does not decode both give an empty map.
  auto graph = json::decode<std::optional<Graph>>(reply);
  if (!graph.ok() || !graph.value()) return {};
  return zarp::testing::containers_by_graph_path(*graph.value());
}

// Graph path → container id (none where the properties are not loaded).
std::map<std::string, std::optional<ResourceId>> ids_by_path(const Graph& g, const std::string& top = "/") {
  std::map<std::string, std::optional<ResourceId>> out;
  if (g.nodes.empty()) return out;
  // Node 0 is the root of the graph and takes the path `top`, whatever its own name is. An
  // inserted subgraph can so be given its full paths: with top "/a/n", a child x becomes "/a/n/x".
  std::vector<std::pair<std::size_t, std::string>> stack{{0, top}};
  while (!stack.empty()) {
    // Copied, not referenced, because pop_back destroys the element.
    auto [index, path] = stack.back();
    stack.pop_back();
    const auto& properties = g.nodes[index].properties;
    out[path] = properties.ok() ? std::optional<ResourceId>(properties.value().rid) : std::nullopt;
    for (const U64& child : g.children[index]) {
      std::string name = json::to_utf8_lossy(g.nodes[child.value].name.bytes);
      stack.emplace_back(child.value, path == "/" ? "/" + name : path + "/" + name);
    }
  }
  return out;
}

// The separator is part of the comparison, so "/a/b" is below "/a" but "/ab" is not. The root
// needs its own case, as "/" plus a separator would match no path.
bool at_or_below(const std::string& path, const std::string& top) {
  return path == top || (top == "/" ? path.starts_with("/") : path.starts_with(top + "/"));
}

// The entries at `top` and below it, taken out of `held`.
std::map<std::string, std::optional<ResourceId>> take_below(std::map<std::string, std::optional<ResourceId>>& held,
                                                            const std::string& top) {
  std::map<std::string, std::optional<ResourceId>> taken;
  // The whole map is searched because a subtree need not be contiguous in it: "/a-b" sorts between
  // "/a" and "/a/c".
  for (auto it = held.begin(); it != held.end();) {
    if (at_or_below(it->first, top)) {
      taken.insert(*it);
      it = held.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

}  // namespace

std::string ConvergenceTableTest::ask_graph(const fs::path& project) {
  return ask(Query{Query::State{query::State{query::State::Graph{project}}}});
}

void ConvergenceTableTest::seed_mirror() {
  mirror_.clear();
  for (const std::string& project : fresh_paths_) {
    auto graph = json::decode<std::optional<Graph>>(ask_graph(project));
    mirror_[project] = graph.ok() && graph.value() ? ids_by_path(*graph.value()) : HeldIds{};
  }
  mirrored_ = true;
}

void ConvergenceTableTest::mirror_update(const Update& u) {
  const auto* kind = std::get_if<UpdateKind::Project>(&u.kind.value);
  if (kind == nullptr || !mirrored_) return;
  // A project the subscriber learns of later is read whole then.
  auto mirrored = mirror_.find(kind->path.string());
  // Until then its updates are passed over; expect_mirror_of_the_state() adds the project with the
  // state it finds.
  if (mirrored == mirror_.end()) return;
  HeldIds& held = mirrored->second;
  auto text = [](const fs::path& path) { return json::to_utf8_lossy(path.native()); };
  auto move = [&](const std::string& from, const std::string& to) {
    // The entries are all taken out before the first is put back, so old and new paths cannot get
    // in each other's way. Moving "/a" to "/b" turns "/a/c" into "/b" plus "/c".
    for (auto& [path, rid] : take_below(held, from)) held[to + path.substr(from.size())] = rid;
  };
  std::visit(
      [&](const auto& change) {
        using T = std::decay_t<decltype(change)>;
        if constexpr (std::is_same_v<T, update::Project::FolderRemoved>) {
          // Only the ids go. The project keeps its entry, so that it can be filled again when its
          // folder returns.
          held.clear();
        } else if constexpr (std::is_same_v<T, update::Project::Graph>) {
          if (const auto* created = std::get_if<update::Graph::Created>(&change.value.value)) held = ids_by_path(created->value);
          else held.clear();
        } else if constexpr (std::is_same_v<T, update::Project::Subgraph>) {
          std::visit(
              [&](const auto& sub) {
                using S = std::decay_t<decltype(sub)>;
                if constexpr (std::is_same_v<S, update::Subgraph::Inserted>) {
                  // Without a node there is no name to place the subgraph by, and nodes[0] would
                  // be out of range.
                  if (sub.graph.nodes.empty()) return;
                  std::string parent = text(sub.parent);
                  std::string name = json::to_utf8_lossy(sub.graph.nodes[0].name.bytes);
                  // Whatever was held at this place is dropped before the ids are compared, so a
                  // subtree that replaces itself does not count as a duplicate.
                  std::string place = parent == "/" ? "/" + name : parent + "/" + name;
                  (void)take_below(held, place);
                  for (const auto& [path, rid] : ids_by_path(sub.graph, place)) {
                    // Containers without a loaded id are not compared, since two missing ids would
                    // be equal. As each path is added in turn, an id that occurs twice within the
                    // inserted subgraph is found too.
                    if (rid) {
                      for (const auto& [other, other_rid] : held) {
                        EXPECT_NE(other_rid, rid) << "an insertion at " << path << " takes the id held at " << other;
                      }
                    }
                    held[path] = rid;
                  }
                } else if constexpr (std::is_same_v<S, update::Subgraph::Removed>) {
                  (void)take_below(held, text(sub.value));
                } else if constexpr (std::is_same_v<S, update::Subgraph::Moved>) {
                  move(text(sub.from), text(sub.to));
                } else if (sub.from != "/") {  // the data folder's own name is no part of a path
                  std::string from = text(sub.from);
                  std::string parent = text(sub.from.parent_path());
                  // A rename carries only the new name, unlike a move, which carries the full new
                  // path. "/a/b" renamed to c therefore becomes "/a/c".
                  std::string name = json::to_utf8_lossy(sub.to.bytes);
                  move(from, parent == "/" ? "/" + name : parent + "/" + name);
                }
              },
              change.value.value);
        } else if constexpr (std::is_same_v<T, update::Project::Container>) {
          const auto* properties = std::get_if<update::Container::Properties>(&change.update.value);
          // Changes to the other files of a container leave its id alone.
          if (properties == nullptr) return;
          std::optional<ResourceId>& rid = held[text(change.path)];
          std::visit(
              [&](const auto& file) {
                using F = std::decay_t<decltype(file)>;
                // Created carries a load result that may be an error, which leaves no id; Repaired
                // and Modified carry the properties themselves. Any other change clears the id but
                // keeps the path, as the container is still in the tree.
                if constexpr (std::is_same_v<F, update::DataResource<StoredProperties>::Created>)
                  rid = file.value.ok() ? std::optional<ResourceId>(file.value.value().rid) : std::nullopt;
                else if constexpr (std::is_same_v<F, update::DataResource<StoredProperties>::Repaired> ||
                                   std::is_same_v<F, update::DataResource<StoredProperties>::Modified>)
                  rid = file.value.rid;
                else
                  rid.reset();
              },
              properties->value.value);
        }
      },
      kind->update.value);
}

void ConvergenceTableTest::expect_mirror_of_the_state(const std::string& where) {
  for (const std::string& project : fresh_paths_) {
    auto graph = json::decode<std::optional<Graph>>(ask_graph(project));
    HeldIds now = graph.ok() && graph.value() ? ids_by_path(*graph.value()) : HeldIds{};
    // try_emplace leaves an existing entry as it is, and that one is compared. A project seen for
    // the first time is stored as it stands, because its earlier updates were not applied.
    auto [mirrored, learned] = mirror_.try_emplace(project, now);
    if (!learned) {
      EXPECT_EQ(mirrored->second, now) << where << ": what the published updates make of " << project;
    }
  }
}

// Other names may lie between the wanted ones. Each match uses up one name, so "Asset.Properties"
// wanted twice needs two such updates. An empty list is met at once.
bool names_include(const std::vector<std::string>& names, const std::vector<std::string>& wanted) {
  auto next = names.begin();
  for (const auto& w : wanted) {
    next = std::find_if(next, names.end(), [&](const std::string& n) { return n.starts_with(w); });
    if (next == names.end()) return false;
    ++next;
  }
  return true;
}

void ConvergenceTableTest::SetUp() {
  TempDirTest::SetUp();
  // Links in the temporary folder's path are resolved here, because paths are later compared as
  // text and used as map keys.
  dir_ = fs::canonical(dir_);
  // Copied before setenv replaces the value; TearDown() puts it back, or unsets the variable if
  // there was none.
  if (const char* old = getenv("XDG_CONFIG_HOME")) saved_home_ = old;
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  fs::path store = dir_ / "config" / "zarp-local";
  fs::create_directories(store);
  files_.user_manifest = store / "users.json";
  // Only the path is set here. start() writes the file, since its entries depend on the row.
  files_.project_manifest = store / "project_manifest.json";
  files_.local_config = store / "local_config.json";
  write_file(files_.user_manifest, "[]");
  write_file(files_.local_config, "{\"user\":null}");
  trace_ = getenv("ZARP_TRACE_EVENTS") != nullptr;
  for (const char* name : {"alpha", "beta"}) make_project(dir_ / name);
}

// The two roots are stored relative to the project folder. Only the data folder gets a container's
// records; the analysis folder stays plain.
void ConvergenceTableTest::make_project(const fs::path& folder) {
  auto project = local::LocalProject::create(folder).value();
  project.properties.data_root = fs::path("data");
  project.properties.analysis_root = fs::path("analysis");
  ASSERT_TRUE(project.save().ok());
  fs::create_directories(folder / "data");
  fs::create_directories(folder / "analysis");
  ASSERT_TRUE(local::Container::create(folder / "data").save().ok());
}

// The daemon's threads must end first: they work in dir_, may be inside the replaced file call
// that disk_full_ holds, and may read the environment that is changed next.
void ConvergenceTableTest::TearDown() {
  stop();
  disk_full_.reset();
  saved_home_ ? ::setenv("XDG_CONFIG_HOME", saved_home_->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
  TempDirTest::TearDown();
}

void ConvergenceTableTest::write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A row without entries gets alpha and beta, so a row cannot ask for an empty manifest this way.
// Entries are quoted without escaping and must hold no quote or backslash. A trailing separator
// survives: "alpha/" stays "alpha/" below dir_.
std::string ConvergenceTableTest::manifest_text(const Row& row) {
  std::vector<std::string> entries = row.manifest;
  if (entries.empty()) entries = {"alpha", "beta"};
  std::string text = "[";
  for (const auto& entry : entries) {
    if (text.size() > 1) text += ",";
    text += entry.starts_with("REL:") ? "\"" + entry.substr(4) + "\"" : "\"" + (dir_ / entry).string() + "\"";
  }
  return text + "]";
}

void ConvergenceTableTest::start(const Row& row) {
  write_file(files_.project_manifest, manifest_text(row));
  auto manifest = load_project_manifest(files_.project_manifest);
  ASSERT_TRUE(manifest.ok());
  // The watcher runs before the state is loaded, so a change made during or after the load is
  // still reported.
  auto handles = fs_daemon::start_fs_watcher(
      fs_daemon::daemon_watcher_config(files_.user_manifest, files_.project_manifest, files_.local_config),
      registered_project_folders(manifest.value()));
  ASSERT_TRUE(handles.ok());
  auto first = handles->messages.recv_timeout(20s);
  ASSERT_TRUE(first.ok());
  DaemonState state = load_daemon_state(files_, triage_first_report(files_, first.value()));
  // These changes come after the load and before the loop, so the state does not hold them yet and
  // can learn of them only from the watcher's messages.
  for (const auto& line : row.while_loading) run(line);

  auto publisher = Publisher::create("tcp://127.0.0.1:0");
  ASSERT_TRUE(publisher.ok());
  publisher_.emplace(std::move(publisher).value());
  auto [queries, query_receiver] = platform::channel<QueryCommand>();
  auto actor = QueryActor::create("tcp://127.0.0.1:0", forward_queries_to(std::move(queries)));
  ASSERT_TRUE(actor.ok());
  // The stop hook and the endpoint are taken now, because the actor is moved into its thread just
  // below.
  actor_stop_.emplace(actor->stop_hook());
  client_.emplace(actor->endpoint());
  auto actor_thread = start_query_actor_thread(std::move(actor).value());
  ASSERT_TRUE(actor_thread.ok());
  actor_thread_.emplace(std::move(actor_thread).value());
  // Done before the loop starts, so that the first update it publishes already has a subscriber.
  subscribe();

  // The watcher's messages pass through here on their way to the loop, so
  // that a row's events can be traced.
  auto [forward, forwarded] = platform::channel<fs_daemon::WatcherMessage>();
  // The wait is short so that stopping_ is noticed within about 100 ms. When the thread function
  // ends, its sender goes with it, and that closes the channel the loop reads.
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
  // Must run before loop_ starts: it works on daemon_->state from this thread, and afterwards the
  // state belongs to the loop.
  write_records_owed_at_start(context);
  loop_ = std::thread([this] { daemon_main_loop(*daemon_); });
}

void ConvergenceTableTest::subscribe() {
  subscriber_.emplace(publisher_->endpoint(), ZMQ_SUB);
  zmq_setsockopt(subscriber_->socket(), ZMQ_SUBSCRIBE, kUpdateTopicPrefix.data(), kUpdateTopicPrefix.size());
  // An application update names no project, so a probe that is read late leaves the mirror
  // unchanged.
  const std::vector<Update> probe = {
      Update{ResourceId::new_v7(), ResourceId::new_v7(),
             UpdateKind{UpdateKind::App{update::App{
                 update::App::LocalConfig{update::LocalConfig{update::LocalConfig::Updated{}}}}}}}};
  ASSERT_TRUE(testing::await_subscription(*subscriber_, [&] { return publish_batch(*publisher_, probe).empty(); }));
}

void ConvergenceTableTest::stop() {
  // Makes a second call harmless, such as the one from TearDown() after a row has stopped the
  // daemon itself.
  if (!loop_.joinable()) return;
  // The loop ends when the forwarder closes its channel; the watcher ends
  // with its client, which the daemon holds.
  stopping_ = true;
  // stopping_ stays true after this function, so it has to be false again before another start(),
  // or the new forwarder would end at once.
  forwarder_.join();
  loop_.join();
  // Only after the join, as the loop works on this object. Destroying it releases the watcher's
  // client, which the check on the watcher's threads depends on.
  daemon_.reset();
  zarp::testing::expect_watcher_threads_ended();
  actor_stop_->stop();
  actor_thread_->join();
  client_.reset();
  subscriber_.reset();
}

std::vector<std::pair<std::string, std::string>> ConvergenceTableTest::collect_until_quiet(
    const std::vector<std::string>& wanted, std::chrono::milliseconds quiet) {
  std::vector<std::pair<std::string, std::string>> seen;
  std::vector<std::string> names;
  auto last = Clock::now();
  const auto deadline = last + 30s;
  // Quiet alone does not end the wait while a wanted name is missing, and the names alone do not
  // end it while updates keep coming. After 30 s it returns what it has without failing, so the
  // caller has to check the names.
  while ((Clock::now() - last < quiet || !names_include(names, wanted)) && Clock::now() < deadline) {
    bool more = false;
    auto topic = subscriber_->recv(&more);
    if (!topic) continue;
    last = Clock::now();
    // A batch comes as two frames, the topic and then the payload.
    EXPECT_TRUE(more);
    auto payload = subscriber_->recv();
    EXPECT_TRUE(payload);
    if (!payload) continue;
    // A batch without any update should not be published at all.
    EXPECT_NE(*payload, "[]") << *topic;
    auto batch = read_update_batch(*payload);
    EXPECT_TRUE(batch.ok()) << *payload;
    if (!batch.ok()) continue;
    for (const Update& u : batch.value()) {
      // Applied in the order of arrival, since later paths depend on earlier moves and renames.
      mirror_update(u);
      std::string folder;
      if (const auto* project = std::get_if<UpdateKind::Project>(&u.kind.value)) folder = project->path.string();
      seen.emplace_back(full_update_name(u), folder);
      names.push_back(seen.back().first);
    }
  }
  return seen;
}

std::string ConvergenceTableTest::ask(const Query& query) {
  auto text = write_query(query);
  EXPECT_TRUE(text.ok());
  auto reply = client_->request(text.value());
  EXPECT_TRUE(reply) << text.value();
  // A missing reply fails the test but becomes an empty text, so the remaining checks still run.
  return reply.value_or("");
}

// Dispatches directly on the given state, without a socket; a query that gets no reply gives an
// empty text.
std::string ConvergenceTableTest::reply_text(const DaemonState& state, const Query& query) {
  auto reply = dispatch_query(state, query);
  return reply ? json::encode_compact(*reply).value() : "";
}

void ConvergenceTableTest::expect_replies_of_a_fresh_load(const std::string& where) {
  DaemonState fresh = load_daemon_state(files_, FirstReportTriage{});
  Query projects{Query::State{query::State{query::State::Projects{}}}};
  EXPECT_EQ(ask(projects), reply_text(fresh, projects)) << where;
  for (const ProjectState& project : fresh.projects) {
    Query graph{Query::State{query::State{query::State::Graph{project.path}}}};
    // Graphs are compared by path, so the order of the nodes within a reply does not count,
    // whereas the project list above must match as text.
    EXPECT_EQ(containers_of(ask(graph)), containers_of(reply_text(fresh, graph))) << where << ": " << project.path;
  }
  fresh_paths_.clear();
  for (const ProjectState& project : fresh.projects) fresh_paths_.push_back(project.path.string());
}

void ConvergenceTableTest::expect_complete_records(const std::string& where) {
  DaemonState fresh = load_daemon_state(files_, FirstReportTriage{});
  for (const ProjectState& project : fresh.projects) {
    // Without properties there is no data folder to start from, and without a graph there are no
    // containers to check.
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
      // The root is exempt, as the data folder's name is not checked against its container.
      // Elsewhere a name set by hand takes precedence over the folder's name.
      if (!(node == graph.root) && held.properties.ok()) {
        auto hand = named_by_hand_.find(folder);
        EXPECT_EQ(held.properties.value().properties.name,
                  hand != named_by_hand_.end() ? hand->second : json::to_utf8_lossy(folder.filename().native()))
            << where << ": " << folder;
      }
      if (held.assets.ok()) {
        EXPECT_TRUE(names_every_asset_file(folder, held.assets.value())) << where << ": unlisted files in " << folder;
      }
      // With the error code, a folder that has no records folder gives an empty listing instead of
      // an exception.
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(local::app_dir_path(folder), error)) {
        EXPECT_FALSE(entry.path().filename().native().starts_with(local::kTmpPrefix)) << where << ": " << entry.path();
      }
      // The folder is joined from the name's raw bytes, so a name that is not UTF-8 still leads to
      // the real folder; only the stored name is compared as lossy text.
      if (const auto* children = graph::children_of(graph, node))
        for (const Node& child : *children) stack.emplace_back(child, folder / child.name().bytes);
    }
  }
}

}  // namespace zarp::project_daemon::convergence
