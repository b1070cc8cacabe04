// Path comparison of the watcher: component by component, exactly (letter
// case counts); repeated and trailing separators make no difference. No disk
// access; thread-safe.
#pragma once

#include <filesystem>

namespace zarp::fs_daemon {

// True when both paths have the same components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace zarp::fs_daemon
