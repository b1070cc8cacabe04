// A container's folder on disk from its path inside the project: "/" is the
// data folder itself, "/a/b" the folder b inside the folder a of it.
//
// Pure functions; nothing touches the disk (links are not resolved, no
// folder needs to exist); thread-safe.
#pragma once

#include <filesystem>

#include "local/src/common/confined_path.h"
#include "platform/src/result.h"

namespace zarp::daemon_client {

// Whether `path` begins with the root "/".
bool is_root_path(const std::filesystem::path& path);

// `data_root` (repeated and trailing "/" and "." components dropped) joined
// with the names of `container` after its root. A container path with a
// component that is not a normal name ("/..", "/a/../b", "/.") is refused
// with the join's reason, since appended as it stands it would reach outside
// the data folder. A `data_root` that is not absolute, or a `container` that
// is not rooted, is a programming error of the caller and throws
// BrokenInvariant ("assertion failed: ...").
Result<std::filesystem::path, local::PathRefusal> container_path(const std::filesystem::path& data_root,
                                                                  const std::filesystem::path& container);

}  // namespace zarp::daemon_client
