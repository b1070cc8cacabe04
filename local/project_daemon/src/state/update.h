// The `Update` tree: one change that the project daemon made to its state
// while processing file-system events. The daemon writes it, the desktop's
// update listener and the search database read it; this header is the one
// definition of both sides.
//
// Every union is externally tagged by its variant names: a variant without
// payload is its bare name ("Removed"), one with a payload {"Name": payload},
// one with fields {"Name": {fields in declaration order}}. No member is ever
// left out; `project` of a project update is written null when unknown. The
// nested records use their own codecs (records.h and the model).
//
// A published message is a batch: a JSON array of updates. write_update_batch
// writes each update on its own, so an update that cannot be written (a path
// that is not UTF-8) is left out alone and the rest is still sent;
// read_update_batch reads a batch whole or refuses it whole (also when the
// memory left cannot hold it: "out of memory reading the update batch").
//
// Plain values; pure functions; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/project/user.h"
#include "core/src/project/outlined_variant.h"
#include "local/project_daemon/src/state/alternatives.h"
#include "local/project_daemon/src/state/records.h"

namespace zarp::update {

using Paths = std::vector<std::filesystem::path>;
using Users = std::vector<User>;
using UserIds = std::vector<ResourceId>;

struct UserManifest {
  ZARP_UNION_NEWTYPE(Ok, Users);  // readable again: the whole list
  ZARP_UNION_UNIT(Error);         // no longer readable
  ZARP_UNION_NEWTYPE(Added, Users);
  ZARP_UNION_NEWTYPE(Removed, UserIds);
  ZARP_UNION_NEWTYPE(Updated, Users);  // the changed users, new values
  ZARP_OUTLINED_VARIANT(Ok, Error, Added, Removed, Updated);
  bool operator==(const UserManifest&) const = default;
};

struct ProjectManifest {
  ZARP_UNION_NEWTYPE(Added, Paths);
  ZARP_UNION_NEWTYPE(Removed, Paths);
  ZARP_UNION_UNIT(Repaired);
  ZARP_UNION_UNIT(Corrupted);
  ZARP_OUTLINED_VARIANT(Added, Removed, Repaired, Corrupted);
  bool operator==(const ProjectManifest&) const = default;
};

struct LocalConfig {
  ZARP_UNION_NEWTYPE(Ok, Config);
  ZARP_UNION_UNIT(Error);
  ZARP_UNION_UNIT(Updated);
  ZARP_OUTLINED_VARIANT(Ok, Error, Updated);
  bool operator==(const LocalConfig&) const = default;
};

// A change of one of the application files.
struct App {
  ZARP_UNION_NEWTYPE(UserManifest, update::UserManifest);
  ZARP_UNION_NEWTYPE(ProjectManifest, update::ProjectManifest);
  ZARP_UNION_NEWTYPE(LocalConfig, update::LocalConfig);
  ZARP_OUTLINED_VARIANT(UserManifest, ProjectManifest, LocalConfig);
  bool operator==(const App&) const = default;
};

// The change of one file that the daemon loads into a record of type T.
template <class T>
struct DataResource {
  struct Created {  // appeared: the record, or its load error
    static constexpr std::string_view name = "Created";
    zarp::DataResource<T> value = Err{not_loaded()};
    bool operator==(const Created&) const = default;
  };
  ZARP_UNION_UNIT(Removed);
  ZARP_UNION_NEWTYPE(Corrupted, IoSerde);  // no longer loads
  ZARP_UNION_NEWTYPE(Repaired, T);         // loads again
  ZARP_UNION_NEWTYPE(Modified, T);         // the new record
  ZARP_OUTLINED_VARIANT(Created, Removed, Corrupted, Repaired, Modified);
  bool operator==(const DataResource&) const = default;
};

using AnalysisStates = std::vector<state::Analysis>;
using AssetStates = std::vector<state::Asset>;

struct Graph {
  ZARP_UNION_NEWTYPE(Created, zarp::Graph);  // the project's whole container graph
  ZARP_UNION_UNIT(Removed);
  ZARP_OUTLINED_VARIANT(Created, Removed);
  bool operator==(const Graph&) const = default;
};

// A folder or file renamed in place: its old path and its new name.
struct Renamed {
  static constexpr std::string_view name = "Renamed";
  std::filesystem::path from;
  OsString to;
  bool operator==(const Renamed&) const = default;
};

// A folder or file moved: its old path and its new one.
struct Moved {
  static constexpr std::string_view name = "Moved";
  std::filesystem::path from;
  std::filesystem::path to;
  bool operator==(const Moved&) const = default;
};

// A change of part of the container graph; paths are graph paths ("/a/b").
struct Subgraph {
  struct Inserted {
    static constexpr std::string_view name = "Inserted";
    std::filesystem::path parent;
    zarp::Graph graph;
    bool operator==(const Inserted&) const = default;
  };
  using Renamed = update::Renamed;
  using Moved = update::Moved;
  ZARP_UNION_NEWTYPE(Removed, std::filesystem::path);
  ZARP_OUTLINED_VARIANT(Inserted, Renamed, Moved, Removed);
  bool operator==(const Subgraph&) const = default;
};

// The change of one of a container's files.
struct Container {
  ZARP_UNION_NEWTYPE(Properties, update::DataResource<StoredProperties>);
  ZARP_UNION_NEWTYPE(Settings, update::DataResource<container::Settings>);
  ZARP_UNION_NEWTYPE(Assets, update::DataResource<AssetStates>);
  ZARP_UNION_NEWTYPE(Flags, update::DataResource<ContainerFlags>);
  ZARP_OUTLINED_VARIANT(Properties, Settings, Assets, Flags);
  bool operator==(const Container&) const = default;
};

struct Asset {
  ZARP_UNION_UNIT(FileCreated);
  ZARP_UNION_UNIT(FileRemoved);
  ZARP_UNION_NEWTYPE(Properties, state::Asset);  // the asset's new record
  ZARP_OUTLINED_VARIANT(FileCreated, FileRemoved, Properties);
  bool operator==(const Asset&) const = default;
};

// Files in a container's folder.
struct AssetFile {
  ZARP_UNION_NEWTYPE(Created, std::filesystem::path);
  ZARP_UNION_NEWTYPE(Removed, std::filesystem::path);
  using Renamed = update::Renamed;
  using Moved = update::Moved;
  ZARP_OUTLINED_VARIANT(Created, Removed, Renamed, Moved);
  bool operator==(const AssetFile&) const = default;
};

// Files in the project's analysis folder.
struct AnalysisFile {
  ZARP_UNION_NEWTYPE(Created, std::filesystem::path);  // the file's full path
  ZARP_UNION_NEWTYPE(Removed, std::filesystem::path);
  struct Moved {
    static constexpr std::string_view name = "Moved";
    ResourceId analysis;
    std::filesystem::path path;  // the new path, relative to the analysis folder
    bool operator==(const Moved&) const = default;
  };
  ZARP_OUTLINED_VARIANT(Created, Removed, Moved);
  bool operator==(const AnalysisFile&) const = default;
};

// The change within one project.
struct Project {
  ZARP_UNION_UNIT(FolderRemoved);
  ZARP_UNION_NEWTYPE(Moved, std::filesystem::path);
  ZARP_UNION_NEWTYPE(Properties, update::DataResource<zarp::Project>);
  ZARP_UNION_NEWTYPE(Settings, update::DataResource<project::Settings>);
  ZARP_UNION_NEWTYPE(Analyses, update::DataResource<AnalysisStates>);
  ZARP_UNION_NEWTYPE(Graph, update::Graph);
  ZARP_UNION_NEWTYPE(Subgraph, update::Subgraph);
  struct Container {
    static constexpr std::string_view name = "Container";
    std::filesystem::path path;  // the container's graph path
    update::Container update;
    bool operator==(const Container&) const = default;
  };
  struct Asset {
    static constexpr std::string_view name = "Asset";
    std::filesystem::path container;  // the container's graph path
    ResourceId asset;
    update::Asset update;
    bool operator==(const Asset&) const = default;
  };
  ZARP_UNION_NEWTYPE(AssetFile, update::AssetFile);
  ZARP_UNION_NEWTYPE(AnalysisFile, update::AnalysisFile);
  ZARP_OUTLINED_VARIANT(FolderRemoved, Moved, Properties, Settings, Analyses, Graph, Subgraph, Container, Asset, AssetFile, AnalysisFile);
  bool operator==(const Project&) const = default;
};

}  // namespace zarp::update

namespace zarp {

struct UpdateKind {
  ZARP_UNION_NEWTYPE(App, update::App);
  struct Project {
    static constexpr std::string_view name = "Project";
    std::optional<ResourceId> project;  // the id from the project's properties, when known
    std::filesystem::path path;         // the project's folder
    update::Project update;
    bool operator==(const Project&) const = default;
  };
  ZARP_OUTLINED_VARIANT(App, Project);
  bool operator==(const UpdateKind&) const = default;
};

struct Update {
  ResourceId id;      // new for every update
  ResourceId parent;  // the file-system event whose processing produced it
  UpdateKind kind;
  bool operator==(const Update&) const = default;
};

// The updates of one published message.
using UpdateBatch = std::vector<Update>;

// Why an update was left out of a batch.
struct DroppedUpdate {
  size_t index = 0;     // its position in the batch given
  std::string message;  // "path contains invalid UTF-8 characters", ...
};

// The payload of one message: "[" and the updates that can be written, in
// order, separated by ",", then "]". Each update that cannot be written is
// left out and, when `dropped` is given, reported there. Never fails.
std::string write_update_batch(const UpdateBatch& updates, std::vector<DroppedUpdate>* dropped = nullptr);
// The same for updates held by reference (a topic's share of a batch);
// `index` in `dropped` counts positions in `updates`.
std::string write_update_refs(std::span<const Update* const> updates, std::vector<DroppedUpdate>* dropped = nullptr);

// The updates of a message's payload text: exactly one JSON array (blanks
// around it allowed), every element an Update. Fails with the reader's first
// error (with its position), and then returns no update at all.
Result<UpdateBatch, json::Error> read_update_batch(std::string_view text);

}  // namespace zarp

namespace zarp::json {

ZARP_JSON_CODEC(Update);
// Compiled in files of their own, to keep each file's build short.
// The change of each loaded file, one codec per record type.
ZARP_JSON_CODEC(update::DataResource<StoredProperties>);    // update_container_resources.cpp
ZARP_JSON_CODEC(update::DataResource<container::Settings>);  // update_container_resources.cpp
ZARP_JSON_CODEC(update::DataResource<update::AssetStates>);  // update_container_resources.cpp
ZARP_JSON_CODEC(update::DataResource<ContainerFlags>);       // update_container_resources.cpp
ZARP_JSON_CODEC(update::DataResource<zarp::Project>);        // update_project_resources.cpp
ZARP_JSON_CODEC(update::DataResource<project::Settings>);    // update_project_resources.cpp
ZARP_JSON_CODEC(update::DataResource<update::AnalysisStates>);  // update_project_resources.cpp
ZARP_JSON_CODEC(update::App);        // update_app.cpp
ZARP_JSON_CODEC(update::Container);  // update_container.cpp
ZARP_JSON_CODEC(update::Asset);      // update_container.cpp
ZARP_JSON_CODEC(update::Graph);         // update_files.cpp
ZARP_JSON_CODEC(update::Subgraph);      // update_files.cpp
ZARP_JSON_CODEC(update::AssetFile);     // update_files.cpp
ZARP_JSON_CODEC(update::AnalysisFile);  // update_files.cpp
ZARP_JSON_CODEC(update::Project);  // the desktop forwards project updates to its front end as they came

}  // namespace zarp::json
