// Events of analysis files (scripts and spreadsheet templates in a project's
// analysis folder) appearing, vanishing, moving and changing: the handler
// keeps the presence of each analysis and "analyses.json" in step and
// returns the updates that describe the change.
//
// Main thread only. Never fails as a value: every outcome is a (possibly
// empty) list of updates; what ordinary input can reach is logged and
// dropped.
#pragma once

#include <filesystem>
#include <vector>

#include "local/fs_daemon/src/event.h"
#include "local/project_daemon/src/event/event_context.h"
#include "local/project_daemon/src/state/update.h"

namespace zarp::project_daemon {

// REQUIRES: the event's kind is AnalysisFile.
std::vector<Update> handle_analysis_file_event(EventContext& context, fs_daemon::Event event);

// A folder event (`change` of the event's kind Folder) as far as it
// concerns an analysis folder: the analyses of the files that the folder
// took along follow it (renamed, removed), and the scripts it brought are
// registered. Nothing for folders that lie in no analysis folder.
std::vector<Update> handle_analysis_folder_event(EventContext& context, const fs_daemon::Event& event,
                                                 const fs_daemon::ResourceEvent& change);

// The scripts of the analysis folder `folder` (or of a folder in it) that
// arrived are registered, as handle_analysis_folder_event does for a folder
// that arrives.
std::vector<Update> handle_analysis_folder_arrived(EventContext& context, const std::filesystem::path& folder,
                                                   const ResourceId& parent);

}  // namespace zarp::project_daemon
