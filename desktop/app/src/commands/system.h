// The commands that reach the operating system for the front end without
// touching a project: the three dialogs (pick_folder,
// pick_folder_with_location, pick_file_with_location), file_size, open_file
// and target_os.
//
// Dialogs answer the chosen path or null (cancelled; the headless build
// cancels every dialog). file_size answers one size per path, in order: a
// regular file's length, or a folder's total of the regular files below it
// (an iterative walk that never follows a link inside the folder and skips
// what it cannot read); a path that is neither, does not exist or is a
// dangling link fails the call with the pairs [path, kind] of every path
// that failed, in order; a relative path fails with "InvalidInput". open_file opens one path, given as one argument and
// never as a command line, with the desktop's program for it (the
// application's Opener); a path with a ".." component, or whose first
// component begins with ".", is refused with "InvalidInput", a missing one
// with "NotFound". target_os answers "linux".
//
// Threads: the dialogs and file_size are tasks (pick_file_with_location
// waits on the pool for blocking work); open_file and target_os run on the
// "main" loop. Failures: as above; nothing else.
#pragma once

#include <cstdint>
#include <filesystem>

#include "desktop/app/src/commands/dispatch.h"
#include "platform/src/error_kind.h"
#include "platform/src/result.h"

namespace zarp::desktop::commands {

inline constexpr std::string_view kTargetOs = "linux";

// The size of one path as file_size measures it.
Result<uint64_t, ErrorKind> measured_size(const std::filesystem::path& path);

void register_system_commands(HandlerTable& table);

}  // namespace zarp::desktop::commands
