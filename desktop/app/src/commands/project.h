// The project commands: create_project, initialize_project and
// import_project make a folder a registered project; deregister_project
// drops a folder from the project manifest; delete_project moves a
// registered project's folder to the recycle bin; duplicate_project copies a
// registered project beside it and registers the copy; project_resources
// answers the daemon's whole state of a project; project_properties_update
// rewrites "project.json"; project_analysis_remove drops an analysis from
// "analyses.json" and moves its file to the recycle bin.
//
// Nothing here deletes or writes outside a registered project: delete_project
// and duplicate_project act only on a folder that the manifest holds (same
// real path), the new roots of project_properties_update are relative and
// without "..", and the analysis file of project_analysis_remove is a
// relative path of plain names inside the analysis folder; anything else is
// refused ("ProjectNotFound", "InvalidPath") before a file is touched.
//
// Threads: duplicate_project runs as a task on the runtime's workers, the
// others synchronously on the "main" loop; each blocks its thread for its
// file work and at most one daemon request. Failures: the commands' error
// records (command_errors.h) and the fixed rejections of common.h, and
// "NoAnalysisRoot" for project_analysis_remove in a project without analysis
// folder.
#pragma once

#include "desktop/app/src/commands/dispatch.h"

namespace zarp::desktop::commands {

void register_project_commands(HandlerTable& table);

}  // namespace zarp::desktop::commands
