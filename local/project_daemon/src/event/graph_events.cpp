#include "local/project_daemon/src/event/graph_events.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/src/json/utf8.h"
#include "local/project_daemon/src/write/arriving_trees.h"
#include "local/project_daemon/src/event/container_file_events.h"
#include "local/project_daemon/src/event/container_lookup.h"
#include "local/project_daemon/src/event/handler_support.h"
#include "local/project_daemon/src/event/held_moves.h"
#include "local/project_daemon/src/event/reconcile.h"
#include "local/project_daemon/src/event/reconcile_parts.h"
#include "local/project_daemon/src/event/container_identity.h"
#include "local/project_daemon/src/write/record_writes.h"
#include "local/project_daemon/src/load/project_loading.h"
#include "local/project_daemon/src/load/update_constructors.h"
#include "local/src/common/layout.h"
#include "local/src/common/path_components.h"
#include "local/src/project/container.h"
#include "platform/src/fs.h"
#include "platform/src/invariant.h"
#include "platform/src/log.h"
#include "platform/src/path_names.h"

namespace zarp::project_daemon {

namespace {

constexpr std::string_view kGraphEvent = "graph event";

// The container at the target's graph path removed with its sub-tree;
// empty when the graph holds none there.
std::vector<Update> remove_container_at(EventContext& context, const ContainerTarget& target,
                                        const ResourceId& parent) {
  const NodeGraph& graph = *find_project(context.state, target.project)->fs_resource.present->graph.present;
  auto node = graph::find(graph, target.graph_path);
  if (!node.ok() || !node.value()) return {};
  context.state.ledger.note_departed_ids(graph, *node.value(), target.folder);
  apply_prepared(context.state, graph_action(target.project, GraphAction{GraphAction::Remove{target.graph_path}}));
  update::Subgraph removed{update::Subgraph::Removed{target.graph_path}};
  return {make_update::project_with_id(target.project_id, target.project,
                                       update::Project{update::Project::Subgraph{std::move(removed)}}, parent)};
}

// Whether every asset entry of the held sub-tree of `top` names a file that
// is there. The children lists are indexed once: looking each node's up in
// the graph would cost the whole graph per node.
bool lists_only_present_files(const NodeGraph& graph, const Node& top) {
  std::unordered_map<const void*, const std::vector<Node>*> children;
  children.reserve(graph.children.size());
  for (const auto& [node, list] : graph.children) children.emplace(node.identity(), &list);
  std::vector<Node> pending{top};
  while (!pending.empty()) {
    Node node = std::move(pending.back());
    pending.pop_back();
    {
      auto held = node.lock();
      if (!held->assets.ok()) return false;
      for (const auto& asset : held->assets.value())
        if (asset.fs_resource != FileResource::Present) return false;
    }
    if (auto list = children.find(node.identity()); list != children.end())
      pending.insert(pending.end(), list->second->begin(), list->second->end());
  }
  return true;
}

// Whether the folder was prepared and loaded with a tree that arrived around
// it and needs no new ids: the graph holds it with the id its
// "container.json" holds, an id this daemon wrote into this very folder as
// it arrived (a copy of it, or of another container, is another folder),
// under its own name, listing every file in it. Preparing it again would
// only write new ids late, which the state would follow only once their own
// reports came. Its held sub-tree must list no missing file (reconciling it
// would drop such an entry, which an arrival keeps). Anything else is
// prepared as an arrival.
bool prepared_with_its_tree(const DaemonState& state, const ContainerTarget& target,
                            const std::filesystem::path& folder, const std::string& name) {
  auto node = held_node(state, target);
  if (!node) return false;
  state::Container held = node->snapshot();
  if (!held.properties.ok() || !held.assets.ok()) return false;
  auto written = state.ledger.arrival_ids.find(held.properties.value().rid);
  if (written == state.ledger.arrival_ids.end()) return false;
  auto identifier = platform::read_file_identifier(folder);
  if (!identifier.ok() || identifier.value() != written->second.folder) return false;
  auto stored = local::load_container_properties(folder);
  return stored.ok() && stored.value().rid == held.properties.value().rid &&
         stored.value().properties.name == json::to_utf8_lossy(name) &&
         names_every_asset_file(folder, held.assets.value()) &&
         lists_only_present_files(*find_project(state, target.project)->fs_resource.present->graph.present, *node);
}

std::vector<Update> graph_created(EventContext& context, const std::filesystem::path& folder,
                                  const ResourceId& parent, const HeldContainer& held = {}) {
  auto target = find_container_target(context.state, folder, kGraphEvent);
  if (!target) return {};
  if (target->graph_path == "/") {
    log_dropped_event(kGraphEvent, "the data folder is reported as a project folder, not a tree", folder);
    return {};
  }
  std::filesystem::path parent_path = target->graph_path.parent_path();
  // Gone before it could be handled (moved on, or removed): what it held
  // is read again where it went, once its move is known.
  if (!platform::is_folder(folder)) {
    owe_reconciliation(context.state, folder);
    return {};
  }
  // Under a hidden or ignored name (or below one) it is no container: graph
  // loading never enters it, so neither does the state.
  if (!is_data_tree_folder(target_data_folder(context.state, *target), folder)) return {};
  std::optional<std::string> name = platform::last_name(folder);
  if (!name) {
    log_dropped_event(kGraphEvent, "the path does not end in a folder's name", folder);
    return {};
  }
  if (context.config.sync_records) {
    // Folders may have come into it since without a report of their own:
    // its sub-tree is read again, and only what differs is written.
    if (prepared_with_its_tree(context.state, *target, folder, *name)) return reconcile_folder(context, folder, parent);
    if (context.writes_wait_for_quiet) {
      // Below a folder that is not held yet it arrives with that folder.
      if (held_node(context.state, ContainerTarget{target->project, target->project_id, folder.parent_path(),
                                                   parent_path}))
        note_arrival(context.state, folder,
                                      context.state.ledger.observed_at.value_or(std::chrono::steady_clock::now()));
      return {};
    }
    auto report =
        prepare_reported_arrival(context.state, target->project, target_data_folder(context.state, *target), folder);
    if (!report.empty()) platform::log_warn("arrived tree not fully prepared: " + report_text(report));
    // A folder copied or moved in under a new name is named after it.
    save_container_name(folder, OsString{std::move(*name)}, kGraphEvent);
  }
  auto subgraph = context.config.sync_records ? load_arrived_tree(context.state, folder, held) : load_graph(folder);
  if (!subgraph.ok()) {
    // Moved on or changing while it was read: the state lacks it, and its
    // records may be written only in part; both are done where it then is.
    log_dropped_event(kGraphEvent, "the arrived tree could not be loaded (owed)", folder);
    owe_reconciliation(context.state, folder);
    return {};
  }
  // Insert replaces a child of the same name (the tree arrived over one).
  return hang_arrived_tree(context, target->project, target->project_id, parent_path, std::move(subgraph).value(),
                           std::nullopt, parent, kGraphEvent, folder);
}

// A folder at `moved_to` that the state does not hold (a container moved
// into a folder that arrived in this quiet period, its own report still to
// come, or one never held at its old place): the outermost folder on the
// way from the held folder that covers it arrives on its own, as its own
// report would have it arrive, and the containers in it that left their
// places keep their ids. Only that folder is read: the held folder that
// covers it is often the data folder, and a storm makes such moves by the
// dozen. Where the state holds a folder on the way otherwise than the disk
// does, the folder that covers `moved_to` is reconciled instead. One that
// moved on from there meanwhile is owed, as a planned reconciliation is.
std::vector<Update> arrive_with_what_holds_it(EventContext& context, const std::filesystem::path& moved_to,
                                              const ResourceId& parent) {
  auto to = folder_now_or_owed(context.state, moved_to, context.state.ledger.observed_at);
  if (!to) return {};
  const std::filesystem::path held = reconcile_parts::reconciled_folder(context.state, *to);
  auto below = graph_path_below(held, *to);
  if (!below || *below == "/") return reconcile_folder(context, *to, parent);
  const std::filesystem::path outer = held / *below->relative_path().begin();
  if (holds_container_at(context.state, outer) || !platform::is_folder(outer))
    return reconcile_folder(context, *to, parent);
  return graph_created(context, outer, parent);
}

std::vector<Update> graph_moved(EventContext& context, const std::filesystem::path& from,
                                const std::filesystem::path& to, const ResourceId& parent) {
  auto source = find_container_target(context.state, from, kGraphEvent);
  if (!source) return {};
  auto to_path = graph_path_below(target_data_folder(context.state, *source), to);
  // Moved out of the data folder, or to a place that graph loading does not
  // enter (below a hidden or ignored folder): it has left the graph.
  if (!to_path || left_the_data_tree(context.state, *source, to)) return remove_container_at(context, *source, parent);
  // Never held at its old place (it arrived, and moved before it could be
  // loaded there): it arrives at its new one.
  if (!held_node(context.state, *source) && platform::is_folder(to))
    return arrive_with_what_holds_it(context, to, parent);
  const NodeGraph& graph = *find_project(context.state, source->project)->fs_resource.present->graph.present;
  if (auto occupant = graph::find(graph, *to_path); occupant.ok() && occupant.value()) {
    // The new place holds a node already. Either a reconciliation read the
    // folder there before this report came (the node there is the folder as
    // the disk holds it, and the one at the old place is what is left of
    // it), or the folder replaced an empty one there, whose node goes as it
    // went on disk. The graph never holds two children of one name.
    // A node read there carries the id on disk there, which is the moving
    // container's own when the reading kept its ids.
    std::optional<ResourceId> held, on_disk;
    if (auto there = occupant.value()->snapshot(); there.properties.ok()) held = there.properties.value().rid;
    if (auto stored = local::load_container_properties(to); stored.ok()) on_disk = stored.value().rid;
    if (held == on_disk) {
      move_owed_records(context.state, from, to);
      return remove_container_at(context, *source, parent);
    }
  }
  // Renamed on its move: the stored name follows the folder's. A node it
  // replaces departs (its ids noted) from the folder this one left.
  std::vector<Update> updates;
  HeldMove move{.project = source->project, .project_id = source->project_id, .from = source->graph_path,
                .to = *to_path, .from_folder = from, .to_folder = to, .occupant_left = from,
                .saves_name = from.filename() != to.filename(), .what = kGraphEvent};
  if (move_held_container(context, move, parent, updates)) return updates;
  // Its new parent is not held yet (it arrived in this quiet period, its
  // own report still to come): the container leaves its old place (its
  // ids noted as departed), and arrives with the folder that holds it,
  // under the ids it left with, as its move would have it.
  for (Update& u : remove_container_at(context, *source, parent)) updates.push_back(std::move(u));
  for (Update& u : arrive_with_what_holds_it(context, to, parent)) updates.push_back(std::move(u));
  return updates;
}

std::vector<Update> graph_resource_removed(EventContext& context, const std::filesystem::path& path,
                                           const ResourceId& parent) {
  // A container's ".zarp" folder gone as a whole (moved out of the
  // project): its records follow the disk.
  if (count_app_dir_components(path) == 1 && platform::last_name(path) == local::kAppDir)
    return reload_container_records(context, path.parent_path(), parent);
  // Inside a ".zarp" folder: the container handlers cover it.
  if (count_app_dir_components(path) > 0) return {};
  auto target = find_container_target(context.state, path, kGraphEvent);
  if (!target) return {};
  if (target->graph_path == "/") {
    log_dropped_event(kGraphEvent, "the data folder is reported as a project folder, not a container", path);
    return {};
  }
  if (auto removed = remove_container_at(context, *target, parent); !removed.empty()) return removed;

  // Not a container: the file of an asset of its parent container.
  ContainerTarget container = *target;
  container.folder = path.parent_path();
  container.graph_path = target->graph_path.parent_path();
  auto container_node = find_target_node(context.state, container, kGraphEvent);
  if (!container_node) return {};
  const std::optional<std::string> name = platform::last_name(path);
  std::optional<ResourceId> rid;
  if (name) {
    auto locked = container_node->lock();
    if (locked->assets.ok())
      for (const auto& asset : locked->assets.value())
        if (local::same_path(asset.inner.path, *name)) {
          // A second report of one removal changes nothing.
          if (asset.fs_resource == FileResource::Present) rid = asset.inner.rid;
          break;
        }
  }
  if (!rid) {
    log_dropped_event(kGraphEvent, "the path was neither a container nor a present asset", path);
    return {};
  }
  apply_prepared(context.state, container_action(container.project, container.graph_path,
                                                 ContainerAction{ContainerAction::Asset{*rid, {AssetAction::SetAbsent{}}}}));
  if (context.config.sync_records &&
      edit_assets_or_owe(context.state, container.folder, kGraphEvent, OwedAssetEdit{*name, *rid, std::nullopt}))
    return {};
  return {make_update::project_with_id(
      container.project_id, container.project,
      update::Project{update::Project::Asset{container.graph_path, *rid, update::Asset{update::Asset::FileRemoved{}}}},
      parent)};
}

}  // namespace

std::vector<Update> hang_arrived_tree(EventContext& context, const std::filesystem::path& project,
                                      const ResourceId& project_id, const std::filesystem::path& parent_path,
                                      NodeGraph tree, std::optional<Graph> serialized, const ResourceId& parent,
                                      std::string_view what, const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const ProjectState* held_project = find_project(context.state, project);
  const NodeGraph& graph = *held_project->fs_resource.present->graph.present;
  const fs::path data_folder = *data_folder_of(*held_project);
  auto folder_at = [&](const fs::path& graph_path) {
    return graph_path == "/" ? data_folder : data_folder / graph_path.relative_path();
  };
  auto publish = [&](update::Subgraph change) {
    return make_update::project_with_id(project_id, project,
                                        update::Project{update::Project::Subgraph{std::move(change)}}, parent);
  };
  const fs::path place = parent_path / tree.root.name().bytes;

  // The containers of the tree that the graph holds elsewhere, outermost
  // first: each moves where the tree has it, with its held sub-tree.
  struct Moving {
    Node arrived;
    Node held;
    fs::path to;
  };
  std::vector<Moving> moving;
  std::unordered_map<ResourceId, Node> arriving;
  for (const Node& node : tree.nodes)
    if (auto container = node.lock(); container->properties.ok())
      arriving.emplace(container->properties.value().rid, node);
  if (!arriving.empty()) {
    // The nodes at the tree's place are replaced by it, not moved.
    std::unordered_set<const void*> replaced;
    if (auto there = graph::find(graph, place); there.ok() && there.value())
      if (auto below = graph::descendants(graph, *there.value()))
        for (const Node& node : *below) replaced.insert(node.identity());
    for (const Node& node : graph.nodes) {
      if (node == graph.root || replaced.contains(node.identity())) continue;
      std::optional<ResourceId> rid;
      if (auto container = node.lock(); container->properties.ok()) rid = container->properties.value().rid;
      if (!rid) continue;
      auto found = arriving.find(*rid);
      if (found == arriving.end()) continue;
      auto inside = graph::path(tree, found->second);
      auto from = graph::path(graph, node);
      if (!inside || !from) continue;
      fs::path to = *inside == "/" ? place : place / inside->substr(1);
      // A container cannot move into its own sub-tree: that one is a copy.
      // Neither is one that the disk does not tell for the container moved
      // (a copy taken just before its original moved away looks the same
      // by its id); once the watcher is quiet, the folder made first keeps
      // the id (renew_copied_ids).
      if (graph_path_below(fs::path(*from), to) || tell_held_container(context.state, node, *rid, folder_at(to)) != HeldContainerAt::Moved)
        continue;
      moving.push_back(Moving{found->second, node, std::move(to)});
      arriving.erase(found);
    }
  }
  // Only the outermost of the tree: what lies below one comes along with it.
  std::sort(moving.begin(), moving.end(),
            [](const Moving& a, const Moving& b) { return std::distance(a.to.begin(), a.to.end()) <
                                                          std::distance(b.to.begin(), b.to.end()); });
  std::vector<Moving> outermost;
  for (Moving& m : moving)
    if (std::none_of(outermost.begin(), outermost.end(),
                     [&](const Moving& o) { return graph_path_below(o.to, m.to).has_value(); }))
      outermost.push_back(std::move(m));

  std::vector<Update> updates;
  const bool tree_moves = std::any_of(outermost.begin(), outermost.end(),
                                      [&](const Moving& m) { return m.arrived == tree.root; });
  if (!tree_moves) {
    for (const Moving& m : outermost) (void)graph::remove(tree, m.arrived);
    Graph published = serialized && outermost.empty() ? std::move(*serialized) : graph::to_serializable(tree);
    auto inserted = reduce(context.state, graph_action(project, GraphAction{GraphAction::Insert{parent_path, std::move(tree)}}));
    if (!inserted.ok()) {
      log_dropped_event(what, "the graph refused the arrived tree: " + describe(inserted.error()), folder);
      return {};
    }
    updates.push_back(publish(update::Subgraph{update::Subgraph::Inserted{parent_path, std::move(published)}}));
  } else {
    // The tree is a held container that moved here: what stood at its
    // place goes first, as the graph never holds two children of one name.
    updates = remove_container_at(context, ContainerTarget{project, project_id, folder_at(place), place}, parent);
  }
  for (const Moving& m : outermost) {
    // Where it is now: a move before this one may have taken it along.
    auto now = graph::path(graph, m.held);
    if (!now) continue;
    const fs::path from = *now;
    if (from == m.to || graph_path_below(from, m.to)) continue;
    context.state.ledger.note_move(fs::path(path_key(folder_at(from))),
              fs::path(path_key(folder_at(m.to))), std::chrono::steady_clock::now());
    // Renamed on its move: the stored name follows the folder's. Where its
    // new parent is not held (the tree was refused), it goes from where it
    // was, and arrives with the reconciliation of its folder.
    HeldMove move{.project = project, .project_id = project_id, .from = from, .to = m.to,
                  .from_folder = folder_at(from), .to_folder = folder_at(m.to),
                  .saves_name = from.filename() != m.to.filename(), .what = what};
    if (!move_held_container(context, move, parent, updates))
      for (Update& u : remove_container_at(context, {project, project_id, folder_at(from), from}, parent))
        updates.push_back(std::move(u));
    // Its records and sub-tree as the disk holds them where it went.
    for (Update& u : reconcile_folder(context, folder_at(m.to), parent)) updates.push_back(std::move(u));
  }
  return updates;
}

std::vector<Update> handle_graph_event(EventContext& context, const fs_daemon::Event& event) {
  const auto* kind = std::get_if<fs_daemon::event_kind::Graph>(&event.kind);
  if (kind == nullptr) throw BrokenInvariant("invalid event kind");
  namespace g = fs_daemon::event::graph;
  if (std::holds_alternative<g::Created>(kind->event)) {
    if (!event_paths_fit(event, 1, 2, kGraphEvent)) return {};
    return graph_created(context, created_path(event), event.id);
  }
  if (std::holds_alternative<g::Moved>(kind->event)) {
    if (!event_paths_fit(event, 2, 2, kGraphEvent)) return {};
    return graph_moved(context, event.paths[0], event.paths[1], event.id);
  }
  // Removed (moved into another project, whose own event follows): the old
  // place's half.
  if (std::holds_alternative<g::Removed>(kind->event)) {
    if (!event_paths_fit(event, 1, 2, kGraphEvent)) return {};
    return handle_container_folder_removed(context, event.paths[0], event.id);
  }
  // A container folder's own modification changes no record.
  return {};
}

std::vector<Update> take_in_arrived_folder(EventContext& context, const std::filesystem::path& folder,
                                           const ResourceId& parent) {
  return graph_created(context, folder, parent, files_named_while_waiting(context.state));
}

std::vector<Update> handle_container_folder_removed(EventContext& context, const std::filesystem::path& folder,
                                                    const ResourceId& parent) {
  // In a data tree proper only (no ".zarp" folder): nothing below need log.
  if (count_app_dir_components(folder) > 0 || !in_a_data_folder(context.state, folder)) return {};
  auto target = find_container_target(context.state, folder, kGraphEvent);
  if (!target || target->graph_path == "/") return {};
  return remove_container_at(context, *target, parent);
}

std::vector<Update> handle_graph_resource_event(EventContext& context, const fs_daemon::Event& event) {
  if (!std::holds_alternative<fs_daemon::event_kind::GraphResource>(event.kind))
    throw BrokenInvariant("invalid event kind");
  if (!event_paths_fit(event, 1, 1, kGraphEvent)) return {};
  return graph_resource_removed(context, event.paths[0], event.id);
}

}  // namespace zarp::project_daemon
