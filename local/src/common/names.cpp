#include "local/src/common/names.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <system_error>

#include "core/src/json/utf8.h"
#include "local/src/common/layout.h"
#include "local/src/common/walker.h"
#include "platform/src/fs.h"
#include "platform/src/path_names.h"

namespace zarp::local {
namespace {

// The copy number of `name` when it ends with stem + " (" + digits + ")" +
// rest; none when it does not or the number exceeds 32 bits.
std::optional<uint32_t> copy_number(std::string_view name, std::string_view stem, std::string_view rest) {
  if (!name.ends_with(rest)) return std::nullopt;
  name.remove_suffix(rest.size());
  if (!name.ends_with(')')) return std::nullopt;
  name.remove_suffix(1);
  size_t digits = 0;
  while (digits < name.size() && name[name.size() - 1 - digits] >= '0' && name[name.size() - 1 - digits] <= '9')
    ++digits;
  if (digits == 0) return std::nullopt;
  std::string_view number = name.substr(name.size() - digits);
  name.remove_suffix(digits);
  if (!name.ends_with(" (")) return std::nullopt;
  name.remove_suffix(2);
  if (!name.ends_with(stem)) return std::nullopt;
  uint64_t value = 0;
  for (char c : number) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

Result<std::filesystem::path, ErrorKind> unique_name(const std::filesystem::path& given) {
  // A dangling link holds its name as much as a file does.
  struct stat st {};
  if (::lstat(given.c_str(), &st) != 0) return given;
  // "a/b/" names b; "x/." and "x/y/.." name no entry of their own folder.
  const std::optional<std::string> last = platform::last_name(given);
  if (!last || !json::is_valid_utf8(*last)) return Err{ErrorKind::InvalidFilename};
  const std::string stem = std::filesystem::path(*last).stem().native();
  if (stem.empty()) return Err{ErrorKind::InvalidFilename};
  const std::string rest = last->substr(stem.size());
  std::filesystem::path path = given;
  if (!path.has_filename()) path = path.parent_path();
  if (!path.has_parent_path()) return Err{ErrorKind::InvalidFilename};
  const std::filesystem::path parent = path.parent_path();

  auto listed = read_folder(parent);
  if (!listed.ok()) return Err{error_kind_from_errno(listed.error().code)};
  const std::vector<FolderEntry> entries = std::move(listed).value();
  std::set<std::string> siblings;
  uint64_t highest = 0;
  bool counted = false;
  for (const FolderEntry& entry : entries) {
    const std::string name = entry.path.filename().native();
    siblings.insert(name);
    if (!json::is_valid_utf8(name)) continue;
    if (auto n = copy_number(name, stem, rest)) {
      highest = counted ? std::max<uint64_t>(highest, *n) : std::max<uint32_t>(*n, 1);
      counted = true;
    }
  }

  // Past the largest copy number, names keep counting in 64 bits and skip
  // any sibling that carries such a number without being counted.
  uint64_t next = counted ? highest + 1 : 1;
  for (;; ++next) {
    std::string candidate = stem + " (" + std::to_string(next) + ")" + rest;
    if (!siblings.contains(candidate)) return parent / candidate;
  }
}

std::string tmp_file_name() {
  return std::string(kTmpPrefix) + platform::random_from_alphabet(kTmpAlphabet, kTmpRandomLength);
}

Result<std::filesystem::path, IoError> create_tmp_folder(const std::filesystem::path& parent) {
  std::filesystem::path folder = parent / tmp_file_name();
  auto created = platform::create_folder(folder);
  if (!created.ok()) return Err{IoError::from_os(created.error())};
  auto hidden = hide_folder(folder);
  if (!hidden.ok()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return Err{std::move(hidden).error()};
  }
  return folder;
}

}  // namespace zarp::local
