// container_duplicate: a copy of a container and every sub-container below
// it, beside it under a free name ("Sample" → "Sample (1)"), carrying the
// containers' records under new ids (properties, associations, settings)
// and none of their files: no assets, no flags, no data.
//
// The copy is built whole in a hidden temporary folder beside the container
// (the daemon ignores it), in its sub-folder "data", and then renamed to its
// final name in one step that never replaces an entry; the temporary folder
// is removed on every path. The walk of the container's tree visits folders
// only, skips hidden ones and those the ignore files (".zarpignore", git's)
// exclude, and is iterative. A rename that fails with PermissionDenied is
// tried again after 50 ms, 20 attempts in all. "/" (the data folder) is
// refused: its copy would land beside it, outside the data tree.
//
// Threads: a task on the workers; all file work runs inline on it; no lock.
// Failures: {"Filename": kind}, {"Tmp": kind}, {"Duplicate": [[path,
// failure], ...]} (every folder that failed, in walk order; nothing moved),
// {"Move": kind}; the fixed rejections of common.h.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "desktop/app/src/commands/dispatch.h"
#include "desktop/lib/src/command_errors.h"
#include "platform/src/confined_folder.h"
#include "platform/src/result.h"

namespace zarp::desktop::commands {

// The copy of the container `name` of the folder `parent` beside it, as the
// command makes it; `pause` sleeps between rename attempts. Everything is
// made beneath the temporary folder held open, exclusively and never through
// a link, and the staging folder is renamed only while it is still the one
// made (else {"Move": "NotFound"}).
Result<void, command::graph::error::duplicate::Error> duplicate_container_in(
    const platform::OpenFolder& parent, const std::string& name,
    const std::function<void(std::chrono::milliseconds)>& pause);
// The same for the container folder `folder` (its parent opened by path).
Result<void, command::graph::error::duplicate::Error> duplicate_container_folder(
    const std::filesystem::path& folder,
    const std::function<void(std::chrono::milliseconds)>& pause);

void register_container_duplicate_command(HandlerTable& table);

}  // namespace zarp::desktop::commands
