#include "desktop/resource_db/src/server/database/container_insertion.h"

#include <string>
#include <utility>

#include "core/src/json/utf8.h"
#include "desktop/resource_db/src/server/store/values.h"
#include "platform/src/log.h"

namespace zarp::resource_db {

namespace {

// Logs a write that the database refused; the caller goes on without it.
void log_refused(std::string_view record, const std::filesystem::path& container, const DbError& error) {
  platform::log_warn("search database: " + std::string(record) + " of container \"" +
                     json::to_utf8_lossy(container.native()) + "\" not written: " + describe(error));
}

template <class T>
std::optional<T> written(Result<T, DbError> result, std::string_view record, const std::filesystem::path& container) {
  if (result.ok()) return std::move(result).value();
  log_refused(record, container, result.error());
  return std::nullopt;
}

// The asset records of `assets`: all in one insert, or, when the database
// refuses that, one by one so that only the refused ones are missing. Pairs
// of (asset path, record) in list order.
std::vector<std::pair<std::filesystem::path, RecordId>> write_assets(Database& db, const RecordId& project,
                                                                     const RecordId& container,
                                                                     const std::filesystem::path& path,
                                                                     const std::vector<state::Asset>& assets) {
  std::vector<std::pair<std::filesystem::path, RecordId>> index;
  index.reserve(assets.size());
  auto together = insert_assets(db, project, container, assets);
  if (together.ok()) {
    for (size_t i = 0; i < assets.size(); ++i) index.emplace_back(assets[i].inner.path, std::move((*together)[i]));
    return index;
  }
  for (const state::Asset& asset : assets) {
    auto one = written(create_asset(db, project, container, asset), "asset " + to_string(asset.inner.rid), path);
    if (one) index.emplace_back(asset.inner.path, std::move(*one));
  }
  return index;
}

// The record that the flags under `flagged` are about: the container for
// the root path, else the first asset of the index at that path, else none.
std::optional<RecordId> flagged_resource(
    const std::filesystem::path& flagged, const RecordId& container,
    const std::optional<std::vector<std::pair<std::filesystem::path, RecordId>>>& index) {
  if (same_path(flagged, "/")) return container;
  if (!index) return std::nullopt;
  for (const auto& [path, id] : *index)
    if (same_path(path, flagged)) return id;
  return std::nullopt;
}

}  // namespace

std::optional<ContainerInsertion> insert_container(Database& db, const RecordId& project,
                                                   const std::filesystem::path& path,
                                                   const state::Container& container) {
  // One transaction for the container's records; a database that cannot
  // begin one still gets them, each on its own. A bulk write's transaction
  // already holds them: a savepoint there would copy every page that the
  // container's records change, and each of its assets lands on another
  // page of the index of ids.
  std::optional<Result<Transaction, DbError>> transaction;
  if (!(db.bulk_write() && db.in_transaction())) {
    transaction.emplace(Transaction::begin(db));
    if (!transaction->ok()) log_refused("transaction", path, transaction->error());
  }

  auto id = written(create_container(db, project, json::to_utf8_lossy(container.name.bytes), path),
                    "container record", path);
  if (!id) return std::nullopt;

  std::optional<RecordId> properties, settings;
  if (container.properties.ok()) {
    const StoredProperties& stored = *container.properties;
    properties = written(create_container_properties(db, project, *id, stored.rid, stored.properties),
                         "container_properties " + to_string(stored.rid), path);
  }
  if (container.settings.ok())
    settings = written(create_container_settings(db, project, *id, *container.settings), "container_settings", path);
  if (auto linked = link_container_records(db, *id, properties, settings); !linked.ok())
    log_refused("links", path, linked.error());

  ContainerInsertion inserted{*id, std::nullopt};
  std::optional<std::vector<std::pair<std::filesystem::path, RecordId>>> index;
  if (container.assets.ok()) index = write_assets(db, project, *id, path, *container.assets);

  if (container.flags.ok())
    for (const auto& [flagged, flags] : *container.flags) {
      const std::optional<RecordId> resource = flags.empty() ? std::nullopt : flagged_resource(flagged, *id, index);
      for (const Flag& flag : flags)
        (void)written(create_flag(db, project, *id, flagged, resource, flag), "flag " + to_string(flag.id), path);
    }

  if (transaction && transaction->ok())
    if (auto committed = (*transaction)->commit(); !committed.ok()) log_refused("commit", path, committed.error());

  if (index) {
    inserted.assets.emplace();
    inserted.assets->reserve(index->size());
    for (auto& entry : *index) inserted.assets->push_back(std::move(entry.second));
  }
  return inserted;
}

std::vector<std::filesystem::path> container_graph_paths(const Graph& graph) {
  std::vector<std::filesystem::path> paths(graph.nodes.size());
  if (graph.nodes.empty()) return paths;
  // Depth first, children in list order, without recursion: a folder tree
  // may be deeper than the stack.
  std::vector<size_t> pending{0};
  paths[0] = "/";
  while (!pending.empty()) {
    const size_t node = pending.back();
    pending.pop_back();
    ZARP_ASSERT(node < graph.children.size());
    const auto& children = graph.children[node];
    for (size_t k = children.size(); k-- > 0;) {
      const size_t child = static_cast<size_t>(children[k].value);
      ZARP_ASSERT(child < graph.nodes.size());
      const std::string& parent = paths[node].native();
      paths[child] = parent + (parent.ends_with('/') ? "" : "/") + graph.nodes[child].name.bytes;
      pending.push_back(child);
    }
  }
  return paths;
}

void spawn_insert_container_tree(Database& db, const RecordId& project, const Graph& graph,
                                 const std::optional<std::filesystem::path>& base) {
  std::vector<std::filesystem::path> paths = container_graph_paths(graph);
  if (base)
    for (std::filesystem::path& path : paths) {
      const std::string& b = base->native();
      const std::string below = path.native() == "/" ? "" : path.native().substr(1);
      path = below.empty() ? b : b + (b.ends_with('/') ? "" : "/") + below;
    }
  for (size_t node = 0; node < graph.nodes.size(); ++node) {
    try {
      (void)insert_container(db, project, paths[node], graph.nodes[node]);
    } catch (const BrokenInvariant& e) {
      // The node's records written so far stay; the next nodes still go in.
      platform::log_error("search database: inserting container \"" + json::to_utf8_lossy(paths[node].native()) +
                          "\" broke an invariant: " + e.report());
    }
  }
}

}  // namespace zarp::resource_db
