// The handlers of the project updates, one per kind of change, and what they
// share. apply_project_update (project_updates.h) is their one caller: it
// opens the transaction in which a handler runs and commits or rolls it back
// by the handler's result.
//
// Every handler takes the database and the update's parts, runs its steps
// one after another, and returns at the first step that fails or the first
// record that it needs and that is not held. The records stay mirrored as
// follows:
// * a create of a container's properties or settings sets the container's
//   link to the new record; a delete leaves the link empty (the schema
//   clears links to deleted records, flags' links to assets included);
// * `Created` and `Repaired` of a container's asset list or flags replace the
//   container's records; `Modified` of the asset list reconciles them by
//   path, of the flags replaces them;
// * a `Modified` or `Created` whose record is missing creates it.
//
// Functions on the search database's thread.
#pragma once

#include <filesystem>
#include <string>
#include <type_traits>

#include "desktop/resource_db/src/server/store/records.h"
#include "local/project_daemon/src/state/update.h"

namespace zarp::resource_db {

// Why an update was not applied.
struct UpdateNotApplied {
  enum class Why { NotHeld, Failed };
  Why why = Why::Failed;
  std::string step;    // the step: "remove_project", "the container \"/a\"", ...
  std::string detail;  // the database's error; empty for a record not held
};
using Handled = Result<void, UpdateNotApplied>;

// A step's result with the database's error turned into the step's failure.
template <class T>
Result<T, UpdateNotApplied> at_step(std::string_view step, Result<T, DbError> result) {
  if (result.ok()) {
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(result).take_checked();
  }
  return Err{UpdateNotApplied{UpdateNotApplied::Why::Failed, std::string(step), describe(result.error())}};
}
// What a change of one loaded file asks of the records.
template <class T>
struct FileChange {
  const T* now = nullptr;  // the file's content, none when it does not load
  bool replace = false;    // Created and Repaired: the records are made anew
  bool untouched = false;  // Created with a read error: the records stay
};

template <class T>
FileChange<T> file_change(const update::DataResource<T>& change) {
  using D = update::DataResource<T>;
  if (const auto* created = std::get_if<typename D::Created>(&change.value))
    return created->value.ok() ? FileChange<T>{&*created->value, true, false} : FileChange<T>{nullptr, false, true};
  if (const auto* repaired = std::get_if<typename D::Repaired>(&change.value)) return {&repaired->value, true, false};
  if (const auto* modified = std::get_if<typename D::Modified>(&change.value)) return {&modified->value, false, false};
  return {};  // Removed, Corrupted
}

// The failure of a record not held: `what` names it.
UpdateNotApplied not_held(std::string what);

// The records of the project held under `path`, and of its container at
// `container`; not_held when either is missing.
Result<RecordId, UpdateNotApplied> held_project(Database& db, const std::filesystem::path& path);
Result<RecordId, UpdateNotApplied> held_container(Database& db, const RecordId& project,
                                                  const std::filesystem::path& container);

// ------------------------------------------------------------ the project

Handled apply_folder_removed(Database& db, const std::filesystem::path& project);
Handled apply_project_moved(Database& db, const std::filesystem::path& project, const std::filesystem::path& to);
Handled apply_project_properties_update(Database& db, const std::filesystem::path& project,
                                        const update::DataResource<Project>& change);
Handled apply_project_settings_update(Database& db, const std::filesystem::path& project,
                                      const update::DataResource<project::Settings>& change);

// ------------------------------------------------------------ the graph

Handled apply_graph_update(Database& db, const std::filesystem::path& project, const update::Graph& change);
Handled apply_subgraph_update(Database& db, const std::filesystem::path& project, const update::Subgraph& change);

// ------------------------------------------------------------ containers and assets

Handled apply_container_properties_update(Database& db, const std::filesystem::path& project,
                                          const std::filesystem::path& container,
                                          const update::DataResource<StoredProperties>& change);
Handled apply_container_settings_update(Database& db, const std::filesystem::path& project,
                                        const std::filesystem::path& container,
                                        const update::DataResource<container::Settings>& change);
Handled apply_flags_update(Database& db, const std::filesystem::path& project, const std::filesystem::path& container,
                           const update::DataResource<ContainerFlags>& change);
Handled apply_assets_update(Database& db, const std::filesystem::path& project, const std::filesystem::path& container,
                            const update::DataResource<update::AssetStates>& change);
Handled apply_single_asset_update(Database& db, const ResourceId& asset, const update::Asset& change);

}  // namespace zarp::resource_db
