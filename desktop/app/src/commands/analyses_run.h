// The analysis run commands: trigger_analysis runs the analyses of a
// project over the sub-tree of one container, cancel_analysis and
// kill_analysis ask the runs going to stop.
//
// trigger_analysis asks the daemon for the project's resources, builds the
// runner tree of its graph, finds the sub-tree's root by its graph path,
// takes the runner settings in effect (continue_on_error: the project's
// "runner_settings.json" over the active user's file; the thread count: the
// project's max_tasks), makes the local runner and a tree runner with its
// own pool, starts the run and resolves with null. Everything it can refuse
// it refuses before anything runs, and the channel then stays silent:
// "project daemon unavailable", "ProjectNotFound", "InvalidPath" (a root
// that is no graph path of the tree, a stored root that leaves the project),
// the command's error record (GraphAbsent, InvalidContainer, InvalidTree,
// NoRoot, RunnerCreation).
//
// A controller then turns every 100 ms on the runtime's timer (holding no
// thread between turns): it sends {"Progress":{"completed":n,"remaining":m}}
// on the channel "rx", passes a pending stop request on to the run, and once
// the run has ended clears autorun as "disableAnalysisAfter" asks and sends
// one {"Done":[...]} with the final states. A channel that can no longer
// deliver is left alone; the controller keeps watching and still clears.
//
// Stop requests: the holder of the pending request counts the runs going; a
// request made while none is going is dropped (null is the answer all the
// same), and the end of the last run empties the holder, so a request never
// reaches a later run.
//
// Threads: trigger_analysis and the controller are tasks on the workers;
// the stop commands run on the "main" loop and only touch the holder.
// Failures: values as above; the clearing reports nothing (a container
// whose files cannot be read is skipped, a failed write dropped).
#pragma once

#include "desktop/app/src/commands/dispatch.h"

namespace zarp::desktop::commands {

void register_analysis_run_commands(HandlerTable& table);

}  // namespace zarp::desktop::commands
