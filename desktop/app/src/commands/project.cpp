/*
 * Carries out the commands that create, register, remove, copy, read and edit projects. Each
 * handler runs its steps in order and returns at the first failure, turned into the error value of
 * its command; on success all but project_resources resolve with null. The manifest of registered
 * projects is the state they share: import and duplication prepare the project's settings first
 * and add it to the manifest last, while creation takes its entry back when the analysis folder
 * cannot be made. Changes to an existing project's properties or analyses are read, altered and
 * written under that file's lock.
 */
#include "desktop/app/src/commands/project.h"

#include <sys/stat.h>

#include <cerrno>

#include "desktop/app/src/commands/common.h"
#include "desktop/app/src/settings/settings_files.h"
#include "desktop/lib/src/project_resources_answer.h"
#include "local/project_daemon/src/client/reply_reading.h"
#include "local/src/common/confined_path.h"
#include "local/src/common/layout.h"
#include "local/src/common/names.h"
#include "local/src/common/path_components.h"
#include "local/src/project/analyses.h"
#include "local/src/project/duplicate_project.h"
#include "local/src/project/local_project.h"
#include "local/src/project/project_creation.h"
#include "local/src/system/app_files.h"
#include "platform/src/invariant.h"

namespace zarp::desktop::commands {
namespace {

namespace fs = std::filesystem;
using daemon_client::Client;
using InitError = command::project::error::Initialize;
using ImportError = command::project::error::Import;
using DuplicateError = command::project::error::Duplicate;
using AnalysesError = command::project::error::AnalysesUpdate;

// Sent as bare text through reject_text, not as an error value, when a project has no analysis
// folder set.
constexpr std::string_view kNoAnalysisRoot = "NoAnalysisRoot";

// Joins prefix and detail as they are, so each prefix must bring its own closing ": ". The prefix
// is what tells the failed steps apart, since they share the one Init variant.
shell::CommandReply reject_init(std::string_view prefix, const std::string& debug) {
  return reject_error(InitError{InitError::Init{std::string(prefix) + debug}});
}

// Takes an errno value, so that an entry found by lstat (EEXIST given by hand) and a failed mkdir
// give the same form of reply.
shell::CommandReply reject_analysis_folder(int error) {
  return reject_init("Could not create analysis directory: ",
                     local::debug_text(local::IoError::from_os(platform::OsError{error})));
}

// Failures that carry only an error kind are wrapped with IoSerde::io by the caller; those that
// are an IoSerde already are passed on whole.
shell::CommandReply reject_manifest(IoSerde error) {
  return reject_error(InitError{InitError::ProjectManifest{std::move(error)}});
}

// ---------------------------------------------------------------- creation

shell::CommandReply create_project(const ResourceId& user, const fs::path& path) {
  auto manifest_path = local::project_manifest_path();
  if (!manifest_path.ok()) return reject_manifest(IoSerde::io(manifest_path.error().kind));
  // From here on the manifest file exists, even when a later step fails.
  std::error_code ec;
  // The status is that of the entry itself, so a link whose target is gone counts as existing and
  // is not saved over. With `ec` a failed look-up does not throw; it counts as "not there", and
  // the load below then decides the reply.
  if (!fs::exists(fs::symlink_status(manifest_path.value(), ec))) {
    auto manifest = local::ProjectManifest::load_or_default();
    if (!manifest.ok()) return reject_manifest(manifest.error());
    if (auto saved = manifest.value().save(); !saved.ok()) return reject_manifest(IoSerde::io(saved.error().kind));
  }

  // What the analysis folder needs is checked before anything is
  // registered, after the checks that come first: a folder that already
  // holds an entry of that name is refused untouched.
  const fs::path analysis = path / kDefaultAnalysisRoot;
  // When the check fails or the path is not free, nothing is refused here: create_project_folder
  // meets the same path next and its error is the reply.
  if (auto free = local::is_free_of_registered_projects(path); free.ok() && free.value()) {
    struct stat st {};
    // lstat also finds a link that leads nowhere, which would make the mkdir below fail. Any
    // failure of lstat lets the creation go on, as when `path` itself does not exist yet.
    if (::lstat(analysis.c_str(), &st) == 0) return reject_analysis_folder(EEXIST);
  }

  auto created = local::create_project_folder(path);
  if (!created.ok()) {
    using E = local::CreateError;
    // The visitor is compiled once for each alternative of the error. The last branch takes
    // whatever the others leave, so an alternative added to CreateError would be reported as a
    // failure to update analyses unless it gets a branch of its own.
    return std::visit(
        [](const auto& e) -> shell::CommandReply {
          using V = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<V, E::InvalidRootPath>)
            return reject_error(InitError{InitError::InvalidRootPath{}});
          else if constexpr (std::is_same_v<V, E::ProjectManifest>)
            return reject_manifest(e.value);
          else if constexpr (std::is_same_v<V, E::CreateAppDir>)
            return reject_init("Could not create app directory: ", local::debug_text(e.value));
          else if constexpr (std::is_same_v<V, E::Properties>)
            return reject_init("Could not update properties: ", local::debug_text(e.value));
          else
            return reject_init("Could not update analyses: ", local::debug_text(e.value));
        },
        created.error().value);
  }

  // mkdir fails on an existing entry instead of accepting it, so a folder or link that appeared
  // since the lstat is not taken over as the analysis folder. The process's umask narrows the mode
  // 0777.
  if (::mkdir(analysis.c_str(), 0777) != 0) {
    // Kept before the manifest is touched, since the calls made there may overwrite errno.
    const int error = errno;
    // Made meanwhile: the registration is taken back, so that the folder is
    // not left a registered project without creator or data folder.
    (void)local::ProjectManifest::remove(path);
    return reject_analysis_folder(error);
  }

  // Read back from disk, so that the save below writes what create_project_folder stored, with
  // only the creator, the user's rights and the analysis folder changed.
  auto loaded = local::load_project(path);
  if (!loaded.ok()) return reject_init("Could not update settings: ", local::describe(loaded.error()));
  local::LocalProject project = std::move(loaded).value();
  project.settings.creator = UserId::id(user);
  // Indexing adds the user or overwrites an entry already there; import_project uses try_emplace
  // instead, because there existing rights must survive.
  project.settings.permissions[user] = UserPermissions::all();
  // The bare folder name is stored, not the joined path in `analysis`; both come from the same
  // constant, so the record and the folder made above agree.
  project.properties.analysis_root = fs::path(std::string(kDefaultAnalysisRoot));
  if (auto saved = project.save(); !saved.ok())
    return reject_init("Could not update settings: ", local::debug_text(saved.error()));

  // The data folder becomes the root container of the tree and gets the same creator as the
  // project. Its path comes from the project's own properties, so this has to follow the load.
  auto data = project.data_root_path();
  if (!data.ok()) return reject_init("Could not update settings: ", describe(data.error()));
  local::Container root = local::Container::create(data.value());
  root.settings.creator = UserId::id(user);
  if (auto saved = root.save(); !saved.ok())
    return reject_init("Could not update settings: ", local::debug_text(saved.error()));
  return shell::resolve_null();
}

shell::CommandReply initialize_project(const ResourceId&, const fs::path& path) {
  // A failed check ends the call here, before the folder is touched, whereas create_project leaves
  // it to a later step. A path that is not free gets the same InvalidRootPath as one the store
  // refuses below.
  auto free = local::is_free_of_registered_projects(path);
  if (!free.ok()) return reject_manifest(free.error());
  if (!free.value()) return reject_error(InitError{InitError::InvalidRootPath{}});

  auto initialized = local::initialize_project_folder(local::InitOptions{}, path);
  if (!initialized.ok()) {
    using E = local::InitializeError;
    // As in create_project, the last branch takes the alternatives not named before it. Create and
    // FileSystem share one prefix, so only the detail after it tells them apart.
    return std::visit(
        [](const auto& e) -> shell::CommandReply {
          using V = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<V, E::InvalidPath>)
            return reject_error(InitError{InitError::InvalidRootPath{}});
          else if constexpr (std::is_same_v<V, E::Create>)
            return reject_init("Could not initialize the project: ", local::describe(e.value));
          else if constexpr (std::is_same_v<V, E::FileSystem>)
            return reject_init("Could not initialize the project: ", local::debug_text(e.value));
          else if constexpr (std::is_same_v<V, E::Build>)
            return reject_init("Could not convert the file to a project: ", local::describe(e.value));
          else
            return reject_init("Could not update analyses: ", describe(e.value));
        },
        initialized.error().value);
  }
  // Registered by the initialisation already; inserting again changes nothing.
  if (auto inserted = local::ProjectManifest::insert(path); !inserted.ok()) return reject_manifest(inserted.error());
  return shell::resolve_null();
}

shell::CommandReply import_project(const ResourceId& user, const fs::path& path) {
  // Loading the settings doubles as the test that `path` holds a project: when it fails, nothing
  // has been written and nothing is registered.
  auto settings = local::load_project_settings(path);
  if (!settings.ok()) return reject_error(ImportError{ImportError::Settings{settings.error()}});
  project::Settings record = std::move(settings).value();
  // A user who holds rights on the project keeps them as they are.
  record.permissions.try_emplace(user, UserPermissions::all());
  // Written before the manifest entry, so that by the time the project is registered the user's
  // rights are on disk.
  if (auto saved = local::save_project_settings(record, path); !saved.ok())
    return reject_error(ImportError{ImportError::Settings{IoSerde::io(saved.error().kind)}});
  if (auto inserted = local::ProjectManifest::insert(path); !inserted.ok())
    return reject_error(ImportError{ImportError::ProjectManifest{inserted.error()}});
  return shell::resolve_null();
}

// ---------------------------------------------------------------- removal

shell::CommandReply deregister_project(const fs::path& project) {
  // Only the manifest is asked to change; unlike delete_project, this hands no folder to the
  // trash.
  if (auto removed = local::ProjectManifest::remove(project); !removed.ok()) return reject_error(removed.error());
  return shell::resolve_null();
}

shell::CommandReply delete_project(shell::Application& app, const fs::path& project) {
  // The folder that the look-up returns is used from here on, not the caller's argument, so a path
  // that is not a registered project is rejected before the trash is involved.
  const fs::path folder = ZARP_TRY_CHECKED(registered_project_folder(project));
  // True for "/" alone among absolute paths: "/" has an empty relative path, "/data/p" has
  // "data/p". The root has no name within a parent, which the move below needs.
  if (folder.relative_path().empty())
    return reject_error(command::error::Trash{command::error::Trash::TargetedRoot{}});
  // Moved from its parent's folder by name, reached without following a
  // link: a folder above it swapped for a link meanwhile sends nothing else
  // to the trash.
  ProjectEntry entry = ZARP_TRY_CHECKED(registered_project_entry(folder));
  auto trashed = app.trash().trash_entry(entry.parent, entry.name);
  if (!trashed.ok()) return reject_error(trashed.error());
  return shell::resolve_null();
}

// ---------------------------------------------------------------- duplication

FsResource fs_resource(const local::PathError& e) { return FsResource{e.path, e.error}; }

// Keeps the order of the store's list; used for the two failures that can report several paths at
// once, DuplicateAnalyses and LoadGraph.
std::vector<FsResource> fs_resources(const std::vector<local::PathError>& errors) {
  std::vector<FsResource> out;
  out.reserve(errors.size());
  for (const auto& e : errors) out.push_back(fs_resource(e));
  return out;
}

// Translates the store's error into the type the front end is answered with, alternative by
// alternative under the same names. The path errors change type on the way; the other details are
// handed over as they are.
store::ProjectDuplicationError duplication_error(const local::DuplicateProjectError& error) {
  using L = local::DuplicateProjectError;
  using S = store::ProjectDuplicationError;
  // There is no closing else, so each alternative of the store's error needs its own line: one
  // without a match would reach the end of the lambda without returning a value.
  return std::visit(
      [](const auto& e) -> S {
        using V = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<V, L::SourceDoesNotExist>) return S{S::SourceDoesNotExist{}};
        if constexpr (std::is_same_v<V, L::InvalidSourceProperties>) return S{S::InvalidSourceProperties{e.error}};
        if constexpr (std::is_same_v<V, L::InvalidSourceSettings>) return S{S::InvalidSourceSettings{e.error}};
        if constexpr (std::is_same_v<V, L::DestinationAlreadyExists>) return S{S::DestinationAlreadyExists{}};
        if constexpr (std::is_same_v<V, L::CreateDestinationFolder>) return S{S::CreateDestinationFolder{e.error}};
        if constexpr (std::is_same_v<V, L::SaveProject>) return S{S::SaveProject{e.error}};
        if constexpr (std::is_same_v<V, L::LoadAnalyses>) return S{S::LoadAnalyses{e.error}};
        if constexpr (std::is_same_v<V, L::SaveAnalyses>) return S{S::SaveAnalyses{e.error}};
        if constexpr (std::is_same_v<V, L::DuplicateAnalyses>) return S{S::DuplicateAnalyses{fs_resources(e.errors)}};
        if constexpr (std::is_same_v<V, L::LoadGraph>) return S{S::LoadGraph{fs_resources(e.errors)}};
        if constexpr (std::is_same_v<V, L::SaveGraph>) return S{S::SaveGraph{fs_resource(e.error)}};
        if constexpr (std::is_same_v<V, L::RenameDestination>) return S{S::RenameDestination{e.error}};
      },
      error.value);
}

shell::CommandReply reject_duplicate(local::DuplicateProjectError error) {
  return reject_error(DuplicateError{DuplicateError::DuplicateFolder{duplication_error(error)}});
}

shell::CommandReply reject_desktop(fs::path file, IoSerde error) {
  return reject_error(DuplicateError{DuplicateError::DuplicateDesktop{std::move(file), std::move(error)}});
}

// The first free sibling name of `source` by the copy-number rule, claimed by
// creating the folder: a name that another program takes meanwhile moves on
// to the next one.
Result<fs::path, ErrorKind> claim_destination(const fs::path& source) {
  // The bound keeps the loop from running on while other programs take each proposed name; after
  // 1000 lost names the answer is AlreadyExists.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto name = local::unique_name(source);
    if (!name.ok()) return Err{name.error()};
    if (::mkdir(name.value().c_str(), 0777) == 0) return std::move(name).value();
    // Only EEXIST asks for another name. With EACCES, for instance, the first attempt ends the
    // search, since no other name in that parent would fare better.
    if (errno != EEXIST) return Err{error_kind_from_errno(errno)};
  }
  return Err{ErrorKind::AlreadyExists};
}

// Claims a sibling folder, copies the project into it, makes the active user its creator, carries
// the runner settings over and registers it. The manifest comes last, so a failure on the way
// leaves the copy unregistered.
shell::CommandReply duplicate_project(State& state, const fs::path& project) {
  const fs::path source = ZARP_TRY_CHECKED(registered_project_folder(project));
  auto destination = claim_destination(source);
  if (!destination.ok())
    return reject_duplicate({local::DuplicateProjectError::CreateDestinationFolder{IoErrorKind{destination.error()}}});
  // Refers into `destination`, which therefore must not be moved from while the copy is being
  // worked on.
  const fs::path& copy = destination.value();
  if (auto copied = local::duplicate_project_folder_into(source, copy); !copied.ok()) {
    // Only the empty folder claimed above goes: rmdir keeps anything that
    // was put into it meanwhile.
    (void)::rmdir(copy.c_str());
    return reject_duplicate(copied.error());
  }

  {
    // Held while the copy's settings are loaded and saved, so that creator and rights are written
    // for one and the same user even if another logs in meanwhile. The inner block releases it
    // before the runner settings are handled.
    std::lock_guard lock(state.user->mutex);
    // With nobody active the copy's settings stay as the duplication wrote them. Otherwise the
    // creator is replaced and the user gets all rights, while the other entries in `permissions`
    // are kept.
    if (const auto& active = state.user->value) {
      const fs::path file = local::project_settings_file_path(copy);
      auto settings = local::load_project_settings(copy);
      if (!settings.ok()) return reject_desktop(file, settings.error());
      project::Settings record = std::move(settings).value();
      record.creator = UserId::id(active->rid);
      record.permissions[active->rid] = UserPermissions::all();
      if (auto saved = local::save_project_settings(record, copy); !saved.ok())
        return reject_desktop(file, IoSerde::io(saved.error().kind));
    }
  }

  // A failed read is reported with the source's path and a failed write with the copy's, so the
  // reply names the file that was at fault.
  auto runner = settings_files::project_runner_settings_or_default(source);
  if (!runner.ok()) return reject_desktop(settings_files::project_runner_settings_path(source), runner.error());
  if (auto saved = settings_files::save_project_runner_settings(copy, runner.value()); !saved.ok())
    return reject_desktop(settings_files::project_runner_settings_path(copy), IoSerde::io(saved.error().kind));

  if (auto inserted = local::ProjectManifest::insert(copy); !inserted.ok())
    return reject_error(DuplicateError{DuplicateError::Register{inserted.error()}});
  return shell::resolve_null();
}

// ---------------------------------------------------------------- resources and properties

shell::CommandReply project_resources(Client& db, const ResourceId& project) {
  auto found = db.project.resources(project);
  if (!found.ok()) return reject(Refusal::DaemonUnavailable);
  const auto& answer = found.value();
  // An empty answer is valid and is written as such; the test for it comes first, so the tuple is
  // not read when there is none. A project that was found must come with readable properties.
  ZARP_ASSERT(!answer || std::get<1>(*answer).properties.ok());
  auto text = write_project_resources_answer(answer);
  if (!text.ok()) return shell::reject_text(text.error().message);
  return std::move(text).value();
}

shell::CommandReply project_properties_update(Client& db, const Project& update) {
  // The paths are checked before the daemon is asked. An absent analysis folder is allowed and
  // skips its check; a present one has to pass the same test as the data folder.
  if (!local::valid_project_root(update.data_root) ||
      (update.analysis_root && !local::valid_project_root(*update.analysis_root)))
    return reject(Refusal::InvalidPath);
  auto folder = db.project.path(update.rid);
  if (!folder.ok()) return reject(Refusal::DaemonUnavailable);
  if (!folder.value()) return reject(Refusal::ProjectNotFound);
  const fs::path& project = *folder.value();
  // Reading, comparing and writing happen under one lock, so no other holder of it can change the
  // file between the load and the save and have its change overwritten.
  return with_file_locked(local::project_file_path(project), [&]() -> shell::CommandReply {
    auto stored = local::load_project_properties(project);
    if (!stored.ok()) return reject_error(stored.error());
    // The file now names another project: the daemon's view was stale.
    if (stored.value().rid != update.rid) return reject(Refusal::ProjectNotFound);
    // An update equal to what is stored succeeds without a write, which leaves the file untouched.
    if (stored.value() == update) return shell::resolve_null();
    if (auto saved = local::save_project_properties(project, update); !saved.ok())
      return reject_error(IoSerde::io(saved.error().kind));
    return shell::resolve_null();
  });
}

// The kind that stands for a failed move of an analysis file.
IoErrorKind analysis_trash_kind(const command::error::Trash& failure) {
  // RemoveFile can carry only an error kind, and a refused root has none from the system, so
  // InvalidFilename stands for it. It is tested first; the other failures use the shared mapping.
  if (std::holds_alternative<command::error::Trash::TargetedRoot>(failure.value))
    return IoErrorKind{ErrorKind::InvalidFilename};
  return trash_error_kind(failure);
}

// A template is matched by the path in its template_parameters. An analysis that is neither script
// nor template matches nothing, so its record is kept.
bool names_file(const AnalysisKind& analysis, const fs::path& path) {
  if (const Script* s = analysis.if_script()) return local::same_path(s->path, path);
  if (const ExcelTemplate* t = analysis.if_template()) return local::same_path(t->template_parameters.path, path);
  return false;
}

// Drops the analysis record first and then moves the file to the trash. The file's entry is opened
// before either, so that a refusal changes nothing; an entry that merely could not be opened is
// remembered in `entry` and reported after the record is gone.
shell::CommandReply project_analysis_remove(shell::Application& app, Client& db, const ResourceId& project,
                                            const fs::path& path) {
  // The file must lie inside the analysis folder, whatever that is.
  if (!asset_file("/", path).ok()) return reject(Refusal::InvalidPath);
  auto found = db.project.get_by_id(project);
  if (!found.ok()) return reject(Refusal::DaemonUnavailable);
  if (!found.value()) return reject(Refusal::ProjectNotFound);
  // `folder` and `data` refer into `found`, which has to stay alive and unchanged to the end of
  // the call.
  const fs::path& folder = found.value()->first;
  const ProjectData& data = found.value()->second;
  auto properties = daemon_client::properties(data);
  if (!properties.ok()) return reject(Refusal::ProjectNotFound);
  auto analysis_folder = stored_analysis_folder(*properties.value(), folder);
  if (!analysis_folder.ok()) return reject(analysis_folder.error());
  if (!analysis_folder.value()) return shell::reject_text(std::string(kNoAnalysisRoot));
  // The file is reached beneath the analysis folder (resolved once, links
  // allowed) without following a link, before anything is written: a link
  // on the way refuses the call.
  auto entry = open_project_entry(project_folder_key(*analysis_folder.value()), path);
  // An analysis folder that is not there holds no file; its record still goes.
  if (!entry.ok() && entry.error().refusal == Refusal::ProjectNotFound)
    entry = Err{EntryFailure{std::nullopt, ErrorKind::NotFound}};
  // Past this point `entry` is either open or holds a plain error kind. With the analysis folder
  // missing, for example, it holds NotFound: the record is erased below and the reply is then
  // RemoveFile with NotFound.
  if (!entry.ok() && entry.error().refusal) return reject(*entry.error().refusal);

  // The lock covers only the change of the record. The result comes out as a value, so the move to
  // the trash runs after the lock is released.
  auto saved = with_file_locked(local::analyses_file_path(folder), [&]() -> Result<void, AnalysesError> {
    auto analyses = local::load_analyses(folder);
    if (!analyses.ok()) return Err{AnalysesError{AnalysesError::AnalysesFile{analyses.error()}}};
    local::Analyses record = std::move(analyses).value();
    // Removes each record that names the file, should there be several. When none does, the list
    // is saved as it was and the file is still moved.
    std::erase_if(record.analyses, [&](const auto& entry) { return names_file(entry.second, path); });
    if (auto written = record.save(); !written.ok())
      return Err{AnalysesError{AnalysesError::AnalysesFile{IoSerde::io(written.error().kind)}}};
    return {};
  });
  if (!saved.ok()) return reject_error(saved.error());
  if (!entry.ok()) return reject_error(AnalysesError{AnalysesError::RemoveFile{IoErrorKind{entry.error().kind}}});
  auto trashed = app.trash().trash_entry(entry->parent, entry->name);
  if (!trashed.ok()) return reject_error(AnalysesError{AnalysesError::RemoveFile{analysis_trash_kind(trashed.error())}});
  return shell::resolve_null();
}

}  // namespace

// A handler is converted to its command's Handler type, so one whose parameters do not fit the
// table entry fails to compile. Setting a slot again replaces the earlier handler.
void register_project_commands(HandlerTable& table) {
  table.set<cmd::CreateProject>(&create_project);
  table.set<cmd::InitializeProject>(&initialize_project);
  table.set<cmd::ImportProject>(&import_project);
  table.set<cmd::DeregisterProject>(&deregister_project);
  table.set<cmd::DeleteProject>(&delete_project);
  table.set<cmd::DuplicateProject>(&duplicate_project);
  table.set<cmd::ProjectResources>(&project_resources);
  table.set<cmd::ProjectPropertiesUpdate>(&project_properties_update);
  table.set<cmd::ProjectAnalysisRemove>(&project_analysis_remove);
}

}  // namespace zarp::desktop::commands
