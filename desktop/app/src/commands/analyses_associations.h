// The two commands that change the analysis associations of many containers
// at once, each "container.json" by its own read-modify-write under the
// file's lock:
//   analysis_toggle_associations  sets `autorun` of one analysis in every
//       container folder of a sub-tree (named by the project's folder and
//       the sub-tree root's graph path) that already has an association with
//       it; folders without one are not rewritten, none is added;
//   remove_all_project_analysis_associations  empties the association list
//       of every container of the project's graph as the daemon holds it.
//
// The walk of the sub-tree skips hidden folders (".zarp" among them) and
// folders that ".zarpignore", ".ignore" or git's ignore rules exclude, and
// follows no link. A container that cannot be read or written is reported
// and the others are still changed; nothing is undone.
//
// Threads: both run as tasks on the runtime's workers and spread the
// per-container work over a data-parallel pool, at most one thread per file.
// Failures: ToggleSubtreeAssociations and
// RemoveProjectAnalysisAssociations (command_errors.h); "InvalidPath" for a
// refused root graph path, "ProjectNotFound" for an unknown project id, and
// "project daemon unavailable".
#pragma once

#include "desktop/app/src/commands/dispatch.h"

namespace zarp::desktop::commands {

void register_analyses_association_commands(HandlerTable& table);

}  // namespace zarp::desktop::commands
