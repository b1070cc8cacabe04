/*
 * Brings the held state in line with folders already read from disk, and gathers one update per
 * difference. An arriving tree is written and loaded by make_ready, which leaves the shared state
 * alone, and then joined to the graph by hang. Kept folders go through settle_kept_folders, which
 * writes their records, reads them again and compares them in disk jobs, and then through
 * follow_kept_folders, which applies the differences. Throughout, a state action comes before the
 * update that tells of it. What could not be done is noted in the state's owed records, which the
 * retry and drop methods at the end work through.
 */
#include "local/project_daemon/src/event/reconcile.h"
#include "local/project_daemon/src/event/reconcile_parts.h"
#include "local/project_daemon/src/event/reconciliation.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/src/json/utf8.h"
#include "local/project_daemon/src/write/arriving_trees.h"
#include "local/project_daemon/src/event/container_lookup.h"
#include "local/project_daemon/src/event/graph_events.h"
#include "local/project_daemon/src/event/handler_support.h"
#include "local/project_daemon/src/event/container_identity.h"
#include "local/project_daemon/src/load/presence.h"
#include "local/project_daemon/src/load/project_loading.h"
#include "local/project_daemon/src/load/update_constructors.h"
#include "local/project_daemon/src/state/between_steps.h"
#include "local/project_daemon/src/state/equality.h"
#include "local/src/common/json_file.h"
#include "local/src/common/layout.h"
#include "local/src/common/names.h"
#include "local/src/common/path_components.h"
#include "local/src/common/walker.h"
#include "local/src/project/container.h"
#include "platform/src/fs.h"
#include "platform/src/held_folder.h"
#include "platform/src/log.h"
#include "platform/src/task_pool.h"


namespace zarp::project_daemon::reconcile_parts {

namespace {

// How the held and the loaded form of each of a container's files are
// compared.
constexpr auto same_value = [](const auto& a, const auto& b) { return a == b; };
constexpr auto same_assets = [](const auto& a, const auto& b) { return asset_list_eq(a, b); };
constexpr auto same_flags = [](const auto& a, const auto& b) { return flag_entries_eq(a, b); };

// The nodes of `graph` whose folders held links when last listed, in the
// order of its nodes.
std::vector<Node> linked_nodes_of(const NodeGraph& graph) {
  // The set of nodes with links is not tied to one graph, so those that `graph` does not hold are
  // skipped here. The index found serves as the sort key, so that updates come in the graph's
  // order and not in that of the set. Each linked node costs one search through the graph's nodes.
  std::vector<std::pair<size_t, Node>> placed;
  for (Node& node : Node::with_links()) {
    auto at = std::find(graph.nodes.begin(), graph.nodes.end(), node);
    if (at != graph.nodes.end()) placed.emplace_back(static_cast<size_t>(at - graph.nodes.begin()), std::move(node));
  }
  std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Node> out;
  out.reserve(placed.size());
  for (auto& [index, node] : placed) out.push_back(std::move(node));
  return out;
}

}  // namespace

// Only appends to `updates`, so the order of calls is the order in which the changes are told.
// Callers apply the state action first.
void Reconciliation::publish(update::Project change) {
  updates.push_back(make_update::project_with_id(project_id, project, std::move(change), parent));
}

// Lets go of the sub-tree at `path`. The ids below it are noted as departed first, while the graph
// can still find the node; after the Remove action the lookup would have nothing to return, and a
// container that only moved could not be recognised by its id where it turns up.
void Reconciliation::remove(const fs::path& path) {
  if (auto node = graph::find(graph(), path); node.ok() && node.value())
    context.state.ledger.note_departed_ids(graph(), *node.value(), folder_at(path));
  apply_prepared(context.state, graph_action(project, GraphAction{GraphAction::Remove{path}}));
  publish_subgraph(update::Subgraph{update::Subgraph::Removed{path}});
}

// Prepares an arrival without changing context.state: what the writes and the load owe is noted in
// a scratch DaemonState and carried in `arrival.owed` until hang notes it in the real one.
// `arrival.written` travels the same way.
void Reconciliation::make_ready(Arrival& arrival, const KeepsIds& keep, const HeldContainer& held) const {
  DaemonState noted;
  if (arrival.prepare && context.config.sync_records)
    prepare_arrival(noted, data_folder, arrival.at, keep, &arrival.written);
  // load_arrived_tree may write records for folders found without them, so without record syncing
  // the plain load is used, which takes the tree as it is.
  arrival.loaded = context.config.sync_records ? load_arrived_tree(noted, arrival.at, held, writes_owed())
                                               : load_graph(arrival.at);
  // Serialized here so that hang, which changes the state, only has to move the result.
  if (arrival.loaded.ok()) arrival.serialized = graph::to_serializable(arrival.loaded.value());
  arrival.owed = std::move(noted.owed_records);
}

void Reconciliation::hang(Arrival& arrival) {
  const fs::path& at = arrival.at;
  const fs::path& parent_path = arrival.parent_path;
  // Noted before the load's result is looked at: records that failed to be written stay owed even
  // when the tree could not be loaded.
  for (const auto& owed : arrival.owed) note_owed(context.state, owed.folder, owed.kind);
  // The reports of its folders that come late need not prepare them again.
  note_arrival_ids(context.state, arrival.written);
  auto& subgraph = arrival.loaded;
  if (!subgraph.ok()) {
    // It changed while it was read: its records may be written only in
    // part, and the state lacks it; both are done again once it is quiet.
    log_dropped_event("reconciliation", "the folder could not be loaded (owed)", at);
    note_owed(context.state, at, OwedRecords::Kind::Reconciliation);
    return;
  }
  for (Update& u : hang_arrived_tree(context, project, project_id, parent_path, std::move(subgraph).value(),
                                     std::move(arrival.serialized), parent, "reconciliation", at))
    updates.push_back(std::move(u));
}

// Takes one of a container's records to its new value, or does nothing when resource_transition
// sees no difference. The change is worked out before `now` is moved into the action, so these two
// steps cannot be swapped.
template <class T, class Equal, class Action, class Wrap>
void Reconciliation::follow_resource(const fs::path& path, const DataResource<T>& held, DataResource<T> now,
                                     Equal equal, Action action, Wrap wrap) {
  auto change = resource_transition(held, now, equal);
  if (!change) return;
  apply_prepared(context.state, container_action(project, path, action(std::move(now))));
  publish(update::Project{update::Project::Container{path, wrap(std::move(*change))}});
}

// Tells whether follow_container would find nothing to apply, using the same comparisons on the
// same five parts: name, properties, settings, assets and flags. A part added to one must be added
// to the other, or its changes would be passed over. The node stays locked during the comparison,
// so no copy of it is needed.
bool Reconciliation::follows_unchanged(const Node& node, const state::Container& now) {
  auto locked = node.lock();
  const state::Container& held = *locked;
  auto none = [](const auto& held_file, const auto& now_file, auto equal) {
    return !resource_transition(held_file, now_file, equal);
  };
  return held.name == now.name && none(held.properties, now.properties, same_value) &&
         none(held.settings, now.settings, same_value) && none(held.assets, now.assets, same_assets) &&
         none(held.flags, now.flags, same_flags);
}

// Applies each differing part of `now` to the node at `path`, with one update for each record that
// changed. `held` must be the container as it was before the first action, since each later
// comparison still reads it.
void Reconciliation::follow_container(const fs::path& path, const state::Container& held, state::Container now) {
  // Both ledger notes come first: they need the old files and both forms of the properties, and
  // `now.properties` is moved away further down.
  context.state.ledger.note_files_seen(held);
  if (auto node = graph::find(graph(), path); node.ok() && node.value())
    note_claimed_id(context.state, project, *node.value(), held.properties, now.properties);
  // The name has no update of its own here; it is only set in the state.
  if (!(held.name == now.name))
    apply_prepared(context.state, container_action(project, path, ContainerAction{ContainerAction::SetName{now.name}}));
  follow_resource(
      path, held.properties, std::move(now.properties), same_value,
      [](auto v) { return ContainerAction{ContainerAction::SetProperties{std::move(v)}}; },
      [](auto u) { return update::Container{update::Container::Properties{std::move(u)}}; });
  follow_resource(
      path, held.settings, std::move(now.settings), same_value,
      [](auto v) { return ContainerAction{ContainerAction::SetSettings{std::move(v)}}; },
      [](auto u) { return update::Container{update::Container::Settings{std::move(u)}}; });
  follow_resource(
      path, held.assets, std::move(now.assets), same_assets,
      [](auto v) { return ContainerAction{ContainerAction::SetAssets{std::move(v)}}; },
      [](auto u) { return update::Container{update::Container::Assets{std::move(u)}}; });
  follow_resource(
      path, held.flags, std::move(now.flags), same_flags,
      [](auto v) { return ContainerAction{ContainerAction::SetFlags{std::move(v)}}; },
      [](auto u) { return update::Container{update::Container::Flags{std::move(u)}}; });
}

// Works in three steps so that no node is locked during disk access: the entries behind links are
// copied out under each node's lock, their files are tested by disk jobs, and the differences are
// then applied and published one after another.
void Reconciliation::follow_linked_entries() {
  const NodeGraph& held = graph();
  struct Linked {
    fs::path graph_path;
    fs::path folder;
    ResourceId rid;
    fs::path path;
    FileResource held;
    FileResource now;
  };
  std::vector<Linked> entries;
  // Only the nodes with links are placed in the tree (a walk up to the
  // root each), not the whole graph flattened; in the graph's order.
  for (const Node& node : linked_nodes_of(held)) {
    std::vector<std::string> links = node.link_names();
    if (links.empty()) continue;
    auto at = graph::path(held, node);  // locks the nodes on the way: not under the lock below
    if (!at) continue;
    // Turns a graph path into one relative to the data folder: "/a/b" becomes "a/b", and the root
    // "/" becomes the empty path, which stands for the data folder itself.
    const std::string rel = *at == "/" ? std::string() : at->substr(1);
    std::unordered_set<std::string> keys;
    for (const auto& name : links) keys.insert(local::same_path_key(name));
    auto locked = node.lock();
    if (!locked->assets.ok()) continue;
    // An entry's state is changed by its id: only the first entry of an id.
    std::unordered_set<ResourceId> ids;
    for (const state::Asset& asset : locked->assets.value()) {
      // An entry counts when the first component of its path is a link: with a link "data",
      // "data/x.csv" is tested and "raw/x.csv" is not. The id is taken before the path is looked
      // at, so a later entry with the same id is skipped even if the first lies behind no link.
      // The test for an empty path has to precede the dereference of begin().
      if (!ids.insert(asset.inner.rid).second || asset.inner.path.begin() == asset.inner.path.end() ||
          !keys.contains(local::same_path_key(*asset.inner.path.begin())))
        continue;
      entries.push_back(Linked{graph_below("/", rel), below(data_folder, rel), asset.inner.rid, asset.inner.path,
                               asset.fs_resource, asset.fs_resource});
    }
  }
  // Each job writes only the `now` of its own entry, and the vector no longer grows, so the jobs
  // need no lock between them.
  run_disk_work(0, [](size_t) {}, entries.size(),
                [&](size_t i) { entries[i].now = asset_presence(entries[i].folder, entries[i].path); });
  for (Linked& entry : entries) {
    if (entry.now == entry.held) continue;
    const bool there = entry.now == FileResource::Present;
    apply_prepared(context.state,
                   container_action(project, entry.graph_path,
                                    ContainerAction{ContainerAction::Asset{
                                        entry.rid, there ? AssetAction{AssetAction::SetPresent{}}
                                                         : AssetAction{AssetAction::SetAbsent{}}}}));
    publish(update::Project{update::Project::Asset{
        entry.graph_path, entry.rid,
        there ? update::Asset{update::Asset::FileCreated{}} : update::Asset{update::Asset::FileRemoved{}}}});
  }
}

// Works out the texts that a kept folder's records need, leaving the writing of them to
// settle_kept. An unset text means nothing to write, an error means that the text could not be
// made, and `reload` means that `kept.fresh` may no longer match the disk.
Reconciliation::KeptWrites Reconciliation::kept_writes(FolderReadings& readings, const KeptFolder& kept) {
  KeptWrites out;
  const state::Container& fresh = kept.fresh;
  // Only a folder that was renamed has its record's name corrected: with "a" stored and the folder
  // now called "b", the record gets "b". `reload` is set even if the second read finds "b" already
  // there, because `fresh` still says "a".
  if (kept.renamed && fresh.properties.ok() &&
      fresh.properties.value().properties.name != json::to_utf8_lossy(kept.at.filename().native())) {
    out.reload = true;
    // As save_folder_name: the record as it is now, with the new name.
    auto stored = local::load_container_properties(kept.at);
    std::string name = json::to_utf8_lossy(kept.at.filename().native());
    if (stored.ok() && stored.value().properties.name != name) {
      StoredProperties renamed = std::move(stored).value();
      renamed.properties.name = std::move(name);
      auto created = local::create_app_dir(kept.at);
      if (!created.ok()) out.properties = Err{created.error()};
      else out.properties = local::to_pretty_json(renamed);
    }
  }
  if (fresh.assets.ok()) {
    // The folder is listed only when the caller has not supplied its files. `listed` is declared
    // outside the condition because `files` may refer to it until the end of the block.
    std::vector<fs::path> listed;
    if (!kept.files) listed = asset_file_names(kept.at);
    const std::vector<fs::path>& files = kept.files ? *kept.files : listed;
    if (auto list = followed_asset_list(readings, kept.at, fresh.assets.value(), files, kept.held)) {
      out.reload = true;
      // The list is followed again as the disk holds it now, as an edit of
      // it reads it just before writing it back: it may have been written
      // since it was read (a user's change of an entry, a rename of a file
      // by an editor), and what was written meanwhile stays.
      auto now = local::load_container_assets(kept.at);
      if (!now.ok() && is_missing_file(now.error())) {
        // Only an existing "assets.json" is replaced.
        out.assets = Err{local::IoError::from_os(platform::OsError{ENOENT})};
      } else if (!now.ok()) {
        // Another failure to read the list is reported as a general I/O error, and the file is
        // left as it is rather than replaced by a list made from the older reading.
        out.assets = Err{local::IoError::from_os(platform::OsError{EIO})};
      } else if (auto again = followed_asset_list(readings, kept.at, asset_states_by_existence(kept.at, std::move(now).value()),
                                                  files, kept.held)) {
        // Unset when the second reading needs no change: if "b.csv" was missing from the list at
        // first and someone added it meanwhile, nothing is written, and the reload brings in their
        // version.
        out.assets = local::to_pretty_json(*again);
      }
    }
  }
  return out;
}

// Does the part of settling that changes the owed records, before the disk jobs start. The result
// has one entry per kept folder, at the same index, also when nothing may be written. A folder
// that gets its owed container records here is marked for reload, since its reading still shows
// them missing.
std::vector<Reconciliation::KeptSettled> Reconciliation::begin_kept(const std::vector<KeptFolder>& kept) {
  std::vector<KeptSettled> settled(kept.size());
  if (!context.config.sync_records) return settled;
  if (!writes_owed()) return settled;
  for (size_t i = 0; i < kept.size(); ++i)
    if (held_as_missing_file(kept[i].fresh.properties) && !has_container_records(kept[i].at))
      settled[i].reload = retry_owed_container(kept[i].at);
  return settled;
}

// Writes one kept folder's records and stores the errors in `settled` instead of logging or owing
// them, which finish_kept does once the jobs are over.
void Reconciliation::settle_kept(FolderReadings& readings, KeptFolder& kept, KeptSettled& settled) {
  KeptWrites writes = kept_writes(readings, kept);
  settled.reload = settled.reload || writes.reload;
  auto write = [](std::optional<Result<std::string, local::IoError>>& text, const fs::path& path,
                  std::optional<local::IoError>& not_made, std::optional<local::IoError>& not_written) {
    if (!text) return;
    if (!text->ok()) {
      not_made = text->error();
      return;
    }
    auto written = local::write_file_atomically(path, text->value());
    if (!written.ok()) not_written = written.error();
  };
  write(writes.properties, local::container_file_path(kept.at), settled.name_text, settled.name_written);
  write(writes.assets, local::assets_file_path(kept.at), settled.assets_text, settled.assets_written);
  // Reloads after a failed write too, so that the state follows what the disk holds and not what
  // was meant to be written. If the reload itself fails, the earlier reading stays.
  if (!settled.reload) return;
  auto reloaded = load_container_node(kept.at);
  if (reloaded.ok()) kept.fresh = std::move(reloaded).value();
}

// Reports the errors that the jobs stored, first the texts that could not be made and then the
// writes that failed, each in folder order. It reads `fresh.properties`, so it has to run before
// follow_container moves them away.
void Reconciliation::finish_kept(std::vector<KeptFolder>& kept, const std::vector<KeptSettled>& settled) {
  auto failed = [&](size_t i, bool name, const local::IoError& error) {
    if (name) {
      log_dropped_event("reconciliation", "the container's name is not saved: " + local::describe(error), kept[i].at);
      note_owed(context.state, kept[i].at, OwedRecords::Kind::Name);
    } else {
      log_dropped_event("reconciliation", "\"assets.json\" not saved: " + local::describe(error), kept[i].at);
    }
  };
  for (size_t i = 0; i < kept.size(); ++i) {
    if (settled[i].name_text) failed(i, true, *settled[i].name_text);
    if (settled[i].assets_text) failed(i, false, *settled[i].assets_text);
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    if (settled[i].name_written) failed(i, true, *settled[i].name_written);
    if (settled[i].assets_written) failed(i, false, *settled[i].assets_written);
  }
  // A renamed container whose record now names its folder needs no more
  // naming: a name given to it from now on is a user's.
  for (const KeptFolder& k : kept)
    if (k.named && k.fresh.properties.ok() &&
        k.fresh.properties.value().properties.name == json::to_utf8_lossy(k.at.filename().native()))
      context.state.ledger.renamed_ids.erase(k.fresh.properties.value().rid);
}

// Runs the kept folders' disk work beside `n` other jobs. `folders`, `nodes`, `settled` and
// `unchanged` belong together by index, and each job touches only its own index, apart from the
// shared `readings`. No state action is made here; that is left to follow_kept_folders.
void Reconciliation::settle_kept_folders(KeptRun& kept, size_t n, const std::function<void(size_t)>& other) {
  kept.settled = begin_kept(kept.folders);
  kept.unchanged.assign(kept.folders.size(), 0);
  FolderReadings& readings = *context.state.ledger.readings;
  run_disk_work(n, other, kept.folders.size(), [&](size_t k) {
    KeptFolder& folder = kept.folders[k];
    // Has to be set before settle_kept, which uses it to decide what the asset list gains and
    // loses.
    folder.held = held_files_of(context.state, kept.nodes[k], context.state.ledger.touched_paths, folder.at);
    if (context.config.sync_records) settle_kept(readings, folder, kept.settled[k]);
    // Compared last, because settle_kept may have replaced `fresh` with a newer reading.
    kept.unchanged[k] = follows_unchanged(kept.nodes[k], folder.fresh);
  });
}

// Second half of settle_kept_folders, to be called after it with the same run. Folders found equal
// are not applied; `unchanged`, which may be empty, is called with their index instead. The
// `fresh` of each folder that differs is used up.
void Reconciliation::follow_kept_folders(KeptRun& kept, const std::function<void(size_t)>& unchanged) {
  finish_kept(kept.folders, kept.settled);
  for (size_t k = 0; k < kept.folders.size(); ++k)
    if (!kept.unchanged[k])
      follow_container(kept.graph_paths[k], kept.nodes[k].snapshot(), std::move(kept.folders[k].fresh));
    else if (unchanged)
      unchanged(k);
}

// True only if container records were owed at exactly this folder and have now been written; the
// entry is then removed. After a failed retry it stays for another attempt.
bool Reconciliation::retry_owed_container(const fs::path& at) {
  auto& owed = context.state.owed_records;
  auto entry = std::find_if(owed.begin(), owed.end(), [&](const OwedRecords& o) {
    return o.kind == OwedRecords::Kind::Container && local::same_path(o.folder, at);
  });
  if (entry == owed.end() || !retry_owed(*context.state.ledger.readings, *entry)) return false;
  owed.erase(entry);
  return true;
}

// Goes through what is owed at or below the reconciled folder. After an erase the index stays,
// since the next entry has moved into its place: removing the first of three leaves the second at
// index 0.
void Reconciliation::retry_owed_records() {
  auto& owed = context.state.owed_records;
  for (size_t i = 0; i < owed.size();) {
    OwedRecords entry = owed[i];
    bool inside = graph_path_below(folder, entry.folder).has_value();
    if (!inside || !platform::is_folder(entry.folder) || entry.kind == OwedRecords::Kind::Reconciliation) {
      // An owed reconciliation inside this folder is dropped without a write, as the one under way
      // covers it. Entries outside the folder, and other kinds whose folder is gone, are left
      // alone here.
      if (inside && entry.kind == OwedRecords::Kind::Reconciliation)
        owed.erase(owed.begin() + static_cast<std::ptrdiff_t>(i));
      else
        ++i;
      continue;
    }
    if (writes_owed() && retry_owed(*context.state.ledger.readings, entry))
      owed.erase(owed.begin() + static_cast<std::ptrdiff_t>(i));
    else
      ++i;
  }
}

// Forgets owed records whose folder no longer exists at or below this one. Owed reconciliations
// and asset-list edits are kept, since their folder may only have moved and they are to follow it
// once the move is told.
void Reconciliation::drop_owed_records_gone() {
  std::erase_if(context.state.owed_records, [&](const OwedRecords& entry) {
    return entry.kind != OwedRecords::Kind::Reconciliation && entry.kind != OwedRecords::Kind::AssetEdits &&
           graph_path_below(folder, entry.folder).has_value() && !platform::is_folder(entry.folder);
  });
}

}  // namespace zarp::project_daemon::reconcile_parts
