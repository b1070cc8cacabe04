// New names beside existing entries: `unique_name` gives a path that no
// sibling has by adding a copy number " (n)", `tmp_file_name` the name of a
// temporary entry (".~zarptmp." and six random letters or digits), and
// `create_tmp_folder` a hidden temporary folder with such a name.
//
// Temporary names begin with "." (the folder tree loader skips them) and
// with kTmpPrefix (the daemon ignores every path inside or named by one; the
// store's atomic writes use such names for their temporary files). Nothing
// is locked: another process may take a name between the call and its use.
// Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "local/src/common/io_error.h"
#include "platform/src/error_kind.h"
#include "platform/src/result.h"

namespace zarp::local {

inline constexpr std::string_view kTmpPrefix = ".~zarptmp.";
// The characters of a temporary name's random part.
inline constexpr std::string_view kTmpAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr size_t kTmpRandomLength = 6;

// `path` when nothing exists there (its metadata cannot be read, links not
// followed: a dangling link takes its name); otherwise `path` with its last component's stem followed by
// " (n)" and its last extension, n one more than the highest copy number of
// a sibling of that stem and extension ("data.csv" beside "data (3).csv"
// gives "data (4).csv"; none gives "data (1).csv"). The result is never
// the name of a sibling.
// Fails with InvalidFilename for a path without a usable last name or
// parent, and with the kind of the listing's error when the parent cannot
// be listed.
Result<std::filesystem::path, ErrorKind> unique_name(const std::filesystem::path& path);

// kTmpPrefix followed by six characters drawn uniformly from kTmpAlphabet.
// Not compared with existing entries.
std::string tmp_file_name();

// Creates a new folder named tmp_file_name() inside `parent` (the parent is
// not created) and marks it hidden; returns its path. Fails with the
// creation's error (NotFound for a missing parent, AlreadyExists for a taken
// name) or the hiding's; nothing is left behind on failure.
Result<std::filesystem::path, IoError> create_tmp_folder(const std::filesystem::path& parent);

}  // namespace zarp::local
