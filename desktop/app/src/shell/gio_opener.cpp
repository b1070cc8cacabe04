/*
 * Opens a path by checking that it exists, turning it into a file URI and asking GIO to launch the
 * default program for it, then reduces a failure to an ErrorKind.
 */
#include "desktop/app/src/shell/gio_opener.h"

#include <gio/gio.h>

#include <string>

#include "platform/src/log.h"

namespace zarp::desktop::shell {

Result<void, ErrorKind> GioOpener::open(const std::filesystem::path& path) {
  // GIO would report a missing file only as a type without a program.
  std::error_code ec;
  // Links are followed, so a link to nothing is NotFound; a path below a folder that may not be
  // searched is PermissionDenied.
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) return Err{ec == std::errc::permission_denied ? ErrorKind::PermissionDenied
                                                                                      : ErrorKind::NotFound};
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  const gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (launched) return {};
  ErrorKind kind = ErrorKind::Other;
  if (error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_PERMISSION_DENIED)
    kind = ErrorKind::PermissionDenied;
  // Logged before the error is freed, since the caller gets only the kind.
  platform::log_warn("cannot open " + path.string() + ": " + (error && error->message ? error->message : "?"));
  if (error) g_error_free(error);
  return Err{kind};
}

}  // namespace zarp::desktop::shell
