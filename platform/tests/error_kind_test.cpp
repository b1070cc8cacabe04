/*
 * Pins down the error kinds: their order and names, the text written for them and read back, and
 * the kind given for an errno. The expected names come from the table below, which the first two
 * tests compare with the header by index. Uncategorized is the exception throughout: it has a name
 * for display but no written form, so no errno may lead to it.
 */
#include "platform/src/error_kind.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/src/invariant.h"

namespace zarp {
namespace {

// The names as the daemon and the desktop exchange them; written out here
// independently of the header so that a renamed or reordered kind shows up.
constexpr std::string_view kWireNames[] = {
    "NotFound", "PermissionDenied", "ConnectionRefused", "ConnectionReset",
    "HostUnreachable", "NetworkUnreachable", "ConnectionAborted", "NotConnected",
    "AddrInUse", "AddrNotAvailable", "NetworkDown", "BrokenPipe",
    "AlreadyExists", "WouldBlock", "NotADirectory", "IsADirectory",
    "DirectoryNotEmpty", "ReadOnlyFilesystem", "FilesystemLoop", "StaleNetworkFileHandle",
    "InvalidInput", "InvalidData", "TimedOut", "WriteZero",
    "StorageFull", "NotSeekable", "QuotaExceeded", "FileTooLarge",
    "ResourceBusy", "ExecutableFileBusy", "Deadlock", "CrossesDevices",
    "TooManyLinks", "InvalidFilename", "ArgumentListTooLong", "Interrupted",
    "Unsupported", "UnexpectedEof", "OutOfMemory", "InProgress",
    "Other",
};

// The position in the table is the numeric value of the kind, so inserting a kind in the middle
// shifts the later ones and fails here. The size checks come first and stop the test before the
// loop can index past a shorter table.
TEST(ErrorKind, FortyOneNamesInWireOrder) {
  ASSERT_EQ(std::size(kWireNames), 41u);
  ASSERT_EQ(kErrorKindNames.size(), 41u);
  for (std::size_t i = 0; i < 41; ++i) {
    const auto kind = static_cast<ErrorKind>(i);
    EXPECT_EQ(kErrorKindNames[i], kWireNames[i]) << i;
    EXPECT_EQ(name(kind), kWireNames[i]) << i;
  }
  // Other is the last kind with a written name, at 40; Uncategorized follows at 41, just past the
  // end of the name table.
  EXPECT_EQ(static_cast<int>(ErrorKind::Other), 40);
  EXPECT_EQ(static_cast<int>(ErrorKind::Uncategorized), 41);
}

// Stops at index 40, since kind 41 has no written form; the next test covers it.
TEST(ErrorKind, EveryNamedKindRoundTripsThroughItsWrittenName) {
  for (std::size_t i = 0; i < 41; ++i) {
    const auto kind = static_cast<ErrorKind>(i);
    auto written = json_name(kind);
    ASSERT_TRUE(written.ok()) << i;
    EXPECT_EQ(*written, kWireNames[i]);
    EXPECT_EQ(error_kind_from_name(*written), kind) << *written;
  }
}

TEST(ErrorKind, UncategorizedHasADebugNameButCannotBeWritten) {
  EXPECT_EQ(name(ErrorKind::Uncategorized), "Uncategorized");
  auto written = json_name(ErrorKind::Uncategorized);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "enum variant cannot be serialized: Uncategorized");
}

// Wrong case, added spaces or a line break, and names outside the table all give no value rather
// than a nearest match or Other. "Uncategorized" is refused too, so it can be neither written nor
// read.
TEST(ErrorKind, ReadingMatchesNamesExactly) {
  for (std::string_view text :
       {"Uncategorized", "notfound", "NOTFOUND", "Notfound", " NotFound", "NotFound ", "",
        "Not Found", "AddrInUse\n", "Io", "Gone", "ReadOnlyFileSystem"}) {
    EXPECT_EQ(error_kind_from_name(text), std::nullopt) << '"' << text << '"';
  }
  // A name followed by an embedded NUL is another name, not a prefix match.
  EXPECT_EQ(error_kind_from_name(std::string_view("Other\0", 6)), std::nullopt);
}

// Several codes may share a kind, as EACCES and EPERM do, so an errno cannot be recovered from its
// kind. Zero, negative and very large codes are accepted and give Other.
TEST(ErrorKind, ErrnoClassification) {
  struct Row {
    int code;
    ErrorKind kind;
  };
  const Row rows[] = {
      {ENOENT, ErrorKind::NotFound},
      {EACCES, ErrorKind::PermissionDenied},
      {EPERM, ErrorKind::PermissionDenied},
      {EEXIST, ErrorKind::AlreadyExists},
      {ENOTDIR, ErrorKind::NotADirectory},
      {EISDIR, ErrorKind::IsADirectory},
      {ENOTEMPTY, ErrorKind::DirectoryNotEmpty},
      {EROFS, ErrorKind::ReadOnlyFilesystem},
      {ENOSPC, ErrorKind::StorageFull},
      {EDQUOT, ErrorKind::QuotaExceeded},
      {EXDEV, ErrorKind::CrossesDevices},
      {EINTR, ErrorKind::Interrupted},
      {EWOULDBLOCK, ErrorKind::WouldBlock},
      {ENAMETOOLONG, ErrorKind::InvalidFilename},
      {ELOOP, ErrorKind::FilesystemLoop},
      {ETXTBSY, ErrorKind::ExecutableFileBusy},
      {EPIPE, ErrorKind::BrokenPipe},
      {ENOTSUP, ErrorKind::Unsupported},
      {ENOMEM, ErrorKind::OutOfMemory},
      // Outside the table: still a writable kind.
      {EIO, ErrorKind::Other},
      {EMFILE, ErrorKind::Other},
      {EBADF, ErrorKind::Other},
      {0, ErrorKind::Other},
      {-ENOENT, ErrorKind::Other},
      {100000, ErrorKind::Other},
  };
  // Compares names instead of enumerators so that a failure prints readable text beside the errno.
  for (const Row& row : rows)
    EXPECT_EQ(name(error_kind_from_errno(row.code)), name(row.kind)) << "errno " << row.code;
}

TEST(ErrorKind, NoErrnoGivesAKindOnlyOurOwnCodeRaises) {
  // Uncategorized would make the holding record unwritable; the other three
  // describe short reads and writes, which no system call reports as an errno.
  for (int code = -1; code <= 4096; ++code) {
    const ErrorKind kind = error_kind_from_errno(code);
    EXPECT_NE(kind, ErrorKind::Uncategorized) << code;
    EXPECT_NE(kind, ErrorKind::InvalidData) << code;
    EXPECT_NE(kind, ErrorKind::WriteZero) << code;
    EXPECT_NE(kind, ErrorKind::UnexpectedEof) << code;
    EXPECT_TRUE(json_name(kind).ok()) << code;
  }
}

// 42 is the first number after Uncategorized, and 200 lies far beyond it. Both functions must
// throw for such a value, unlike json_name for Uncategorized, which returns an error.
TEST(ErrorKind, AValueOutsideTheEnumerationIsABrokenInvariant) {
  EXPECT_THROW(name(static_cast<ErrorKind>(42)), BrokenInvariant);
  EXPECT_THROW((void)json_name(static_cast<ErrorKind>(200)), BrokenInvariant);
}

}  // namespace
}  // namespace zarp
