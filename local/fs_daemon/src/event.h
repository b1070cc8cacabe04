// The watcher's classified file-system events: what the daemon learns of
// the disk.
//
// An `Event` says which resource of the project layout changed (the
// application files, a project's own folders and files, a container folder,
// a container's `.zarp` files, an asset file, an analysis file, or something
// that is no resource) and how. Events live only in memory: they travel in
// batches from the watcher's threads to the daemon's main thread over a
// channel, which takes them over; they are never written anywhere.
//
// Plain values, compared by value (kinds variant by variant, payload by
// payload); nothing here fails or touches shared state, except that
// `new_event` draws from the process-wide time-ordered identifier generator,
// which is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

#include "core/src/ids/resource_id.h"

namespace zarp::fs_daemon {

// What a modification changed: the content, or something the notification
// did not say.
enum class ModifiedKind { Data, Other };

// A resource whose name the user chooses (asset, analysis, plain file or
// folder).
namespace resource {
struct Created {
  bool operator==(const Created&) const = default;
};
struct Removed {
  bool operator==(const Removed&) const = default;
};
// A new name in the same folder.
struct Renamed {
  bool operator==(const Renamed&) const = default;
};
// Into another folder of the same project.
struct Moved {
  bool operator==(const Moved&) const = default;
};
// Into a folder of another project.
struct MovedProject {
  bool operator==(const MovedProject&) const = default;
};
struct Modified {
  ModifiedKind kind = ModifiedKind::Other;
  bool operator==(const Modified&) const = default;
};
}  // namespace resource
using ResourceEvent = std::variant<resource::Created, resource::Removed, resource::Renamed, resource::Moved,
                                   resource::MovedProject, resource::Modified>;

// A resource whose name the layout fixes ("project.json", a `.zarp` folder).
// The changes are those of `resource`, the same types under their own names.
namespace static_resource {
using resource::Created;
using resource::Modified;
using resource::Removed;
}  // namespace static_resource
using StaticResourceEvent = std::variant<static_resource::Created, static_resource::Removed, static_resource::Modified>;

namespace event {

// The application's configuration folder and its three files.
namespace config {
using resource::Created;   // the folder itself
using resource::Modified;
using resource::Removed;
struct ProjectManifest {  // "project_manifest.json"
  StaticResourceEvent event;
  bool operator==(const ProjectManifest&) const = default;
};
struct UserManifest {  // "users.json"
  StaticResourceEvent event;
  bool operator==(const UserManifest&) const = default;
};
struct LocalConfig {  // "local_config.json"
  StaticResourceEvent event;
  bool operator==(const LocalConfig&) const = default;
};
}  // namespace config
using Config = std::variant<config::Created, config::Removed, config::Modified, config::ProjectManifest,
                            config::UserManifest, config::LocalConfig>;

// A project folder, its `.zarp` folder, data and analysis roots, and the
// project files in its `.zarp` folder.
namespace project {
using resource::Created;  // the folder of a project of the manifest appeared
using resource::Moved;
struct FolderRemoved {
  bool operator==(const FolderRemoved&) const = default;
};
struct ConfigDir {
  StaticResourceEvent event;
  bool operator==(const ConfigDir&) const = default;
};
struct AnalysisDir {
  ResourceEvent event;
  bool operator==(const AnalysisDir&) const = default;
};
struct DataDir {
  ResourceEvent event;
  bool operator==(const DataDir&) const = default;
};
struct Properties {  // "project.json"
  StaticResourceEvent event;
  bool operator==(const Properties&) const = default;
};
struct Settings {  // "project_settings.json"
  StaticResourceEvent event;
  bool operator==(const Settings&) const = default;
};
struct Analyses {  // "analyses.json"
  StaticResourceEvent event;
  bool operator==(const Analyses&) const = default;
};
// The project must be read again; unlike the other Modified kinds it says
// nothing of what changed.
struct Modified {
  bool operator==(const Modified&) const = default;
};
}  // namespace project
using Project = std::variant<project::Created, project::FolderRemoved, project::Moved, project::ConfigDir,
                             project::AnalysisDir, project::DataDir, project::Properties, project::Settings,
                             project::Analyses, project::Modified>;

// A container folder and the sub-tree below it.
namespace graph {
using resource::Created;
using resource::Modified;
using resource::Moved;
using resource::Removed;
}  // namespace graph
using Graph = std::variant<graph::Created, graph::Removed, graph::Moved, graph::Modified>;

// One-variant sub-kinds: a path that vanished.
enum class GraphResource { Removed };  // may have been a container folder or an asset file
enum class Nonresource { Removed };    // was no resource
enum class AnyRemoved { Removed };     // could not be classified at all

// A container's `.zarp` folder and files, or a renamed container folder.
namespace container {
using resource::Renamed;  // the container folder, within its parent
struct ConfigDir {
  StaticResourceEvent event;
  bool operator==(const ConfigDir&) const = default;
};
struct Properties {  // "container.json"
  StaticResourceEvent event;
  bool operator==(const Properties&) const = default;
};
struct Settings {  // "container_settings.json"
  StaticResourceEvent event;
  bool operator==(const Settings&) const = default;
};
struct Assets {  // "assets.json"
  StaticResourceEvent event;
  bool operator==(const Assets&) const = default;
};
struct Flags {  // "flags.json"
  StaticResourceEvent event;
  bool operator==(const Flags&) const = default;
};
}  // namespace container
using Container = std::variant<container::Renamed, container::ConfigDir, container::Properties,
                               container::Settings, container::Assets, container::Flags>;

}  // namespace event

// The classification of an event: the top of the kind tree.
namespace event_kind {
struct Config {
  event::Config event;
  bool operator==(const Config&) const = default;
};
struct Project {
  event::Project event;
  bool operator==(const Project&) const = default;
};
struct Graph {
  event::Graph event;
  bool operator==(const Graph&) const = default;
};
struct GraphResource {
  event::GraphResource event = event::GraphResource::Removed;
  bool operator==(const GraphResource&) const = default;
};
struct Container {
  event::Container event;
  bool operator==(const Container&) const = default;
};
// A file of a data tree outside every `.zarp` folder.
struct AssetFile {
  ResourceEvent event;
  bool operator==(const AssetFile&) const = default;
};
// A file below an analysis root with the extension "py" or "r".
struct AnalysisFile {
  ResourceEvent event;
  bool operator==(const AnalysisFile&) const = default;
};
// Any other file, or one whose classification failed.
struct File {
  ResourceEvent event;
  bool operator==(const File&) const = default;
};
// Any other folder, or one whose classification failed.
struct Folder {
  ResourceEvent event;
  bool operator==(const Folder&) const = default;
};
struct Nonresource {
  event::Nonresource event = event::Nonresource::Removed;
  bool operator==(const Nonresource&) const = default;
};
struct Any {
  event::AnyRemoved event = event::AnyRemoved::Removed;
  bool operator==(const Any&) const = default;
};
// Never made by the classifier.
struct OutOfSync {
  bool operator==(const OutOfSync&) const = default;
};
}  // namespace event_kind
using EventKind =
    std::variant<event_kind::Config, event_kind::Project, event_kind::Graph, event_kind::GraphResource,
                 event_kind::Container, event_kind::AssetFile, event_kind::AnalysisFile, event_kind::File,
                 event_kind::Folder, event_kind::Nonresource, event_kind::Any, event_kind::OutOfSync>;

// What an event was derived from.
namespace event_parent {
// The identifier of the file-system event it was classified from.
struct Fs {
  ResourceId id;
  bool operator==(const Fs&) const = default;
};
// A change notification directly, with the notifier's tracker when it has one.
struct Notify {
  std::optional<std::size_t> tracker;
  bool operator==(const Notify&) const = default;
};
}  // namespace event_parent
using EventParent = std::variant<event_parent::Fs, event_parent::Notify>;

struct Event {
  ResourceId id;  // version 7: events sort by when they were made
  EventParent parent;
  std::chrono::steady_clock::time_point time;  // when the change was observed
  EventKind kind;
  // The changed path; for a rename or move the old path, then the new one.
  std::vector<std::filesystem::path> paths;
  bool operator==(const Event&) const = default;
};

// A new event of `kind` derived from the file-system event `fs_event_id`
// observed at `time`: a fresh version-7 id, parent Fs, no paths yet.
Event new_event(ResourceId fs_event_id, std::chrono::steady_clock::time_point time, EventKind kind);

// Appends one path and gives the event back, so that paths go in their
// order of meaning: `add_path(add_path(new_event(...), from), to)`.
Event add_path(Event event, std::filesystem::path path);

// A batch: events in the order the watcher gives them.
using EventBatch = std::vector<Event>;

}  // namespace zarp::fs_daemon
