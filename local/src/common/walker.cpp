#include "local/src/common/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include "local/src/common/layout.h"
#include "platform/src/file.h"
#include "platform/src/fs.h"
#include "platform/src/path_names.h"
#include "platform/src/stop_signals.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;

// The ignore files a walk reads beside ".zarpignore", and the entry that
// makes a folder the top of a git work tree.
constexpr std::string_view kIgnoreFileName = ".ignore";
constexpr std::string_view kGitIgnoreFile = ".gitignore";
constexpr std::string_view kGitFolder = ".git";

EntryType entry_type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return EntryType::Folder;
    case DT_REG:
      return EntryType::File;
    case DT_LNK:
      return EntryType::Symlink;
    default:
      return EntryType::Other;
  }
}

// The whole content of a small file; none when it cannot be read.
std::optional<std::string> read_small_file(const fs::path& path) {
  auto opened = platform::ReadableFile::open(path.string());
  if (!opened.ok()) return std::nullopt;
  std::string text;
  std::uint8_t buffer[4096];
  for (;;) {
    auto n = opened->read(buffer, sizeof buffer);
    if (!n.ok()) return std::nullopt;
    if (n.value() == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer), n.value());
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One value of a git configuration line after its "=": quotes joined,
// escapes read, a comment outside quotes and the spaces around cut.
std::string git_config_value(std::string_view raw) {
  std::string out;
  std::size_t kept = 0;  // length of `out` up to its last byte that is not an unquoted space
  bool quoted = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    if (c == '\\' && i + 1 < raw.size()) {
      const char e = raw[++i];
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e;
      kept = out.size();
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t') && out.empty()) continue;
    out += c;
    if (quoted || (c != ' ' && c != '\t')) kept = out.size();
  }
  out.resize(kept);
  return out;
}

// The value of `core.excludesFile` in the git configuration file `file`, the
// last one when it is set twice; none when the file is missing or leaves it
// unset.
std::optional<std::string> git_config_excludes_file(const fs::path& file) {
  const std::optional<std::string> text = read_small_file(file);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  std::string section;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with('[')) {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      // "[core]" is the section; "[core "x"]" a subsection of another name.
      const std::string_view name = line.substr(1, close - 1);
      section = name.find_first_of(" \t\"") == std::string_view::npos ? ascii_lower(name) : std::string();
      line.remove_prefix(close + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    }
    if (section != "core" || line.empty()) continue;
    std::size_t key_end = 0;
    while (key_end < line.size() && (std::isalnum(static_cast<unsigned char>(line[key_end])) || line[key_end] == '-'))
      ++key_end;
    if (ascii_lower(line.substr(0, key_end)) != "excludesfile") continue;
    std::string_view after = line.substr(key_end);
    while (!after.empty() && (after.front() == ' ' || after.front() == '\t')) after.remove_prefix(1);
    if (!after.starts_with('=')) continue;
    found = git_config_value(after.substr(1));
  }
  return found;
}

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

// The user's global git excludes file, as git finds it.
std::optional<fs::path> git_global_excludes_file() {
  const std::optional<fs::path> home = absolute_env("HOME");
  std::optional<fs::path> xdg = absolute_env("XDG_CONFIG_HOME");
  if (!xdg && home) xdg = *home / ".config";
  std::optional<std::string> configured;
  if (xdg)
    if (auto v = git_config_excludes_file(*xdg / "git" / "config")) configured = std::move(v);
  if (home)
    if (auto v = git_config_excludes_file(*home / ".gitconfig")) configured = std::move(v);
  if (configured) {
    if (configured->starts_with("~/") && home) return *home / configured->substr(2);
    return fs::path(*configured);
  }
  if (xdg) return *xdg / "git" / "ignore";
  return std::nullopt;
}

// The "info/exclude" file of the repository of the work tree `top`: inside
// its ".git" folder, or in the folder a ".git" file names ("gitdir: …"),
// whose "commondir" names the repository's own folder for a linked work tree.
std::optional<fs::path> git_exclude_file(const fs::path& top) {
  const fs::path dot_git = top / kGitFolder;
  if (platform::is_folder(dot_git)) return dot_git / "info" / "exclude";
  const std::optional<std::string> link = read_small_file(dot_git);
  if (!link || !link->starts_with("gitdir:")) return std::nullopt;
  std::string target = link->substr(7);
  while (!target.empty() && (target.back() == '\n' || target.back() == '\r' || target.back() == ' ')) target.pop_back();
  while (!target.empty() && target.front() == ' ') target.erase(target.begin());
  fs::path git_dir = fs::path(target).is_absolute() ? fs::path(target) : top / target;
  if (std::optional<std::string> common = read_small_file(git_dir / "commondir")) {
    while (!common->empty() && (common->back() == '\n' || common->back() == '\r')) common->pop_back();
    git_dir = fs::path(*common).is_absolute() ? fs::path(*common) : git_dir / *common;
  }
  return git_dir / "info" / "exclude";
}

void add_ignore_layer(IgnoreStack& stack, IgnoreSource source, const fs::path& file, const fs::path& root) {
  auto matcher = read_ignore_file(file, root);
  if (matcher.ok())
    stack.layers.push_back(
        IgnoreLayer{source, std::make_shared<const IgnoreMatcher>(std::move(matcher).value())});
}

bool is_git_source(IgnoreSource source) {
  return source == IgnoreSource::GitIgnore || source == IgnoreSource::GitExclude ||
         source == IgnoreSource::GitGlobal;
}

// What a folder holds that its ignore files depend on.
struct IgnoreFilesHeld {
  bool git = false, gitignore = false, ignore = false, zarpignore = false;
};

// The layers of one folder are pushed weakest first: the global excludes
// file, the repository's exclude file, ".gitignore", ".ignore",
// ".zarpignore".
void add_held_ignore_files(const fs::path& folder, const IgnoreFilesHeld& held, IgnoreStack& stack) {
  if (held.git) {
    // A work tree of its own: the rules of an outer one stop here.
    std::erase_if(stack.layers, [](const IgnoreLayer& l) { return is_git_source(l.source); });
    stack.work_tree = folder;
    // A relative `core.excludesFile` is read from the work tree's top, where
    // git would run.
    if (auto global = git_global_excludes_file(); global && platform::entry_exists(folder / *global))
      add_ignore_layer(stack, IgnoreSource::GitGlobal, folder / *global, folder);
    if (auto exclude = git_exclude_file(folder); exclude && platform::entry_exists(*exclude))
      add_ignore_layer(stack, IgnoreSource::GitExclude, *exclude, folder);
  }
  if (held.gitignore && stack.work_tree) add_ignore_layer(stack, IgnoreSource::GitIgnore, folder / kGitIgnoreFile, folder);
  if (held.ignore) add_ignore_layer(stack, IgnoreSource::Ignore, folder / kIgnoreFileName, folder);
  if (held.zarpignore) add_ignore_layer(stack, IgnoreSource::ZarpIgnore, folder / kIgnoreFile, folder);
}

}  // namespace

namespace {

// Appends the entries of `folder` to `out`; returns 0, or the errno of the
// open or of the read that failed (what was read before stays in `out`).
// An entry whose type cannot be had is left out, or kept as Other when
// `keep_untyped`.
int walker_list_into(const fs::path& folder, std::vector<FolderEntry>& out, bool keep_untyped) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int failure = visit_open_folder(fd, keep_untyped, [&](std::string_view name, EntryType type) {
    out.push_back(FolderEntry{folder / name, type});
  });
  ::close(fd);
  return failure;
}

}  // namespace

int visit_open_folder(int fd, bool keep_untyped, const std::function<void(std::string_view, EntryType)>& visit) {
  // Read with getdents64 into a buffer on the stack: opendir would allocate
  // a large buffer for each of the many folders of a tree walk.
  alignas(8) char buffer[16384];
  int failure = 0;
  for (;;) {
    // Every walk lists through here: a stopping process lists nothing more,
    // so a walk of a tree of any depth ends at the folder in hand.
    if (platform::stop_requested()) {
      failure = EINTR;
      break;
    }
    const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n < 0) failure = errno;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      EntryType type = entry_type_of(entry->d_type);
      if (entry->d_type == DT_UNKNOWN) {
        // Some file systems leave the type out of the listing.
        struct stat st;
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (!keep_untyped) continue;
          st.st_mode = 0;
        }
        type = S_ISDIR(st.st_mode) ? EntryType::Folder : S_ISREG(st.st_mode) ? EntryType::File
               : S_ISLNK(st.st_mode) ? EntryType::Symlink : EntryType::Other;
      }
      visit(name, type);
    }
  }
  return failure;
}

std::vector<FolderEntry> list_folder(const fs::path& folder) {
  std::vector<FolderEntry> out;
  (void)walker_list_into(folder, out, false);
  return out;
}

Result<std::vector<FolderEntry>, platform::OsError> read_folder(const fs::path& folder) {
  std::vector<FolderEntry> out;
  if (const int failure = walker_list_into(folder, out, true); failure != 0) return Err{platform::OsError{failure}};
  return out;
}

EntryType followed_type(const FolderEntry& entry) {
  if (entry.type != EntryType::Symlink) return entry.type;
  struct stat st;
  if (::stat(entry.path.c_str(), &st) != 0) return EntryType::Other;
  return S_ISDIR(st.st_mode) ? EntryType::Folder : S_ISREG(st.st_mode) ? EntryType::File : EntryType::Other;
}

bool may_enter_sub_folder(std::string_view name, EntryType type) {
  return type == EntryType::Folder && name != kAppDir && !platform::is_hidden_name(name);
}

bool keep_sub_folder(const FolderEntry& entry, const IgnoreMatcher* rules) {
  if (!may_enter_sub_folder(entry.path.filename().native(), entry.type)) return false;
  return rules == nullptr || !is_ignored(*rules, entry.path, true);
}

std::vector<fs::path> sub_folders(const fs::path& folder, const IgnoreMatcher* rules) {
  std::vector<fs::path> out;
  for (FolderEntry& e : list_folder(folder))
    if (keep_sub_folder(e, rules)) out.push_back(std::move(e.path));
  return out;
}

void walk_folders(const fs::path& root, const IgnoreMatcher* rules, const std::function<void(const fs::path&)>& visit) {
  // Each listing is read whole before anything below it is opened; the stack
  // holds paths, not open folders.
  std::vector<fs::path> pending = sub_folders(root, rules);
  std::reverse(pending.begin(), pending.end());
  while (!pending.empty()) {
    fs::path folder = std::move(pending.back());
    pending.pop_back();
    visit(folder);
    std::vector<fs::path> children = sub_folders(folder, rules);
    pending.insert(pending.end(), std::make_move_iterator(children.rbegin()), std::make_move_iterator(children.rend()));
  }
}

}  // namespace zarp::local

namespace zarp::local {

IgnoreStack ignore_stack_above(const fs::path& folder) {
  std::vector<fs::path> ancestors;
  fs::path start = folder.lexically_normal();
  if (start.has_parent_path() && !start.has_filename()) start = start.parent_path();  // "data/" is "data"
  for (fs::path p = start.parent_path(); !p.empty(); p = p.parent_path()) {
    ancestors.push_back(p);
    if (p == p.root_path()) break;
  }
  IgnoreStack stack;
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) add_folder_ignore_files(*it, stack);
  return stack;
}

void add_folder_ignore_files(const fs::path& folder, IgnoreStack& stack) {
  IgnoreFilesHeld held;
  held.git = platform::entry_exists(folder / kGitFolder);
  held.gitignore = (held.git || stack.work_tree) && platform::entry_exists(folder / kGitIgnoreFile);
  held.ignore = platform::entry_exists(folder / kIgnoreFileName);
  held.zarpignore = platform::entry_exists(folder / kIgnoreFile);
  add_held_ignore_files(folder, held, stack);
}

void add_listed_ignore_files(const fs::path& folder, const std::vector<FolderEntry>& entries, IgnoreStack& stack) {
  IgnoreFilesHeld held;
  for (const FolderEntry& entry : entries) {
    const std::string name = entry.path.filename().native();
    if (name == kGitFolder) {
      held.git = true;
      continue;
    }
    if (entry.type == EntryType::Folder) continue;
    if (name == kGitIgnoreFile) held.gitignore = true;
    else if (name == kIgnoreFileName) held.ignore = true;
    else if (name == kIgnoreFile) held.zarpignore = true;
  }
  add_held_ignore_files(folder, held, stack);
}

std::optional<fs::path> ignore_rules_folder(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name == kIgnoreFile || name == kIgnoreFileName || name == kGitIgnoreFile || name == kGitFolder)
    return path.parent_path();
  fs::path info = path.parent_path();
  if (name == "exclude" && info.filename() == "info" && info.parent_path().filename() == kGitFolder)
    return info.parent_path().parent_path();
  return std::nullopt;
}

bool is_excluded(const IgnoreStack& stack, const fs::path& path, bool is_folder) {
  // Layers are pushed folder by folder from the outermost down, and within a
  // folder in the order its files yield to each other, so the first layer
  // from the end that speaks about the path decides.
  for (auto it = stack.layers.rbegin(); it != stack.layers.rend(); ++it)
    if (std::optional<bool> verdict = ignore_verdict(*it->rules, path, is_folder)) return *verdict;
  return false;
}

bool keep_walk_folder(const FolderEntry& entry, const IgnoreStack& stack) {
  return keep_sub_folder(entry, nullptr) && !is_excluded(stack, entry.path, true);
}

}  // namespace zarp::local
