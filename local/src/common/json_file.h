// How the store reads and writes its JSON files: one UTF-8 JSON value per
// file, written pretty with a two-space indent and no byte after the value.
//
// Reading is load_json_file (core/src/project/io_serde.h): an IoSerde on
// failure, `Io` with the kind for open and read failures, `Serde` with the
// reader's exact text otherwise.
//
// Writing is atomic: the whole text is built first, written to a temporary
// file named with kTmpPrefix in the same folder, flushed, and renamed over
// the target. A failed write leaves the target as it was (or absent) and
// removes the temporary file, so no file of the store is ever left
// truncated. A value without JSON form (a path that is not UTF-8) is refused
// before anything is written. Writers never create the folder; the callers
// that must, do it first. A file in a ".zarp" folder is written only into
// that folder itself: a ".zarp" that is a link fails the write with
// FilesystemLoop, and nothing is written through it.
//
// A write cut short by the end of its process (kill -9, a crash, power
// loss) leaves its temporary file behind, and a command that stages a copy
// its temporary folder. Loaders remove such files and folders when they meet
// them (remove_stale_temporaries, remove_if_stale_temporary_folder_at), but
// only once they are older than kStaleTemporaryAge: a younger one may belong
// to a writer that is still at work.
//
// No lock is taken; two writers of one file are not ordered, the later
// rename wins. Thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json/record.h"
#include "core/src/project/io_serde.h"
#include "local/src/common/io_error.h"
#include "platform/src/result.h"

namespace zarp::local {

using zarp::load_json_file;

// The pretty text of `value`. Fails with InvalidData and the writer's text
// ("path contains invalid UTF-8 characters") for a value without JSON form.
template <class T>
Result<std::string, IoError> to_pretty_json(const T& value) {
  auto text = json::encode_pretty(value);
  if (!text.ok()) return Err{IoError{ErrorKind::InvalidData, text.error().text()}};
  return std::move(text).value();
}

// Writes `text` to `path` atomically, creating the file when it is absent.
// Fails with the error of the step that failed (NotFound for a missing
// folder, IsADirectory when `path` is a folder).
Result<void, IoError> write_file_atomically(const std::filesystem::path& path, std::string_view text);

// As write_file_atomically, for a file that must already exist: fails with
// NotFound, and creates nothing, when `path` (or its folder) is missing.
Result<void, IoError> replace_existing_file(const std::filesystem::path& path, std::string_view text);

// One file of write_files_together.
struct FileWrite {
  std::filesystem::path path;
  std::string text;
};

// Writes every file as write_file_atomically does, but made durable together
// (platform::replace_files_atomically: all temporary files, one flush, the
// renames, one more flush): a large batch costs about one flush instead of
// one per file. Returns one result per write, in order; a failed write
// leaves its file as it was and does not stop the others.
std::vector<Result<void, IoError>> write_files_together(const std::vector<FileWrite>& writes);

// The value's pretty text written with write_file_atomically.
template <class T>
Result<void, IoError> write_json_file(const std::filesystem::path& path, const T& value) {
  std::string text = ZARP_TRY(to_pretty_json(value));
  return write_file_atomically(path, text);
}

// The value's pretty text written with replace_existing_file.
template <class T>
Result<void, IoError> replace_json_file(const std::filesystem::path& path, const T& value) {
  std::string text = ZARP_TRY(to_pretty_json(value));
  return replace_existing_file(path, text);
}

// How old a temporary file must be before a loader takes it for a leftover.
inline constexpr std::chrono::seconds kStaleTemporaryAge{3600};

// Removes every regular file directly in `folder` whose name begins with
// kTmpPrefix and whose last modification is more than `older_than` (an hour
// unless the caller knows that no write of its own is in flight) before
// now. Best effort: a folder that cannot be listed, and an entry that
// cannot be removed, are passed over. Returns how many files were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     std::chrono::seconds older_than = kStaleTemporaryAge);

// Removes every regular file directly in `folder` whose name begins with
// kTmpPrefix, whatever its age: for a folder whose files were just found to
// be a copy of another's, where such a file is a copy of a write that was
// in flight in the original, which no writer will ever finish. Best effort
// as remove_stale_temporaries. Returns how many files were removed.
std::size_t remove_copied_temporaries(const std::filesystem::path& folder);

// The same for one entry met in a listing: removes `entry` when its name
// begins with kTmpPrefix and it is a regular file last modified more than
// kStaleTemporaryAge ago. Returns whether it was removed.
bool remove_if_stale_temporary(const std::filesystem::path& entry);
// The same for the entry `name` of the open folder `dir_fd`.
bool remove_if_stale_temporary_at(int dir_fd, const char* name);
// The same for a temporary folder: a command that stages its work in one
// (a duplicated container's copy) and is cut short leaves it behind with
// what it had written. Removes the folder `name` of `dir_fd` with all it
// holds (no link followed, platform::remove_tree_at) when its name begins
// with kTmpPrefix and it was last modified more than kStaleTemporaryAge ago.
// Returns whether it was removed.
bool remove_if_stale_temporary_folder_at(int dir_fd, const char* name);

// Creates `folder` with every missing ancestor; an existing folder is
// success. Fails with the error of the creation that failed.
Result<void, IoError> create_folder_all(const std::filesystem::path& folder);

// Creates the ".zarp" folder of `folder`, which must exist: a folder renamed
// or removed while its records are written is never created again under its
// old name. An existing ".zarp" folder is success (a link of that name
// fails with AlreadyExists); a missing `folder` fails with NotFound.
Result<void, IoError> create_app_dir(const std::filesystem::path& folder);

}  // namespace zarp::local
