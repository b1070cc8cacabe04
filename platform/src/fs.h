// The file-system calls of the local store on Linux: canonical paths, folder
// creation, a rename that refuses to replace, the atomic replacement of a
// file's content, the per-user configuration folders, and the hidden mark.
//
// Stateless free functions; thread-safe as the calls beneath them. Calls that
// a failure test needs to break (open, write, fsync, close, rename, unlink,
// the no-replace rename) go through the seam of file.h. Failures are
// `OsError` values carrying the errno; nothing here throws.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/src/file.h"
#include "platform/src/result.h"

namespace zarp::platform {

// The canonical form of `path` (realpath(3): absolute, links resolved, no
// "." or ".." left). Fails with the errno of realpath, ENOENT for a path
// that does not exist.
Result<std::filesystem::path, OsError> canonical_path(const std::filesystem::path& path);

// `path` with its folder in canonical form and its own last name kept as it
// is, so that a symbolic link at `path` stays itself. Fails with the errno of
// the folder's canonicalisation (ENOENT when the folder does not exist);
// whether the entry itself exists is not looked at. A path whose last
// component is no name ("/", "..") is canonicalised whole.
Result<std::filesystem::path, OsError> canonical_parent_path(const std::filesystem::path& path);

// Whether `path` names an entry whose metadata can be read, links followed.
// Every failure is false.
bool entry_exists(const std::filesystem::path& path);
// Whether `path` names an entry itself, links not followed: a link whose
// target is missing is there. Every failure is false.
bool entry_itself_exists(const std::filesystem::path& path);
// Whether `path` names a folder, links followed. Every failure is false.
bool is_folder(const std::filesystem::path& path);
// Whether `path` names a folder itself, not a link to one. Every failure is
// false.
bool is_real_folder(const std::filesystem::path& path);
// Whether `path` names a regular file itself, not a link to one. Every
// failure is false.
bool is_real_file(const std::filesystem::path& path);

// When the entry at `path` (links not followed) was made, in nanoseconds
// since the epoch: its birth time, which a rename keeps and a copy does not.
// None when the file system keeps no birth time or the entry cannot be read.
std::optional<int64_t> birth_time(const std::filesystem::path& path);
// When the entry at `path` (links not followed) last changed, in
// nanoseconds since the epoch: its status change time, which a name made,
// removed or renamed in a folder moves, as do the entry's own rename and a
// change of its times or rights. None when the entry cannot be read.
std::optional<int64_t> change_time(const std::filesystem::path& path);

// Creates the folder `path` alone (its parent must exist). Fails with
// ENOENT for a missing parent and EEXIST for a name that is taken, whatever
// the entry there is.
Result<void, OsError> create_folder(const std::filesystem::path& path);
// Creates `path` and every missing ancestor; an existing folder is success.
// Fails with the errno of the first creation that failed (ENOTDIR or EEXIST
// when a file stands where a folder must be).
Result<void, OsError> create_folders(const std::filesystem::path& path);
// Removes the folder `path` when it is empty (rmdir(2)). Fails with its
// errno: ENOTEMPTY for a folder that holds anything, ENOENT when missing.
Result<void, OsError> remove_empty_folder(const std::filesystem::path& path);

// Renames `from` to `to` only when nothing is at `to` (renameat2 with
// RENAME_NOREPLACE, or its stand-in of rename_at_no_replace where a file
// system refuses the flag). Fails with EEXIST when `to` is taken, and with
// the call's errno otherwise; nothing is replaced in any case.
Result<void, OsError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames the entry `from` of the folder `from_dir` to `to` in `to_dir`
// (descriptors, or AT_FDCWD for paths) only when nothing stands at `to`.
// Some network and FUSE file systems refuse RENAME_NOREPLACE with EINVAL;
// there the name is taken another way that cannot replace either: an entry
// that is no folder (a link goes as the link) gets the new name as a hard
// link, which never replaces, and then loses its old one; a folder, which
// has no hard links, is renamed plainly only when the caller already holds
// `to` by an exclusive claim of its own (`to_claimed`) and nothing stands
// there. Fails with EEXIST when `to` is taken, EINVAL for a folder without
// a claim on such a file system, and the errno of the call that failed
// otherwise; a failure leaves the entry under its old name.
Result<void, OsError> rename_at_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                           bool to_claimed = false);

// Removes the folder `name` of the folder `dir_fd` with everything in it,
// never following a link: a link inside goes as the link, and what it names
// stays. One descriptor per level of the tree is held while it is removed;
// the walk is iterative, so a deep tree does not deepen the stack. Best
// effort: what cannot be opened or removed is passed over, and the folders
// above it then stay. Returns whether the folder itself went.
bool remove_tree_at(int dir_fd, const std::string& name);

// How the folder of a replaced file may be reached at its last name.
enum class FolderLink {
  // A link there is gone through: a folder the user keeps elsewhere.
  Followed,
  // The folder must be itself there: a link in its place fails with ELOOP,
  // and so does any failure to hold the folder open (the write never falls
  // back to the path's text). For folders that are only ever this system's
  // own, where a link can only lead the write out of where it belongs.
  Refused,
};

// Replaces the content of the file `path` with `bytes` so that a reader sees
// either the old content or the new, never a part: the bytes go to a new
// file `tmp_name` in the same folder (created exclusively), are flushed to
// disk, and the new file is renamed over `path`. A file that is replaced
// keeps its permission bits; a link at `path` is replaced by the new file,
// not followed. On any failure the temporary file is removed
// and `path` keeps what it held (or stays absent).
// The folder is reached as `folder_link` says.
// REQUIRES: `tmp_name` is a single name component.
// Fails with the errno of the step that failed: ENOENT when the folder is
// missing, EEXIST when `tmp_name` is taken, EISDIR when `path` is a folder;
// EINTR, touching nothing, once the process is stopping (stop_requested,
// stop_signals.h), so that a stop never waits for more writes to begin.
Result<void, OsError> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                              const std::string& tmp_name,
                                              FolderLink folder_link = FolderLink::Followed);

// Returns once no call of replace_file_atomically or replace_files_atomically
// is under way. After stop_requested() none begins to touch the disk, so a
// stopping process that waits here may end at once with every file whole
// and no temporary file left.
void wait_until_no_file_replacement_in_flight();

// One file of replace_files_atomically: the target, its new content, and
// the name of its temporary file in the target's folder.
struct FileReplacement {
  std::filesystem::path path;
  std::string_view bytes;
  std::string tmp_name;
  FolderLink folder_link = FolderLink::Followed;
};

// From this many files on, replace_files_atomically flushes whole file
// systems instead of each file.
inline constexpr std::size_t kWholeFileSystemFlushFrom = 32;

// Replaces many files as replace_file_atomically does each, but made durable
// together: every new content goes to its temporary file first, then one
// flush per file system (syncfs) makes all of them durable at once, then
// each is renamed over its target, and a second flush per file system makes
// the renames (the folders) durable. A reader sees each file old or new,
// never a part; after the call returns, every replacement that succeeded
// survives a crash. Far cheaper than a flush per file for a large batch. A
// batch of fewer than kWholeFileSystemFlushFrom files flushes each file
// (once all are written) before its rename and then each folder once
// instead, so that a small batch does not wait for what other programs left
// unflushed.
// Returns one result per entry, in order (each EINTR, touching nothing, once
// the process is stopping); a failed entry leaves its target
// as it was and its temporary file removed, and does not stop the others.
// A failed first flush fails every entry of its file system (nothing
// renamed); a failed flush of the renames fails the entries it covers,
// though they were renamed (the new content is in place but may not survive
// a crash).
// REQUIRES: every `tmp_name` is a single name component.
std::vector<Result<void, OsError>> replace_files_atomically(const std::vector<FileReplacement>& files);

// The per-user configuration folder of the application `app_name`:
// $XDG_CONFIG_HOME/<app_name>, or $HOME/.config/<app_name> when
// XDG_CONFIG_HOME is unset, empty or not absolute. None when neither gives an
// absolute folder. Read afresh from the environment on every call; the
// folder is not created.
std::optional<std::filesystem::path> config_folder(std::string_view app_name);

// The per-user data folder of the application `app_name`:
// $XDG_DATA_HOME/<app_name>, or $HOME/.local/share/<app_name> when
// XDG_DATA_HOME is unset, empty or not absolute; read and checked like
// config_folder.
std::optional<std::filesystem::path> data_folder(std::string_view app_name);

// Hidden is a name beginning with "." on Linux: there is no attribute to set
// or clear, so both succeed without touching the entry.
Result<void, OsError> hide_path(const std::filesystem::path& path);
Result<void, OsError> unhide_path(const std::filesystem::path& path);

// `count` characters drawn independently and uniformly from `alphabet`
// (getrandom(2)). REQUIRES: 0 < alphabet.size() <= 256.
std::string random_from_alphabet(std::string_view alphabet, size_t count);

}  // namespace zarp::platform
