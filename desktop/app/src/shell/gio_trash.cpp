/*
 * Moves files to the trash by one of two routes and reports failures as a Trash error. `trash`
 * hands a path straight to GIO; `trash_entry` first tries the home trash from a held folder, and
 * falls back to `trash` only when that would cross file systems. GIO's errors pass through
 * `trash_error_from`, plain errno codes through `os_trash_error`.
 */
#include "desktop/app/src/shell/gio_trash.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "platform/src/home_trash.h"

namespace zarp::desktop::shell {

namespace {

// The errno that a GIO I/O error of the local file system stands for.
std::optional<int> errno_of(const GError* error) {
  // Codes are numbered per domain, so an equal number from another domain means something else.
  if (error->domain != G_IO_ERROR) return std::nullopt;
  switch (error->code) {
    case G_IO_ERROR_NOT_FOUND:
      return ENOENT;
    case G_IO_ERROR_EXISTS:
      return EEXIST;
    case G_IO_ERROR_IS_DIRECTORY:
      return EISDIR;
    case G_IO_ERROR_NOT_DIRECTORY:
      return ENOTDIR;
    case G_IO_ERROR_NOT_EMPTY:
      return ENOTEMPTY;
    case G_IO_ERROR_FILENAME_TOO_LONG:
      return ENAMETOOLONG;
    case G_IO_ERROR_INVALID_ARGUMENT:
      return EINVAL;
    case G_IO_ERROR_PERMISSION_DENIED:
      return EACCES;
    case G_IO_ERROR_NO_SPACE:
      return ENOSPC;
    case G_IO_ERROR_READ_ONLY:
      return EROFS;
    case G_IO_ERROR_TOO_MANY_LINKS:
      return ELOOP;
    case G_IO_ERROR_BUSY:
      return EBUSY;
    case G_IO_ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case G_IO_ERROR_TIMED_OUT:
      return ETIMEDOUT;
    default:
      return std::nullopt;
  }
}

command::error::Trash os_trash_error(int code) {
  using T = command::error::Trash;
  return T{T::Os{code, platform::describe(platform::OsError{code})}};
}

}  // namespace

command::error::Trash trash_error_from(const GError* error) {
  using T = command::error::Trash;
  std::string description = error && error->message ? error->message : "the trash failed";
  // A GIO error with a matching errno, such as G_IO_ERROR_NO_SPACE, becomes Os with ENOSPC and
  // GIO's message; one without keeps only the message, as Unknown.
  if (std::optional<int> code = error ? errno_of(error) : std::nullopt) return T{T::Os{*code, std::move(description)}};
  return T{T::Unknown{std::move(description)}};
}

Result<void, command::error::Trash> GioTrash::trash(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const gboolean trashed = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (trashed) return {};
  command::error::Trash failure = trash_error_from(error);
  // Freed only now, because trash_error_from reads the message and copies it.
  if (error) g_error_free(error);
  return Err{std::move(failure)};
}

Result<void, command::error::Trash> GioTrash::trash_entry(const platform::OpenFolder& parent,
                                                          const std::string& name) {
  auto moved = platform::trash_in_home(parent, name);
  if (moved.ok()) return {};
  // EXDEV means the rename would cross file systems; any other failure is final and does not reach
  // GIO.
  if (moved.error().code != EXDEV) return Err{os_trash_error(moved.error().code)};
  // Another file system: its own trash, found by GIO from a path, and only
  // while that path still leads to the folder held.
  const std::filesystem::path where = parent.shown();
  auto held = parent.identity();
  if (!held.ok()) return Err{os_trash_error(held.error().code)};
  struct stat now {};
  if (::stat(where.c_str(), &now) != 0) return Err{os_trash_error(errno)};
  // An inode number is unique only within its file system, so the device must match as well.
  if (now.st_dev != held->st_dev || now.st_ino != held->st_ino) return Err{os_trash_error(ELOOP)};
  return trash(where / name);
}

}  // namespace zarp::desktop::shell
