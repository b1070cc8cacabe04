// Telling what a folder that arrives with a held container's id is: that
// container moved (it keeps its ids, and what was owed where it left follows
// it) or a copy of it (it gets new ones), from what the daemon noted in the
// quiet period (QuietPeriodLedger) and what the disk shows; and noting the
// copies and ids so told.
//
// Main thread only, but for what a KeepsIds made here does when called (see
// keeps_departed_ids).
#pragma once

#include <filesystem>
#include <utility>
#include <vector>

#include "local/project_daemon/src/write/arriving_trees.h"
#include "local/project_daemon/src/state/daemon_state.h"

namespace zarp::project_daemon {

// Remembers the container ids that the preparation of an arriving folder
// wrote (QuietPeriodLedger::arrival_ids).
void note_arrival_ids(DaemonState& state, const std::vector<WrittenId>& ids);

// Which folders of a tree arriving in the data tree of `project` keep their
// ids: those whose "container.json" holds an id that departed
// (QuietPeriodLedger::departed_ids) and that the project's graph holds nowhere, or
// that the graph holds at another place whose folder no longer carries that
// id on disk (moved away, its going not handled yet), and those whose
// container and asset ids no project holds at all (made in place, or
// brought in from outside every project). The original of a copy, still
// where it is held, keeps its id; the copy gets new ones, and so does one
// that the disk tells for a copy of a container no longer where it is held
// (tell_held_container). One kept under another name than the place it
// left is named after its folder.
// The state must outlive the result, which reads it when called. With
// `moved`, each folder it keeps is appended to it with the folder its
// container left (the place it departed from, or where the graph holds it),
// under a lock: the result may be called side by side.
using MovesToldApart = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;
// With `copies`, each folder it gives new ids as the copy of a container
// still where the graph holds it is appended with that container's node.
using CopiesFound = std::vector<std::pair<std::filesystem::path, Node>>;

// Whether `folder`, holding the container id `rid` that another folder held
// (it kept the id as only moved), is that container rather than a copy made
// just before it moved, which looks the same by its id: when this daemon
// wrote the id in this period (QuietPeriodLedger::arrival_ids) the folder's own
// identifier tells; else it is taken for the container (what follows it to
// a copy by mistake only touches the copy's entries of files it lacks).
bool moved_rather_than_copied(const DaemonState& state, const ResourceId& rid, const std::filesystem::path& folder);

// Whether `folder`, holding the container id `rid` of the held container
// `node` (whose own folder no longer holds it), is that container moved
// there or a copy of it, as far as the disk tells: by this daemon's note of
// the folder it wrote the id into (moved_rather_than_copied), else by the
// records the node was read from: the same "container.json" (a move keeps
// the file, a copy makes another), a ".zarp" folder made before that file
// last changed (moved) or after it (a copy). Unknown when neither tells.
enum class HeldContainerAt { Moved, Copy, Unknown };
HeldContainerAt tell_held_container(const DaemonState& state, const Node& node, const ResourceId& rid,
                                    const std::filesystem::path& folder);
KeepsIds keeps_departed_ids(DaemonState& state, const std::filesystem::path& project,
                            MovesToldApart* moved = nullptr, CopiesFound* copies = nullptr);

// Notes each copy found while a tree arriving in the data tree of `project`
// was prepared (QuietPeriodLedger::copied_from), by the id it was given.
void note_copies(DaemonState& state, const std::filesystem::path& project, const CopiesFound& copies);

// Before the held container `node` of `project` takes the properties `now`
// in the place of `held`: notes it as the copy (QuietPeriodLedger::claimed_ids)
// when they carry another container id that the project's graph holds at
// another node.
void note_claimed_id(DaemonState& state, const std::filesystem::path& project, const Node& node,
                     const StoredPropertiesResource& held, const StoredPropertiesResource& now);

}  // namespace zarp::project_daemon
