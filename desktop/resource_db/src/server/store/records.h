// The record operations of the search database: finding, creating, changing
// and deleting the records of projects, containers, assets and flags.
//
// Every operation follows record_store.h: one constant statement per step,
// every value bound, every result read, and the database's error returned
// unchanged. Operations that run more than one statement which changes
// records (remove_project, remove_container_tree) run them in one
// transaction, so a failure leaves everything as it was.
//
// Paths: a project is found by the exact text of its folder's path. Inside a
// project a container is named by its path from the data folder, "/" for the
// data folder itself, compared as text. The tree of a container is the
// container and every container of the same project whose path continues its
// path after a "/": the tree of "/a" holds "/a" and "/a/b", never "/ab"; the
// tree of "/" is every container of the project. A path that is not UTF-8
// fails with "path contains invalid UTF-8 characters" before anything is
// changed.
//
// Records that are missing change nothing and are no error: removing a
// project that no record has, deleting the properties, settings, assets or
// flags of a project or container that the database does not hold (or whose
// link is empty). An update of a project's properties or settings that finds
// no record creates it and links it into the project record.
//
// Functions on the search database's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/project/container.h"
#include "core/src/project/flag.h"
#include "core/src/project/project.h"
#include "desktop/resource_db/src/server/store/record_store.h"
#include "local/project_daemon/src/state/records.h"

namespace zarp::resource_db {

// ------------------------------------------------------------ tables

// Deletes every record of `table`; the table, its indexes and triggers stay.
Result<void, DbError> clear_table(Database& db, Table table);

// ------------------------------------------------------------ projects

// A new `project` record holding `path`, its links unset; its id.
Result<RecordId, DbError> create_project_record(Database& db, const std::filesystem::path& path);
// Sets the project record's `properties` and `settings` links (none: NULL).
// Throws BrokenInvariant "assertion failed: _update.is_some()" when no
// project record has the id.
Result<void, DbError> link_project_records(Database& db, const RecordId& project,
                                           const std::optional<RecordId>& properties,
                                           const std::optional<RecordId>& settings);

// The project record stored under `path`, or none.
Result<std::optional<RecordId>, DbError> project_id_by_path(Database& db, const std::filesystem::path& path);
// Removes the project stored under `path` with every record that belongs to
// it; nothing when no project has the path.
Result<void, DbError> remove_project(Database& db, const std::filesystem::path& path);

Result<RecordId, DbError> create_project_properties(Database& db, const RecordId& project, const Project& properties);
Result<void, DbError> update_project_properties(Database& db, const RecordId& project, const Project& properties);
Result<void, DbError> delete_project_properties(Database& db, const RecordId& project);

Result<RecordId, DbError> create_project_settings(Database& db, const RecordId& project,
                                                  const std::optional<UserId>& creator, const Timestamp& created);
Result<void, DbError> update_project_settings(Database& db, const RecordId& project,
                                              const project::Settings& settings);
Result<void, DbError> delete_project_settings(Database& db, const RecordId& project);

// ------------------------------------------------------------ containers

// A new `container` record of `project` named `name` at `path`, its links
// unset; its id.
Result<RecordId, DbError> create_container(Database& db, const RecordId& project, std::string_view name,
                                           const std::filesystem::path& path);
// Sets the container record's `properties` and `settings` links (none:
// NULL). Throws BrokenInvariant "assertion failed: _update.is_some()" when
// no container record has the id.
Result<void, DbError> link_container_records(Database& db, const RecordId& container,
                                             const std::optional<RecordId>& properties,
                                             const std::optional<RecordId>& settings);

// The container of `project` at `path`, or none.
Result<std::optional<RecordId>, DbError> container_id_by_path(Database& db, const RecordId& project,
                                                              const std::filesystem::path& path);
// Sets the name of the container at `path` (bytes that are not UTF-8 become
// U+FFFD); the container's id, or none when no container has the path. The
// path stays: a new path is move_container_tree's.
Result<std::optional<RecordId>, DbError> rename_container(Database& db, const RecordId& project,
                                                          const std::filesystem::path& path, std::string_view name);
// Gives every container of the tree of `from` the path `to` followed by what
// follows `from` in its path; the ids of the containers moved.
Result<std::vector<RecordId>, DbError> move_container_tree(Database& db, const RecordId& project,
                                                           const std::filesystem::path& from,
                                                           const std::filesystem::path& to);
// Deletes the containers of the tree of `root` with their properties,
// settings, assets and flags.
Result<void, DbError> remove_container_tree(Database& db, const RecordId& project, const std::filesystem::path& root);

// The properties record keyed by `rid`, the container's id.
Result<RecordId, DbError> create_container_properties(Database& db, const RecordId& project,
                                                      const RecordId& container, const ResourceId& rid,
                                                      const ContainerProperties& properties);
Result<RecordId, DbError> create_container_settings(Database& db, const RecordId& project, const RecordId& container,
                                                    const container::Settings& settings);
// Delete the record that the container's link names.
Result<void, DbError> delete_container_properties(Database& db, const std::filesystem::path& project,
                                                  const std::filesystem::path& container);
Result<void, DbError> delete_container_settings(Database& db, const std::filesystem::path& project,
                                                const std::filesystem::path& container);

// ------------------------------------------------------------ assets and flags

Result<RecordId, DbError> create_asset(Database& db, const RecordId& project, const RecordId& container,
                                       const state::Asset& asset);
// The records of `assets`, in statements of the fixed sizes of
// kAssetInsertSizes (largest first), so that lists of any length share a
// few prepared statements; their ids, in list order. A record that the
// database refuses fails the whole list, and nothing of it is stored: the
// list is written in one transaction (a savepoint inside another), or, in a
// bulk write inside a transaction, its rows are deleted again when it fails.
inline constexpr size_t kAssetInsertSizes[] = {256, 32, 4, 1};
Result<std::vector<RecordId>, DbError> insert_assets(Database& db, const RecordId& project, const RecordId& container,
                                                     std::span<const state::Asset> assets);
// The container's asset at `path`, or none; two assets at the path fail with
// "expected one row, found more".
Result<std::optional<RecordId>, DbError> asset_id_by_path(Database& db, const RecordId& container,
                                                          const std::filesystem::path& path);
// Deletes the container's assets; how many there were.
Result<std::int64_t, DbError> delete_container_assets(Database& db, const std::filesystem::path& project,
                                                      const std::filesystem::path& container);

// A flag of `container` standing under `path`, about `resource` (the
// container, one of its assets, or nothing). The flag's source is not kept.
Result<RecordId, DbError> create_flag(Database& db, const RecordId& project, const RecordId& container,
                                      const std::filesystem::path& path, const std::optional<RecordId>& resource,
                                      const Flag& flag);
// Deletes the container's flags; how many there were.
Result<std::int64_t, DbError> delete_container_flags(Database& db, const std::filesystem::path& project,
                                                     const std::filesystem::path& container);

// ------------------------------------------------------------ contents

// Binds the content of an asset record that the daemon's asset state gives:
// name, kind, description, tags, metadata, path, fs_resource_present,
// creator and created (not the id, nor the links to project and container).
Result<void, DbError> serialize_asset_content(Query& content, const state::Asset& asset);

}  // namespace zarp::resource_db
