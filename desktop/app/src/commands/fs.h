// add_file_system_resources: files and folders dropped onto containers are
// copied (under a free name) or moved (under their own name) into the
// containers' folders. The daemon makes them assets and containers; for each
// copied file the command leaves a waiter in the desktop State that, once
// the daemon reports the container's asset list holding the new file, sets
// the asset's `kind` (the project's `asset_drag_drop_kind`) and `creator`
// (the user active when the command ran) in "assets.json".
//
// Nothing is ever replaced: a copy claims its free name (fs_transfer.h), a
// move renames without replacing and fails with AlreadyExists on a taken
// name. The container's folder is opened beneath the project's folder
// without following a link and worked in through that descriptor
// (common.h). A copied file is written unnamed and appears under its free
// name only whole. A copied folder's whole tree is copied inside its
// resource's job by one bounded walk, however deep, every entry created
// exclusively and never through a link (copy_dir.h). A folder, or a link
// to one, that holds the container is InvalidInput: it would be copied into
// itself. A file's waiter is registered for the name picked before its bytes
// are copied, and moved to the name it finally takes, so the daemon's update
// can never come first; it is taken back when the copy fails, and expires
// after ten minutes when its update never comes.
//
// Threads: a task on the workers; each resource's file work runs on the pool
// for blocking work, all resources of a call at once. Waiters act on the
// update listener's thread, under the lock of the "assets.json" they change.
// Failures: the (source path, error kind) pair of every failed operation, in
// the order the operations finished; the fixed rejections of common.h for
// the daemon, an unknown project and a refused graph path ("InvalidPath",
// before anything is touched).
#pragma once

#include "desktop/app/src/commands/dispatch.h"

namespace zarp::desktop::commands {

void register_fs_commands(HandlerTable& table);

}  // namespace zarp::desktop::commands
