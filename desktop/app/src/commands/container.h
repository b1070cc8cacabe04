// The container commands: container_rename and container_rename_bulk rename
// container folders (never replacing an entry, never the data folder "/"),
// container_properties_update and container_analysis_associations_update
// replace the properties or the associations of one "container.json", their
// bulk forms edit several, one result per container; remove_flag and
// remove_all_flags rewrite a container's "flags.json".
//
// Threads: synchronous commands on the "main" loop; each call blocks it for
// one daemon request and its file work. Failures: the commands' error records
// (command_errors.h) and the fixed rejections of common.h; a refused path or
// name changes nothing.
#pragma once

#include "desktop/app/src/commands/dispatch.h"

namespace zarp::desktop::commands {

void register_container_commands(HandlerTable& table);

}  // namespace zarp::desktop::commands
