/*
 * Turns one file system event into the daemon's own events, or into a failure with a text.
 * process_fs_event lets fp_classify pick a handler by the event's kind and change; the handler
 * asks file_kind or dir_kind what each path is now, and the pair of answers selects the result.
 * The form functions translate a kind and a change into an event kind, and Maker stamps it with
 * the source event's id and time. Config events then get their paths rewritten to the configured
 * form. The watched roots are shared and read under their mutex; the lookup memo goes along to
 * each classification.
 */
#include "local/fs_daemon/src/server/fs_processor.h"

#include "local/fs_daemon/src/server/project_paths.h"
#include "local/src/common/layout.h"
#include "local/src/common/path_components.h"
#include "platform/src/fs.h"

namespace zarp::fs_daemon {

namespace {

namespace fs = std::filesystem;
using local::same_path;
using Events = std::vector<Event>;
using Outcome = Result<Events, ClassifierFailure>;
using T = DirKindTag;

Outcome fp_fail(std::string text) { return Err{ClassifierFailure{std::move(text)}}; }

// Narrows a change to the three forms a fixed resource can have. A rename or move throws instead
// of returning a failure, so callers must first translate it, for instance into Removed at the old
// path and Modified at the new one.
StaticResourceEvent fp_static(const ResourceEvent& e) {
  if (std::holds_alternative<resource::Created>(e)) return static_resource::Created{};
  if (std::holds_alternative<resource::Removed>(e)) return static_resource::Removed{};
  if (auto* m = std::get_if<resource::Modified>(&e)) return *m;
  throw BrokenInvariant("assertion failed: a fixed resource is only created, removed or modified");
}

// Fixed files (application, project and container files) go through fp_static and so accept only
// created, removed or modified. Data files, analysis scripts and plain files take the change as it
// is, renames and moves included. A Nonresource matches none of the tests and ends as a File
// event.
EventKind fp_file_form(const FileKind& kind, const ResourceEvent& change) {
  using namespace file_kind_of;
  if (auto* a = std::get_if<AppFile>(&kind)) {
    StaticResourceEvent s = fp_static(change);
    switch (a->kind) {
      case AppFileKind::ProjectManifest: return event_kind::Config{event::config::ProjectManifest{s}};
      case AppFileKind::UserManifest: return event_kind::Config{event::config::UserManifest{s}};
      case AppFileKind::LocalConfig: return event_kind::Config{event::config::LocalConfig{s}};
    }
  }
  if (auto* p = std::get_if<ProjectFile>(&kind)) {
    StaticResourceEvent s = fp_static(change);
    switch (p->kind) {
      case ProjectFileKind::Properties: return event_kind::Project{event::project::Properties{s}};
      case ProjectFileKind::Settings: return event_kind::Project{event::project::Settings{s}};
      case ProjectFileKind::Analyses: return event_kind::Project{event::project::Analyses{s}};
    }
  }
  if (auto* c = std::get_if<ContainerFile>(&kind)) {
    StaticResourceEvent s = fp_static(change);
    switch (c->kind) {
      case ContainerFileKind::Properties: return event_kind::Container{event::container::Properties{s}};
      case ContainerFileKind::Settings: return event_kind::Container{event::container::Settings{s}};
      case ContainerFileKind::Assets: return event_kind::Container{event::container::Assets{s}};
      case ContainerFileKind::Flags: return event_kind::Container{event::container::Flags{s}};
    }
  }
  if (std::holds_alternative<DataFile>(kind)) return event_kind::AssetFile{change};
  if (std::holds_alternative<AnalysisScript>(kind)) return event_kind::AnalysisFile{change};
  return event_kind::File{change};
}

// Typed as ResourceEvent, not as the single alternative, so that a conditional can choose between
// two of them and bind a reference without a conversion.
const ResourceEvent kCreated = resource::Created{};
const ResourceEvent kRemoved = resource::Removed{};
const ResourceEvent kModifiedOther = resource::Modified{ModifiedKind::Other};

EventKind fp_project(event::Project p) { return event_kind::Project{std::move(p)}; }
EventKind fp_folder(ResourceEvent e) { return event_kind::Folder{std::move(e)}; }
EventKind fp_graph(event::Graph g) { return event_kind::Graph{std::move(g)}; }
EventKind fp_container_dir(StaticResourceEvent e) { return event_kind::Container{event::container::ConfigDir{e}}; }

// The form for a folder that dir_kind could place. A project root gives Modified here, because
// Project Created is kept for fp_folder_created, which reports it for a registered path that no
// project encloses yet.
EventKind fp_dir_created(const DirKind& k, const fs::path& path) {
  switch (k.tag) {
    case T::AppConfig: return event_kind::Config{event::config::Created{}};
    case T::ProjectRoot: return fp_project(event::project::Modified{});
    case T::ProjectConfig: return fp_project(event::project::ConfigDir{static_resource::Created{}});
    case T::DataRoot: return fp_project(event::project::DataDir{kCreated});
    case T::AnalysisRoot: return fp_project(event::project::AnalysisDir{kCreated});
    case T::Container: return fp_graph(event::graph::Created{});
    case T::Folder:
      // A folder classified as plain is tested once more for a container file: with one it enters
      // the graph as Created, without one it is only a Folder event.
      return local::has_container_file(path) ? fp_graph(event::graph::Created{}) : fp_folder(kCreated);
    case T::ContainerConfig: return fp_container_dir(static_resource::Created{});
    case T::Nonresource: return fp_folder(kCreated);
  }
  return fp_folder(kCreated);
}

// Unlike fp_source_form, this handles a folder that is gone with no known destination, so a
// project root becomes FolderRemoved and a container becomes a graph removal.
EventKind fp_dir_removed(const DirKind& k) {
  switch (k.tag) {
    case T::AppConfig: return event_kind::Config{event::config::Removed{}};
    case T::ProjectRoot: return fp_project(event::project::FolderRemoved{});
    case T::ProjectConfig: return fp_project(event::project::ConfigDir{static_resource::Removed{}});
    case T::DataRoot: return fp_project(event::project::DataDir{kRemoved});
    case T::AnalysisRoot: return fp_project(event::project::AnalysisDir{kRemoved});
    case T::Container: return fp_graph(event::graph::Removed{});
    case T::ContainerConfig: return fp_container_dir(static_resource::Removed{});
    case T::Folder:
    case T::Nonresource: return fp_folder(kRemoved);
  }
  return fp_folder(kRemoved);
}

// A folder left this place.
EventKind fp_source_form(const DirKind& k, bool move) {
  // `move` matters only for the data and analysis roots: a moved data root gives DataDir Moved, a
  // renamed one DataDir Removed. A project root is only Modified, since the folder went elsewhere
  // rather than being deleted. The default takes plain folders, container configuration folders
  // and nonresources; both callers turn away a source that is still a container before they get
  // here.
  switch (k.tag) {
    case T::AppConfig: return event_kind::Config{event::config::Removed{}};
    case T::ProjectRoot: return fp_project(event::project::Modified{});
    case T::ProjectConfig: return fp_project(event::project::ConfigDir{static_resource::Removed{}});
    case T::DataRoot: return fp_project(event::project::DataDir{move ? ResourceEvent(resource::Moved{}) : kRemoved});
    case T::AnalysisRoot:
      return fp_project(event::project::AnalysisDir{move ? ResourceEvent(resource::Moved{}) : kRemoved});
    default: return fp_folder(kRemoved);
  }
}

// A folder arrived at this place.
EventKind fp_destination_form(const DirKind& k, bool move) {
  // `move` changes the answer for two kinds only. A container is graph Modified after a move and
  // graph Created after a rename; a plain folder is Created after a move and Renamed after a
  // rename.
  switch (k.tag) {
    case T::AppConfig: return event_kind::Config{event::config::Modified{ModifiedKind::Other}};
    case T::ProjectRoot: return fp_project(event::project::Modified{});
    case T::ProjectConfig: return fp_project(event::project::ConfigDir{static_resource::Modified{ModifiedKind::Other}});
    case T::DataRoot: return fp_project(event::project::DataDir{kModifiedOther});
    case T::AnalysisRoot: return fp_project(event::project::AnalysisDir{kModifiedOther});
    case T::Container:
      return move ? fp_graph(event::graph::Modified{ModifiedKind::Other}) : fp_graph(event::graph::Created{});
    case T::Folder: return fp_folder(move ? kCreated : ResourceEvent(resource::Renamed{}));
    case T::ContainerConfig: return fp_folder(kModifiedOther);
    case T::Nonresource: return fp_folder(kCreated);
  }
  return fp_folder(kCreated);
}

// True for a kind that has a project folder name and is not the project root itself. The rename
// failures rely on it when they dereference project_dir_name without a further test.
bool fp_is_project_dir(const DirKind& k) { return project_dir_name(k.tag).has_value() && k.tag != T::ProjectRoot; }
bool fp_not_in_project(const ClassifyError& e) { return std::holds_alternative<classify_error::NotInProject>(e.kind); }

// Builds the events of one source event. It holds a reference to that event, so it must not
// outlive the fp_classify call that creates it.
struct Maker {
  const FsEvent& fs;
  ProjectLookupMemo* memo;  // of the batch, on this thread; may be null
  Event make(EventKind kind, std::vector<fs::path> paths) const {
    Event e = new_event(fs.id, fs.time, std::move(kind));
    // Paths are added in the order given, so handlers pass the old path before the new one.
    for (auto& p : paths) e = add_path(std::move(e), std::move(p));
    return e;
  }
  // One event that carries all the given paths, as for a rename seen as a single change. `two`
  // instead makes two events with one path each, the one for the old place first.
  Outcome one(EventKind kind, std::vector<fs::path> paths) const { return Events{make(std::move(kind), std::move(paths))}; }
  Outcome two(EventKind a, fs::path pa, EventKind b, fs::path pb) const {
    return Events{make(std::move(a), {std::move(pa)}), make(std::move(b), {std::move(pb)})};
  }
};

// "rename errors differ. from: <error or Ok>. to: <error or Ok>."
std::string fp_rename_errors(const std::string& from, const std::string& to) {
  return "rename errors differ. from: " + from + ". to: " + to + ".";
}

// Reads the project manifest from disk on each call. A manifest that cannot be loaded gives
// nullopt, which callers treat as no registered project rather than as a failure.
std::optional<std::vector<fs::path>> fp_manifest(const WatcherConfig& config) {
  auto list = load_json_file<std::vector<fs::path>>(config.project_manifest);
  if (!list) return std::nullopt;
  return std::move(list).value();
}

// ---------------------------------------------------------------- files

enum class FileChange { Created, Removed };

// Classifies the path, and if that fails, checks whether it is one of the three fixed files of a
// project that can still be found. It never returns a failure: a path that stays unknown is
// reported as a File event.
Outcome fp_file_created_or_removed(const WatcherConfig& config, SharedRoots& roots, const Maker& m,
                                   const fs::path& path, FileChange change) {
  const ResourceEvent& form = change == FileChange::Created ? kCreated : kRemoved;
  auto kind = file_kind(path, config, m.memo);
  if (kind) return m.one(fp_file_form(*kind, form), {path});
  const ClassifyError& e = kind.error();
  // The project folder whose own three files the path may be.
  std::optional<fs::path> project;
  // The error decides how the project is sought. Outside any project on disk, the first watched
  // root that encloses the path is taken; when a project was found but did not load,
  // find_project_root searches from the path. Other errors leave `project` empty.
  if (fp_not_in_project(e)) {
    // The lock covers only the scan. The matching root is copied into `project`, so the
    // comparisons below run without holding the mutex.
    std::lock_guard lock(roots.mutex);
    for (const auto& root : roots.roots)
      if (path_lies_below(path, root)) {
        project = root;
        break;
      }
  } else if (std::holds_alternative<classify_error::LoadProject>(e.kind)) {
    project = find_project_root(path, m.memo);
  }
  if (project) {
    using file_kind_of::ProjectFile;
    // The kind is rebuilt by hand from the path alone. If the root is /p and the path equals
    // project_file_path of /p, a creation gives Project Properties Created although file_kind
    // failed.
    if (same_path(path, local::project_file_path(*project)))
      return m.one(fp_file_form(ProjectFile{*project, ProjectFileKind::Properties}, form), {path});
    if (same_path(path, local::project_settings_file_path(*project)))
      return m.one(fp_file_form(ProjectFile{*project, ProjectFileKind::Settings}, form), {path});
    if (same_path(path, local::analyses_file_path(*project)))
      return m.one(fp_file_form(ProjectFile{*project, ProjectFileKind::Analyses}, form), {path});
  }
  return m.one(event_kind::File{form}, {path});
}

// Has no search for a project as creation and removal do: any classification error simply gives a
// File event with the same modification kind. Atomic writes also arrive here, with the target as
// `path`.
Outcome fp_file_modified(const WatcherConfig& config, const Maker& m, const fs::path& path, ModifiedKind mk) {
  const ResourceEvent form = resource::Modified{mk};
  auto kind = file_kind(path, config, m.memo);
  if (kind) return m.one(fp_file_form(*kind, form), {path});
  return m.one(event_kind::File{form}, {path});
}

template <class K>
bool fp_is(const FileKind& k) {
  return std::holds_alternative<K>(k);
}
// std::get throws when the kind holds another alternative, so test with fp_is first.
template <class K>
ResourceId fp_project_of(const FileKind& k) {
  return std::get<K>(k).project;
}

// Compares what the old and new names are now. Combinations that a rename within one folder should
// not produce are returned as failures, in contrast to fp_file_moved, which finds an event for
// each pair.
Outcome fp_file_renamed(const WatcherConfig& config, const Maker& m, const fs::path& from, const fs::path& to) {
  using namespace file_kind_of;
  auto f = file_kind(from, config, m.memo);
  auto t = file_kind(to, config, m.memo);
  // Two names that fail for the same reason are still a plain file rename. Different reasons mean
  // the two ends disagree about where they lie, and both texts go into the failure.
  if (!f && !t) {
    if (f.error() == t.error()) return m.one(event_kind::File{resource::Renamed{}}, {from, to});
    return fp_fail(fp_rename_errors(describe(f.error()), describe(t.error())));
  }
  // An application file replaced by a rename from a name beside it (the
  // configuration folder lies in no project), or renamed away.
  if (!f && fp_is<AppFile>(*t) && fp_not_in_project(f.error())) return m.one(fp_file_form(*t, kCreated), {from, to});
  if (!t && fp_is<AppFile>(*f) && fp_not_in_project(t.error())) return m.one(fp_file_form(*f, kRemoved), {from, to});
  if (!f) return fp_fail(fp_rename_errors(describe(f.error()), "Ok"));
  if (!t) return fp_fail(fp_rename_errors("Ok", describe(t.error())));
  // Both kinds are known from here on, which makes the dereferences valid.
  const bool f_other = fp_is<Nonresource>(*f), t_other = fp_is<Nonresource>(*t);
  if (f_other && t_other) return m.one(event_kind::File{resource::Renamed{}}, {from, to});
  // Within one folder a data file stays a data file; the disk can still
  // disagree (a file renamed to ".zarp").
  if ((f_other && fp_is<DataFile>(*t)) || (t_other && fp_is<DataFile>(*f)))
    return fp_fail("asset file renaming should not affect resource kind");
  // A plain file that gets a meaningful name counts as a new resource, and the reverse below as a
  // removed one. The single event still carries both paths.
  if (f_other) return m.one(fp_file_form(*t, kCreated), {from, to});
  if (t_other) return m.one(fp_file_form(*f, kRemoved), {from, to});
  if (fp_is<DataFile>(*f) && fp_is<DataFile>(*t)) {
    if (fp_project_of<DataFile>(*f) == fp_project_of<DataFile>(*t))
      return m.one(event_kind::AssetFile{resource::Renamed{}}, {from, to});
    return fp_fail("asset rename should not change project");
  }
  if (fp_is<AnalysisScript>(*f) && fp_is<AnalysisScript>(*t)) {
    if (fp_project_of<AnalysisScript>(*f) == fp_project_of<AnalysisScript>(*t))
      return m.one(event_kind::AnalysisFile{resource::Renamed{}}, {from, to});
    return fp_fail("analysis rename should not change project");
  }
  // What is left is two fixed files, or two resources of different sorts. A container settings
  // file renamed to an analysis script gives Container Settings Removed for `from`, then
  // AnalysisFile Modified for `to`.
  return m.two(fp_file_form(*f, kRemoved), from, fp_file_form(*t, kModifiedOther), to);
}

// Either end of a move may lie where classification fails, so an error is treated much like a
// plain file: the end that is a known resource decides the event, and if neither is, it is File
// Moved.
Outcome fp_file_moved(const WatcherConfig& config, const Maker& m, const fs::path& from, const fs::path& to) {
  using namespace file_kind_of;
  auto f = file_kind(from, config, m.memo);
  auto t = file_kind(to, config, m.memo);
  // Each flag is false when its classification failed, so an error and a Nonresource stay
  // distinguishable in the tests below.
  const bool f_other = f && fp_is<Nonresource>(*f), t_other = t && fp_is<Nonresource>(*t);
  if (!f && (!t || t_other)) return m.one(event_kind::File{resource::Moved{}}, {from, to});
  // The old place cannot be classified, so the known target is reported as Modified, not Created.
  if (!f) return m.one(fp_file_form(*t, kModifiedOther), {from, to});
  if (!t && f_other) return m.one(event_kind::File{resource::Moved{}}, {from, to});
  if (!t) return m.one(fp_file_form(*f, kRemoved), {from, to});
  if (f_other && t_other) return m.one(event_kind::File{resource::Moved{}}, {from, to});
  if (f_other) {
    // A paired rename is one notification; only a removal and creation
    // joined by identifier tell that the file arrived new.
    const auto& s = m.fs.sources;
    const bool created = s.size() >= 2 && std::holds_alternative<notify::Create>(s[1]->kind);
    return m.one(fp_file_form(*t, created ? kCreated : kModifiedOther), {from, to});
  }
  if (t_other) return m.one(fp_file_form(*f, kRemoved), {from, to});
  if (fp_is<DataFile>(*f) && fp_is<DataFile>(*t)) {
    // The project decides the form: a data file moved inside one project is AssetFile Moved,
    // between two projects AssetFile MovedProject. Analysis scripts follow the same rule.
    const bool same = fp_project_of<DataFile>(*f) == fp_project_of<DataFile>(*t);
    return m.one(event_kind::AssetFile{same ? ResourceEvent(resource::Moved{}) : resource::MovedProject{}}, {from, to});
  }
  if (fp_is<AnalysisScript>(*f) && fp_is<AnalysisScript>(*t)) {
    const bool same = fp_project_of<AnalysisScript>(*f) == fp_project_of<AnalysisScript>(*t);
    return m.one(event_kind::AnalysisFile{same ? ResourceEvent(resource::Moved{}) : resource::MovedProject{}},
                 {from, to});
  }
  // Fixed files, or different sorts of resource, have no common move event. fp_static would throw
  // on Moved, so the change is split into Removed and Modified.
  return m.two(fp_file_form(*f, kRemoved), from, fp_file_form(*t, kModifiedOther), to);
}

// ---------------------------------------------------------------- folders

Outcome fp_folder_created(const WatcherConfig& config, const Maker& m, const fs::path& path) {
  // A folder that dir_kind places needs no manifest. The manifest is read only when no project
  // encloses the path, which is where a registered project folder that has just reappeared can
  // still be recognised.
  auto kind = dir_kind(path, m.memo);
  if (kind) return m.one(fp_dir_created(*kind, path), {path});
  if (!fp_not_in_project(kind.error())) return m.one(fp_folder(kCreated), {path});
  if (auto manifest = fp_manifest(config)) {
    for (const auto& project : *manifest) {
      // The first registered project that encloses the path settles the matter. For project /p,
      // the path /p gives Project Created and its application folder gives ConfigDir Created;
      // anything deeper reaches the break and becomes a plain Folder Created.
      if (!path_lies_below(path, project)) continue;
      if (same_path(path, project)) return m.one(fp_project(event::project::Created{}), {path});
      if (same_path(path, local::app_dir_path(project)))
        return m.one(fp_project(event::project::ConfigDir{static_resource::Created{}}), {path});
      break;
    }
  }
  return m.one(fp_folder(kCreated), {path});
}

// A vanished folder that no project encloses any more: a registered project
// folder, or its ".zarp" folder.
std::optional<EventKind> fp_registered_folder_removed(const WatcherConfig& config, const fs::path& path) {
  // Works on the manifest because the folder itself can no longer be inspected. Whole-path matches
  // are tried across all projects before the parent of an application folder is compared, and
  // nullopt means no match or no readable manifest.
  auto manifest = fp_manifest(config);
  if (!manifest) return std::nullopt;
  for (const auto& project : *manifest)
    if (same_path(path, project)) return fp_project(event::project::FolderRemoved{});
  if (path.filename() == local::kAppDir)
    for (const auto& project : *manifest)
      if (same_path(path.parent_path(), project)) return fp_project(event::project::ConfigDir{static_resource::Removed{}});
  return std::nullopt;
}

Outcome fp_folder_removed(const WatcherConfig& config, const Maker& m, const fs::path& path) {
  auto kind = dir_kind(path, m.memo);
  if (kind) return m.one(fp_dir_removed(*kind), {path});
  // Only a path outside any project is looked up in the manifest; with another error, such as a
  // project that does not load, the folder is reported as plain.
  if (!fp_not_in_project(kind.error())) return m.one(fp_folder(kRemoved), {path});
  if (auto registered = fp_registered_folder_removed(config, path)) return m.one(std::move(*registered), {path});
  return m.one(fp_folder(kRemoved), {path});
}

// Handles a removal that does not say whether a file or a folder vanished. It asks both
// classifiers and uses whichever answers; when both do, the pair of kinds selects the event. An
// entry that exists again gives an empty success, not a failure.
Outcome fp_any_removed(const WatcherConfig& config, const Maker& m, const fs::path& path) {
  using namespace file_kind_of;
  // Something is there again: nothing vanished that the daemon must drop.
  if (platform::entry_exists(path)) return Events{};
  auto f = file_kind(path, config, m.memo);
  auto d = dir_kind(path, m.memo);
  if (!f && !d) {
    // A project's ".zarp" folder renamed or moved out of sight is only heard
    // as an old name without a kind. A project folder renamed away stays an
    // `Any` removal: it may come back, so the daemon holds it absent rather
    // than dropping it from the manifest as it does for a deleted one.
    if (fp_not_in_project(d.error()))
      if (auto registered = fp_registered_folder_removed(config, path)) {
        // Lets the ConfigDir removal through but holds back FolderRemoved, which then ends as the
        // Any event below.
        const auto* project = std::get_if<event_kind::Project>(&*registered);
        if (!project || !std::holds_alternative<event::project::FolderRemoved>(project->event))
          return m.one(std::move(*registered), {path});
      }
    return m.one(event_kind::Any{}, {path});
  }
  if (!d) return m.one(fp_file_form(*f, kRemoved), {path});
  if (!f) return m.one(fp_dir_removed(*d), {path});
  // Both classifiers accepted the path, so its name fits a file as well as a folder. GraphResource
  // is used where that cannot be settled.
  const bool d_other = d->tag == T::Nonresource;
  const EventKind graph_resource = event_kind::GraphResource{};
  if (fp_is<Nonresource>(*f)) {
    if (d->tag == T::Container || d->tag == T::Folder || d->tag == T::ContainerConfig) return m.one(graph_resource, {path});
    if (d_other) return m.one(event_kind::Nonresource{}, {path});
    return m.one(fp_dir_removed(*d), {path});  // a project's fixed folder (or the configuration folder)
  }
  if (fp_is<AppFile>(*f) || fp_is<DataFile>(*f)) return m.one(graph_resource, {path});
  // A project file's name is conclusive only if the same path means nothing as a folder; otherwise
  // the removal stays a GraphResource.
  if (fp_is<ProjectFile>(*f)) return m.one(d_other ? fp_file_form(*f, kRemoved) : graph_resource, {path});
  return m.one(fp_file_form(*f, kRemoved), {path});  // a container file or an analysis file
}

// Works through the cases from the outside in: ends that cannot be classified, then nonresources,
// then pairs of known kinds, where the same or a different project decides between one event and
// two.
Outcome fp_folder_moved(const Maker& m, const fs::path& from, const fs::path& to) {
  auto f = dir_kind(from, m.memo);
  auto t = dir_kind(to, m.memo);
  const EventKind folder_moved = fp_folder(resource::Moved{});
  if (f && f->tag == T::Container)  // the source exists again as a container
    return fp_fail("moved folder is a container at its old place: " + quote_path(from));
  if (!f && !t) return m.one(folder_moved, {from, to});
  if (f && !t) {
    // The old place still counts as a project root after the move, so it gets its own Modified
    // event besides the Moved event that names both paths.
    if (f->tag == T::ProjectRoot)
      return Events{m.make(fp_project(event::project::Moved{}), {from, to}),
                    m.make(fp_project(event::project::Modified{}), {from})};
    if (!fp_not_in_project(t.error())) return m.one(folder_moved, {from, to});
    return m.one(fp_source_form(*f, false), {from, to});  // data and analysis roots: Removed
  }
  if (!f) {
    if (t->tag == T::ProjectRoot) return m.one(fp_project(event::project::Moved{}), {from, to});
    if (!fp_not_in_project(f.error())) return m.one(folder_moved, {from, to});
    // Handled before fp_destination_form, which would report a moved container as graph Modified.
    // Coming from outside any project, it is new to the graph.
    if (t->tag == T::Container) return m.one(fp_graph(event::graph::Created{}), {from, to});
    if (t->tag == T::Folder || t->tag == T::Nonresource) return m.one(fp_folder(kCreated), {from, to});
    return m.one(fp_destination_form(*t, true), {from, to});
  }
  // Both kinds are known from here on. Crossing projects usually splits the event, since each
  // project needs its own removal or creation.
  const bool same = f->project == t->project;
  const bool f_other = f->tag == T::Nonresource, t_other = t->tag == T::Nonresource;
  if (f_other && t_other) return m.one(folder_moved, {from, to});
  if (f_other && t->tag == T::Folder) {
    if (same) return m.one(folder_moved, {from, to});
    return m.two(fp_folder(kRemoved), from, fp_folder(kCreated), to);
  }
  if (f_other) return m.one(fp_destination_form(*t, true), {from, to});
  if (t_other) return m.one(fp_source_form(*f, true), {from, to});
  // Two roots of different projects are an ordinary project move. The same project at both ends
  // means it is present twice, which no single event can express.
  if (f->tag == T::ProjectRoot && t->tag == T::ProjectRoot) {
    if (!same) return m.one(fp_project(event::project::Moved{}), {from, to});
    return fp_fail("project exists in two locations: " + quote_path(from) + " -> " + quote_path(to));
  }
  // The old place is classified as a plain folder because its container file left with it. Within
  // one project this is graph Moved; across projects it is graph Removed for `from` and graph
  // Created for `to`.
  if (f->tag == T::Folder && t->tag == T::Container) {
    if (same) return m.one(fp_graph(event::graph::Moved{}), {from, to});
    return m.two(fp_graph(event::graph::Removed{}), from, fp_graph(event::graph::Created{}), to);
  }
  if (f->tag == T::Folder && t->tag == T::Folder) {
    if (same) return m.one(folder_moved, {from, to});
    return m.two(fp_folder(kRemoved), from, fp_folder(kCreated), to);
  }
  // Remaining pairs are described separately at each end. A data root moved onto an analysis root
  // gives DataDir Moved for `from`, then AnalysisDir Modified for `to`.
  return m.two(fp_source_form(*f, true), from, fp_destination_form(*t, true), to);
}

// The order of the tests matters: ends without a kind come first, then combinations that are
// failures, then nonresources, then pairs of known kinds. Later tests rely on the earlier ones
// having returned.
Outcome fp_folder_renamed(const Maker& m, const fs::path& from, const fs::path& to) {
  auto f = dir_kind(from, m.memo);
  auto t = dir_kind(to, m.memo);
  const EventKind folder_renamed = fp_folder(resource::Renamed{});
  if (!f && !t) {
    if (f.error() == t.error()) return m.one(folder_renamed, {from, to});
    return fp_fail(fp_rename_errors(describe(f.error()), describe(t.error())));
  }
  // The usual sign of a renamed project folder: the new name is a project root and the old name
  // lies in no project any more. It is reported as Project Moved.
  if (!f && t->tag == T::ProjectRoot && fp_not_in_project(f.error()))
    return m.one(fp_project(event::project::Moved{}), {from, to});
  if (!f) return fp_fail(fp_rename_errors(describe(f.error()), "Ok"));
  if (!t && f->tag == T::ProjectRoot && fp_not_in_project(t.error()))
    return m.two(fp_project(event::project::Modified{}), from, fp_project(event::project::Modified{}), to);
  if (!t) return fp_fail(fp_rename_errors("Ok", describe(t.error())));

  const bool same = f->project == t->project;
  const bool f_other = f->tag == T::Nonresource, t_other = t->tag == T::Nonresource;
  // What the disk can show after a rename that no rule expects: reported
  // as a failure of this event, never as the end of the thread.
  if (f->tag == T::Container) return fp_fail("renamed folder is a container at its old place: " + quote_path(from));
  // Only a plain folder or a container configuration folder may turn into a container; any other
  // source is a failure.
  if (t->tag == T::Container && f->tag != T::Folder && f->tag != T::ContainerConfig)
    return fp_fail("renaming should not result in container: " + quote_path(from) + " -> " + quote_path(to));
  if (f_other && t->tag == T::ProjectRoot)
    return fp_fail("renaming project should result in error at original location: " + quote_path(from) + " -> " +
                   quote_path(to));
  if (f_other && t_other) return m.one(folder_renamed, {from, to});
  if (f_other) return m.one(fp_destination_form(*t, false), {from, to});
  // The data and analysis roots keep a Renamed form of their own when the new name means nothing.
  // This must come before the general test for such a target, where fp_source_form would report
  // them as Removed.
  if (f->tag == T::DataRoot && t_other) return m.one(fp_project(event::project::DataDir{resource::Renamed{}}), {from, to});
  if (f->tag == T::AnalysisRoot && t_other)
    return m.one(fp_project(event::project::AnalysisDir{resource::Renamed{}}), {from, to});
  if (f->tag == T::ProjectRoot && t_other)
    return fp_fail("renaming project should result in destination being a project: " + quote_path(from) + " -> " +
                   quote_path(to));
  if (t_other) return m.one(fp_source_form(*f, false), {from, to});
  if (f->tag == T::ProjectRoot && t->tag == T::ProjectRoot) {
    Events both{m.make(fp_project(event::project::Moved{}), {}), m.make(fp_project(event::project::Modified{}), {})};
    return both;
  }
  if (f->tag == T::ProjectRoot && fp_is_project_dir(*t))
    return fp_fail("renaming project resulted in " + *project_dir_name(t->tag) + ". " + quote_path(from) + " -> " +
                   quote_path(to));
  if (fp_is_project_dir(*f) && t->tag == T::ProjectRoot)
    return fp_fail("renaming " + *project_dir_name(f->tag) + " resulted in project. " + quote_path(from) + " -> " +
                   quote_path(to));
  if (f->tag == T::ProjectRoot)
    return fp_fail("renaming project resulted in a folder that is no project folder: " + quote_path(from) + " -> " +
                   quote_path(to));
  // Lists the pairs that involve a container or its configuration folder, which must stay inside
  // one project. Plain folder to plain folder is not among them, so that rename gives Folder
  // Renamed whatever the projects are.
  const bool container_like = (f->tag == T::Folder && (t->tag == T::Container || t->tag == T::ContainerConfig)) ||
                              (f->tag == T::ContainerConfig && (t->tag == T::Container || t->tag == T::Folder));
  if (container_like && !same) return fp_fail("renaming container should not change project");
  // A renamed container shows as a plain folder at the old name and a container at the new one. A
  // move of the same pair is a graph event instead.
  if (f->tag == T::Folder && t->tag == T::Container) return m.one(event_kind::Container{event::container::Renamed{}}, {from, to});
  if (f->tag == T::Folder && t->tag == T::Folder) return m.one(folder_renamed, {from, to});
  if (f->tag == T::Folder && t->tag == T::ContainerConfig)
    return m.two(fp_folder(kRemoved), from, fp_container_dir(static_resource::Created{}), to);
  if (f->tag == T::ContainerConfig && t->tag == T::Container)
    return m.two(fp_container_dir(static_resource::Removed{}), from, fp_graph(event::graph::Created{}), to);
  if (f->tag == T::ContainerConfig && t->tag == T::Folder)
    return m.two(fp_container_dir(static_resource::Removed{}), from, fp_folder(kCreated), to);
  // Remaining pairs get one event per end. A data root renamed to the analysis root gives DataDir
  // Removed, then AnalysisDir Modified.
  return m.two(fp_source_form(*f, false), from, fp_destination_form(*t, false), to);
}

// The application files and their folder in the daemon's configured form,
// whatever form the event found them in.
Outcome fp_configured_paths(const WatcherConfig& config, Outcome outcome) {
  // A failure passes through unchanged. Otherwise only Config events are touched, and their paths
  // are replaced in place.
  if (!outcome) return outcome;
  for (Event& e : *outcome) {
    if (!std::holds_alternative<event_kind::Config>(e.kind)) continue;
    for (fs::path& p : e.paths) {
      // Each path is judged by itself. When a plain file is renamed to an application file, the
      // new path takes the configured form while the old one stays as it was found.
      if (auto app = app_file_kind(p, config)) {
        p = app_file_path(*app, config);
      } else if (is_app_config_dir(p)) {
        // If the system configuration folder cannot be determined, the path keeps the form in
        // which it arrived.
        if (auto dir = local::system_config_dir()) p = std::move(dir).value();
      }
    }
  }
  return outcome;
}

// Declared ahead because process_fs_event calls it before its definition in the reopened unnamed
// namespace below.
Outcome fp_classify(const WatcherConfig& config, SharedRoots& roots, const FsEvent& event, ProjectLookupMemo* memo);

}  // namespace

// The entry point for one event. Success may hold no event, one or two; a failure concerns this
// event alone. `memo` may be null.
Outcome process_fs_event(const WatcherConfig& config, SharedRoots& roots, const FsEvent& event,
                         ProjectLookupMemo* memo) {
  return fp_configured_paths(config, fp_classify(config, roots, event, memo));
}

namespace {

// Chooses the handler by kind first and change second. Whatever is neither Any nor File must be a
// Folder event, or std::get throws.
Outcome fp_classify(const WatcherConfig& config, SharedRoots& roots, const FsEvent& event, ProjectLookupMemo* memo) {
  const Maker m{event, memo};
  if (auto* any = std::get_if<fs_event_kind::Any>(&event.kind)) return fp_any_removed(config, m, any->path);
  if (auto* file = std::get_if<fs_event_kind::File>(&event.kind)) {
    const FsChange& c = file->change;
    if (auto* x = std::get_if<fs_change::Created>(&c))
      return fp_file_created_or_removed(config, roots, m, x->path, FileChange::Created);
    if (auto* x = std::get_if<fs_change::Removed>(&c))
      return fp_file_created_or_removed(config, roots, m, x->path, FileChange::Removed);
    if (auto* x = std::get_if<fs_change::Modified>(&c)) return fp_file_modified(config, m, x->path, x->kind);
    // Renamed and Moved both have `from` and `to`, so one generic visitor reads either. The empty
    // pair is there only so that it compiles for the other changes, which have already returned
    // above.
    auto [from, to] = std::visit(
        [](const auto& x) -> std::pair<fs::path, fs::path> {
          if constexpr (requires { x.from; }) return {x.from, x.to};
          else return {};
        },
        c);
    // An atomic write renames its temporary file over the target: for the
    // daemon the target was modified.
    if (has_temp_name(from)) return fp_file_modified(config, m, to, ModifiedKind::Data);
    // The test for a temporary name comes before this split, so it covers renames and moves alike.
    // What is not a rename here is a move.
    if (std::holds_alternative<fs_change::Renamed>(c)) return fp_file_renamed(config, m, from, to);
    return fp_file_moved(config, m, from, to);
  }
  const FsChange& c = std::get<fs_event_kind::Folder>(event.kind).change;
  if (auto* x = std::get_if<fs_change::Created>(&c)) return fp_folder_created(config, m, x->path);
  if (auto* x = std::get_if<fs_change::Removed>(&c)) return fp_folder_removed(config, m, x->path);
  // Reported without classifying the folder: a modified folder gives the same event whatever its
  // kind.
  if (auto* x = std::get_if<fs_change::Modified>(&c)) return m.one(fp_folder(kModifiedOther), {x->path});
  if (auto* x = std::get_if<fs_change::Renamed>(&c)) return fp_folder_renamed(m, x->from, x->to);
  const auto& moved = std::get<fs_change::Moved>(c);
  return fp_folder_moved(m, moved.from, moved.to);
}

}  // namespace

// Takes the configuration and shared roots from the daemon. The roots are reached through a
// pointer, so their mutex can be locked although the daemon is const here.
Outcome process_fs_event(const WatcherDaemon& watcher, const FsEvent& event, ProjectLookupMemo* memo) {
  return process_fs_event(watcher.config, *watcher.roots, event, memo);
}

}  // namespace zarp::fs_daemon
