#include "local/project_daemon/src/event/container_identity.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "local/project_daemon/src/event/container_lookup.h"
#include "local/project_daemon/src/event/reconcile_parts.h"
#include "local/project_daemon/src/write/record_writes.h"
#include "core/src/json/utf8.h"
#include "local/src/common/layout.h"
#include "local/src/common/path_components.h"
#include "local/src/project/container.h"
#include "platform/src/fs.h"
#include "platform/src/held_folder.h"
#include "platform/src/invariant.h"
#include "platform/src/path_names.h"

namespace zarp::project_daemon {

void note_arrival_ids(DaemonState& state, const std::vector<WrittenId>& ids) {
  std::vector<std::pair<ResourceId, ArrivalId>> written;
  written.reserve(ids.size());
  const auto now = std::chrono::steady_clock::now();
  for (const auto& id : ids) written.emplace_back(id.rid, ArrivalId{id.folder, id.at, now});
  state.ledger.note_arrival_ids(std::move(written));
}

bool moved_rather_than_copied(const DaemonState& state, const ResourceId& rid, const std::filesystem::path& folder) {
  auto written = state.ledger.arrival_ids.find(rid);
  if (written == state.ledger.arrival_ids.end()) return true;
  auto here = platform::read_file_identifier(folder);
  return here.ok() && here.value() == written->second.folder;
}

HeldContainerAt tell_held_container(const DaemonState& state, const Node& node, const ResourceId& rid,
                                    const std::filesystem::path& folder) {
  if (state.ledger.arrival_ids.contains(rid))
    return moved_rather_than_copied(state, rid, folder) ? HeldContainerAt::Moved : HeldContainerAt::Copy;
  const std::optional<RecordStamps> stamps = node.record_stamps();
  if (!stamps || !stamps->files[0].there) return HeldContainerAt::Unknown;
  const RecordFileStamp& read = stamps->files[0];  // "container.json"
  struct stat info {};
  if (::stat(local::container_file_path(folder).c_str(), &info) == 0 &&
      static_cast<uint64_t>(info.st_dev) == read.device && static_cast<uint64_t>(info.st_ino) == read.inode)
    return HeldContainerAt::Moved;
  const std::optional<int64_t> made = platform::birth_time(local::app_dir_path(folder));
  if (!made) return HeldContainerAt::Unknown;
  return *made <= read.changed_ns ? HeldContainerAt::Moved : HeldContainerAt::Copy;
}

namespace {

// The container ids of every project but `project` and the asset ids of
// every project, as the state holds them.
std::unordered_set<ResourceId> ids_held_elsewhere(const DaemonState& state, const std::filesystem::path& project) {
  std::unordered_set<ResourceId> ids;
  for (const ProjectState& held : state.projects) {
    if (!held.fs_resource.present || !held.fs_resource.present->graph.present) continue;
    const bool other = !local::same_path(held.path, project);
    for (const Node& node : held.fs_resource.present->graph.present->nodes) {
      auto container = node.lock();
      if (other && container->properties.ok()) ids.insert(container->properties.value().rid);
      if (container->assets.ok())
        for (const state::Asset& asset : container->assets.value()) ids.insert(asset.inner.rid);
    }
  }
  return ids;
}

}  // namespace

KeepsIds keeps_departed_ids(DaemonState& state, const std::filesystem::path& project, MovesToldApart* moved,
                            CopiesFound* copies) {
  // The graph's ids, indexed on the first call: a large tree arriving asks
  // once per folder. Nodes hung after that are arrivals with ids of their
  // own, or kept ones that the index already names.
  // The folders of one arrival are prepared side by side on the disk
  // pool: the index is built by whichever asks first, once, under its flag.
  struct Index {
    std::once_flag built;
    std::unordered_map<ResourceId, Node> nodes;
    // The container ids of the other projects and the asset ids of every
    // project: built only for a folder whose id this project holds nowhere.
    std::once_flag held_ids_built;
    std::unordered_set<ResourceId> held_ids;
    std::mutex moved_lock;
  };
  auto by_id = std::make_shared<Index>();
  // The id is kept either way; the move is noted only where the folder is
  // the container that moved (moved_rather_than_copied).
  auto kept = [&state, moved, by_id](const std::filesystem::path& left, const std::filesystem::path& folder,
                                     const ResourceId& rid) {
    // Renamed on its way here: named after its folder, as its rename would
    // have it (the report of the rename may have been lost, its new place
    // gone by the time the watcher looked). A move alone keeps the name it
    // is stored by.
    if (left.filename() != folder.filename())
      save_container_name(folder, OsString{folder.filename().native()}, "arriving tree");
    if (moved == nullptr || !moved_rather_than_copied(state, rid, folder)) return true;
    std::lock_guard lock(by_id->moved_lock);
    moved->emplace_back(left, folder);
    return true;
  };
  return [&state, project, by_id, kept, copies](const std::filesystem::path& folder) {
    auto stored = local::load_container_properties(folder);
    if (!stored.ok()) return false;
    const ResourceId& rid = stored.value().rid;
    const ProjectState* held = find_project(state, project);
    if (held == nullptr || !held->fs_resource.present || !held->fs_resource.present->graph.present) return false;
    const NodeGraph& graph = *held->fs_resource.present->graph.present;
    std::call_once(by_id->built, [&] {
      for (const Node& node : graph.nodes) {
        auto container = node.lock();
        if (container->properties.ok()) by_id->nodes.emplace(container->properties.value().rid, node);
      }
    });
    auto found = by_id->nodes.find(rid);
    if (found == by_id->nodes.end()) {
      auto departed = state.ledger.departed_ids.find(rid);
      if (departed != state.ledger.departed_ids.end()) return kept(departed->second, folder, rid);
      // A folder this daemon prepared, moved on before the state held it
      // (part of a tree still arriving): it keeps its ids, and what was
      // owed where it was prepared (taken where the moves learned since
      // took that place) follows it.
      auto prepared = state.ledger.arrival_ids.find(rid);
      if (prepared == state.ledger.arrival_ids.end()) {
        // Records whose ids no project holds (a container made in place, as
        // the desktop makes one, or a tree brought in from outside every
        // project) are no copy: they keep their ids, which whoever made them
        // may hold already.
        std::call_once(by_id->held_ids_built, [&] { by_id->held_ids = ids_held_elsewhere(state, project); });
        if (by_id->held_ids.contains(rid)) return false;
        auto assets = local::load_container_assets(folder);
        if (assets.ok())
          for (const zarp::Asset& asset : assets.value())
            if (by_id->held_ids.contains(asset.rid)) return false;
        return true;
      }
      auto here = platform::read_file_identifier(folder);
      if (!here.ok() || here.value() != prepared->second.folder) return false;
      // Its records name the folder it was prepared in: renamed since, it
      // is named after its folder, as its rename would have it.
      if (prepared->second.at.filename() != folder.filename())
        save_container_name(folder, OsString{folder.filename().native()}, "arriving tree");
      std::string was = prepared->second.at.native();
      (void)state.ledger.follow_moves(was, prepared->second.written);
      if (was != path_key(folder)) return kept(std::filesystem::path(std::move(was)), folder, rid);
      return true;
    }
    const Node* holder = &found->second;
    // Held elsewhere: the original of a copy, unless its folder is no
    // longer where it is held, with that id. Then this is the container
    // moved, and the report of its going is only not handled yet (a move
    // into a folder made in the same quiet period comes as that folder's
    // arrival before the removal at the old place).
    auto data_folder = data_folder_of(*held);
    auto graph_path = graph::path(graph, *holder);
    if (!data_folder || !graph_path) return false;
    const std::filesystem::path held_at = *graph_path == "/" ? *data_folder : *data_folder / graph_path->substr(1);
    if (held_at == folder) return false;
    auto there = local::load_container_properties(held_at);
    if (there.ok() && there.value().rid == rid) {
      if (copies != nullptr) {
        std::lock_guard lock(by_id->moved_lock);
        copies->emplace_back(folder, *holder);
      }
      return false;
    }
    // A copy made just before its original moved away looks the same by
    // its id: one the disk tells for a copy gets new ids now; where it does
    // not tell, once the watcher is quiet, the folder made first keeps the
    // id (renew_copied_ids).
    if (tell_held_container(state, *holder, rid, folder) == HeldContainerAt::Copy) {
      if (copies != nullptr) {
        std::lock_guard lock(by_id->moved_lock);
        copies->emplace_back(folder, *holder);
      }
      return false;
    }
    return kept(held_at, folder, rid);
  };
}

void note_copies(DaemonState& state, const std::filesystem::path& project, const CopiesFound& copies) {
  std::vector<std::pair<ResourceId, CopyOf>> given_ids;
  for (const auto& [folder, original] : copies) {
    auto given = local::load_container_properties(folder);
    if (!given.ok()) continue;
    // A copy whose ids could not be renewed still holds the original's.
    if (auto held = original.lock(); held->properties.ok() && held->properties.value().rid == given.value().rid)
      continue;
    given_ids.emplace_back(given.value().rid, CopyOf{project, original});
  }
  state.ledger.note_copies(copies.size(), std::move(given_ids));
}

void note_claimed_id(DaemonState& state, const std::filesystem::path& project, const Node& node,
                     const StoredPropertiesResource& held, const StoredPropertiesResource& now) {
  if (!now.ok() || (held.ok() && held.value().rid == now.value().rid)) return;
  const ProjectState* holder = find_project(state, project);
  if (holder == nullptr || !holder->fs_resource.present || !holder->fs_resource.present->graph.present) return;
  const ResourceId& rid = now.value().rid;
  const NodeGraph& graph = *holder->fs_resource.present->graph.present;
  const bool elsewhere = std::any_of(graph.nodes.begin(), graph.nodes.end(), [&](const Node& other) {
    if (other == node) return false;
    auto container = other.lock();
    return container->properties.ok() && container->properties.value().rid == rid;
  });
  if (!elsewhere) return;
  state.ledger.note_claimed_id(rid, node);
}

}  // namespace zarp::project_daemon
