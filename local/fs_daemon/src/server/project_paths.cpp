#include "local/fs_daemon/src/server/project_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include "core/src/project/analysis.h"
#include "local/src/common/layout.h"
#include "local/src/common/path_components.h"
#include "platform/src/fs.h"

namespace zarp::fs_daemon {

namespace {

namespace fs = std::filesystem;
using local::same_path;

// Where ".zarp" stands in a path relative to its project folder.
enum class ZarpPosition { None, Self, DirectlyIn, Elsewhere };

ZarpPosition pp_zarp_position(const std::vector<std::string>& rel) {
  const auto count = std::count(rel.begin(), rel.end(), std::string(local::kAppDir));
  if (count == 0) return ZarpPosition::None;
  if (count > 1) return ZarpPosition::Elsewhere;
  if (rel.back() == "..") return ZarpPosition::Elsewhere;
  if (rel.back() == local::kAppDir) return ZarpPosition::Self;
  if (rel.size() < 2 || rel[rel.size() - 2] == "..") return ZarpPosition::Elsewhere;
  if (rel[rel.size() - 2] == local::kAppDir) return ZarpPosition::DirectlyIn;
  return ZarpPosition::Elsewhere;
}

// The components of `path` after those of `base`; none when it does not
// lie below it.
std::optional<std::vector<std::string>> pp_relative(const fs::path& path, const fs::path& base) {
  auto p = local::path_components(path);
  auto b = local::path_components(base);
  if (b.size() > p.size() || !std::equal(b.begin(), b.end(), p.begin())) return std::nullopt;
  return std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(b.size()), p.end());
}

bool pp_entry_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<ProjectFileKind> pp_project_file(const fs::path& path, const fs::path& project) {
  if (same_path(path, local::project_file_path(project))) return ProjectFileKind::Properties;
  if (same_path(path, local::project_settings_file_path(project))) return ProjectFileKind::Settings;
  if (same_path(path, local::analyses_file_path(project))) return ProjectFileKind::Analyses;
  return std::nullopt;
}

struct ProjectRoots {
  fs::path base;
  std::optional<fs::path> data;
  std::optional<fs::path> analysis;
  ResourceId rid;
};

ProjectRoots pp_roots(const local::LocalProject& p) {
  ProjectRoots r{p.base_path, std::nullopt, std::nullopt, p.properties.rid};
  // A root that would leave the project folder is no root at all here.
  if (auto d = p.properties.data_folder(p.base_path)) r.data = *d;
  if (auto a = p.properties.analysis_folder(p.base_path)) r.analysis = *a;
  return r;
}

}  // namespace

std::string quote_path(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.native()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string describe(const ClassifyError& e) {
  std::string kind;
  if (std::holds_alternative<classify_error::NotInProject>(e.kind)) kind = "NotInProject";
  else if (auto* l = std::get_if<classify_error::LoadProject>(&e.kind)) kind = "LoadProject(" + local::describe(l->error) + ")";
  else kind = "LoadProjectManifest(" + describe(std::get<classify_error::LoadProjectManifest>(e.kind).error) + ")";
  return "Error { path: " + quote_path(e.path) + ", kind: " + kind + " }";
}

std::optional<std::string> project_dir_name(DirKindTag tag) {
  switch (tag) {
    case DirKindTag::ProjectRoot: return "Root";
    case DirKindTag::ProjectConfig: return "Config";
    case DirKindTag::DataRoot: return "Data";
    case DirKindTag::AnalysisRoot: return "Analysis";
    default: return std::nullopt;
  }
}

namespace {

// The nearest enclosing project folder, each folder tested by its own path.
std::optional<fs::path> pp_project_root_by_paths(const fs::path& path) {
  fs::path current = path;
  for (;;) {
    if (pp_entry_exists(local::project_file_path(current))) return current;
    if (!current.has_relative_path()) return std::nullopt;  // the root was the last to test
    current = current.parent_path();
  }
}

// Whether `text` is an absolute path whose lexical parents are its prefixes
// before each separator: no empty, "." or ".." component and no trailing
// separator.
bool pp_plain_absolute(std::string_view text) {
  if (text.empty() || text.front() != '/') return false;
  if (text.size() == 1) return true;
  size_t begin = 1;
  while (true) {
    const size_t end = std::min(text.find('/', begin), text.size());
    const std::string_view name = text.substr(begin, end - begin);
    if (name.empty() || name == "." || name == "..") return false;
    if (end == text.size()) return true;
    begin = end + 1;
  }
}

enum class PpStep { Entered, Blocked, Link };

// Opens `name` below the folder `dir` without following a link: Entered
// (`next` set), Link for a link, which stat(2) follows and this walk does
// not, and Blocked when nothing can be resolved below it (missing, not a
// folder, not searchable), where stat(2) fails as well.
PpStep pp_enter(int dir, const std::string& name, int& next) {
  next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (next >= 0) return PpStep::Entered;
  struct stat st;
  if ((errno == ENOTDIR || errno == ELOOP) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return PpStep::Link;
  return PpStep::Blocked;
}

}  // namespace

struct ProjectLookupMemo::State {
  // A folder entered, by the position of its parent's entry and its name.
  struct Level {
    size_t parent;
    std::string name;
    bool operator==(const Level&) const = default;
  };
  struct LevelHash {
    size_t operator()(const Level& l) const { return std::hash<std::string>{}(l.name) ^ (l.parent * 0x9e3779b97f4a7c15); }
  };
  static constexpr size_t kBlocked = static_cast<size_t>(-1);  // a name that could not be entered

  // Per folder entered ("/" first), whether it holds a project file; none
  // until that was tested.
  std::vector<std::optional<bool>> holds{std::nullopt};
  // The entry of each name entered below an entry, or kBlocked.
  std::unordered_map<Level, size_t, LevelHash> below;
  std::map<std::string, Result<local::LocalProject, local::LoadError>, std::less<>> projects;
};

ProjectLookupMemo::ProjectLookupMemo() : state_(std::make_unique<State>()) {}
ProjectLookupMemo::~ProjectLookupMemo() = default;

// A deep path (an event a thousand levels down) would cost a walk of the
// whole path for each of its folders tested by path: the folders are tested
// from a descriptor walked down one component at a time instead, which
// answers as the paths would. A path through a link, or not in plain
// absolute form, is tested by paths. The memo keeps what each step found,
// so that the walk for a path whose folders were seen before opens and
// tests only those below them.
std::optional<fs::path> find_project_root(const fs::path& path, ProjectLookupMemo* memo) {
  const std::string& text = path.native();
  if (!pp_plain_absolute(text)) return pp_project_root_by_paths(path);
  std::optional<ProjectLookupMemo> own;
  if (memo == nullptr) memo = &own.emplace();
  ProjectLookupMemo::State& seen = memo->state();
  using State = ProjectLookupMemo::State;
  const std::string project_file = "/" + local::project_file_path().native();
  std::optional<size_t> found;  // the length of the deepest project folder's path
  size_t end = 0;               // of the folder walked to ("/" counts as 0)
  size_t level = 0;             // its entry
  int dir = -1;                 // a descriptor of it, once one is open
  auto close_dir = [&] {
    if (dir >= 0) ::close(dir);
    dir = -1;
  };
  // A descriptor of the folder walked to, opened by its path after a walk
  // through folders seen before; false when it can no longer be opened.
  auto open_dir = [&] {
    if (dir < 0) dir = ::open(end == 0 ? "/" : text.substr(0, end).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return dir >= 0;
  };
  while (true) {
    // stat(2) refuses a path of PATH_MAX bytes or more; the deeper ones are longer.
    if (end + project_file.size() >= PATH_MAX) break;
    if (!seen.holds[level]) {
      if (!open_dir()) break;
      struct stat st;
      seen.holds[level] = ::fstatat(dir, project_file.c_str() + 1, &st, 0) == 0;
    }
    if (*seen.holds[level]) found = end;
    if (end == text.size() || (end == 0 && text.size() == 1)) break;
    const size_t next_end = std::min(text.find('/', end + 1), text.size());
    State::Level step_to{level, text.substr(end + 1, next_end - end - 1)};
    if (auto known = seen.below.find(step_to); known != seen.below.end()) {
      if (known->second == State::kBlocked) break;
      close_dir();
      level = known->second;
      end = next_end;
      continue;
    }
    int next = -1;
    const PpStep step = open_dir() ? pp_enter(dir, step_to.name, next) : PpStep::Blocked;
    if (step == PpStep::Link) {
      close_dir();
      return pp_project_root_by_paths(path);
    }
    if (step == PpStep::Blocked) {
      // The last component may be a file: its folder tests fail as stat's.
      seen.below.emplace(std::move(step_to), State::kBlocked);
      break;
    }
    close_dir();
    dir = next;
    end = next_end;
    level = seen.holds.size();
    seen.holds.emplace_back();
    seen.below.emplace(std::move(step_to), level);
  }
  close_dir();
  if (!found) return std::nullopt;
  return *found == 0 ? fs::path("/") : fs::path(text.substr(0, *found));
}

Result<local::LocalProject, local::LoadError> load_project_files(const fs::path& folder) {
  return local::load_project(folder);
}

Result<local::LocalProject, ClassifyError> load_project_for_path(const fs::path& path, ProjectLookupMemo* memo) {
  auto root = find_project_root(path, memo);
  if (!root) return Err{ClassifyError{path, classify_error::NotInProject{}}};
  auto project = [&]() -> Result<local::LocalProject, local::LoadError> {
    if (memo == nullptr) return load_project_files(*root);
    auto& projects = memo->state().projects;
    auto known = projects.find(root->native());
    if (known == projects.end()) known = projects.emplace(root->native(), load_project_files(*root)).first;
    return known->second;
  }();
  if (!project) return Err{ClassifyError{*root, classify_error::LoadProject{std::move(project).error()}}};
  return std::move(project).value();
}

namespace {

// Whether two paths name the same entry once their folders are resolved;
// false when either folder cannot be.
bool pp_same_entry(const fs::path& a, const fs::path& b) {
  if (a.filename() != b.filename()) return false;
  auto ca = platform::canonical_parent_path(a);
  if (!ca) return false;
  auto cb = platform::canonical_parent_path(b);
  return cb && same_path(*ca, *cb);
}

}  // namespace

std::optional<AppFileKind> app_file_kind(const fs::path& path, const WatcherConfig& config) {
  const std::pair<const fs::path*, AppFileKind> files[] = {{&config.project_manifest, AppFileKind::ProjectManifest},
                                                           {&config.user_manifest, AppFileKind::UserManifest},
                                                           {&config.local_config, AppFileKind::LocalConfig}};
  for (const auto& [file, kind] : files)
    if (same_path(path, *file)) return kind;
  // Event paths have their folders resolved: the configuration folder may
  // be reached through a link (a dot-file folder).
  for (const auto& [file, kind] : files)
    if (pp_same_entry(path, *file)) return kind;
  return std::nullopt;
}

const fs::path& app_file_path(AppFileKind kind, const WatcherConfig& config) {
  switch (kind) {
    case AppFileKind::ProjectManifest: return config.project_manifest;
    case AppFileKind::UserManifest: return config.user_manifest;
    case AppFileKind::LocalConfig: return config.local_config;
  }
  return config.project_manifest;
}

bool is_app_config_dir(const fs::path& path) {
  auto config = local::system_config_dir();
  return config && (same_path(path, *config) || pp_same_entry(path, *config));
}

Result<FileKind, ClassifyError> file_kind(const fs::path& path, const WatcherConfig& config, ProjectLookupMemo* memo) {
  using namespace file_kind_of;
  if (auto app = app_file_kind(path, config)) return AppFile{*app};
  auto project = load_project_for_path(path, memo);
  if (!project) {
    ClassifyError e = std::move(project).error();
    if (std::holds_alternative<classify_error::LoadProject>(e.kind))
      if (auto k = pp_project_file(path, e.path)) return ProjectFile{e.path, *k};
    return Err{std::move(e)};
  }
  const ProjectRoots r = pp_roots(*project);
  if (path_lies_below(path, local::app_dir_path(r.base))) {
    if (auto k = pp_project_file(path, r.base)) return ProjectFile{r.base, *k};
    return Nonresource{};
  }
  if (r.analysis && !same_path(path, *r.analysis) && path_lies_below(path, *r.analysis)) {
    if (is_script_path(path)) return AnalysisScript{r.rid};
    return Nonresource{};
  }
  if (!r.data || same_path(path, *r.data) || !path_lies_below(path, *r.data)) return Nonresource{};
  auto rel = pp_relative(path, r.base);
  if (!rel) return Nonresource{};  // a data root outside the project folder
  switch (pp_zarp_position(*rel)) {
    case ZarpPosition::None: return DataFile{r.rid};
    case ZarpPosition::DirectlyIn: {
      const std::string& name = rel->back();
      if (name == local::kContainerFile) return ContainerFile{r.rid, ContainerFileKind::Properties};
      if (name == local::kContainerSettingsFile) return ContainerFile{r.rid, ContainerFileKind::Settings};
      if (name == local::kAssetsFile) return ContainerFile{r.rid, ContainerFileKind::Assets};
      if (name == local::kFlagsFile) return ContainerFile{r.rid, ContainerFileKind::Flags};
      return Nonresource{};
    }
    case ZarpPosition::Self:  // a file named ".zarp": no metadata of anything
    case ZarpPosition::Elsewhere: return Nonresource{};
  }
  return Nonresource{};
}

Result<DirKind, ClassifyError> dir_kind(const fs::path& path, ProjectLookupMemo* memo) {
  if (is_app_config_dir(path)) return DirKind{DirKindTag::AppConfig, ResourceId::nil()};
  auto project = ZARP_TRY(load_project_for_path(path, memo));
  const ProjectRoots r = pp_roots(project);
  auto kind = [&](DirKindTag tag) { return DirKind{tag, r.rid}; };
  if (same_path(path, r.base)) return kind(DirKindTag::ProjectRoot);
  if (r.data && same_path(path, *r.data)) return kind(DirKindTag::DataRoot);
  if (r.analysis && same_path(path, *r.analysis)) return kind(DirKindTag::AnalysisRoot);
  if (same_path(path, local::app_dir_path(r.base))) return kind(DirKindTag::ProjectConfig);
  if (!r.data || !path_lies_below(path, *r.data)) return kind(DirKindTag::Nonresource);
  auto rel = pp_relative(path, r.base);
  if (!rel) return kind(DirKindTag::Nonresource);  // as file_kind answers for its files
  switch (pp_zarp_position(*rel)) {
    case ZarpPosition::None:
      return kind(local::has_container_file(path) ? DirKindTag::Container : DirKindTag::Folder);
    case ZarpPosition::Self: return kind(DirKindTag::ContainerConfig);
    default: return kind(DirKindTag::Nonresource);
  }
}

bool is_script_path(const fs::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return true;
  return is_script_file_name(path.filename());
}

}  // namespace zarp::fs_daemon
