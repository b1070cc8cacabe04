// The reply values of the daemon's queries: the records that only replies
// carry (`ContainerSummary`, the query errors and their `CorruptState`), the
// shape of every reply, and the builders that turn what a query handler
// selected into the reply's value tree.
//
// A reply is one value tree (objects sorted by key bytes, so every record in
// it lists its keys in byte order); the query thread writes it with
// json::to_compact. The desktop reads a reply with json::from_value<R>, R
// being the reply type named beside each builder.
//
// A record that cannot be written (a path that is not UTF-8, a load error of
// the kind without a name) fails only itself: in a reply that is a list, or
// an {"Ok": list}, the record is left out, the others are kept, and its error
// message goes to `dropped` when that is given. A builder fails as a whole
// only when the record that fails is the reply itself (or the error of a
// result); it then returns that error and no value.
//
// Plain values; pure functions; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/json/value.h"
#include "core/src/project/user.h"
#include "local/project_daemon/src/state/alternatives.h"
#include "local/project_daemon/src/state/records.h"

namespace zarp {

// A container as the graph, container and asset queries return it.
struct ContainerSummary {
  ResourceId rid;
  ContainerProperties properties;  // with what it inherits, where the query asks for that
  std::vector<Asset> assets;
  bool operator==(const ContainerSummary&) const = default;
};

// A container whose properties did not load, on an inheritance chain.
struct CorruptState {
  std::filesystem::path path;  // the container's graph path
  IoSerde err;
  bool operator==(const CorruptState&) const = default;
};
using CorruptStates = std::vector<CorruptState>;

namespace error {

// The error of Graph Children.
struct Children {
  ZARP_UNION_UNIT(ProjectDoesNotExist);
  ZARP_UNION_UNIT(GraphDoesNotExist);
  ZARP_UNION_UNIT(ResourceDoesNotExist);
  ZARP_UNION_NEWTYPE(Inheritance, CorruptStates);
  std::variant<ProjectDoesNotExist, GraphDoesNotExist, ResourceDoesNotExist, Inheritance> value;
  bool operator==(const Children&) const = default;
};

// The error of Graph Parent and Asset Parent.
struct Parent {
  ZARP_UNION_UNIT(ProjectDoesNotExist);
  ZARP_UNION_UNIT(GraphDoesNotExist);
  ZARP_UNION_UNIT(ResourceDoesNotExist);
  ZARP_UNION_UNIT(InvalidRootPath);
  ZARP_UNION_UNIT(GraphRootDoesNotExist);
  ZARP_UNION_NEWTYPE(Inheritance, CorruptStates);
  std::variant<ProjectDoesNotExist, GraphDoesNotExist, ResourceDoesNotExist, InvalidRootPath, GraphRootDoesNotExist,
               Inheritance>
      value;
  bool operator==(const Parent&) const = default;
};

// The error of Container Search and Asset Search.
struct Search {
  ZARP_UNION_UNIT(ProjectDoesNotExist);
  ZARP_UNION_UNIT(RootDoesNotExist);
  ZARP_UNION_UNIT(InvalidPath);
  ZARP_UNION_NEWTYPE(ProjectProperties, IoSerde);
  ZARP_UNION_NEWTYPE(Inheritance, CorruptStates);
  std::variant<ProjectDoesNotExist, RootDoesNotExist, InvalidPath, ProjectProperties, Inheritance> value;
  bool operator==(const Search&) const = default;
};

}  // namespace error

// An error that carries nothing: written null.
struct NoDetail {
  bool operator==(const NoDetail&) const = default;
};

// [project folder, what was loaded from it]
using ProjectEntry = std::pair<std::filesystem::path, ProjectData>;
// [project folder, what was loaded from it, its container graph]
using ProjectResourcesEntry = std::tuple<std::filesystem::path, ProjectData, FolderResource<Graph>>;
// One entry per container of an inheritance chain: none where its
// properties loaded, else the error that loading gave.
using InheritanceErrors = std::vector<std::optional<IoSerde>>;
using ContainerForAnalysis = Result<ContainerSummary, InheritanceErrors>;

// Where the records of a list reply that could not be written are reported.
using Dropped = std::vector<std::string>;

namespace reply {

using Built = Result<json::Value, json::Error>;

// The shapes of the replies, as the desktop reads them.
using UserManifestReply = DataResource<UserManifest>;
using ProjectManifestReply = DataResource<std::vector<std::filesystem::path>>;
using LocalConfigReply = DataResource<Config>;
using ProjectsReply = std::vector<state::Project>;
using GraphReply = std::optional<Graph>;
using AssetStateReply = std::optional<state::Asset>;
using UserReply = std::optional<User>;
using ProjectEntriesReply = std::vector<ProjectEntry>;
using ProjectReply = std::optional<state::Project>;
using ProjectEntryReply = std::optional<ProjectEntry>;
using PathReply = std::optional<std::filesystem::path>;
using ProjectResourcesReply = std::optional<ProjectResourcesEntry>;
using ChildrenReply = Result<std::vector<ContainerSummary>, error::Children>;
using GraphParentReply = Result<std::optional<ContainerSummary>, error::Parent>;
using ContainerReply = Result<std::optional<state::Container>, NoDetail>;
using ContainerByIdReply = std::optional<state::Container>;
using ContainerForAnalysisReply = Result<std::optional<ContainerForAnalysis>, NoDetail>;
using ContainerByIdForAnalysisReply = std::optional<ContainerForAnalysis>;
using ContainerSearchReply = Result<std::vector<ContainerSummary>, error::Search>;
using AssetParentReply = Result<ContainerSummary, error::Parent>;
using AssetSearchReply = Result<std::vector<Asset>, error::Search>;

// Config, any sub-kind: the string "zarp local project daemon".
json::Value config();

// State UserManifest, ProjectManifest, LocalConfig: the application file's
// data resource.
Built user_manifest(const UserManifestReply& manifest);
Built project_manifest(const ProjectManifestReply& manifest, Dropped* dropped = nullptr);
Built local_config(const LocalConfigReply& config);

// State Projects and Project GetMany: one state::Project per project.
Built projects(const ProjectsReply& projects, Dropped* dropped = nullptr);
// State Graph: the graph or null. Fails when the graph cannot be written.
Built graph(const GraphReply& graph);
// State Asset: the asset state or null.
Built asset_state(const AssetStateReply& asset);
// User Info: the user or null.
Built user(const UserReply& user);
// User Projects: [[path, ProjectData], ...].
Built project_entries(const ProjectEntriesReply& entries, Dropped* dropped = nullptr);
// Project Get: the state::Project or null.
Built project(const ProjectReply& project);
// Project GetById: [path, ProjectData] or null.
Built project_entry(const ProjectEntryReply& entry);
// Project Path and Container SystemPathById: the path or null.
Built path(const PathReply& path);
// Project Resources: [path, ProjectData, "Absent" | {"Present": Graph}] or null.
Built project_resources(const ProjectResourcesReply& resources);
// Graph Children: {"Ok": [ContainerSummary...]} or {"Err": error}.
Built children(const ChildrenReply& result, Dropped* dropped = nullptr);
// Graph Parent: {"Ok": ContainerSummary or null} or {"Err": error}.
Built graph_parent(const GraphParentReply& result);
// Container Get: {"Ok": state::Container or null} or {"Err": null}.
Built container(const ContainerReply& result);
// Container GetById: the state::Container or null.
Built container_by_id(const ContainerByIdReply& container);
// Container GetForAnalysis: {"Ok": X} or {"Err": null}, X null,
// {"Ok": ContainerSummary} or {"Err": [null | IoSerde, ...]}.
Built container_for_analysis(const ContainerForAnalysisReply& result);
// Container GetByIdForAnalysis: null, {"Ok": ContainerSummary} or {"Err": [...]}.
Built container_by_id_for_analysis(const ContainerByIdForAnalysisReply& result);
// Container Search: {"Ok": [ContainerSummary...]} or {"Err": error}.
Built container_search(const ContainerSearchReply& result, Dropped* dropped = nullptr);
// Asset Parent: {"Ok": ContainerSummary} or {"Err": error}.
Built asset_parent(const AssetParentReply& result);
// Asset Search: {"Ok": [Asset...]} or {"Err": error}.
Built asset_search(const AssetSearchReply& result, Dropped* dropped = nullptr);

}  // namespace reply
}  // namespace zarp

namespace zarp::json {

ZARP_JSON_CODEC(ContainerSummary);
ZARP_JSON_CODEC(CorruptState);
ZARP_JSON_CODEC(error::Children);
ZARP_JSON_CODEC(error::Parent);
ZARP_JSON_CODEC(error::Search);
ZARP_JSON_CODEC(NoDetail);

}  // namespace zarp::json
