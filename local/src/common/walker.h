// The store's one folder walker: how a folder is listed and which of its
// sub-folders a walk of a project's data tree enters.
//
// Listings come in the order the operating system returns them (no sorting)
// and never follow symbolic links: a link is reported as a link, whatever it
// points to. Entries that cannot be read, and the rest of a listing that
// fails, are skipped without a report, so an unreadable folder is a leaf.
// Once the process is stopping (platform::stop_requested) every listing
// fails with EINTR and lists nothing, so that no walk holds up the stop.
// Nothing here writes to the disk. The functions keep no state and are
// thread-safe; the ignore rules are only read.
#pragma once

#include <filesystem>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/src/common/ignore.h"
#include "platform/src/file.h"
#include "platform/src/result.h"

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

// Calls `visit` with the name and type of every entry of the open folder
// `fd` (not "." and ".."), in listing order, reading from where the
// descriptor stands; an entry whose type cannot be had is left out, or
// visited as Other when `keep_untyped`. Returns 0, or the errno of the read
// that stopped the listing. The descriptor stays open.
int visit_open_folder(int fd, bool keep_untyped, const std::function<void(std::string_view, EntryType)>& visit);

// Every entry of `folder` in listing order, one whose type cannot be had as
// Other. Fails with the errno that stopped the listing (the folder cannot be
// opened, or reading it failed).
Result<std::vector<FolderEntry>, platform::OsError> read_folder(const std::filesystem::path& folder);

// The type of what `entry` names, a link followed once to its target (a link
// whose target cannot be had is Other). For the rules that count a link to a
// file as a file; walks never enter a link.
EntryType followed_type(const FolderEntry& entry);

// Whether a walk enters `entry`: a folder (not a link to one), not named
// ".zarp", not hidden (a name starting with ".", whatever follows), and not
// excluded as a folder by `rules` (no rules: nothing is excluded).
bool keep_sub_folder(const FolderEntry& entry, const IgnoreMatcher* rules);
// The part of keep_sub_folder that needs no path: a folder, not ".zarp",
// not hidden. A walk that lists by name tests this before it makes a path.
bool may_enter_sub_folder(std::string_view name, EntryType type);

// The paths of the sub-folders of `folder` that keep_sub_folder keeps, in
// listing order.
std::vector<std::filesystem::path> sub_folders(const std::filesystem::path& folder, const IgnoreMatcher* rules);

// Where the rules of one ignore file come from. When several files speak
// about one path, the file of the deeper folder decides, whatever its kind;
// among the files of one folder, an earlier source decides before a later
// one (the repository's exclude file and the global excludes file count as
// files of the work tree's top, after its ".gitignore"); within a file the
// last matching pattern decides. So a "!raw" in a deeper ".gitignore" or
// ".ignore" brings back a folder that the project's ".zarpignore" excluded.
enum class IgnoreSource {
  ZarpIgnore,  // ".zarpignore"
  Ignore,      // ".ignore"
  GitIgnore,   // ".gitignore", inside a git work tree only
  GitExclude,  // the repository's "info/exclude"
  GitGlobal,   // the user's global excludes file
};

struct IgnoreLayer {
  IgnoreSource source = IgnoreSource::ZarpIgnore;
  std::shared_ptr<const IgnoreMatcher> rules;  // rooted at the folder it applies from
};

// The ignore rules over the entries of one folder in a walk that reads the
// ignore files of every folder: its own and its ancestors' ".zarpignore" and
// ".ignore" files and, when the folder lies in a git work tree (a folder
// holding ".git", itself or above), the git rules of that tree: the
// ".gitignore" files from the work tree's top down, the repository's
// "info/exclude" and the user's global excludes file (`core.excludesFile` of
// "$XDG_CONFIG_HOME/git/config" or "~/.gitconfig", the later one winning;
// else "$XDG_CONFIG_HOME/git/ignore", "~/.config" when XDG_CONFIG_HOME is
// unset), both read as rules of the work tree's top. An ignore file that
// cannot be read or has a malformed line adds nothing. A plain value, shared
// read-only between walkers.
struct IgnoreStack {
  std::vector<IgnoreLayer> layers;               // outermost first
  std::optional<std::filesystem::path> work_tree;  // the git work tree, when inside one
  // The number of ignore files read.
  std::size_t size() const { return layers.size(); }
};

// The stack over the entries of `folder`'s parent: the ignore files of every
// ancestor of `folder`, from "/" down to its parent.
IgnoreStack ignore_stack_above(const std::filesystem::path& folder);

// Adds the ignore files of `folder` to the stack that applies above it, for
// its entries. A folder holding ".git" starts a work tree: the git rules of
// an outer one end there.
void add_folder_ignore_files(const std::filesystem::path& folder, IgnoreStack& stack);
// As add_folder_ignore_files, taking what the folder holds from its listing
// `entries` instead of asking the disk.
void add_listed_ignore_files(const std::filesystem::path& folder, const std::vector<FolderEntry>& entries,
                             IgnoreStack& stack);

// The folder below which what a walk keeps may change when the entry at
// `path` comes, goes or changes: the folder holding it, for an ignore file
// (".zarpignore", ".ignore", ".gitignore") or a ".git" entry (a work tree
// begins or ends there); the work tree, for a repository's "info/exclude"
// in its ".git" folder. None for any other path. Looks at names only.
std::optional<std::filesystem::path> ignore_rules_folder(const std::filesystem::path& path);

// Whether the stack excludes `path` (a folder when `is_folder`).
bool is_excluded(const IgnoreStack& stack, const std::filesystem::path& path, bool is_folder);

// Whether a walk under `stack` enters `entry`: keep_sub_folder without rules,
// and not excluded by the stack.
bool keep_walk_folder(const FolderEntry& entry, const IgnoreStack& stack);

// Visits every folder below `root` that a walk enters, parents before their
// children and siblings in listing order; `root` itself is not visited and
// never tested. Excluded folders are not entered, so nothing inside them is
// visited. Only one folder is open at a time, however deep the tree.
void walk_folders(const std::filesystem::path& root, const IgnoreMatcher* rules,
                  const std::function<void(const std::filesystem::path&)>& visit);

}  // namespace zarp::local
