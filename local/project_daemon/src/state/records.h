// The daemon's state records: the forms in which what the project daemon
// loaded from a project folder leaves it, in query replies and in published
// updates, and the forms in which the desktop reads them back.
//
// Every file-backed record is held as a `DataResource` (the loaded value, or
// the `IoSerde` that loading gave: {"Ok": ...} / {"Err": ...}); presence is a
// `FileResource` ("Present"/"Absent") or a `FolderResource`
// ({"Present": ...}/"Absent"). Each record has one codec, so both of its JSON
// forms come from one declaration:
// * the text form (json::encode_compact): keys in declaration order, compact;
//   used inside update messages and for the front end;
// * the value form (json::to_value): a value tree, whose objects hold their
//   keys in ascending byte order; used for query replies.
// The readers take both the object form (keys in any order, unknown keys
// skipped) and the array form (fields in declaration order), from text (update
// batches) and from value trees (replies).
//
// A `Graph` is checked wherever one is read (check_graph); a graph that fails
// the check is refused by the reader with the check's message, so no code ever
// walks a malformed graph.
//
// Writing fails only for a path that is not UTF-8 ("path contains invalid
// UTF-8 characters") or an `IoSerde` of the kind that has no name; a
// container's folder name is written with U+FFFD in place of bad bytes and
// never fails. Plain values; pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/project/analysis.h"
#include "core/src/project/asset.h"
#include "core/src/project/container.h"
#include "core/src/project/flag.h"
#include "core/src/project/identifiers.h"
#include "core/src/project/io_serde.h"
#include "core/src/project/project.h"

namespace zarp {

// The outcome of loading one JSON file.
template <class T>
using DataResource = Result<T, IoSerde>;

// An unsigned 64-bit number whose readers expect "u64" (the positions in a
// graph's `children`), unlike the engine's uint64_t, which expects "usize".
struct U64 {
  uint64_t value = 0;
  U64() = default;
  U64(uint64_t v) : value(v) {}  // NOLINT: positions are written as plain numbers
  bool operator==(const U64&) const = default;
};

// Operating-system text (a file or folder name): held as its bytes, written
// with U+FFFD in place of what is not UTF-8, so writing never fails. Read
// from a JSON string; any other value fails with the expecting text
// "os string".
struct OsString {
  std::string bytes;
  bool operator==(const OsString&) const = default;
};

namespace state {

// One asset of a container, with whether its file exists.
struct Asset {
  zarp::Asset inner;
  FileResource fs_resource = FileResource::Present;
  bool operator==(const Asset&) const = default;
};

// One analysis of a project, with whether its file exists.
struct Analysis {
  AnalysisKind properties;
  FileResource fs_resource = FileResource::Present;
  bool operator==(const Analysis&) const = default;
};

}  // namespace state

namespace debug {
template <class T>
struct Debug;
// Asset { inner: Asset { ... }, fs_resource: Present }.
template <>
struct Debug<state::Asset> {
  static void write(std::string& out, const state::Asset& asset);
};
// Analysis { properties: Script(Script { ... }), fs_resource: Absent }.
template <>
struct Debug<state::Analysis> {
  static void write(std::string& out, const state::Analysis& analysis);
};
}  // namespace debug

// Until a file is loaded, a resource reads as its absence.
inline IoSerde not_loaded() { return IoSerde::io(ErrorKind::NotFound); }

namespace state {

// One container of a project's data tree.
struct Container {
  OsString name;  // the folder's own name
  DataResource<StoredProperties> properties = Err{not_loaded()};
  DataResource<container::Settings> settings = Err{not_loaded()};
  DataResource<std::vector<Asset>> assets = Err{not_loaded()};
  FlagsResource flags = Err{not_loaded()};
  bool operator==(const Container&) const = default;
};

}  // namespace state

// The container tree of a project's data folder: nodes[0] is the root; entry
// i of `children` lists the positions in `nodes` of node i's children.
struct Graph {
  std::vector<state::Container> nodes;
  std::vector<std::vector<U64>> children;
  bool operator==(const Graph&) const = default;
};

// Whether `graph` is a tree rooted at nodes[0]: at least one node, one
// children list per node, every position below the node count, node 0 no
// child of any node, every other node the child of exactly one node, and
// every node reachable from the root (so no cycle). Returns the first problem
// found as a message ("invalid graph: ..."), or nothing when the graph is
// sound. Linear in the size of the graph; never recurses.
std::optional<std::string> check_graph(const Graph& graph);

// What was loaded from a project's ".zarp" folder.
struct ProjectData {
  DataResource<Project> properties = Err{not_loaded()};
  DataResource<project::Settings> settings = Err{not_loaded()};
  DataResource<std::vector<state::Analysis>> analyses = Err{not_loaded()};
  bool operator==(const ProjectData&) const = default;
};

namespace state {

// One registered project: its folder and, when the folder exists, its data.
struct Project {
  std::filesystem::path path;
  FolderResource<ProjectData> fs_resource;
  bool operator==(const Project&) const = default;
};

}  // namespace state

using AssetStatesResource = DataResource<std::vector<state::Asset>>;
using AnalysisStatesResource = DataResource<std::vector<state::Analysis>>;
using StoredPropertiesResource = DataResource<StoredProperties>;
using ContainerSettingsResource = DataResource<container::Settings>;
using ProjectResource = DataResource<Project>;
using ProjectSettingsResource = DataResource<project::Settings>;

}  // namespace zarp

namespace zarp::json {

ZARP_JSON_CODEC(U64);
ZARP_JSON_CODEC(OsString);
ZARP_JSON_CODEC(state::Asset);
ZARP_JSON_CODEC(state::Analysis);
ZARP_JSON_CODEC(state::Container);
ZARP_JSON_CODEC(Graph);
ZARP_JSON_CODEC(ProjectData);
ZARP_JSON_CODEC(state::Project);

// The data resources, compiled once with the records that hold them.
ZARP_JSON_CODEC(StoredPropertiesResource);
ZARP_JSON_CODEC(ContainerSettingsResource);
ZARP_JSON_CODEC(AssetStatesResource);
ZARP_JSON_CODEC(FlagsResource);
ZARP_JSON_CODEC(ProjectResource);
ZARP_JSON_CODEC(ProjectSettingsResource);
ZARP_JSON_CODEC(AnalysisStatesResource);
ZARP_JSON_CODEC(ContainerFlags);
ZARP_JSON_CODEC(std::vector<state::Asset>);
ZARP_JSON_CODEC(std::vector<state::Analysis>);

}  // namespace zarp::json
