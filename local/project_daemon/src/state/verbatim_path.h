// The verbatim form of a path: the form in which the daemon holds the paths
// of the application files and of the watcher's events, so that a path that
// came from canonicalisation and one taken as reported compare equal.
//
// On this platform the verbatim form of a path is the path itself: there is
// no prefix to add, and nothing touches the disk. Both forms cannot fail;
// pure functions, thread-safe.
#pragma once

#include <filesystem>
#include <utility>

namespace zarp {

// The path in verbatim form; returned without a copy.
inline std::filesystem::path make_verbatim_path(std::filesystem::path&& path) { return std::move(path); }

// A verbatim copy of the path; the caller's path is left unchanged.
inline std::filesystem::path make_verbatim_path(const std::filesystem::path& path) { return path; }

}  // namespace zarp
