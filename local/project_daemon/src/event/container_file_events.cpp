/*
 * Brings the records held for a container in line with the files in its configuration folder and
 * returns the updates that tell what changed. Small structs, one per file, say how that file is
 * loaded, compared, stored and published, and the templates run the same steps over whichever
 * struct they are given. An event goes from its path to a target, then to the node in the state;
 * when either is not found the result is an empty list. The held value is then compared with the
 * one on disk, and a difference is first reduced into the state and then returned as an update.
 */
#include "local/project_daemon/src/event/container_file_events.h"

#include <optional>
#include <string>
#include <utility>

#include "local/project_daemon/src/event/handler_support.h"
#include "local/project_daemon/src/event/container_identity.h"
#include "local/project_daemon/src/load/presence.h"
#include "local/project_daemon/src/load/resource_loaders.h"
#include "local/project_daemon/src/load/update_constructors.h"
#include "local/project_daemon/src/state/equality.h"
#include "local/src/project/container.h"
#include "platform/src/invariant.h"

namespace zarp::project_daemon {

namespace {

// What differs between the four files, in one place.
struct PropertiesFile {
  using Value = StoredProperties;
  static constexpr std::string_view what = "container properties event";
  static DataResource<Value> load(const std::filesystem::path& folder) {
    return local::load_container_properties(folder);
  }
  // A reference into the container, good only while that container lives unchanged: file_event
  // copies it under the lock, and the other callers pass a snapshot they own.
  static const DataResource<Value>& held(const state::Container& c) { return c.properties; }
  static bool equal(const Value& a, const Value& b) { return a == b; }
  static ContainerAction action(DataResource<Value> v) {
    return ContainerAction{ContainerAction::SetProperties{std::move(v)}};
  }
  static update::Container wrap(update::DataResource<Value> u) {
    return update::Container{update::Container::Properties{std::move(u)}};
  }
};

// Needs the same members as the struct above, since the templates use them by name; a missing one
// shows up only as a compile error where the template is instantiated.
struct SettingsFile {
  using Value = container::Settings;
  static constexpr std::string_view what = "container settings event";
  static DataResource<Value> load(const std::filesystem::path& folder) {
    return local::load_container_settings(folder);
  }
  static const DataResource<Value>& held(const state::Container& c) { return c.settings; }
  static bool equal(const Value& a, const Value& b) { return a == b; }
  static ContainerAction action(DataResource<Value> v) {
    return ContainerAction{ContainerAction::SetSettings{std::move(v)}};
  }
  static update::Container wrap(update::DataResource<Value> u) {
    return update::Container{update::Container::Settings{std::move(u)}};
  }
};

// Loading takes two steps here: the file gives an asset list, and the list is then turned into
// asset states by looking at the container folder. The value held is the states, not the list as
// it was read.
struct AssetsFile {
  using Value = std::vector<state::Asset>;
  static constexpr std::string_view what = "container assets event";
  // Kept apart from load so that a list already read with the other files can be turned into
  // states without reading the file again. A failed read is passed on as the error and no asset is
  // looked up.
  static DataResource<Value> states(const std::filesystem::path& folder, Result<AssetList, IoSerde> loaded) {
    if (!loaded.ok()) return Err{std::move(loaded).error()};
    return asset_states_by_existence(folder, std::move(loaded).value());
  }
  static DataResource<Value> load(const std::filesystem::path& folder) {
    return states(folder, local::load_container_assets(folder));
  }
  static const DataResource<Value>& held(const state::Container& c) { return c.assets; }
  // Decides whether a reloaded list counts as a change: lists that asset_list_eq finds equal give
  // no transition, so a rewrite with the same assets is not published.
  static bool equal(const Value& a, const Value& b) { return asset_list_eq(a, b); }
  static ContainerAction action(DataResource<Value> v) {
    return ContainerAction{ContainerAction::SetAssets{std::move(v)}};
  }
  static update::Container wrap(update::DataResource<Value> u) {
    return update::Container{update::Container::Assets{std::move(u)}};
  }
};

struct FlagsFile {
  using Value = ContainerFlags;
  static constexpr std::string_view what = "container flags event";
  static DataResource<Value> load(const std::filesystem::path& folder) { return load_container_flags(folder); }
  static const DataResource<Value>& held(const state::Container& c) { return c.flags; }
  static bool equal(const Value& a, const Value& b) { return flag_entries_eq(a, b); }
  static ContainerAction action(DataResource<Value> v) {
    return ContainerAction{ContainerAction::SetFlags{std::move(v)}};
  }
  static update::Container wrap(update::DataResource<Value> u) {
    return update::Container{update::Container::Flags{std::move(u)}};
  }
};

// Applies the container action and builds the update of the target; an
// action that fails once the node was found is a broken invariant.
template <class F>
Update apply_file_change(EventContext& context, const ContainerTarget& target, DataResource<typename F::Value> value,
                         update::DataResource<typename F::Value> change, const ResourceId& parent) {
  // Must run before the reduce below: the snapshot has to show the container with the asset list
  // that is about to be replaced.
  if constexpr (std::is_same_v<F, AssetsFile>)
    if (auto node = find_target_node(context.state, target, F::what)) context.state.ledger.note_files_seen(node->snapshot());
  // Needs both the held properties and the new ones, so it comes before the reduce, which replaces
  // the former and is given the latter by move.
  if constexpr (std::is_same_v<F, PropertiesFile>)
    if (auto node = find_target_node(context.state, target, F::what))
      note_claimed_id(context.state, target.project, *node, node->snapshot().properties, value);
  // The value is moved away here. The change was built by the caller beforehand and holds its own
  // copy, so it can still be wrapped below.
  auto applied =
      reduce(context.state, container_action(target.project, target.graph_path, F::action(std::move(value))));
  if (!applied.ok()) throw BrokenInvariant("called `Result::unwrap()` on an `Err` value: " + describe(applied.error()));
  return make_update::project_with_id(
      target.project_id, target.project,
      update::Project{update::Project::Container{target.graph_path, F::wrap(std::move(change))}}, parent);
}

template <class F>
using FileChange = update::DataResource<typename F::Value>;

// The change that takes the held resource to the reloaded one; none when
// they are equal.
template <class F>
std::optional<FileChange<F>> file_transition(const DataResource<typename F::Value>& held,
                                             const DataResource<typename F::Value>& reloaded) {
  return resource_transition(held, reloaded, F::equal);
}

// Handles one event of one file and returns at most one update. Removed never reads the disk,
// Created publishes what was read as a creation, and Modified lets the comparison choose the kind
// of change.
template <class F>
std::vector<Update> file_event(EventContext& context, const fs_daemon::StaticResourceEvent& change,
                               const std::filesystem::path& file, const ResourceId& parent) {
  // The file lies two levels below its container: "/data/a/.zarp/assets.json" gives ".zarp" after
  // the first step and "/data/a" after the second.
  auto target = find_container_target(context.state, file.parent_path().parent_path(), F::what);
  if (!target) return {};
  auto node = find_target_node(context.state, *target, F::what);
  if (!node) return {};

  // Only a starting value, replaced in the block below. The block copies the held resource and
  // ends the lock's scope, so the lock is not kept while the file is read and the state is
  // reduced.
  DataResource<typename F::Value> held = Err{not_loaded()};
  {
    auto container = node->lock();
    held = F::held(*container);
  }
  if (std::holds_alternative<fs_daemon::static_resource::Removed>(change)) {
    // A removal records the file as missing without reading it; a file
    // already held as missing (a second removal, or one after its ".zarp"
    // folder's) changes nothing.
    if (held_as_missing_file(held)) return {};
    // What is stored is an error, not an empty value, so the next removal finds the file held as
    // missing and stops at the check above.
    return {apply_file_change<F>(context, *target, Err{not_loaded()}, FileChange<F>{typename FileChange<F>::Removed{}},
                                 parent)};
  }
  auto reloaded = F::load(target->folder);
  if (std::holds_alternative<fs_daemon::static_resource::Created>(change)) {
    // Gone again before it was read: its removal follows. Held already as
    // it was read (taken in with its tree, or read again by a
    // reconciliation before this report came): published then.
    if (held_as_missing_file(reloaded) || (!held_as_missing_file(held) && !file_transition<F>(held, reloaded)))
      return {};
    // Copies the reloaded value, and so must stay ahead of the next line, which moves it into the
    // state. A held value that differs is also published as Created, with the new content.
    FileChange<F> created{typename FileChange<F>::Created{reloaded}};
    return {apply_file_change<F>(context, *target, std::move(reloaded), std::move(created), parent)};
  }
  // The kind of update comes from comparing the two values, not from the event. That is why a file
  // renamed into place can be reported as modified and still be published as a creation where none
  // was held.
  auto transition = file_transition<F>(held, reloaded);
  if (!transition) return {};
  return {apply_file_change<F>(context, *target, std::move(reloaded), std::move(*transition), parent)};
}

// One resource of a created ".zarp" folder: stored and published unless
// its file does not exist, or the state holds it as it was read already
// (each change is published once).
template <class F>
void config_dir_resource_created(EventContext& context, const ContainerTarget& target, const state::Container& held,
                                 DataResource<typename F::Value> loaded, const ResourceId& parent,
                                 std::vector<Update>& updates) {
  if (held_as_missing_file(loaded)) return;
  // With A held and A loaded there is no transition and nothing is pushed; with A held and B
  // loaded, or with nothing held, the loaded value goes out as Created.
  if (!held_as_missing_file(F::held(held)) && !file_transition<F>(F::held(held), loaded)) return;
  FileChange<F> created{typename FileChange<F>::Created{loaded}};
  updates.push_back(apply_file_change<F>(context, target, std::move(loaded), std::move(created), parent));
}

// One resource of a container read again: stored and published when it
// differs from what is held.
template <class F>
void reload_container_resource(EventContext& context, const ContainerTarget& target, const state::Container& held,
                               const ResourceId& parent, std::vector<Update>& updates) {
  // A file that is missing now is not skipped here, unlike in the creation above: its error is
  // compared with the held resource like any other result.
  auto reloaded = F::load(target.folder);
  auto transition = file_transition<F>(F::held(held), reloaded);
  if (transition)
    updates.push_back(apply_file_change<F>(context, target, std::move(reloaded), std::move(*transition), parent));
}

}  // namespace

std::vector<Update> reload_container_records(EventContext& context, const std::filesystem::path& folder,
                                             const ResourceId& parent) {
  constexpr std::string_view what = "container records reload";
  auto target = find_container_target(context.state, folder, what);
  if (!target) return {};
  auto node = find_target_node(context.state, *target, what);
  if (!node) return {};
  // A copy taken before the first action, so each comparison below uses the records as they were
  // when the reload began. The updates come out in the order of the calls, and the list is empty
  // when nothing differs.
  const state::Container held = node->snapshot();
  std::vector<Update> updates;
  reload_container_resource<PropertiesFile>(context, *target, held, parent, updates);
  reload_container_resource<SettingsFile>(context, *target, held, parent, updates);
  reload_container_resource<AssetsFile>(context, *target, held, parent, updates);
  reload_container_resource<FlagsFile>(context, *target, held, parent, updates);
  return updates;
}

std::vector<Update> handle_container_file(EventContext& context, ContainerFile kind,
                                          const fs_daemon::StaticResourceEvent& change,
                                          const std::filesystem::path& file, const ResourceId& parent) {
  switch (kind) {
    case ContainerFile::Properties:
      return file_event<PropertiesFile>(context, change, file, parent);
    case ContainerFile::Settings:
      return file_event<SettingsFile>(context, change, file, parent);
    case ContainerFile::Assets:
      return file_event<AssetsFile>(context, change, file, parent);
    case ContainerFile::Flags:
      return file_event<FlagsFile>(context, change, file, parent);
  }
  // Reached only by a kind that matches none of the cases; it changes nothing and publishes
  // nothing.
  return {};
}

std::vector<Update> handle_config_dir_created(EventContext& context, const std::filesystem::path& config_dir,
                                              const ResourceId& parent) {
  constexpr std::string_view what = "container configuration folder event";
  // The path is the configuration folder itself, so one step up is the container, where file_event
  // needs two.
  auto target = find_container_target(context.state, config_dir.parent_path(), what);
  if (!target) return {};
  auto node = find_target_node(context.state, *target, what);
  if (!node) return {};
  const state::Container held = node->snapshot();
  // Each result carries its own error, so one file that is missing or cannot be read does not keep
  // the others from being stored.
  auto files = load_container_resources(target->folder);
  std::vector<Update> updates;
  config_dir_resource_created<PropertiesFile>(context, *target, held, std::move(files.properties), parent, updates);
  config_dir_resource_created<SettingsFile>(context, *target, held, std::move(files.settings), parent, updates);
  // The assets arrive as a plain list and must become asset states before they can be compared
  // with the held ones.
  config_dir_resource_created<AssetsFile>(context, *target, held,
                                          AssetsFile::states(target->folder, std::move(files.assets)), parent, updates);
  return updates;
}

std::vector<Update> handle_config_dir_removed(EventContext& context, const std::filesystem::path& config_dir,
                                              const ResourceId& parent) {
  constexpr std::string_view what = "container configuration folder event";
  auto target = find_container_target(context.state, config_dir.parent_path(), what);
  if (!target) return {};
  auto node = find_target_node(context.state, *target, what);
  if (!node) return {};
  // One action takes the configuration out of the state, and the updates are built only once it
  // has succeeded. A failure throws, since the node was found just above.
  auto applied = reduce(context.state, container_action(target->project, target->graph_path,
                                                        ContainerAction{ContainerAction::RemoveConfig{}}));
  if (!applied.ok()) throw BrokenInvariant("called `Result::unwrap()` on an `Err` value: " + describe(applied.error()));
  std::vector<Update> updates;
  auto removed = [&](update::Container change) {
    updates.push_back(make_update::project_with_id(
        target->project_id, target->project,
        update::Project{update::Project::Container{target->graph_path, std::move(change)}}, parent));
  };
  // The held values are not looked at, so these go out even for a resource that was missing
  // already. A later removal event for one of these files then finds it held as missing and adds
  // no second update.
  removed(PropertiesFile::wrap({FileChange<PropertiesFile>::Removed{}}));
  removed(SettingsFile::wrap({FileChange<SettingsFile>::Removed{}}));
  removed(AssetsFile::wrap({FileChange<AssetsFile>::Removed{}}));
  return updates;
}

}  // namespace zarp::project_daemon
