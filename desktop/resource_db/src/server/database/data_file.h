// Where the search database lives: one file per running desktop program,
// "${XDG_DATA_HOME:-$HOME/.local/share}/zarp-desktop/resource_db.<pid>.sqlite3".
//
// Every run starts empty: the file of the running process is removed and
// made anew at the start, files left by processes that no longer run are
// removed with it, and the file is removed at a normal end: when its thread
// is done with it, or else when the process exits normally (from main,
// exit() or quick_exit(), while the thread may still be serving; a crash or
// a kill leaves it to the next start). The process id
// keeps two desktop programs of one user apart; a file rather than memory
// lets SQLite page a large index out and lets a developer look inside.
//
// Functions of the search database's thread; failures are the file system's
// error texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/src/result.h"

namespace zarp::resource_db {

// The folder of the database files: `configured` when given, else the
// desktop's data folder; none when neither names one.
std::optional<std::filesystem::path> resource_db_folder(const std::optional<std::filesystem::path>& configured);

// "resource_db.<pid>.sqlite3" in `folder`.
std::filesystem::path resource_db_file(const std::filesystem::path& folder, long pid);

// Creates `folder` when missing, removes the database files of processes
// that no longer run and this process's own, and returns the path of this
// process's file; the error text of a step that failed.
Result<std::filesystem::path, std::string> prepare_resource_db_file(const std::filesystem::path& folder);

// Removes `file` when the process exits normally, unless forgotten first.
// Thread-safe.
void remove_at_normal_exit(const std::filesystem::path& file);
// Removes `file` now and forgets it. Thread-safe.
void remove_now(const std::filesystem::path& file);

}  // namespace zarp::resource_db
