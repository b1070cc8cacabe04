// The commands that change a project's container tree: create_child_container
// makes a folder (created when missing) into a new container and answers its
// id; container_trash moves a container's folder, with everything below it,
// to the recycle bin (never the data folder "/").
//
// Threads: synchronous commands on the "main" loop. Failures: the store's
// build error ("AlreadyResource", {"Save": kind}) for create_child_container,
// the error kind of a failed move for container_trash, and the fixed
// rejections of common.h.
#pragma once

#include "desktop/app/src/commands/dispatch.h"

namespace zarp::desktop::commands {

void register_graph_commands(HandlerTable& table);

}  // namespace zarp::desktop::commands
