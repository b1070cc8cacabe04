// The in-program lock of one project file, for a read-modify-write of it
// ("container.json", "assets.json", "flags.json"): every part of a program
// that rewrites such a file whole (the desktop's commands, the analysis
// runner's flags step) takes the lock of its path first, so two changes made
// at once lose neither.
//
// Paths are compared as given, lexically normalised: a caller locks the path
// it then reads and writes. The lock orders this program's threads only;
// another program writing the same file is not ordered by it.
//
// Thread-safe; nothing here fails. Entries live as long as the program (a
// project has few files that are rewritten, and a mutex may not go while a
// thread waits on it).
#pragma once

#include <filesystem>
#include <mutex>

namespace zarp::local {

// The lock of `file`, held until the returned lock goes.
std::unique_lock<std::mutex> lock_project_file(const std::filesystem::path& file);

}  // namespace zarp::local
