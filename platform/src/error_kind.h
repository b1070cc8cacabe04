// Kinds of input/output error: the one table of their names and of the errno
// values that give them.
//
// An `ErrorKind` is what a failed open, read, write, rename or remove reports
// upward once its errno has been classified; load errors (`Io`), command
// errors and daemon replies carry it by name. The 41 names and their order are
// a wire format shared by the daemon and the desktop: they are written and read
// exactly as spelled here, and a name in any other letter case is unknown.
//
// `ErrorKind::Uncategorized` follows the 41 named kinds. It exists so that the
// enumeration has the same 42 values everywhere, but it has no written form
// and `error_kind_from_errno` never produces it: an errno outside the table is
// `Other`. Writing it fails (see `json_name`).
//
// Everything here is a pure function over constant tables: thread-safe, no
// allocation except the message of a failed `json_name`. An `ErrorKind` whose
// value lies outside the enumeration (a bad cast) is a broken invariant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/src/result.h"

namespace zarp {

// The index of a kind is its value; the order is part of the wire format.
enum class ErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  Other,
  // Never written, never read, never made from an errno.
  Uncategorized,
};

// The names of the 41 written kinds, in enumeration order: kErrorKindNames[i]
// is the name of ErrorKind(i). The JSON reader lists them in its "unknown
// variant" message.
inline constexpr std::array<std::string_view, 41> kErrorKindNames = {
    "NotFound",           "PermissionDenied",
    "ConnectionRefused",  "ConnectionReset",
    "HostUnreachable",    "NetworkUnreachable",
    "ConnectionAborted",  "NotConnected",
    "AddrInUse",          "AddrNotAvailable",
    "NetworkDown",        "BrokenPipe",
    "AlreadyExists",      "WouldBlock",
    "NotADirectory",      "IsADirectory",
    "DirectoryNotEmpty",  "ReadOnlyFilesystem",
    "FilesystemLoop",     "StaleNetworkFileHandle",
    "InvalidInput",       "InvalidData",
    "TimedOut",           "WriteZero",
    "StorageFull",        "NotSeekable",
    "QuotaExceeded",      "FileTooLarge",
    "ResourceBusy",       "ExecutableFileBusy",
    "Deadlock",           "CrossesDevices",
    "TooManyLinks",       "InvalidFilename",
    "ArgumentListTooLong", "Interrupted",
    "Unsupported",        "UnexpectedEof",
    "OutOfMemory",        "InProgress",
    "Other",
};
static_assert(kErrorKindNames.size() == static_cast<std::size_t>(ErrorKind::Other) + 1,
              "every kind before Uncategorized has exactly one name");

// Debug name of the kind without a written name.
inline constexpr std::string_view kUncategorizedName = "Uncategorized";

// The kind's name: its written name for the 41 named kinds, "Uncategorized"
// for the last. This is also the kind's debug text (as in "Io(NotFound)").
// Writers must use `json_name`, which refuses Uncategorized.
// Throws BrokenInvariant for a value outside the enumeration.
std::string_view name(ErrorKind kind);

// The kind's written name, for JSON writers.
// Fails for Uncategorized with "enum variant cannot be serialized:
// Uncategorized"; the writer that meets it must abandon the whole message
// that holds the kind, so the failure is a value the writer hands back.
Result<std::string_view, std::string> json_name(ErrorKind kind);

// The kind written as `text`, matched exactly (letter case included).
// Returns nullopt for any other text, "Uncategorized" among them: the JSON
// reader then fails with its unknown-variant error listing kErrorKindNames.
std::optional<ErrorKind> error_kind_from_name(std::string_view text);

// The kind of a failed system call, from its errno. Never fails: an errno
// outside the table (0 and negative values included) gives Other, never
// Uncategorized. InvalidData, WriteZero and UnexpectedEof never come from an
// errno; only our own I/O code raises them (a short read, a write that
// wrote nothing).
ErrorKind error_kind_from_errno(int code);

}  // namespace zarp
