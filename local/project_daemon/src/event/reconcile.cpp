#include "local/project_daemon/src/event/reconcile.h"
#include "local/project_daemon/src/event/reconcile_parts.h"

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
#include "local/project_daemon/src/event/arriving_trees.h"
#include "local/project_daemon/src/event/container_lookup.h"
#include "local/project_daemon/src/event/handler_support.h"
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

namespace zarp::project_daemon {

using namespace reconcile_parts;

namespace reconcile_parts {

namespace fs = std::filesystem;

// How a held sub-tree and the same folder's tree on disk correspond: the
// comparison step of a reconciliation, which reads and changes nothing.
// Both are flattened in pre-order, the held one with names and ids only.
struct SubtreeComparison {
  std::vector<size_t> placed;         // by folder on disk: the held folder it is; kNone: it arrived
  std::vector<bool> inside_arrival;   // by folder on disk: it lies inside a folder that arrived
  std::vector<size_t> claimed_by;     // by held folder: the folder on disk that is it; kNone: gone
  std::vector<bool> keeps_below;      // by held folder: a folder on disk that is held lies below it
  std::unordered_map<ResourceId, size_t> held_by_rid;
  std::unordered_map<ResourceId, size_t> fresh_by_rid;
};

// A folder on disk is the held folder with its container id (unless that
// one is still where it was: this one is a copy), else the held folder at
// its place when neither has an id that says otherwise.
SubtreeComparison compare_subtrees(const std::vector<FlatFolder>& held, const std::vector<FlatFolder>& fresh) {
  std::unordered_map<std::string, size_t> held_by_rel;
  std::unordered_map<ResourceId, size_t> held_by_rid;
  std::unordered_map<ResourceId, size_t> fresh_by_rid;
  std::unordered_map<std::string, size_t> fresh_by_rel;
  for (size_t h = 0; h < held.size(); ++h) {
    held_by_rel.emplace(held[h].rel, h);
    if (held[h].rid) held_by_rid.emplace(*held[h].rid, h);
  }
  for (size_t f = 0; f < fresh.size(); ++f) {
    fresh_by_rel.emplace(fresh[f].rel, f);
    if (fresh[f].rid) fresh_by_rid.emplace(*fresh[f].rid, f);
  }

  // Which held folder each folder on disk is; kNone: it arrived.
  std::vector<size_t> placed(fresh.size(), kNone);
  std::vector<bool> inside_arrival(fresh.size(), false);
  std::vector<size_t> claimed_by(held.size(), kNone);
  auto claim = [&](size_t f, size_t h) {
    placed[f] = h;
    claimed_by[h] = f;
  };
  claim(0, 0);
  for (size_t f = 1; f < fresh.size(); ++f) {
    size_t up = fresh[f].parent;
    if (placed[up] == kNone) {
      inside_arrival[f] = true;
      continue;
    }
    const FlatFolder& on_disk = fresh[f];
    auto same_place = held_by_rel.find(on_disk.rel);
    size_t here = same_place == held_by_rel.end() || claimed_by[same_place->second] != kNone ? kNone
                                                                                             : same_place->second;
    if (on_disk.rid) {
      auto known = held_by_rid.find(*on_disk.rid);
      if (known != held_by_rid.end() && claimed_by[known->second] == kNone) {
        const FlatFolder& was = held[known->second];
        // The container is still where it was (another folder carries a
        // copy of its id): this one is a copy.
        auto still = fresh_by_rel.find(was.rel);
        bool copy = was.rel != on_disk.rel && still != fresh_by_rel.end() && fresh[still->second].rid == on_disk.rid;
        if (!copy) claim(f, known->second);
        continue;
      }
      // An id the held tree does not know: the folder that had no records
      // got some, or a new tree arrived over a folder of that name.
      if (here != kNone && !held[here].rid) claim(f, here);
      continue;
    }
    // No records on disk: the same folder, unless the held container left
    // for another place.
    if (here != kNone && !(held[here].rid && fresh_by_rid.count(*held[here].rid))) claim(f, here);
  }

  // Held folders with a kept folder below them.
  std::vector<bool> keeps_below(held.size(), false);
  for (size_t h = held.size(); h-- > 1;)
    if ((claimed_by[h] != kNone || keeps_below[h]) && held[h].parent != kNone) keeps_below[held[h].parent] = true;
  return SubtreeComparison{std::move(placed),      std::move(inside_arrival), std::move(claimed_by),
                           std::move(keeps_below), std::move(held_by_rid),    std::move(fresh_by_rid)};
}

// The nodes of `graph` whose folders held links when last listed, in the
// order of its nodes.
std::vector<Node> linked_nodes_of(const NodeGraph& graph) {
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

struct Reconciliation {
  EventContext& context;
  const ResourceId& parent;
  fs::path project;
  ResourceId project_id;
  fs::path data_folder;
  fs::path folder;      // the reconciled folder
  fs::path graph_path;  // its graph path
  std::vector<Update> updates;
  // Whether a kept container folder (not the data folder) that holds no
  // records gets a new container's, as the start-up gives them, owed or not:
  // only once the watcher is quiet (the settle pass, owed work), so that a
  // tree being removed gets none written into it.
  bool gives_lacking_records = false;

  const NodeGraph& graph() const {
    return *find_project(context.state, project)->fs_resource.present->graph.present;
  }

  void publish(update::Project change) {
    updates.push_back(make_update::project_with_id(project_id, project, std::move(change), parent));
  }
  void publish_subgraph(update::Subgraph change) { publish(update::Project{update::Project::Subgraph{std::move(change)}}); }

  void remove(const fs::path& path) {
    if (auto node = graph::find(graph(), path); node.ok() && node.value())
      note_departed_ids(context.state, graph(), *node.value(), folder_at(path));
    apply_prepared(context.state, graph_action(project, GraphAction{GraphAction::Remove{path}}));
    publish_subgraph(update::Subgraph{update::Subgraph::Removed{path}});
  }

  // A folder to hang into the graph: its tree as loaded with the update
  // that publishes it, and what became owed while its records were written.
  struct Arrival {
    fs::path at;
    fs::path parent_path;
    bool prepare = false;
    std::vector<OwedRecords> owed;
    std::vector<WrittenId> written;  // the container ids its preparation wrote
    Result<NodeGraph, ErrorKind> loaded = Err{ErrorKind::NotFound};
    Graph serialized;
  };

  // Writes the records of `arrival.at` when it is to be prepared (keeping
  // the ids of the containers that `keep` names), then loads it. A
  // container loaded anew keeps its ids, but the plain folders that arrived
  // inside it still get records; the containers that `held` names follow
  // their files as kept ones do. Touches the disk only (what becomes owed
  // is kept in the arrival), so arrivals are made ready side by side: each
  // waits for its own flushes.
  void make_ready(Arrival& arrival, const KeepsIds& keep, const HeldContainer& held) const {
    DaemonState noted;
    if (arrival.prepare && context.config.sync_records)
      prepare_arrival(noted, data_folder, arrival.at, keep, &arrival.written);
    arrival.loaded = context.config.sync_records ? load_arrived_tree(noted, arrival.at, held) : load_graph(arrival.at);
    if (arrival.loaded.ok()) arrival.serialized = graph::to_serializable(arrival.loaded.value());
    arrival.owed = std::move(noted.owed_records);
  }

  // Hangs a ready arrival under the node at its parent path.
  void hang(Arrival& arrival) {
    const fs::path& at = arrival.at;
    const fs::path& parent_path = arrival.parent_path;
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
    auto inserted = reduce(context.state,
                           graph_action(project, GraphAction{GraphAction::Insert{parent_path, std::move(subgraph).value()}}));
    if (!inserted.ok()) {
      log_dropped_event("reconciliation", "the graph refused the folder: " + describe(inserted.error()), at);
      return;
    }
    publish_subgraph(update::Subgraph{update::Subgraph::Inserted{parent_path, std::move(arrival.serialized)}});
  }

  template <class T, class Equal, class Action, class Wrap>
  void follow_resource(const fs::path& path, const DataResource<T>& held, DataResource<T> now, Equal equal,
                       Action action, Wrap wrap) {
    auto change = resource_transition(held, now, equal);
    if (!change) return;
    apply_prepared(context.state, container_action(project, path, action(std::move(now))));
    publish(update::Project{update::Project::Container{path, wrap(std::move(*change))}});
  }

  // How the held and the loaded form of each of a container's files are
  // compared.
  static constexpr auto same_value = [](const auto& a, const auto& b) { return a == b; };
  static constexpr auto same_assets = [](const auto& a, const auto& b) { return asset_list_eq(a, b); };
  static constexpr auto same_flags = [](const auto& a, const auto& b) { return flag_entries_eq(a, b); };

  // Whether making `node` hold `now` changes nothing: follow_container
  // would do nothing. Reads only.
  static bool follows_unchanged(const Node& node, const state::Container& now) {
    auto locked = node.lock();
    const state::Container& held = *locked;
    auto none = [](const auto& held_file, const auto& now_file, auto equal) {
      return !resource_transition(held_file, now_file, equal);
    };
    return held.name == now.name && none(held.properties, now.properties, same_value) &&
           none(held.settings, now.settings, same_value) && none(held.assets, now.assets, same_assets) &&
           none(held.flags, now.flags, same_flags);
  }

  // Makes the node at `path` hold `now`, publishing each file that changed.
  void follow_container(const fs::path& path, const state::Container& held, state::Container now) {
    note_files_seen(context.state, held);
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

  // Makes the presence of every entry of the held containers that a link
  // of its folder backs (its first name is the link's) what the one test of
  // a fresh load gives now: a link's target can go or come anywhere (in
  // this data tree or outside it) with no event in the link's folder. Links
  // whose targets lie outside every watched project are only seen so when
  // a change somewhere brings a settle pass. One test per such
  // entry, side by side; the nodes without links cost a look at their
  // names only. Publishes FileCreated or FileRemoved for each that changed.
  void follow_linked_entries() {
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
      const std::string rel = *at == "/" ? std::string() : at->substr(1);
      std::unordered_set<std::string> keys;
      for (const auto& name : links) keys.insert(local::same_path_key(name));
      auto locked = node.lock();
      if (!locked->assets.ok()) continue;
      // An entry's state is changed by its id: only the first entry of an id.
      std::unordered_set<ResourceId> ids;
      for (const state::Asset& asset : locked->assets.value()) {
        if (!ids.insert(asset.inner.rid).second || asset.inner.path.begin() == asset.inner.path.end() ||
            !keys.contains(local::same_path_key(*asset.inner.path.begin())))
          continue;
        entries.push_back(Linked{graph_below("/", rel), below(data_folder, rel), asset.inner.rid, asset.inner.path,
                                 asset.fs_resource, asset.fs_resource});
      }
    }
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

  // A kept container's folder, its container as just read, whether it is
  // named after its folder (any but the data folder: a rename or move that
  // the handlers missed leaves its old name stored), the names of its
  // regular files when the read listed them (else they are listed when
  // needed), and the files the state held it with.
  struct KeptFolder {
    fs::path at;
    state::Container fresh;
    bool named = false;
    std::optional<std::vector<fs::path>> files;
    HeldFiles held;
  };

  // What a kept container's records owe to its folder, worked out from the
  // disk: "container.json" with the folder's name, "assets.json" following
  // its files. A text that could not be made is the error it is logged by.
  struct KeptWrites {
    bool reload = false;
    std::optional<Result<std::string, local::IoError>> properties;
    std::optional<Result<std::string, local::IoError>> assets;
  };

  // Reads only; safe to run for several folders at once.
  static KeptWrites kept_writes(const KeptFolder& kept) {
    KeptWrites out;
    const state::Container& fresh = kept.fresh;
    if (kept.named && fresh.properties.ok() &&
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
      std::vector<fs::path> listed;
      if (!kept.files) listed = asset_file_names(kept.at);
      if (auto list = followed_asset_list(kept.at, fresh.assets.value(), kept.files ? *kept.files : listed, kept.held)) {
        out.reload = true;
        // Only an existing "assets.json" is replaced.
        if (!platform::entry_exists(local::assets_file_path(kept.at)))
          out.assets = Err{local::IoError::from_os(platform::OsError{ENOENT})};
        else
          out.assets = local::to_pretty_json(*list);
      }
    }
    return out;
  }

  // What writing a kept container's records came to: for its name and for
  // its asset list, the error of making the text or of writing it.
  struct KeptSettled {
    bool reload = false;
    std::optional<local::IoError> name_text, assets_text, name_written, assets_written;
  };

  // The part of settling the kept containers that changes the state, before
  // their disk work: a folder that arrived and moved before its records
  // could be written (its owed entry followed it here) gets them now, and so
  // does one found without any when the run gives lacking records (its
  // ".zarp" folder removed, a write lost); what fails stays owed.
  std::vector<KeptSettled> begin_kept(const std::vector<KeptFolder>& kept) {
    std::vector<KeptSettled> settled(kept.size());
    if (!context.config.sync_records) return settled;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (gives_lacking_records && kept[i].named) {
        if (lacks_records(kept[i].fresh)) settled[i].reload = give_lacking_records(kept[i].at);
        continue;
      }
      if (held_as_missing_file(kept[i].fresh.properties) && !has_container_records(kept[i].at))
        settled[i].reload = retry_owed_container(kept[i].at);
    }
    return settled;
  }

  // Writes what a kept container's records owe to its folder (its name
  // after a rename or move, its asset list after files came and went), each
  // record flushed on its own, and reads the container back when they
  // changed. Touches the disk only; safe to run for several folders at once
  // (many flushes waiting side by side share the file system's commits,
  // where a flush of the whole file system would also wait for every other
  // program's unwritten data).
  static void settle_kept(KeptFolder& kept, KeptSettled& settled) {
    KeptWrites writes = kept_writes(kept);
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
    if (!settled.reload) return;
    auto reloaded = load_container_node(kept.at);
    if (reloaded.ok()) kept.fresh = std::move(reloaded).value();
  }

  // Logs what could not be written (a name that is not saved stays owed);
  // each kept folder's `fresh` is then its container as the disk now holds
  // it.
  void finish_kept(std::vector<KeptFolder>& kept, const std::vector<KeptSettled>& settled) {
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
  }

  // Writes what each kept container's records owe to its folder; returns
  // each container as the disk now holds it.
  std::vector<state::Container> write_kept_records(std::vector<KeptFolder> kept) {
    std::vector<KeptSettled> settled = begin_kept(kept);
    if (context.config.sync_records)
      run_disk_work(0, [](size_t) {}, kept.size(), [&](size_t i) { settle_kept(kept[i], settled[i]); });
    finish_kept(kept, settled);
    std::vector<state::Container> out;
    out.reserve(kept.size());
    for (auto& k : kept) out.push_back(std::move(k.fresh));
    return out;
  }

  // Writes the records that `at` lacks, whether they were owed or not;
  // whether any were written (what fails is owed).
  bool give_lacking_records(const fs::path& at) {
    std::erase_if(context.state.owed_records, [&](const OwedRecords& o) {
      return o.kind == OwedRecords::Kind::Container && local::same_path(o.folder, at);
    });
    const LackingRecords outcome = write_lacking_records(at);
    if (outcome != LackingRecords::NotWritten) return outcome == LackingRecords::Written;
    log_dropped_event("reconciliation", "the container's records are not all saved (owed)", at);
    note_owed(context.state, at, OwedRecords::Kind::Container);
    return true;  // some may be
  }

  // Writes the new container records owed to `at`; whether they were.
  bool retry_owed_container(const fs::path& at) {
    auto& owed = context.state.owed_records;
    auto entry = std::find_if(owed.begin(), owed.end(), [&](const OwedRecords& o) {
      return o.kind == OwedRecords::Kind::Container && local::same_path(o.folder, at);
    });
    if (entry == owed.end() || !retry_owed(*entry)) return false;
    owed.erase(entry);
    return true;
  }

  // Retries the records owed to folders inside the reconciled one; the
  // reconciliations owed inside it are this one. Entries whose folder is not
  // there wait for the moves this run finds (they follow their folder).
  void retry_owed_records() {
    auto& owed = context.state.owed_records;
    for (size_t i = 0; i < owed.size();) {
      OwedRecords entry = owed[i];
      bool inside = graph_path_below(folder, entry.folder).has_value();
      if (!inside || !platform::is_folder(entry.folder) || entry.kind == OwedRecords::Kind::Reconciliation) {
        if (inside && entry.kind == OwedRecords::Kind::Reconciliation)
          owed.erase(owed.begin() + static_cast<std::ptrdiff_t>(i));
        else
          ++i;
        continue;
      }
      if (retry_owed(entry)) owed.erase(owed.begin() + static_cast<std::ptrdiff_t>(i));
      else ++i;
    }
  }

  // Once the sub-tree is as the disk holds it: records owed inside it to a
  // folder that is gone can never be written (a reconciliation owed meanwhile
  // is done once the watcher is quiet). Asset-list edits wait for the move
  // that the events of their folder ran ahead of, until the watcher is quiet.
  void drop_owed_records_gone() {
    std::erase_if(context.state.owed_records, [&](const OwedRecords& entry) {
      return entry.kind != OwedRecords::Kind::Reconciliation && entry.kind != OwedRecords::Kind::AssetEdits &&
             graph_path_below(folder, entry.folder).has_value() && !platform::is_folder(entry.folder);
    });
  }

  // The folder of a graph path of the project.
  fs::path folder_at(const fs::path& path) const {
    return path == "/" ? data_folder : data_folder / path.relative_path();
  }

  // The one container at the reconciled folder, without its sub-folders.
  void run_container(const Node& node) {
    auto fresh = load_container_node(folder);
    if (!fresh.ok()) return;
    state::Container held = node.snapshot();
    std::vector<KeptFolder> kept;
    kept.push_back(KeptFolder{folder, std::move(fresh).value(), graph_path != "/", std::nullopt,
                              held_files_of(context.state, node, context.state.touched_paths, folder)});
    follow_container(graph_path, held, std::move(write_kept_records(std::move(kept)).front()));
  }

  void run(const Node& top) {
    if (context.config.sync_records) retry_owed_records();
    std::vector<FlatFolder> held = flatten(graph(), top, Contents::Ids);
    // A folder whose record files are as they were when its node's records
    // were read is not read again: a reconciliation of a large tree, for a
    // move or a lost change, reads the records of the few folders that
    // changed.
    std::unordered_map<std::string_view, const Node*> held_at;
    held_at.reserve(held.size());
    for (const FlatFolder& h : held) held_at.emplace(h.rel, &h.node);
    const HeldFolders held_folder = [&](const fs::path& path) -> const Node* {
      const std::string& at = path.native();
      const std::string& base = folder.native();
      if (at.size() < base.size() || at.compare(0, base.size(), base) != 0) return nullptr;
      if (at.size() > base.size() && at[base.size()] != '/') return nullptr;
      const std::string_view rel = std::string_view(at).substr(std::min(at.size(), base.size() + 1));
      auto found = held_at.find(rel);
      return found == held_at.end() ? nullptr : found->second;
    };
    // Its folders' files as listed by the load: what their asset lists
    // follow.
    auto fresh_graph = load_listed_graph(folder, held_folder);
    // A folder below it renamed or removed while it was read: read it again
    // as it is now, as an arriving tree is walked again.
    for (int attempt = 0; attempt < 3 && !fresh_graph.ok() && platform::is_folder(folder); ++attempt)
      fresh_graph = load_listed_graph(folder, held_folder);
    if (!fresh_graph.ok()) {
      // Still changing: it is reconciled again once the disk holds still (or
      // by the next change below it), so that nothing it covered is lost.
      log_dropped_event("reconciliation", "the folder could not be loaded (owed)", folder);
      note_owed(context.state, folder, OwedRecords::Kind::Reconciliation);
      return;
    }
    const NodeGraph& fresh_tree = fresh_graph.value().graph;
    std::vector<FlatFolder> fresh = flatten(fresh_tree, fresh_tree.root, Contents::Take);

    // The comparison, then what it calls for: the held folders that are
    // gone leave, moved ones follow, arrivals hang in, kept ones follow
    // their records, each written to disk and published.
    SubtreeComparison compared = compare_subtrees(held, fresh);
    const std::vector<size_t>& placed = compared.placed;
    std::vector<bool>& inside_arrival = compared.inside_arrival;
    const std::vector<size_t>& claimed_by = compared.claimed_by;
    const std::vector<bool>& keeps_below = compared.keeps_below;
    const auto& held_by_rid = compared.held_by_rid;
    const auto& fresh_by_rid = compared.fresh_by_rid;

    // Held folders that nothing on disk is any more; those with a kept
    // folder below them go only once it has moved out.
    std::vector<bool> removed(held.size(), false);
    for (size_t h = 1; h < held.size(); ++h) {
      if (claimed_by[h] != kNone || keeps_below[h]) continue;
      removed[h] = true;
      if (removed[held[h].parent]) continue;  // goes with its parent
      remove(graph_below(graph_path, held[h].rel));
    }

    // Moves and renames, parents first. A container that cannot move where
    // it now is (its place still taken, or its node gone with a removed
    // parent) is loaded anew there with its whole sub-tree.
    std::vector<bool> reinsert(fresh.size(), false);
    std::vector<size_t> end(fresh.size());
    for (size_t f = 0; f < fresh.size(); ++f) end[f] = f + 1;
    for (size_t f = fresh.size(); f-- > 1;) end[fresh[f].parent] = std::max(end[fresh[f].parent], end[f]);
    auto load_anew = [&](size_t f) {
      reinsert[f] = true;
      for (size_t g = f + 1; g < end[f]; ++g) inside_arrival[g] = true;
    };
    auto stays = [&](const Node& node) {
      for (size_t h = 0; h < held.size(); ++h)
        if (held[h].node == node) return claimed_by[h] != kNone || keeps_below[h];
      return false;
    };
    for (size_t f = 1; f < fresh.size(); ++f) {
      size_t h = placed[f];
      if (inside_arrival[f] || h == kNone || held[h].rel == fresh[f].rel) continue;
      auto current = graph::path(graph(), held[h].node);
      if (!current) {
        load_anew(f);
        continue;
      }
      fs::path from = *current;
      fs::path target = graph_below(graph_path, fresh[f].rel);
      if (from == target) continue;  // moved with its parent
      auto occupant = graph::find(graph(), target);
      if (occupant.ok() && occupant.value()) {
        if (stays(*occupant.value())) {
          remove(from);
          load_anew(f);
          continue;
        }
        remove(target);
      }
      OsString name{target.filename().native()};
      // A move found here rather than reported: a change the watcher reports
      // later at the folder's old place is followed where it went, as after
      // a reported move. It is known to have been made by now only: behind a
      // storm, the changes observed after the event being handled may well
      // have come before it (its own report, if it comes, tells when).
      note_move(context.state, path_key(folder_at(from)), path_key(folder_at(target)),
                std::chrono::steady_clock::now());
      move_owed_records(context.state, folder_at(from), folder_at(target));
      if (local::same_path(from.parent_path(), target.parent_path())) {
        apply_prepared(context.state, container_action(project, from, ContainerAction{ContainerAction::SetName{name}}));
        publish_subgraph(update::Subgraph{update::Renamed{from, std::move(name)}});
        continue;
      }
      // A move keeps the node's name; the new name is set once it is there.
      if (!reduce(context.state, graph_action(project, GraphAction{GraphAction::Move{from, target}})).ok()) {
        remove(from);
        load_anew(f);
        continue;
      }
      apply_prepared(context.state, container_action(project, target, ContainerAction{ContainerAction::SetName{name}}));
      publish_subgraph(update::Subgraph{update::Moved{from, target}});
    }
    // What is left of held folders that are gone, and the held nodes of
    // containers that were loaded anew.
    for (size_t h = 1; h < held.size(); ++h) {
      bool gone = keeps_below[h] && claimed_by[h] == kNone;
      bool replaced = claimed_by[h] != kNone && (inside_arrival[claimed_by[h]] || reinsert[claimed_by[h]]);
      if (!gone && !replaced) continue;
      auto current = graph::path(graph(), held[h].node);
      if (current) remove(*current);
    }

    // Arrived trees (records written first when they are new) and the kept
    // containers' records, all side by side; then the arrivals hung in in
    // order, and the kept containers followed.
    std::vector<Arrival> arrivals;
    std::vector<fs::path> targets;
    for (size_t f = 1; f < fresh.size(); ++f) {
      if (placed[f] != kNone && !reinsert[f]) continue;
      if (placed[fresh[f].parent] == kNone || inside_arrival[fresh[f].parent] || reinsert[fresh[f].parent]) continue;
      targets.push_back(graph_below(graph_path, fresh[f].rel));
      arrivals.push_back(Arrival{below(folder, fresh[f].rel), targets.back().parent_path(), !reinsert[f], {}, {},
                                 Err{ErrorKind::NotFound}, {}});
    }
    // A held container found inside an arrival (moved into a new folder) or
    // loaded anew only moved: its files are followed as where it stays. It
    // is known by the id it had when the sub-tree was read. One that left
    // its place for a new folder keeps its ids, as its move alone would
    // (a copy, whose original is still held where it was, gets new ones).
    std::unordered_map<std::string, HeldFiles> held_folders;
    std::unordered_set<std::string> moved_in;
    CopiesFound copies;
    const KeepsIds departed = keeps_departed_ids(context.state, project, nullptr, &copies);
    MovesToldApart told_apart;
    for (size_t f = 1; f < fresh.size(); ++f) {
      if (!(inside_arrival[f] || reinsert[f]) || !fresh[f].rid) continue;
      auto known = held_by_rid.find(*fresh[f].rid);
      std::string key = path_key(below(folder, fresh[f].rel));
      if (known == held_by_rid.end()) {
        // A copy taken in this period, given its new id.
        if (auto copied = copy_files_of(context.state, *fresh[f].rid)) {
          held_folders.emplace(std::move(key), std::move(*copied));
          continue;
        }
        // Let go in this period and back with its id, which it keeps: it
        // only moved, as load_arrived_tree takes it.
        auto left = context.state.departed_ids.find(*fresh[f].rid);
        if (left == context.state.departed_ids.end() || !departed(fs::path(key))) continue;
        if (moved_rather_than_copied(context.state, *fresh[f].rid, fs::path(key)))
          told_apart.emplace_back(left->second, key);
        if (auto files = departed_files_of(context.state, *fresh[f].rid, fs::path(key)))
          held_folders.emplace(std::move(key), std::move(*files));
        continue;
      }
      if (inside_arrival[f] && claimed_by[known->second] == kNone && fresh_by_rid.at(*fresh[f].rid) == f) {
        moved_in.insert(key);
        if (moved_rather_than_copied(context.state, *fresh[f].rid, fs::path(key)))
          told_apart.emplace_back(below(folder, held[known->second].rel), key);
      }
      held_folders.emplace(key, held_files_of(context.state, held[known->second].node, context.state.touched_paths, fs::path(key)));
    }
    // What was owed where they left is made where they came, before they
    // are read there; the folder is read whole, and the touched paths stay
    // (a settle pass may be reading them).
    follow_moves_told_apart(context.state, std::move(told_apart), false);
    const KeepsIds keeps_ids = [&](const fs::path& at) { return moved_in.contains(path_key(at)) || departed(at); };
    const HeldContainer was_held = [&](const fs::path& at) -> const HeldFiles* {
      auto found = held_folders.find(path_key(at));
      return found == held_folders.end() ? nullptr : &found->second;
    };
    std::vector<size_t> kept;
    std::vector<KeptFolder> kept_folders;
    kept.reserve(fresh.size());
    kept_folders.reserve(fresh.size());
    for (size_t f = 0; f < fresh.size(); ++f) {
      if (inside_arrival[f] || placed[f] == kNone || reinsert[f]) continue;
      kept.push_back(f);
      held[placed[f]].node.set_link_names(fresh[f].node.link_names());
      auto files = fresh_graph.value().file_names.find(fresh[f].node.identity());
      kept_folders.push_back(KeptFolder{below(folder, fresh[f].rel), std::move(fresh[f].container),
                                        graph_below(graph_path, fresh[f].rel) != "/", std::nullopt, {}});
      if (files != fresh_graph.value().file_names.end()) kept_folders.back().files = std::move(files->second);
    }
    // No kept folder lies inside an arrival, and an arrival's records lie
    // in its own folders: the two never touch the same file.
    // Which kept containers stay as they are held is worked out there too.
    std::vector<KeptSettled> settled = begin_kept(kept_folders);
    std::vector<char> unchanged(kept.size(), 0);  // written side by side: no vector<bool>
    run_disk_work(arrivals.size(), [&](size_t i) { make_ready(arrivals[i], keeps_ids, was_held); }, kept.size(), [&](size_t k) {
      kept_folders[k].held = held_files_of(context.state, held[placed[kept[k]]].node, context.state.touched_paths, kept_folders[k].at);
      if (context.config.sync_records) settle_kept(kept_folders[k], settled[k]);
      unchanged[k] = follows_unchanged(held[placed[kept[k]]].node, kept_folders[k].fresh);
    });
    note_copies(context.state, project, copies);
    for (size_t i = 0; i < arrivals.size(); ++i) {
      auto occupant = graph::find(graph(), targets[i]);
      if (occupant.ok() && occupant.value()) remove(targets[i]);
      hang(arrivals[i]);
    }
    finish_kept(kept_folders, settled);
    for (size_t k = 0; k < kept.size(); ++k)
      if (!unchanged[k])
        follow_container(graph_below(graph_path, fresh[kept[k]].rel), held[placed[kept[k]]].node.snapshot(),
                         std::move(kept_folders[k].fresh));
    if (context.config.sync_records) drop_owed_records_gone();
  }
};

// reconcile_folder, where the kept containers found without records get a
// new container's when `gives_lacking_records` (Reconciliation).
std::vector<Update> reconcile_covering_folder(EventContext& context, const fs::path& path, const ResourceId& parent,
                                              bool gives_lacking_records) {
  auto tree = data_tree_of(context.state, path);
  if (!tree) return {};
  const ProjectResources& resources = *tree->project->fs_resource.present;
  const fs::path& data_folder = tree->data_folder;
  ResourceId project_id = resources.properties.value().rid;
  fs::path project_path = tree->project->path;

  bool data_exists = platform::is_folder(data_folder);
  if (!resources.graph.present) {
    if (!data_exists) return {};
    return replace_whole_graph(context, project_path, project_id, data_folder, parent);
  }
  if (!data_exists) return replace_whole_graph(context, project_path, project_id, data_folder, parent);

  const NodeGraph& graph = *resources.graph.present;
  auto [folder, node] = covering_held_folder(graph, data_folder, path);
  if (folder == data_folder) {
    auto held = graph.root.snapshot();
    auto disk = stored_rid(data_folder);
    if (held.properties.ok() && disk && held.properties.value().rid != *disk)
      return replace_whole_graph(context, project_path, project_id, data_folder, parent);
  }

  Reconciliation run{context, parent, project_path, project_id, data_folder, folder,
                     *graph_path_below(data_folder, folder), {}, gives_lacking_records};
  run.run(node);
  return std::move(run.updates);
}

}  // namespace reconcile_parts

std::vector<Update> reconcile_folder(EventContext& context, const fs::path& path, const ResourceId& parent) {
  return reconcile_covering_folder(context, path, parent, false);
}

namespace reconcile_parts {

// The asset list (and the other files) of the one container at `folder`
// made equal to the disk; nothing when the folder is not a held container.
std::vector<Update> reconcile_container(EventContext& context, const fs::path& folder, const ResourceId& parent) {
  const ProjectState* project = find_project_for_path(context.state, folder);
  if (project == nullptr || !project->fs_resource.present || !project->fs_resource.present->properties.ok() ||
      !project->fs_resource.present->graph.present || !platform::is_folder(folder))
    return {};
  auto data = project->fs_resource.present->properties.value().data_folder(project->path);
  if (!data.ok()) return {};
  auto graph_path = graph_path_below(data.value(), folder);
  if (!graph_path) return {};
  auto node = graph::find(*project->fs_resource.present->graph.present, *graph_path);
  if (!node.ok() || !node.value()) return {};
  Reconciliation run{context, parent, project->path, project->fs_resource.present->properties.value().rid,
                     data.value(), folder, *graph_path, {}};
  run.run_container(*node.value());
  return std::move(run.updates);
}

// Reconciles each folder from the folder that covers it; once the watcher is
// quiet (`quiet`), kept container folders found without records get them.
std::vector<Update> reconcile_each(EventContext& context, std::vector<fs::path> folders, const ResourceId& parent,
                                   bool quiet) {
  // The paths of one report often lie in many folders below one that moved
  // or went (the records written into a tree renamed meanwhile): each is
  // reconciled from the folder that covers it, and that folder only once,
  // not once for every path below it.
  for (auto& folder : folders) folder = reconciled_folder(context.state, folder);
  std::vector<Update> updates;
  const UpdatesInHand held(updates);
  for (const auto& folder : outermost(std::move(folders))) {
    try {
      for (Update& u : reconcile_covering_folder(context, folder, parent, quiet)) updates.push_back(std::move(u));
    } catch (const std::exception& e) {
      // What was changed before stays; the owed reconciliation of the
      // folder takes up the rest.
      platform::log_error(std::string("reconciliation stopped: ") + e.what() + ": " + folder.string());
      note_owed(context.state, folder, OwedRecords::Kind::Reconciliation);
    }
    (void)between_described_steps();
  }
  return updates;
}

std::vector<Update> follow_settled_folders(EventContext& context, const ResourceId& parent, const fs::path& project,
                                           const ResourceId& project_id, const fs::path& data_folder,
                                           std::vector<SettledFolder>& folders, bool graph_changed) {
  Reconciliation run{context, parent, project, project_id, data_folder, data_folder, "/", {}, true};
  if (graph_changed) {
    // Where each node is now: a folder that a reconciliation of this pass
    // took elsewhere (or away) is not followed at a place that no longer
    // holds it; that place is reconciled again instead.
    std::unordered_map<const void*, std::string> place;
    for (FlatFolder& held : flatten(run.graph(), run.graph().root, Contents::Ids))
      place.emplace(held.node.identity(), std::move(held.rel));
    std::erase_if(folders, [&](const SettledFolder& folder) {
      auto now = place.find(folder.node.identity());
      if (now != place.end() && now->second == folder.rel) return false;
      note_owed(context.state, folder.folder, OwedRecords::Kind::Reconciliation);
      return true;
    });
  }
  std::vector<Reconciliation::KeptFolder> kept;
  kept.reserve(folders.size());
  for (SettledFolder& folder : folders) {
    folder.node.set_link_names(std::move(folder.disk->links));
    kept.push_back(Reconciliation::KeptFolder{std::move(folder.folder), std::move(folder.disk->container), !folder.rel.empty(),
                                              std::move(folder.disk->files), {}});
  }
  auto settled = run.begin_kept(kept);
  std::vector<char> unchanged(kept.size(), 0);  // written side by side: no vector<bool>
  run_disk_work(0, [](size_t) {}, kept.size(), [&](size_t k) {
    const Node& node = folders[k].node;
    kept[k].held = held_files_of(context.state, node, context.state.touched_paths, kept[k].at);
    if (context.config.sync_records) Reconciliation::settle_kept(kept[k], settled[k]);
    unchanged[k] = Reconciliation::follows_unchanged(node, kept[k].fresh);
  });
  run.finish_kept(kept, settled);
  for (size_t k = 0; k < kept.size(); ++k) {
    const Node& node = folders[k].node;
    if (!unchanged[k])
      run.follow_container(graph_below("/", folders[k].rel), node.snapshot(), std::move(kept[k].fresh));
    else if (!settled[k].reload && folders[k].disk->records_read)
      node.set_record_stamps(folders[k].disk->stamps);  // it holds what was read after them
  }
  run.follow_linked_entries();
  return std::move(run.updates);
}

std::vector<Update> follow_linked_entries_of(EventContext& context, const ResourceId& parent,
                                             const ProjectState& project, const fs::path& data_folder) {
  Reconciliation run{context, parent, project.path, project.fs_resource.present->properties.value().rid,
                     data_folder, data_folder, "/", {}};
  run.follow_linked_entries();
  return std::move(run.updates);
}

}  // namespace reconcile_parts

}  // namespace zarp::project_daemon
