// The store's one folder walker: how a folder is listed and which of its
// sub-folders a walk of a project's data tree enters.
//
// Listings come in the order the operating system returns them (no sorting)
// and never follow symbolic links: a link is reported as a link, whatever it
// points to. Entries that cannot be read, and the rest of a listing that
// fails, are skipped without a report, so an unreadable folder is a leaf.
// Nothing here writes to the disk. The functions keep no state and are
// thread-safe; the ignore rules are only read.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "local/src/common/ignore.h"

namespace zarp::local {

enum class EntryType { Folder, File, Symlink, Other };

// One entry of a folder listing, typed without following links.
struct FolderEntry {
  std::filesystem::path path;
  EntryType type = EntryType::Other;
};

// The direct entries of `folder` in listing order; empty when it cannot be
// listed.
std::vector<FolderEntry> list_folder(const std::filesystem::path& folder);

// Whether a walk enters `entry`: a folder (not a link to one), not named
// ".zarp", not hidden (a name starting with "." when the name is valid
// UTF-8), and not excluded as a folder by `rules` (no rules: nothing is
// excluded).
bool keep_sub_folder(const FolderEntry& entry, const IgnoreMatcher* rules);

// The paths of the sub-folders of `folder` that keep_sub_folder keeps, in
// listing order.
std::vector<std::filesystem::path> sub_folders(const std::filesystem::path& folder, const IgnoreMatcher* rules);

// Visits every folder below `root` that a walk enters, parents before their
// children and siblings in listing order; `root` itself is not visited and
// never tested. Excluded folders are not entered, so nothing inside them is
// visited. Only one folder is open at a time, however deep the tree.
void walk_folders(const std::filesystem::path& root, const IgnoreMatcher* rules,
                  const std::function<void(const std::filesystem::path&)>& visit);

}  // namespace zarp::local
