// properties_update_bulk_mixed: one edit of kind, description, tags and
// metadata for a selection of containers and of assets, the containers first;
// it answers [container results, asset group results].
//
// Threads: a synchronous command on the "main" loop. Failures: an unknown
// project rejects with null; the fixed rejections of common.h otherwise; a
// refused path changes nothing.
#pragma once

#include "desktop/app/src/commands/dispatch.h"

namespace zarp::desktop::commands {

void register_mixed_bulk_commands(HandlerTable& table);

}  // namespace zarp::desktop::commands
