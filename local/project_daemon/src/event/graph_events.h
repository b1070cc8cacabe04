// Events on a project's container tree as a whole: a folder tree that
// arrived in the data folder (Graph Created), a container folder moved
// inside the data folder (Graph Moved), and a path that vanished and was a
// container folder or an asset file (GraphResource Removed; a container's
// ".zarp" folder gone as a whole has its records read again). Each changes
// the project's graph or one container's asset list and returns at most one
// update. With sync_records on, an arrived tree's containers and assets get
// new ids, its plain folders become containers, its root container is named
// after its folder, and a removed asset file leaves its "assets.json".
//
// Main thread only; node locks are held only while a name or an asset list
// is read. Never fails as a value: events for paths that no present project
// with loaded properties and graph holds, moves the graph refuses and second
// removals are logged and dropped; a prepared state action that fails is a
// broken invariant.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "local/fs_daemon/src/event.h"
#include "local/project_daemon/src/event/event_context.h"
#include "local/project_daemon/src/state/node_graph.h"
#include "local/project_daemon/src/state/update.h"

namespace zarp::project_daemon {

// REQUIRES: the event's kind is Graph. Modified changes nothing.
std::vector<Update> handle_graph_event(EventContext& context, const fs_daemon::Event& event);

// A folder that arrived in a data tree, with records or without. When
// records are synced and wait for the watcher to be quiet
// (EventContext::writes_wait_for_quiet), it is only owed
// (OwedRecords::Kind::Arrival; take_in_owed_arrivals) and the state lacks it
// for now. Otherwise its tree gets its records (prepare_reported_arrival:
// new ids unless it only moved, records for plain folders, named after its
// folder), is loaded and inserted under its parent: `Subgraph` `Inserted`.
// A folder that the state holds already as prepared with its tree is
// reconciled instead.
std::vector<Update> take_in_arrived_folder(EventContext& context, const std::filesystem::path& folder,
                                           const ResourceId& parent);

// A folder of a data tree that is gone from its place (removed, or moved
// out of the data tree or into another project): the container there and
// its sub-tree leave the graph (Subgraph Removed). Nothing for a path that
// lies in no present project's data tree, in a ".zarp" folder, or where the
// graph holds no container; the data folder itself is a project event.
std::vector<Update> handle_container_folder_removed(EventContext& context, const std::filesystem::path& folder,
                                                    const ResourceId& parent);

// REQUIRES: the event's kind is GraphResource.
std::vector<Update> handle_graph_resource_event(EventContext& context, const fs_daemon::Event& event);

// Hangs `tree`, loaded from a folder that arrived in the data tree of the
// present project `project` (`project_id` its id), under the container at
// `parent_path`, in the place of a child of its name, and returns the
// updates that publish it (`parent` their parent): `Subgraph` `Inserted`.
// No update inserts a container id that the graph still holds at another
// place: a container of the tree whose id the graph holds outside the place
// the tree takes (it moved there, and its going is not handled yet) is taken
// out of the tree, and the held container is moved where it now is and
// published so (`Moved`, after the tree's `Inserted`), then its folder is
// reconciled with the disk. `serialized`, when given, is the tree's
// serialized form. A tree the graph refuses is logged (naming `what` and
// `folder`) and publishes nothing.
std::vector<Update> hang_arrived_tree(EventContext& context, const std::filesystem::path& project,
                                      const ResourceId& project_id, const std::filesystem::path& parent_path,
                                      NodeGraph tree, std::optional<Graph> serialized, const ResourceId& parent,
                                      std::string_view what, const std::filesystem::path& folder);

}  // namespace zarp::project_daemon
