// The freedesktop trash on Linux: where trashed items lie, and whether a
// path lies in the trash.
//
// Trashed items lie in the "files" folder of a trash: the user's home trash
// $XDG_DATA_HOME/Trash/files ($HOME/.local/share when XDG_DATA_HOME is unset
// or not absolute), and on every mounted file system <mount>/.Trash/<uid>/files
// and <mount>/.Trash-<uid>/files (mount points from /proc/self/mountinfo).
// The environment and the mount table are read afresh on every call.
// Stateless; thread-safe. Nothing fails: an unreadable mount table gives the
// home trash alone.
#pragma once

#include <filesystem>
#include <vector>

namespace zarp::platform {

// The "files" folders of every trash, the home trash first; whether they
// exist is not checked.
std::vector<std::filesystem::path> trash_files_folders();

// Whether `path` lies inside one of those folders (the folder itself does
// not count). Compared by components as given, without resolving links.
bool is_in_trash(const std::filesystem::path& path);

}  // namespace zarp::platform
