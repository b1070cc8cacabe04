/*
 * Turns reply frames into typed records and gives the desktop simple ways to use them. A frame
 * passes through a JSON tree into the record its call expects, and the first step that fails
 * supplies the error. The accessors then lend parts of a loaded record without copying them, while
 * the graph paths and the container record are built as new values that outlive the reply.
 */
#include "local/project_daemon/src/client/reply_reading.h"

#include <deque>

#include "core/src/json/daemon_reply.h"
#include "core/src/json/record.h"

namespace zarp::daemon_client {

// The body is visible only in this source file, so a reply type used elsewhere needs its own
// instantiation in the list below, or the program does not link.
template <class R>
Result<R, json::Error> read_reply(std::string_view frame) {
  const json::Value value = ZARP_TRY(json::parse_daemon_reply(frame));
  return json::from_value<R>(value);
}

// The replies of the request calls.
template Result<DataResource<UserManifest>, json::Error> read_reply(std::string_view);
template Result<DataResource<Config>, json::Error> read_reply(std::string_view);
template Result<std::vector<state::Project>, json::Error> read_reply(std::string_view);
template Result<std::optional<User>, json::Error> read_reply(std::string_view);
template Result<std::vector<ProjectEntry>, json::Error> read_reply(std::string_view);
template Result<std::optional<state::Project>, json::Error> read_reply(std::string_view);
template Result<std::optional<ProjectEntry>, json::Error> read_reply(std::string_view);
template Result<std::optional<std::filesystem::path>, json::Error> read_reply(std::string_view);
template Result<std::optional<ProjectResourcesEntry>, json::Error> read_reply(std::string_view);

namespace reply_reading_detail {

// The pointer leads into `resource` itself, so it holds only while that resource lives and keeps
// its value. The error is copied and has no such limit.
template <class T>
Lent<T> lend(const DataResource<T>& resource) {
  if (!resource) return Err{resource.error()};
  return &*resource;
}

}  // namespace reply_reading_detail

Lent<Project> properties(const ProjectData& data) { return reply_reading_detail::lend(data.properties); }
Lent<project::Settings> settings(const ProjectData& data) { return reply_reading_detail::lend(data.settings); }
Lent<std::vector<state::Analysis>> analyses(const ProjectData& data) {
  return reply_reading_detail::lend(data.analyses);
}
Lent<StoredProperties> properties(const state::Container& container) {
  return reply_reading_detail::lend(container.properties);
}
Lent<container::Settings> settings(const state::Container& container) {
  return reply_reading_detail::lend(container.settings);
}
Lent<std::vector<state::Asset>> assets(const state::Container& container) {
  return reply_reading_detail::lend(container.assets);
}
Lent<ContainerFlags> flags(const state::Container& container) { return reply_reading_detail::lend(container.flags); }
// Lends one member of the loaded properties, not the whole record, so it tests for the load error
// itself before reaching inside.
Lent<ResourceId> properties_rid(const state::Container& container) {
  if (!container.properties) return Err{container.properties.error()};
  return &container.properties->rid;
}

std::vector<std::filesystem::path> node_paths(const Graph& graph) {
  const size_t n = graph.nodes.size();
  std::vector<std::filesystem::path> paths(n);
  if (n == 0) return paths;
  // Breadth first from the root, each node's path its parent's joined with
  // its own name; a children entry that points outside the nodes is skipped
  // (a read graph has none).
  std::vector<bool> reached(n, false);
  // Node 0 is taken as the root, which is why an empty graph has to return earlier.
  std::deque<size_t> queue{0};
  reached[0] = true;
  paths[0] = graph.nodes[0].name.bytes;
  while (!queue.empty()) {
    const size_t i = queue.front();
    queue.pop_front();
    // A node without an entry in `children` counts as a leaf.
    if (i >= graph.children.size()) continue;
    for (const U64& child : graph.children[i]) {
      const size_t c = static_cast<size_t>(child.value);
      // Marking nodes when they are queued gives each at most one visit, so even a cycle ends and
      // the first parent found decides the path. With names "data", "a", "b" and children {1},
      // {2}, {}, the paths are "data", "data/a" and "data/a/b".
      if (c >= n || reached[c]) continue;
      reached[c] = true;
      paths[c] = paths[i] / graph.nodes[c].name.bytes;
      queue.push_back(c);
    }
  }
  return paths;
}

std::optional<ContainerRecord> container_record_from_state(const state::Container& container) {
  // Both resources are dereferenced below, so both must have loaded.
  if (!container.properties || !container.assets) return std::nullopt;
  ContainerRecord record{container.properties->rid, container.properties->properties, {},
                         container.properties->analyses};
  record.assets.reserve(container.assets->size());
  // Only the `inner` part of each state asset goes into the record.
  for (const state::Asset& asset : *container.assets) record.assets.push_back(asset.inner);
  return record;
}

}  // namespace zarp::daemon_client
