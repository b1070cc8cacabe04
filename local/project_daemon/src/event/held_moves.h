// A held container taken from its graph path to another one of its
// project: the step that a rename event, a move event and a reconciliation
// that finds a container renamed or moved share. Each caller decides on its
// own where the container went, whether the state holds it and whether it
// left the data tree; this step applies what it found and publishes it.
//
// Main thread only (it changes the daemon state). REQUIRES: the project's
// graph is present. A state action that the state refuses, but for the
// rename or move itself, is a broken invariant (BrokenInvariant).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "local/project_daemon/src/event/event_context.h"
#include "local/project_daemon/src/state/update.h"

namespace zarp::project_daemon {

struct HeldMove {
  std::filesystem::path project;                 // the project's folder as registered
  ResourceId project_id;                         // the rid of its properties
  std::filesystem::path from, to;                // graph paths
  std::filesystem::path from_folder, to_folder;  // their folders
  // A node held at `to` goes first, published as Removed; with this folder,
  // its ids and those below it are noted as departed from there.
  std::optional<std::filesystem::path> occupant_left;
  bool saves_name = false;  // the stored name follows (save_name_or_owe)
  std::string_view what;    // names the event in log lines
};

// Applies `move`: a node at `to` goes, what is owed inside `from_folder`
// follows to `to_folder`, the node takes the last name of `to` in its folder
// (published as Renamed{from, name}) or moves to `to`, which names it so
// (Moved{from, to}), and its name is saved; the updates (with `parent`) are
// appended to `updates` in that order. False when the state refuses the
// rename or move (the container, or its new parent, is not held): the graph
// holds it where it did, and the caller takes it to its new place otherwise.
bool move_held_container(EventContext& context, const HeldMove& move, const ResourceId& parent,
                         std::vector<Update>& updates);

// When records are synced, saves `name` as the stored name of the container
// at `folder` (save_container_name); one not saved is owed.
void save_name_or_owe(EventContext& context, const std::filesystem::path& folder, const OsString& name,
                      std::string_view what);

}  // namespace zarp::project_daemon
