// The record operations that only the mirroring of the daemon's updates
// needs: moving a project, merging new contents into existing records,
// setting one link of a container, and reading or deleting a container's
// asset records one by one.
//
// They follow record_store.h (one constant statement per step, every value
// bound, the database's error returned unchanged). The merges and the
// per-record changes return how many records they changed, 0 when the
// record is not there: the caller tells "changed" from "not held" by it.
//
// Functions on the search database's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/src/project/container.h"
#include "local/project_daemon/src/state/records.h"
#include "desktop/resource_db/src/server/store/record_store.h"

namespace zarp::resource_db {

// Gives every project record stored under `from` the path `to`; how many.
Result<std::int64_t, DbError> update_project_path(Database& db, const std::filesystem::path& from,
                                                  const std::filesystem::path& to);

// The container record's links, none where a link is empty.
struct ContainerLinks {
  std::optional<RecordId> properties;
  std::optional<RecordId> settings;
};
// The links of the container record `container`; none when it is not held.
Result<std::optional<ContainerLinks>, DbError> container_links(Database& db, const RecordId& container);
// Set one link of the container record (none: NULL); how many records changed.
Result<std::int64_t, DbError> link_container_properties(Database& db, const RecordId& container,
                                                        const std::optional<RecordId>& properties);
Result<std::int64_t, DbError> link_container_settings(Database& db, const RecordId& container,
                                                      const std::optional<RecordId>& settings);

// Writes name, kind, description, tags and metadata into the record `id` of
// `container_properties`; `_project` and `_container` stay.
Result<std::int64_t, DbError> merge_container_properties(Database& db, const RecordId& id,
                                                         const ContainerProperties& properties);
// Writes the creator and the time of creation into the record `id` of
// `container_settings`.
Result<std::int64_t, DbError> merge_container_settings(Database& db, const RecordId& id,
                                                       const container::Settings& settings);

// The container's asset records, in the order of the container's path index.
Result<std::vector<AssetRecord>, DbError> container_asset_records(Database& db, const RecordId& container);
// Deletes one asset record; how many (0 or 1).
Result<std::int64_t, DbError> delete_asset(Database& db, const RecordId& id);
// Writes every field of `asset` but its id into the asset record `id`:
// name, kind, description, tags, metadata, path, fs_resource_present,
// creator and created; `_project` and `_container` stay.
Result<std::int64_t, DbError> merge_asset(Database& db, const RecordId& id, const state::Asset& asset);
// Sets `fs_resource_present` of the asset record `id`.
Result<std::int64_t, DbError> set_asset_file_present(Database& db, const RecordId& id, bool present);
// The first of the container's asset records at `path` (by path text), or none.
Result<std::optional<RecordId>, DbError> first_asset_id_by_path(Database& db, const RecordId& container,
                                                                const std::filesystem::path& path);

}  // namespace zarp::resource_db
