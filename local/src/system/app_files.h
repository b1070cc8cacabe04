// The application's own files in the store's configuration folder
// (layout.h): the project manifest "project_manifest.json" (the registered
// project folders, an array of path texts in order of registration), the
// user manifest "users.json" (an array of User records) and the local
// configuration "local_config.json" (the Config naming the active user).
//
// Each record is a plain snapshot owned by its caller, together with the
// path it was loaded from; `save` writes it back there, atomically
// (json_file.h), pretty with a two-space indent. Every load reads the file
// afresh. The strict loads fail with Io NotFound for a missing file; the
// `load_or_default` forms give the empty record where a missing file is the
// normal first state.
//
// Read-modify-write: a caller that loads one of these files to change and
// save it holds an AppFileLock for the file meanwhile. The lock orders the
// threads of this program (one mutex per file) and the two programs (an
// advisory flock on the configuration folder, which outlives the files'
// atomic replacement), so concurrent edits lose no update. Plain loads and
// saves take no lock. Thread-safe.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "core/src/project/io_serde.h"
#include "core/src/project/user.h"
#include "local/src/common/io_error.h"
#include "platform/src/file_lock.h"
#include "platform/src/result.h"

namespace zarp::local {

// Exclusive use of one application file for a read-modify-write.
class AppFileLock {
 public:
  // Waits for the file's in-program lock, then for the flock of its folder.
  // With `create_folder` the folder is created first (with its ancestors);
  // without it, or when the folder cannot be created or opened, only the
  // in-program lock is held (there is then no file another program could
  // change). Never fails.
  static AppFileLock acquire(const std::filesystem::path& file, bool create_folder);

 private:
  AppFileLock(std::unique_lock<std::mutex> in_program, std::optional<platform::FileLock> across)
      : in_program_(std::move(in_program)), across_(std::move(across)) {}
  std::unique_lock<std::mutex> in_program_;
  std::optional<platform::FileLock> across_;  // released before the mutex
};

struct ProjectManifest {
  std::vector<std::filesystem::path> projects;  // as stored, file order
  std::filesystem::path path;                   // the file it came from

  // Strict: fails with Io NotFound for a missing file or configuration
  // folder, Io with the kind when the file cannot be opened or read, Serde
  // with the reader's text when it is not an array of strings.
  static Result<ProjectManifest, IoSerde> load();
  // As load, but a missing file (NotFound) gives an empty list.
  static Result<ProjectManifest, IoSerde> load_or_default();

  // Appends `project` unless an equal path (same_path) is stored already.
  void push(std::filesystem::path project);
  // Creates the configuration folder when missing, then writes the list.
  // Fails with the creation's or the write's error; a path that is not
  // UTF-8 fails with InvalidData before anything is written.
  Result<void, IoError> save() const;

  // Registers the canonical form of `project` (links resolved) unless an
  // equal path is stored. Fails with Io and the kind when the path cannot be
  // canonicalised (nothing read or written), with the load's IoSerde, or
  // with Io and the save's kind. Checks nothing else about the path.
  static Result<void, IoSerde> insert(const std::filesystem::path& project);
  // Drops every entry equal to `project` (compared as given) and saves,
  // also when nothing was dropped. Fails with the strict load's IoSerde (no
  // file is created) or Io and the save's kind.
  static Result<void, IoSerde> remove(const std::filesystem::path& project);
};

struct UserManifest {
  std::vector<User> users;  // file order
  std::filesystem::path path;

  // As ProjectManifest::load / load_or_default, for "users.json".
  static Result<UserManifest, IoSerde> load();
  static Result<UserManifest, IoSerde> load_or_default();
  // Creates the configuration folder when missing, then writes the users.
  Result<void, IoError> save() const;
};

struct LocalConfig {
  Config config;
  std::filesystem::path path;

  // Strict: fails with Io and the kind when the file cannot be opened
  // (NotFound when missing) or read, Serde when it is not a Config.
  static Result<LocalConfig, IoSerde> load();
  // A file that cannot be opened, for whatever reason, gives a
  // configuration without active user; one that opens but cannot be read or
  // parsed fails as load. Fails with Io NotFound without configuration folder.
  static Result<LocalConfig, IoSerde> load_or_default();
  // Writes the configuration; does not create the folder (a missing folder
  // fails with NotFound, nothing created).
  Result<void, IoError> save() const;
};

}  // namespace zarp::local
