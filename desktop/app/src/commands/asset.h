// The asset commands: asset_properties_update replaces one asset's
// properties in its container's "assets.json", asset_properties_update_bulk
// edits the assets of several containers (one result per container group),
// and asset_remove_file moves an asset's file to the recycle bin, or drops the
// asset from the list when its file is already gone.
//
// Threads: synchronous commands on the "main" loop. Failures: the commands'
// error records (command_errors.h; asset_remove_file answers an error kind)
// and the fixed rejections of common.h; a refused path changes nothing.
#pragma once

#include "desktop/app/src/commands/dispatch.h"

namespace zarp::desktop::commands {

void register_asset_commands(HandlerTable& table);

}  // namespace zarp::desktop::commands
