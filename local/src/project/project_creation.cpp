/*
 * Turns a folder into a registered project and sorts the data it holds into a data and an analysis
 * folder. create_project_folder tests for overlap, writes the project files and registers the
 * folder; initialize_project_folder checks the roots, calls it, then moves the content, lifts out
 * the scripts, builds containers and ties scripts to them. Later steps read what earlier ones left
 * on disk: associate_scripts needs both the analyses file saved by register_scripts and the
 * containers already built.
 */
#include "local/src/project/project_creation.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <system_error>
#include <vector>

#include "core/src/project/analysis.h"
#include "local/src/common/confined_path.h"
#include "local/src/common/layout.h"
#include "local/src/common/names.h"
#include "local/src/common/path_components.h"
#include "local/src/common/walker.h"
#include "local/src/project/analyses.h"
#include "local/src/project/local_project.h"
#include "local/src/system/app_files.h"
#include "platform/src/fs.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;

// The form in which two spellings of one folder compare equal.
fs::path real_form(const fs::path& p) {
  // A folder that is gone, such as a deleted project still in the manifest, cannot be resolved;
  // its absolute form keeps it in the comparison.
  auto c = platform::canonical_path(p);
  if (c.ok()) return std::move(c).value();
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  return (ec ? p : absolute).lexically_normal();
}

// Whether `inner`'s components begin with all of `outer`'s.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  // Whole components are compared, so /p/ab does not lie within /p/a, while a path lies within
  // itself. The size test comes first because std::equal reads as many elements of a as b has.
  const auto a = path_components(inner);
  const auto b = path_components(outer);
  return b.size() <= a.size() && std::equal(b.begin(), b.end(), a.begin());
}

IoError from_os(platform::OsError e) { return IoError::from_os(e); }

InitializeError file_system(IoError e) { return InitializeError{InitializeError::FileSystem{std::move(e)}}; }

// The entry keeps its name: /p/x.csv moved into /p/t becomes /p/t/x.csv. A name already taken
// there is an error.
Result<void, InitializeError> move_into(const fs::path& entry, const fs::path& folder) {
  auto moved = platform::rename_no_replace(entry, folder / entry.filename());
  if (!moved.ok()) return Err{file_system(from_os(moved.error()))};
  return {};
}

Result<void, InitializeError> make_folders(const fs::path& folder) {
  auto made = platform::create_folders(folder);
  if (!made.ok()) return Err{file_system(from_os(made.error()))};
  return {};
}

// A root of the options joined to the project folder; a root that would
// leave it, or name the folder itself, is refused.
Result<fs::path, InitializeError> option_root(const fs::path& project_folder, const fs::path& root) {
  auto joined = join_project_root(project_folder, root);
  if (!joined.ok()) return Err{file_system(IoError{ErrorKind::InvalidInput, describe(joined.error())})};
  return std::move(joined).value();
}

// The scripts below `data`, every "py" file before every "r" file; folder
// links are not followed.
Result<std::vector<fs::path>, InitializeError> find_scripts(const fs::path& data) {
  std::vector<fs::path> python, r;
  // Each entry in listing order, a folder's content right after it; a link
  // to a script file counts, a link to a folder is not entered.
  struct Level {
    std::vector<FolderEntry> entries;
    std::size_t next = 0;
  };
  // This stack replaces recursion: the last level is the folder being read, and its next says
  // where to resume after a subfolder.
  std::vector<Level> levels;
  auto enter = [&](const fs::path& folder) -> Result<void, InitializeError> {
    auto listed = read_folder(folder);
    if (!listed.ok()) return Err{file_system(from_os(listed.error()))};
    levels.push_back(Level{std::move(listed).value()});
    return {};
  };
  ZARP_TRY(enter(data));
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.entries.size()) {
      levels.pop_back();
      continue;
    }
    // The entry is moved out and next advanced before enter runs, because its push_back may
    // reallocate levels and leave the reference dangling.
    FolderEntry entry = std::move(level.entries[level.next++]);
    if (entry.type == EntryType::Folder) {
      ZARP_TRY(enter(entry.path));
      continue;
    }
    auto language = Script::language_program(entry.path.filename());
    // The type is taken through links, so a link named like a script but leading to a folder is
    // passed over.
    if (!language.ok() || followed_type(entry) != EntryType::File) continue;
    (language->language == ScriptLang::Python ? python : r).push_back(std::move(entry.path));
  }
  python.insert(python.end(), r.begin(), r.end());
  return python;
}

// Moves each script to the same place below `analysis`; returns the paths
// relative to it, in the order moved.
Result<std::vector<fs::path>, InitializeError> move_scripts(const fs::path& data, const fs::path& analysis) {
  // The list is complete before the first move. The analysis folder may lie below the data folder,
  // and a walk still running could then meet scripts already moved.
  std::vector<fs::path> scripts = ZARP_TRY(find_scripts(data));
  std::vector<fs::path> moved;
  for (const fs::path& script : scripts) {
    // With data /p/data and analysis /p/analysis, /p/data/a/b.py gives a/b.py and goes into
    // /p/analysis/a. A script directly in data has an empty parent and lands in the analysis
    // folder itself.
    fs::path relative = script.lexically_relative(data);
    const fs::path target_folder = analysis / relative.parent_path();
    ZARP_TRY(make_folders(target_folder));
    ZARP_TRY(move_into(script, target_folder));
    moved.push_back(std::move(relative));
  }
  return moved;
}

// Adds the moved scripts to the analyses file that create_project_folder wrote, saving once after
// the loop. A path that makes no script is skipped, and the result of insert is dropped, so
// neither ends the loop.
Result<void, InitializeError> register_scripts(const fs::path& project_folder, const std::vector<fs::path>& scripts) {
  auto analyses = load_analyses(project_folder);
  if (!analyses.ok()) return Err{InitializeError{InitializeError::LoadAnalyses{analyses.error()}}};
  for (const fs::path& relative : scripts) {
    auto script = new_script_for_path(relative);
    if (script.ok()) (void)analyses->insert(std::move(script).value());
  }
  auto saved = analyses->save();
  if (!saved.ok()) return Err{file_system(saved.error())};
  return {};
}

// Associates every script with the container of the data folder that
// matches its folder below the analysis folder.
Result<void, InitializeError> associate_scripts(const fs::path& project_folder, const fs::path& data) {
  auto analyses = load_analyses(project_folder);
  if (!analyses.ok()) return Err{InitializeError{InitializeError::LoadAnalyses{analyses.error()}}};
  // Grouping by folder lets a container be loaded and saved once for its scripts: a/x.py and a/y.r
  // share the key "a".
  std::map<fs::path, std::vector<ResourceId>> by_folder;
  for (const auto& [rid, analysis] : analyses->analyses)
    if (const Script* script = analysis.if_script()) by_folder[script->path.parent_path()].push_back(rid);
  for (const auto& [parent, scripts] : by_folder) {
    fs::path folder = data;
    // An empty parent means the script came from the top of the data folder, so its container is
    // the data folder's own.
    if (!parent.empty()) {
      auto joined = join_asset_path(data, parent);
      if (!joined.ok()) continue;
      folder = std::move(joined).value();
    }
    // A folder without a loadable container is skipped, whereas a failed save ends the whole step.
    auto container = Container::load(folder);
    if (!container.ok()) continue;
    for (const ResourceId& rid : scripts)
      container->set_analysis_association(AnalysisAssociation{rid, true, 0});
    auto saved = container->save();
    if (!saved.ok()) return Err{file_system(first_save_error(saved.error()))};
  }
  return {};
}

}  // namespace

namespace {

// An input/output error in its debug form, with its errno; anything else as
// its own describe gives it.
template <class P>
std::string payload_text(const P& payload) {
  if constexpr (std::is_same_v<P, IoError>)
    return debug_text(payload);
  else
    return describe(payload);
}

// "Name" for a variant without payload, "Name(payload)" otherwise.
template <class Union>
std::string describe_union(const Union& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        std::string out(V::name);
        // A variant without payload has no value member to read; the constexpr test keeps that
        // access from being compiled for it.
        if constexpr (!std::is_empty_v<V>) {
          out += '(';
          out += payload_text(v.value);
          out += ')';
        }
        return out;
      },
      e.value);
}

}  // namespace

std::string describe(const CreateError& e) { return describe_union(e); }
// The payload of Create goes through the overload for CreateError, which is how nested texts such
// as "Create(InvalidRootPath)" arise.
std::string describe(const InitializeError& e) { return describe_union(e); }

Result<bool, IoSerde> is_free_of_registered_projects(const fs::path& folder) {
  ProjectManifest manifest = ZARP_TRY(ProjectManifest::load());
  const fs::path candidate = real_form(folder);
  for (const fs::path& stored : manifest.projects) {
    const fs::path registered = real_form(stored);
    // Overlap is tested in both directions: with /p/a registered, /p, /p/a and /p/a/b are refused,
    // but /p/ab is free.
    if (lies_within(registered, candidate) || lies_within(candidate, registered)) return false;
  }
  return true;
}

Result<ResourceId, CreateError> create_project_folder(const fs::path& folder) {
  auto free = is_free_of_registered_projects(folder);
  if (!free.ok()) return Err{CreateError{CreateError::ProjectManifest{free.error()}}};
  if (!*free) return Err{CreateError{CreateError::InvalidRootPath{}}};

  // The folder must be made before the files that go into it. An existing one is an error, so the
  // files of an earlier project are not overwritten.
  auto app_dir = platform::create_folder(app_dir_path(folder));
  if (!app_dir.ok()) return Err{CreateError{CreateError::CreateAppDir{from_os(app_dir.error())}}};
  auto project = LocalProject::create(folder);
  if (!project.ok()) return Err{CreateError{CreateError::Properties{project.error()}}};
  auto saved = project->save();
  if (!saved.ok()) return Err{CreateError{CreateError::Properties{saved.error()}}};
  auto analyses = Analyses::create(folder).save();
  if (!analyses.ok()) return Err{CreateError{CreateError::Analyses{analyses.error()}}};
  // Registration comes last, so a folder whose project files could not be written does not enter
  // the manifest.
  auto registered = ProjectManifest::insert(folder);
  if (!registered.ok()) return Err{CreateError{CreateError::ProjectManifest{registered.error()}}};
  return project->properties.rid;
}

Result<ResourceId, InitializeError> initialize_project_folder(const InitOptions& options, const fs::path& folder) {
  auto canonical = platform::canonical_path(folder);
  if (!canonical.ok()) return Err{InitializeError{InitializeError::InvalidPath{}}};
  const fs::path root = std::move(canonical).value();
  // Roots that would leave the folder are refused before anything changes.
  const fs::path data = ZARP_TRY(option_root(root, options.data_root));
  // The content must not end up around or inside the folder with the project's own files, nor can
  // the project folder be moved into itself.
  if (same_path(data, root) || lies_within(root / kAppDir, data) || lies_within(data, root / kAppDir))
    return Err{file_system(IoError{ErrorKind::InvalidInput, "the data folder must be a folder of its own"})};
  std::optional<fs::path> analysis;
  if (options.analysis_root) analysis = ZARP_TRY(option_root(root, *options.analysis_root));
  // The scripts move from the data folder into the analysis folder: one
  // folder cannot be both.
  if (analysis && same_path(*analysis, data))
    return Err{file_system(IoError{ErrorKind::InvalidInput, "the analysis folder must not be the data folder"})};

  auto created = create_project_folder(root);
  if (!created.ok()) return Err{InitializeError{InitializeError::Create{created.error()}}};

  // The project just written is read back so the roots and the creator can be added. The roots are
  // stored as the options give them, not joined to the folder.
  auto loaded = load_project(root);
  if (!loaded.ok()) return Err{file_system(IoError{ErrorKind::InvalidData, describe(loaded.error())})};
  LocalProject project = std::move(loaded).value();
  project.properties.data_root = options.data_root;
  project.properties.analysis_root = options.analysis_root;
  // A configuration that cannot be loaded is no failure: creator and permissions then stay as
  // loaded. A configuration without a user clears the creator.
  if (auto config = LocalConfig::load(); config.ok()) {
    const std::optional<ResourceId> user = config->config.user;
    project.settings.creator = user ? std::optional(UserId::id(*user)) : std::nullopt;
    if (user) project.settings.permissions[*user] = UserPermissions::all();
  }
  auto saved = project.save();
  if (!saved.ok()) return Err{file_system(saved.error())};

  // The content goes to a new folder first: the data root may be the name of
  // an entry that is itself part of the content.
  auto tmp = unique_name(root / kTmpDataFolder);
  if (!tmp.ok()) return Err{file_system(IoError{tmp.error(), std::string(kNoUniqueName)})};
  auto made = platform::create_folder(*tmp);
  if (!made.ok()) return Err{file_system(from_os(made.error()))};
  // The temporary folder already exists, so the listing contains it and the loop must skip it.
  // With data root "data", a folder /p/data moves into the temporary folder first, frees the name
  // and ends up as /p/data/data.
  auto listed = read_folder(root);
  if (!listed.ok()) return Err{file_system(from_os(listed.error()))};
  for (const FolderEntry& listed_entry : listed.value()) {
    const fs::path& entry = listed_entry.path;
    if (same_path(entry, *tmp) || same_path(entry, root / kAppDir)) continue;
    ZARP_TRY(move_into(entry, *tmp));
  }
  // For a data root "a/b" only "a" is made here; "b" must stay free, since the rename does not
  // replace an existing entry.
  ZARP_TRY(make_folders(data.parent_path()));
  auto renamed = platform::rename_no_replace(*tmp, data);
  if (!renamed.ok()) return Err{file_system(from_os(renamed.error()))};

  if (analysis) {
    // Made only after the content has moved, or the loop above would have carried it into the data
    // folder. It is made even when no script is found.
    ZARP_TRY(make_folders(*analysis));
    const std::vector<fs::path> scripts = ZARP_TRY(move_scripts(data, *analysis));
    ZARP_TRY(register_scripts(root, scripts));
  }

  const BuildOptions all{{}, true, true, true};
  // Runs after the scripts have left the data folder and before associate_scripts, which passes
  // over folders whose container does not load.
  auto built = build_container_tree(all, data);
  if (!built.ok()) return Err{InitializeError{InitializeError::Build{built.error()}}};

  if (analysis) ZARP_TRY(associate_scripts(root, data));
  return project.properties.rid;
}

}  // namespace zarp::local
