// Events of analysis files (scripts and spreadsheet templates in a project's
// analysis folder) appearing, vanishing, moving and changing: the handler
// keeps the presence of each analysis and "analyses.json" in step and
// returns the updates that describe the change.
//
// Main thread only. Never fails as a value: every outcome is a (possibly
// empty) list of updates; what ordinary input can reach is logged and
// dropped.
#pragma once

#include <vector>

#include "local/fs_daemon/src/event.h"
#include "local/project_daemon/src/event/event_context.h"
#include "local/project_daemon/src/state/update.h"

namespace zarp::project_daemon {

// REQUIRES: the event's kind is AnalysisFile.
std::vector<Update> handle_analysis_file_event(EventContext& context, fs_daemon::Event event);

}  // namespace zarp::project_daemon
