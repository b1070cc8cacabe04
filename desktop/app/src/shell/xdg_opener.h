// The shell's opener: a file or folder opened with the program that the
// desktop associates with its type, by starting `xdg-open` with the argument
// vector ["xdg-open", path] (posix_spawnp, found on PATH; never through a
// shell, so no character of the path is ever interpreted) and waiting for it
// to end. xdg-open leaves the program it starts running on its own.
//
// xdg-open runs in a session of its own, with standard input, output and
// error on /dev/null (the headless program's standard output is its
// protocol). Stateless; thread-safe; the caller waits while xdg-open runs.
// Failures: a path that does not exist is NotFound and one that may not be
// looked at PermissionDenied (xdg-open is not started then); xdg-open that
// cannot be started fails with the kind of its errno (NotFound when it is
// not installed); xdg-open that ends with a failure status, or by a signal,
// is Other.
#pragma once

#include "desktop/app/src/shell/services.h"

namespace zarp::desktop::shell {

class XdgOpener final : public Opener {
 public:
  Result<void, ErrorKind> open(const std::filesystem::path& path) override;
};

}  // namespace zarp::desktop::shell
