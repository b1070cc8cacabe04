// The user's home trash written by us: an entry of a folder held open goes
// into $XDG_DATA_HOME/Trash (home_trash_folder) by a rename from that very
// folder's descriptor, so that no link met on the entry's path, and none
// planted while the move runs, can send anything else to the trash.
//
// The layout is the freedesktop one: the entry lies in "Trash/files" under a
// free name, and "Trash/info/<that name>.trashinfo" says where it came from:
//
//   [Trash Info]
//   Path=<its absolute path, percent-encoded>
//   DeletionDate=<local time, YYYY-MM-DDThh:mm:ss>
//
// Missing folders of the trash are created (the trash and its two folders
// with mode 0700); the trash's own path is the user's and is followed as it
// is. A name is claimed by creating its ".trashinfo" exclusively (never
// through a link), so that two trashes, of this process or another, never
// take one name: the entry's own name first, then "<name>.2", "<name>.3" and
// so on, each cut short where "<name>.trashinfo" would be too long a name
// (NAME_MAX bytes), so that an entry with a long name can be trashed too. The
// entry then takes that name by a rename that never replaces anything
// (rename_at_no_replace, fs.h, the claim standing in for the flag a file
// system may refuse); when the rename fails the claimed ".trashinfo" is
// removed again.
//
// Thread-safe; the environment is read afresh on every call. Failures are
// `OsError` values carrying the errno, nothing throws: ENOENT when the entry
// is missing or no home trash can be named (neither XDG_DATA_HOME nor HOME
// is absolute), EXDEV when the entry lies on another file system (or mount)
// than the home trash (nothing is written then: that file system's own trash
// is the caller's business), or the errno of the creation, the write or the
// rename.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/src/confined_folder.h"
#include "platform/src/file.h"
#include "platform/src/result.h"

namespace zarp::platform {

// $XDG_DATA_HOME/Trash ($HOME/.local/share/Trash when XDG_DATA_HOME is unset
// or not absolute); nullopt when neither is absolute. Not checked to exist.
std::optional<std::filesystem::path> home_trash_folder();

// Where an entry went: its name in "files" (and, with ".trashinfo", in "info").
struct HomeTrashed {
  std::string name;
};

// Moves the entry `name` of `parent` (one name; a link there goes as the
// link, never followed) into the home trash.
Result<HomeTrashed, OsError> trash_in_home(const OpenFolder& parent, const std::string& name);

}  // namespace zarp::platform
