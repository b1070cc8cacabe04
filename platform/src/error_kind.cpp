#include "platform/src/error_kind.h"

#include <cerrno>
#include <iterator>

#include "platform/src/invariant.h"

namespace zarp {
namespace {

struct ErrnoKind {
  int code;
  ErrorKind kind;
};

// The one classification of errno values. Each errno gets the kind whose
// meaning it has; what a Linux call reports differs from the codes other
// systems use (a too-long name is ENAMETOOLONG, a rename across mounts is
// EXDEV), so the rows follow errno meanings, not any other system's codes.
// Anything missing here is Other: an unclassified failure must still be
// writable, which Uncategorized is not.
// Aliases (EWOULDBLOCK = EAGAIN, EDEADLOCK = EDEADLK, ENOTSUP = EOPNOTSUPP on
// Linux) are covered by their primary name.
constexpr ErrnoKind kErrnoTable[] = {
    {ENOENT, ErrorKind::NotFound},
    {EPERM, ErrorKind::PermissionDenied},
    {EACCES, ErrorKind::PermissionDenied},
    {ECONNREFUSED, ErrorKind::ConnectionRefused},
    {ECONNRESET, ErrorKind::ConnectionReset},
    {EHOSTUNREACH, ErrorKind::HostUnreachable},
    {ENETUNREACH, ErrorKind::NetworkUnreachable},
    {ECONNABORTED, ErrorKind::ConnectionAborted},
    {ENOTCONN, ErrorKind::NotConnected},
    {EADDRINUSE, ErrorKind::AddrInUse},
    {EADDRNOTAVAIL, ErrorKind::AddrNotAvailable},
    {ENETDOWN, ErrorKind::NetworkDown},
    {EPIPE, ErrorKind::BrokenPipe},
    {EEXIST, ErrorKind::AlreadyExists},
    {EAGAIN, ErrorKind::WouldBlock},
    {ENOTDIR, ErrorKind::NotADirectory},
    {EISDIR, ErrorKind::IsADirectory},
    {ENOTEMPTY, ErrorKind::DirectoryNotEmpty},
    {EROFS, ErrorKind::ReadOnlyFilesystem},
    {ELOOP, ErrorKind::FilesystemLoop},
    {ESTALE, ErrorKind::StaleNetworkFileHandle},
    {EINVAL, ErrorKind::InvalidInput},
    {ETIMEDOUT, ErrorKind::TimedOut},
    {ENOSPC, ErrorKind::StorageFull},
    {ESPIPE, ErrorKind::NotSeekable},
    {EDQUOT, ErrorKind::QuotaExceeded},
    {EFBIG, ErrorKind::FileTooLarge},
    {EBUSY, ErrorKind::ResourceBusy},
    {ETXTBSY, ErrorKind::ExecutableFileBusy},
    {EDEADLK, ErrorKind::Deadlock},
    {EXDEV, ErrorKind::CrossesDevices},
    {EMLINK, ErrorKind::TooManyLinks},
    {ENAMETOOLONG, ErrorKind::InvalidFilename},
    {E2BIG, ErrorKind::ArgumentListTooLong},
    {EINTR, ErrorKind::Interrupted},
    {ENOSYS, ErrorKind::Unsupported},
    {EOPNOTSUPP, ErrorKind::Unsupported},
    {ENOMEM, ErrorKind::OutOfMemory},
    {EINPROGRESS, ErrorKind::InProgress},
};

constexpr bool table_is_sound() {
  for (std::size_t i = 0; i < std::size(kErrnoTable); ++i) {
    const ErrorKind k = kErrnoTable[i].kind;
    // Kinds our own I/O code raises, and the two fallbacks, are never rows.
    if (k == ErrorKind::InvalidData || k == ErrorKind::WriteZero ||
        k == ErrorKind::UnexpectedEof || k == ErrorKind::Other ||
        k == ErrorKind::Uncategorized)
      return false;
    for (std::size_t j = i + 1; j < std::size(kErrnoTable); ++j)
      if (kErrnoTable[i].code == kErrnoTable[j].code) return false;
  }
  return true;
}
static_assert(table_is_sound(), "each errno has one row, and no row gives a kind errno never gives");

std::size_t index_of(ErrorKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  ZARP_ASSERT(index <= static_cast<std::size_t>(ErrorKind::Uncategorized));
  return index;
}

}  // namespace

std::string_view name(ErrorKind kind) {
  const std::size_t index = index_of(kind);
  return index < kErrorKindNames.size() ? kErrorKindNames[index] : kUncategorizedName;
}

Result<std::string_view, std::string> json_name(ErrorKind kind) {
  const std::size_t index = index_of(kind);
  if (index >= kErrorKindNames.size())
    return Err{"enum variant cannot be serialized: " + std::string(kUncategorizedName)};
  return kErrorKindNames[index];
}

std::optional<ErrorKind> error_kind_from_name(std::string_view text) {
  for (std::size_t i = 0; i < kErrorKindNames.size(); ++i)
    if (kErrorKindNames[i] == text) return static_cast<ErrorKind>(i);
  return std::nullopt;
}

ErrorKind error_kind_from_errno(int code) {
  for (const ErrnoKind& row : kErrnoTable)
    if (row.code == code) return row.kind;
  return ErrorKind::Other;
}

}  // namespace zarp
