// project_add_analyses: script files brought into a project as analyses. A
// file already inside the project's analysis folder is registered at once
// (a Script record added to "analyses.json", unless an analysis has its path
// already); any other file must be a script ("py" or "r" in any letter case)
// and is copied or moved into the folder of the analysis folder its `parent`
// names, under a free name, where the daemon registers it.
//
// Nothing is replaced: copies and moves claim their free names
// (fs_transfer.h), a copy only once it is whole. Only regular files are
// brought in; a folder, any other entry (a link dropped for moving is the
// link, and is one) and the action "Reference" fail with Unsupported. The
// registration is done under the lock of "analyses.json" and before any
// transfer starts; new entries are appended, the list's order kept. Every
// destination folder is opened beneath the project's folder without
// following a link: one that meets a link refuses the call ("InvalidPath").
//
// Threads: a task on the workers; the transfers run on the pool for
// blocking work, all at once. Failures: {"update_analyses": null or
// {"error": IoSerde, "resources": [inside files]}, "fs": [{"path", "error"},
// ...]} (in request order); "ProjectNotFound", "NoAnalysisRoot", and the
// fixed rejections of common.h ("InvalidPath" for a `parent` that is no
// plain rooted path or a `path` that is not absolute, before anything is
// touched).
#pragma once

#include "desktop/app/src/commands/dispatch.h"

namespace zarp::desktop::commands {

inline constexpr std::string_view kNoAnalysisRoot = "NoAnalysisRoot";

void register_analyses_add_command(HandlerTable& table);

}  // namespace zarp::desktop::commands
