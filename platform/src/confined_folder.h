// Folders reached beneath a folder held open, never through a symbolic
// link, and what is created in them: the one way the commands that work on
// a project's folders find and fill them, so that no link inside the
// project, and no link planted while a command runs, can lead a write out
// of the project.
//
// An `OpenFolder` owns one descriptor of a folder (O_PATH, close-on-exec)
// and gives a path that goes through it ("/proc/self/fd/N"), so that the
// calls that take paths work inside that very folder wherever it is moved
// meanwhile. Without "/proc" the path is the folder's own text path, and
// only the *at calls below stay bound to the descriptor. Move-only; one
// thread at a time.
//
// The free functions are thread-safe as the calls beneath them. Failures
// are `OsError` values carrying the errno; nothing here throws. A link met
// where a folder must be fails with ELOOP, a component that leaves the
// folder ("..", an absolute path) with EXDEV.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/src/file.h"
#include "platform/src/result.h"

namespace zarp::platform {

class OpenFolder;
Result<OpenFolder, OsError> open_beneath(const OpenFolder& root, const std::filesystem::path& relative,
                                         bool create_missing);

class OpenFolder {
 public:
  OpenFolder() = default;
  ~OpenFolder();
  OpenFolder(OpenFolder&& other) noexcept;
  OpenFolder& operator=(OpenFolder&& other) noexcept;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  // Opens `folder` (links in its path followed: the caller trusts it, as a
  // project's own folder). Fails with the errno of open(2); ENOTDIR for an
  // entry that is no folder.
  static Result<OpenFolder, OsError> open(const std::filesystem::path& folder);

  int fd() const { return fd_; }
  // The path to work through.
  const std::filesystem::path& path() const { return path_; }
  // The folder's path as text, for messages and for what must name the
  // folder outside this process (where it is now when it was moved).
  std::filesystem::path shown() const;
  // The identity (st_dev, st_ino) of the folder.
  Result<struct stat, OsError> identity() const;

 private:
  friend Result<OpenFolder, OsError> open_beneath(const OpenFolder&, const std::filesystem::path&, bool);
  friend Result<OpenFolder, OsError> create_folder_in(const OpenFolder&, const std::string&);
  OpenFolder(int fd, std::filesystem::path shown);
  int fd_ = -1;
  std::filesystem::path path_;
  std::filesystem::path shown_;
};

// Opens the folder `relative` beneath `root`, one component at a time,
// without following a link (openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS, or openat with O_NOFOLLOW per component where
// openat2 is missing). An empty `relative` (or one of "." alone) opens
// `root` itself again. With `create_missing`, missing folders are created
// on the way (mkdirat under the folder above, then opened without
// following). Fails with ELOOP for a link, EXDEV for ".." or an absolute
// path, ENOENT for a missing folder, ENOTDIR for an entry that is no
// folder, or the creation's errno.
Result<OpenFolder, OsError> open_beneath(const OpenFolder& root, const std::filesystem::path& relative,
                                         bool create_missing = false);

// Creates the folder `name` in `parent` exclusively (a name taken by
// anything, a link included, fails with EEXIST) and opens it without
// following a link (ELOOP when a link took its place meanwhile).
Result<OpenFolder, OsError> create_folder_in(const OpenFolder& parent, const std::string& name);

// The entry `name` of `parent`, not followed: its stat, or the errno.
Result<struct stat, OsError> entry_in(const OpenFolder& parent, const std::string& name);

// Renames the entry `from` of `parent` to `to` in the same folder, both
// names taken under the descriptor and neither followed, unless something
// is at `to`: fails with EEXIST then (nothing replaced), or the call's
// errno.
Result<void, OsError> rename_in(const OpenFolder& parent, const std::string& from, const std::string& to);

// A regular file copied whole into a folder before it gets a name: its
// bytes are written to an unnamed file of the folder (O_TMPFILE), or where
// the file system has none to a new ".~zarptmp." file created exclusively,
// and the file then takes its name by a link (or a rename) that never
// replaces an entry. A killed copy leaves no file under a real name.
// Destroying an unnamed copy that took no name removes it. Move-only.
class UnnamedCopy {
 public:
  // Copies the regular file `from` (links followed) into `into`, with
  // `from`'s permission bits. `before_bytes` runs once the unnamed file
  // exists and before any byte is copied. `tmp_name` is the name the
  // fallback uses. Fails with ENOENT for a missing source, EISDIR for a
  // folder, EINVAL for any other entry that is no regular file (nothing
  // created then), or the errno of the creation or the copy.
  static Result<UnnamedCopy, OsError> copy(const std::filesystem::path& from, const OpenFolder& into,
                                           const std::string& tmp_name,
                                           const std::function<void()>& before_bytes = {});
  // Gives the copy the name `name` in its folder unless something is
  // there: fails with EEXIST (the copy stays unnamed, another name may be
  // tried) or the call's errno.
  Result<void, OsError> name(const std::string& name);

  UnnamedCopy(UnnamedCopy&& other) noexcept;
  UnnamedCopy& operator=(UnnamedCopy&&) = delete;
  UnnamedCopy(const UnnamedCopy&) = delete;
  ~UnnamedCopy();

 private:
  UnnamedCopy(int dir, int fd, std::optional<std::string> tmp) : dir_(dir), fd_(fd), tmp_(std::move(tmp)) {}
  int dir_ = -1;  // a duplicate of the folder's descriptor
  int fd_ = -1;
  std::optional<std::string> tmp_;  // the fallback's temporary name, until named
  bool named_ = false;
};

}  // namespace zarp::platform
