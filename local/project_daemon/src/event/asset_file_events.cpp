#include "local/project_daemon/src/event/asset_file_events.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "local/project_daemon/src/write/arriving_trees.h"
#include "local/project_daemon/src/event/container_lookup.h"
#include "local/project_daemon/src/event/handler_support.h"
#include "local/project_daemon/src/write/record_writes.h"
#include "local/project_daemon/src/load/presence.h"
#include "local/project_daemon/src/load/update_constructors.h"
#include "local/src/common/layout.h"
#include "local/src/common/path_components.h"
#include "local/src/project/container.h"
#include "platform/src/fs.h"
#include "platform/src/invariant.h"
#include "platform/src/log.h"

namespace zarp::project_daemon {

namespace {

constexpr std::string_view kAssetEvent = "asset file event";

// The first asset whose stored path is `name`. Two single names are the
// same path exactly when their texts are equal: a list of hundreds, looked
// up for each file of a batch, is compared so.
const state::Asset* asset_named(const std::vector<state::Asset>& assets, const std::filesystem::path& name) {
  const std::string& text = name.native();
  const bool single = text.find('/') == std::string::npos;
  for (const auto& asset : assets) {
    const std::string& stored = asset.inner.path.native();
    if (single && stored.find('/') == std::string::npos ? stored == text : local::same_path(asset.inner.path, name))
      return &asset;
  }
  return nullptr;
}

// The container of an asset file and a copy of the file's asset, if any
// (not of the whole list: a batch renames hundreds of files of a folder).
struct AssetFileTarget {
  ContainerTarget container;
  std::filesystem::path name;  // the file's name, as assets store it
  std::filesystem::path file;  // where the file is (its folder may have moved since the report)
  bool listed = false;                  // whether the container's asset list is loaded
  std::optional<state::Asset> asset;    // the first entry of the file's name, in a loaded list
  std::optional<ResourceId> rid;        // the container's, when loaded
};

std::optional<AssetFileTarget> find_asset_file_target(const DaemonState& state, const std::filesystem::path& file) {
  if (!file.has_filename()) {
    log_dropped_event(kAssetEvent, "the path has no file name", file);
    return std::nullopt;
  }
  // A change reported after its folder's move, which was handled first, is
  // the change of the file where the folder went.
  const std::optional<std::filesystem::path> moved = container_moved_from(state, file.parent_path());
  auto target = find_container_target(state, moved ? *moved : file.parent_path(), kAssetEvent);
  if (!target) return std::nullopt;
  auto node = find_target_node(state, *target, kAssetEvent);
  if (!node) return std::nullopt;
  AssetFileTarget out{std::move(*target), file.filename(), moved ? *moved / file.filename() : file, false,
                      std::nullopt, std::nullopt};
  {
    auto container = node->lock();
    if (container->assets.ok()) {
      out.listed = true;
      if (const state::Asset* asset = asset_named(container->assets.value(), out.name)) out.asset = *asset;
    }
    if (container->properties.ok()) out.rid = container->properties.value().rid;
  }
  return out;
}

void asset_action(DaemonState& state, const ContainerTarget& target, const ResourceId& rid, AssetAction action) {
  apply_prepared(state, container_action(target.project, target.graph_path,
                                         ContainerAction{ContainerAction::Asset{rid, std::move(action)}}));
}

Update asset_update(const ContainerTarget& target, const ResourceId& rid, update::Asset change,
                    const ResourceId& parent) {
  return make_update::project_with_id(target.project_id, target.project,
                                      update::Project{update::Project::Asset{target.graph_path, rid, std::move(change)}},
                                      parent);
}

Update asset_file_update(const AssetFileTarget& target, update::AssetFile change, const ResourceId& parent) {
  return make_update::project_with_id(target.container.project_id, target.container.project,
                                      update::Project{update::Project::AssetFile{std::move(change)}}, parent);
}

std::vector<Update> asset_created(EventContext& context, const std::filesystem::path& file, const ResourceId& parent) {
  auto target = find_asset_file_target(context.state, file);
  if (!target || !target->listed) return {};
  if (const state::Asset* asset = target->asset ? &*target->asset : nullptr) {
    // A file saved by renaming it into place was there all along. A link
    // whose target is missing leaves its entry absent, as a fresh load
    // finds it.
    if (asset->fs_resource == FileResource::Present ||
        asset_presence(target->container.folder, target->name) == FileResource::Absent)
      return {};
    ResourceId rid = asset->inner.rid;
    asset_action(context.state, target->container, rid, AssetAction{AssetAction::SetPresent{}});
    return {asset_update(target->container, rid, update::Asset{update::Asset::FileCreated{}}, parent)};
  }
  context.state.ledger.note_file_arrived(local::same_path_key(target->file));
  if (!context.config.sync_records)
    return {asset_file_update(
        *target, update::AssetFile{update::AssetFile::Created{target->container.graph_path / target->name}}, parent)};
  // Only a regular file becomes an asset of its own, as a load lists the
  // files of a folder: the watcher reports a link as a file too, and one
  // made while the daemon was down would get no entry.
  if (!platform::is_real_file(target->file)) return {};
  edit_assets_file(target->container.folder, kAssetEvent,
                   [name = target->name, readings = context.state.ledger.readings](AssetList& assets) {
    // "assets.json" may list the file already when it has not been reloaded
    // since an earlier event added it.
    for (const auto& asset : assets)
      if (local::same_path(asset.path, name)) return false;
    assets.push_back(readings->listed_asset(name));
    return true;
  });
  return {};
}

// A removal in a container folder of a data tree that has records on disk
// but that the state does not hold yet (its arrival is still to be loaded,
// or owed), or that has moved on: the entry that its list holds goes with
// the file all the same,
// unless a regular file is there again (whose own creation it is). An
// archiver's placeholder that its link replaced, reported before the tree
// is loaded, leaves no entry behind: the load would keep an entry naming a
// link.
void drop_entry_of_unheld_folder(DaemonState& state, const std::filesystem::path& file) {
  if (!file.has_filename()) return;
  const std::filesystem::path folder = file.parent_path();
  auto place = data_tree_place(state, folder);
  if (!place || holds_container_at(state, folder) || platform::is_real_file(file)) return;
  // A folder that moved on meanwhile is owed the edit where its move, still
  // to be reported, takes it.
  if (platform::is_folder(folder) && (!is_data_tree_folder(place->data_folder, folder) ||
                                      !platform::entry_exists(local::assets_file_path(folder)))) {
    log_dropped_event(kAssetEvent, "the folder there holds no asset list", folder);
    return;
  }
  edit_assets_or_owe(state, folder, kAssetEvent, OwedAssetEdit{file.filename(), std::nullopt, std::nullopt});
}

// An entry renamed in this quiet period from another name, whose file goes
// now: kept for the name it was renamed from (see
// QuietPeriodLedger::renamed_from), in case a file stands there again.
void keep_entry_renamed_away(DaemonState& state, const AssetFileTarget& target, const zarp::Asset& entry) {
  auto origin = state.ledger.renamed_from.find(local::same_path_key(target.file));
  if (origin == state.ledger.renamed_from.end()) return;
  if (target.rid) {
    zarp::Asset kept = entry;
    kept.path = origin->second;
    state.ledger.readings->note_dropped_entries(*target.rid, {std::move(kept)});
  }
  state.ledger.renamed_from.erase(origin);
}

// `renamed_away`: the removal is the first half of a rename of a file that
// no entry names.
std::vector<Update> asset_removed(EventContext& context, const std::filesystem::path& file, const ResourceId& parent,
                                  bool renamed_away = false) {
  auto target = find_asset_file_target(context.state, file);
  if (!target) {
    if (context.config.sync_records) drop_entry_of_unheld_folder(context.state, file);
    return {};
  }
  // The file was removed, not renamed: an entry that a reading dropped for
  // it is no longer given back to a file renamed from its name later.
  if (target->rid) (void)context.state.ledger.readings->take_dropped_entry(*target->rid, target->name);
  const state::Asset* asset = target->asset ? &*target->asset : nullptr;
  if (asset == nullptr) {
    // The entry that the file's creation wrote is not in the state while
    // "assets.json" is not read again (nor is any entry of a container
    // that the state holds without its list, loaded before a preparation
    // wrote its records): it goes with the file, as it would have once
    // read, unless a regular file is there again (whose own creation it
    // is). A file made and removed at once, or an archiver's placeholder
    // that its link replaced, leaves no entry behind.
    if (context.config.sync_records && !platform::is_real_file(target->file))
      edit_assets_or_owe(context.state, target->container.folder, kAssetEvent,
                         OwedAssetEdit{target->name, std::nullopt, std::nullopt});
    if (!target->listed) return {};
    // With the records kept in step, a file that came in this quiet period
    // was listed, not published: its going publishes nothing either (an
    // editor's temporary file). So for a file renamed away that no entry
    // names: its creation, when the watcher read it before the file went on,
    // was listed.
    const bool came = context.state.ledger.files_arrived.contains(local::same_path_key(target->file));
    if (context.config.sync_records && (came || renamed_away)) return {};
    return {asset_file_update(
        *target, update::AssetFile{update::AssetFile::Removed{target->container.graph_path / target->name}}, parent)};
  }
  if (asset->fs_resource != FileResource::Present) {
    // The state read the entry after its file went, or while a link stood
    // at its name whose target is missing (an archiver's placeholder that
    // its link replaced before the folder was read): the entry still goes
    // with its file, unless a regular file is there again (whose own
    // creation it is).
    if (context.config.sync_records && !platform::is_real_file(target->file)) {
      keep_entry_renamed_away(context.state, *target, asset->inner);
      edit_assets_or_owe(context.state, target->container.folder, kAssetEvent,
                         OwedAssetEdit{target->name, asset->inner.rid, std::nullopt});
      return {};
    }
    log_dropped_event(kAssetEvent, "the asset's file is already absent", file);
    return {};
  }
  ResourceId rid = asset->inner.rid;
  if (context.config.sync_records) keep_entry_renamed_away(context.state, *target, asset->inner);
  asset_action(context.state, target->container, rid, AssetAction{AssetAction::SetAbsent{}});
  if (context.config.sync_records &&
      edit_assets_or_owe(context.state, target->container.folder, kAssetEvent,
                         OwedAssetEdit{target->name, rid, std::nullopt}))
    return {};
  return {asset_update(target->container, rid, update::Asset{update::Asset::FileRemoved{}}, parent)};
}

// A file renamed in a folder that was read after the rename and before its
// report: the reading took the file's old entry for one whose file went,
// and its new name for a new file. The old entry, kept a while
// (take_dropped_entry), takes the new name again with its id and metadata,
// in place of the entry that the reading made for the file (and of one made
// for the old name, read between two renames), or in place, when the list
// still holds it; an entry of the new name that this daemon did not make (an
// edit of the list) stays, and so does the old entry's absence. When the
// file is not at the new name now (renamed on since) or the container's
// folder is not at `folder` (moved, its move still to be handled), the entry
// is kept under the new name, for the rename that follows or the reading
// where the folder went. `container` is the id the state holds the folder's
// container under; none when it does not hold it there, and the id is read
// from the folder. Whether the rename was handled so.
bool give_back_renamed_entry(const std::shared_ptr<FolderReadings>& readings, std::optional<ResourceId> container,
                             const std::filesystem::path& folder, const std::filesystem::path& name,
                             const std::filesystem::path& to) {
  auto stored_rid = [&]() -> std::optional<ResourceId> {
    auto stored = local::load_container_properties(folder);
    if (!stored.ok()) return std::nullopt;
    return stored.value().rid;
  };
  std::optional<ResourceId> at_folder;
  if (!container) container = at_folder = stored_rid();
  if (!container) return false;
  std::optional<zarp::Asset> entry = readings->take_dropped_entry(*container, name);
  if (!entry) return false;
  if (!at_folder) at_folder = stored_rid();
  entry->path = to;
  if (!platform::is_real_file(folder / to) || at_folder != container) {
    readings->note_dropped_entries(*container, {*entry});
    return true;
  }
  return edit_assets_file(folder, kAssetEvent, [entry = std::move(*entry), name, to, readings](AssetList& assets) {
    auto named = [](const zarp::Asset& a, const std::filesystem::path& file) { return local::same_path(a.path, file); };
    for (const zarp::Asset& a : assets)
      if (named(a, to) && a.rid != entry.rid && !readings->was_listed_here(a.rid)) return false;
    // The entry itself is still listed when the reading's list was not
    // written (its folder moved meanwhile): it takes the new name as it
    // stands. What readings made for the file, under either name, goes.
    zarp::Asset back = entry;
    AssetList kept;
    std::optional<size_t> place;
    for (zarp::Asset& a : assets) {
      const bool itself = a.rid == back.rid;
      if (itself) back = a;
      if (!itself && !((named(a, name) || named(a, to)) && readings->was_listed_here(a.rid))) {
        kept.push_back(std::move(a));
        continue;
      }
      if (!place && (itself || named(a, to))) place = kept.size();
    }
    back.path = to;
    kept.insert(place ? kept.begin() + static_cast<std::ptrdiff_t>(*place) : kept.end(), std::move(back));
    assets = std::move(kept);
    return true;
  });
}

// A rename in a container folder of a data tree that has records on disk
// but that the state does not hold there (yet): told where a rename of a
// folder above took it, before that rename is handled. The entry follows
// its file in the folder's list, with its id and metadata, as the rename of
// a held container's file keeps them; a reading of the folder afterwards
// would take the file for a new one and its entry for one whose file went
// (and one before the rename was handled gives the entry back). A folder
// that moved on meanwhile is owed the edit where its move, still to be
// reported, takes it, as a removal there is.
void rename_entry_of_unheld_folder(DaemonState& state, const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  if (!from.has_filename() || !to.has_filename() || !local::same_path(from.parent_path(), to.parent_path())) return;
  const std::filesystem::path folder = from.parent_path();
  auto place = data_tree_place(state, folder);
  if (!place || holds_container_at(state, folder)) return;
  if (platform::is_folder(folder)) {
    if (!is_data_tree_folder(place->data_folder, folder) || !platform::entry_exists(local::assets_file_path(folder)))
      return;
    if (give_back_renamed_entry(state.ledger.readings, std::nullopt, folder, from.filename(), to.filename())) return;
  }
  edit_assets_or_owe(state, folder, kAssetEvent, OwedAssetEdit{from.filename(), std::nullopt, to.filename()});
}

std::vector<Update> asset_renamed(EventContext& context, const std::filesystem::path& from,
                                  const std::filesystem::path& to, const ResourceId& parent) {
  auto target = find_asset_file_target(context.state, from);
  if (!target) {
    if (context.config.sync_records) rename_entry_of_unheld_folder(context.state, from, to);
    return {};
  }
  if (!target->listed) return {};
  const state::Asset* asset = target->asset ? &*target->asset : nullptr;
  const bool in_place = local::same_path(from.parent_path(), to.parent_path()) && to.has_filename();
  // Also when the entry of the old name is one that a reading made, read
  // between two renames of the file.
  const auto& readings = context.state.ledger.readings;
  if ((asset == nullptr || readings->was_listed_here(asset->inner.rid)) && in_place && context.config.sync_records &&
      target->rid && give_back_renamed_entry(readings, target->rid, target->container.folder, target->name, to.filename()))
    return {};
  if (asset == nullptr || !in_place) {
    // A file that is no asset (or one that left its folder): its removal
    // and its creation.
    auto updates = asset_removed(context, from, parent, asset == nullptr);
    auto created = asset_created(context, to, parent);
    updates.insert(updates.end(), std::make_move_iterator(created.begin()), std::make_move_iterator(created.end()));
    return updates;
  }
  state::Asset renamed = *asset;
  renamed.inner.path = to.filename();
  renamed.fs_resource = asset_presence(target->container.folder, renamed.inner.path);
  ResourceId rid = renamed.inner.rid;
  asset_action(context.state, target->container, rid, AssetAction{AssetAction::Set{renamed}});
  // Where the entry came from in this quiet period, through renames in a
  // row: what its file's going gives back to.
  context.state.ledger.note_entry_renamed(local::same_path_key(target->file), target->name,
                                          local::same_path_key(target->file.parent_path() / renamed.inner.path),
                                          renamed.inner.path);
  // The list written back holds what the state holds already, so its
  // reloading publishes nothing: the rename is published here, with or
  // without the list kept in step.
  if (context.config.sync_records)
    edit_assets_or_owe(context.state, target->container.folder, kAssetEvent,
                       OwedAssetEdit{target->name, rid, to.filename()});
  return {asset_update(target->container, rid, update::Asset{update::Asset::Properties{std::move(renamed)}}, parent)};
}

}  // namespace

std::vector<Update> handle_asset_file_event(EventContext& context, const fs_daemon::Event& event) {
  const auto* kind = std::get_if<fs_daemon::event_kind::AssetFile>(&event.kind);
  if (kind == nullptr) throw BrokenInvariant("invalid event kind");
  namespace r = fs_daemon::resource;
  return std::visit(
      [&](const auto& sub) -> std::vector<Update> {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, r::Created>) {
          if (!event_paths_fit(event, 1, 2, kAssetEvent)) return {};
          return asset_created(context, created_path(event), event.id);
        } else if constexpr (std::is_same_v<T, r::Removed>) {
          // Moved out of the data tree: the new place comes second.
          if (!event_paths_fit(event, 1, 2, kAssetEvent)) return {};
          return asset_removed(context, event.paths[0], event.id);
        } else if constexpr (std::is_same_v<T, r::Renamed> || std::is_same_v<T, r::Moved> ||
                             std::is_same_v<T, r::MovedProject>) {
          // A move to another folder is the removal from one container and
          // the creation in the other.
          if (!event_paths_fit(event, 2, 2, kAssetEvent)) return {};
          return asset_renamed(context, event.paths[0], event.paths[1], event.id);
        } else {
          // A changed file is still the same asset.
          return {};
        }
      },
      kind->event);
}

}  // namespace zarp::project_daemon
