// Reading the daemon's replies on the desktop's side, and what the desktop
// does with the records read: the read accessors of data resources, the
// paths of a reply graph's containers, and a container's record built from
// its state.
//
// A reply frame is read in two steps: the whole text into a value tree (it
// must be UTF-8 and exactly one JSON value; of a repeated key the last one
// counts), then the tree into the call's record by the records' own readers
// (object or array form, unknown keys skipped, enumerations by their exact
// names). A frame that fails either step gives the reader's text as an
// error value; reading never throws.
//
// Pure functions over the values given; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json/error.h"
#include "local/project_daemon/src/state/records.h"
#include "local/project_daemon/src/state/reply.h"
#include "platform/src/result.h"

namespace zarp::daemon_client {

// The record R that `frame` holds, or the reader's error.
template <class R>
Result<R, json::Error> read_reply(std::string_view frame);

// A data resource lent: the loaded record, or a copy of its load error.
template <class T>
using Lent = Result<const T*, IoSerde>;

Lent<Project> properties(const ProjectData& data);
Lent<project::Settings> settings(const ProjectData& data);
Lent<std::vector<state::Analysis>> analyses(const ProjectData& data);
Lent<StoredProperties> properties(const state::Container& container);
Lent<container::Settings> settings(const state::Container& container);
Lent<std::vector<state::Asset>> assets(const state::Container& container);
Lent<ContainerFlags> flags(const state::Container& container);
// The resource id of the container's stored properties.
Lent<ResourceId> properties_rid(const state::Container& container);

// One path per node of `graph`, in node order: the names of the nodes from
// the root down to it, joined with "/" (the root's own name first). A node
// that no chain from the root reaches gets the empty path. (Every graph read
// from a reply has passed check_graph, so it is a tree.)
std::vector<std::filesystem::path> node_paths(const Graph& graph);

// A container as the desktop's commands use it.
struct ContainerRecord {
  ResourceId rid;
  ContainerProperties properties;
  std::vector<Asset> assets;
  std::vector<AnalysisAssociation> analyses;
  bool operator==(const ContainerRecord&) const = default;
};

// The record of a container whose stored properties and asset list loaded;
// nullopt when either did not (its settings and flags are not consulted).
std::optional<ContainerRecord> container_record_from_state(const state::Container& container);

}  // namespace zarp::daemon_client
