// Events of asset files: files lying directly in a container folder of a
// project's data tree, created, removed or renamed. A file that is an asset
// of its container changes the asset's presence or path; a file that is not
// yet one is reported as an AssetFile update or, with sync_records on,
// registered as a new asset by rewriting the container's "assets.json"
// (whose reload then reports the change). A removed asset's entry leaves
// "assets.json" the same way with sync_records on.
//
// Main thread only; the container node's lock is held only while its asset
// list is read. Never fails as a value: what ordinary input can reach (no
// project, no container, a second removal, a rename of a file that is no
// asset) is logged and dropped or handled as the removal and creation it
// amounts to; a prepared state action that fails is a broken invariant.
#pragma once

#include <vector>

#include "local/fs_daemon/src/event.h"
#include "local/project_daemon/src/event/event_context.h"
#include "local/project_daemon/src/state/update.h"

namespace zarp::project_daemon {

// REQUIRES: the event's kind is AssetFile.
std::vector<Update> handle_asset_file_event(EventContext& context, const fs_daemon::Event& event);

}  // namespace zarp::project_daemon
