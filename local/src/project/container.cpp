/*
 * Converts containers between memory and the JSON files of their metadata folder. A whole save
 * makes that folder, then hands the outcome to save_with, which writes the three files;
 * save_existing_containers follows the same steps for a list but gathers the texts first and
 * writes them in one call. Loading runs the other way: each file gives its own result, and
 * container_from_files joins them only when all three are good. The later functions do single-file
 * work through a folder held open instead of a path's text. Whole saves must look for the metadata
 * folder before making it, since the clean-up after a failure depends on the answer.
 */
#include "local/src/project/container.h"

#include <algorithm>

#include "core/src/json/utf8.h"
#include "local/src/common/confined_path.h"
#include "local/src/common/file_locks.h"
#include "local/src/common/json_file.h"
#include "local/src/common/layout.h"
#include "platform/src/confined_folder.h"
#include "platform/src/file.h"
#include "platform/src/fs.h"
#include "platform/src/invariant.h"
#include "platform/src/path_names.h"

namespace zarp::local {

// Each failed file adds one piece ending in a semicolon, so with only the assets failing the text
// is "could not save assets.json: <error>;". Files that were written are not mentioned.
std::string describe(const ContainerSaveError& e) {
  if (auto* c = std::get_if<ContainerSaveError::CreateDir>(&e.value))
    return "could not create the metadata folder: " + describe(c->error);
  // The variant has two alternatives and CreateDir has returned above, so this get finds
  // SaveFiles. A third alternative would make it throw.
  const auto& f = std::get<ContainerSaveError::SaveFiles>(e.value);
  std::string out = "could not save";
  auto add = [&](std::string_view file, const std::optional<IoError>& err) {
    if (err) out += " " + std::string(file) + ": " + describe(*err) + ";";
  };
  add(kContainerFile, f.properties);
  add(kAssetsFile, f.assets);
  add(kContainerSettingsFile, f.settings);
  return out;
}

std::string debug_text(const ContainerSaveError& e) {
  if (auto* c = std::get_if<ContainerSaveError::CreateDir>(&e.value)) return "CreateDir(" + debug_text(c->error) + ")";
  const auto& f = std::get<ContainerSaveError::SaveFiles>(e.value);
  auto optional = [](const std::optional<IoError>& err) { return err ? "Some(" + debug_text(*err) + ")" : "None"; };
  return "SaveFiles { properties: " + optional(f.properties) + ", assets: " + optional(f.assets) +
         ", settings: " + optional(f.settings) + " }";
}

Container Container::create(std::filesystem::path folder) {
  const std::optional<std::string> last = platform::last_name(folder);
  if (!last) throw BrokenInvariant("invalid path");
  std::string name = json::to_utf8_lossy(*last);
  // The values are matched to the fields of Container by position: path, id, properties, analyses,
  // assets, settings. A field added or moved in the struct needs the same change here and in
  // container_from_files.
  return Container{std::move(folder),           ResourceId::new_v4(), ContainerProperties::named(std::move(name)), {},
                   {}, container::Settings::create()};
}

// Setting A on [A, B, A] gives [B, A]: the replaced association moves to the end and the others
// keep their order. The argument is moved only after the erase, because the predicate still reads
// its analysis.
void Container::set_analysis_association(AnalysisAssociation association) {
  std::erase_if(analyses, [&](const AnalysisAssociation& a) { return a.analysis == association.analysis; });
  analyses.push_back(std::move(association));
}

namespace {

// Turns a write's outcome into a slot of SaveFiles: success is an empty slot, failure a copy of
// the error.
template <class T>
std::optional<IoError> error_of(const Result<void, T>& r) {
  if (r.ok()) return std::nullopt;
  return r.error();
}

// After a failed save that created the ".zarp" folder of `folder`: the files
// it wrote there and the folder go, so the folder is left a plain folder
// (which a later save makes a container) rather than one whose empty ".zarp"
// makes it look like a container with broken records. Anything else found
// there keeps the folder.
void undo_created_app_dir(const std::filesystem::path& folder) {
  // The files go first because the folder can only be removed once empty. Results are ignored, as
  // some of the files may never have been written.
  for (const auto& file : {container_file_path(folder), assets_file_path(folder), container_settings_file_path(folder)})
    (void)platform::file_calls().unlink(file.c_str());
  (void)platform::remove_empty_folder(app_dir_path(folder));
}

}  // namespace

Result<void, ContainerSaveError> Container::save() const {
  // Must be read before the folder is made; afterwards the answer would no longer tell a new
  // folder from an old one.
  const bool existed = platform::entry_exists(app_dir_path(base_path));
  auto saved = save_with(create_folder_all(app_dir_path(base_path)));
  // Only a folder that was absent before the call is undone. In one that existed, the clean-up
  // would delete records from earlier saves. Ancestors made by create_folder_all stay.
  if (!saved.ok() && !existed) undo_created_app_dir(base_path);
  return saved;
}

Result<void, ContainerSaveError> Container::save_existing() const {
  const bool existed = platform::entry_exists(app_dir_path(base_path));
  // The one difference from save: create_app_dir does not make the container's own folder, so a
  // missing one surfaces here as a failed creation.
  auto saved = save_with(create_app_dir(base_path));
  if (!saved.ok() && !existed) undo_created_app_dir(base_path);
  return saved;
}

// Takes the outcome of the folder's creation rather than creating it, so that both savers share
// one mapping of errors and one order of writes.
Result<void, ContainerSaveError> Container::save_with(Result<void, IoError> created) const {
  if (!created.ok()) return Err{ContainerSaveError{ContainerSaveError::CreateDir{std::move(created).error()}}};
  (void)hide_folder(app_dir_path(base_path));
  // The files go into the metadata folder as it was made, held open, never
  // through a link put in its place meanwhile.
  auto folder = platform::OpenFolder::open(base_path);
  // A failure to open the container's folder is carried over into the type of the second open, so
  // the single check below covers both and folder.value() is reached only on success.
  auto app_dir = folder.ok() ? platform::open_beneath(folder.value(), std::string(kAppDir))
                             : Result<platform::OpenFolder, platform::OsError>(Err{folder.error()});
  if (!app_dir.ok())
    return Err{ContainerSaveError{ContainerSaveError::CreateDir{IoError::from_os(app_dir.error())}}};
  // The writes below go through this path, so `app_dir` has to stay open until the last of them is
  // done.
  const std::filesystem::path dir = app_dir->path();

  // Initialisers in braces run left to right, which fixes the order of the writes. A failure is
  // only stored, so it does not keep the next write from running.
  ContainerSaveError::SaveFiles failed{
      error_of(write_json_file(dir / kContainerFile, StoredProperties{rid, properties, analyses})),
      error_of(write_json_file(dir / kAssetsFile, assets)),
      error_of(write_json_file(dir / kContainerSettingsFile, settings)),
  };
  if (failed.properties || failed.assets || failed.settings) return Err{ContainerSaveError{std::move(failed)}};
  return {};
}

// Works in three passes: make the folders and stage the texts, write everything in one call, then
// sort the errors back to their containers. `results`, `failed` and `created` are indexed like
// `containers`, while `owners` is indexed like `writes`. Results start as successes, so a
// container without an error needs no further step.
std::vector<Result<void, ContainerSaveError>> save_existing_containers(const std::vector<Container>& containers) {
  std::vector<Result<void, ContainerSaveError>> results(containers.size());
  std::vector<ContainerSaveError::SaveFiles> failed(containers.size());
  std::vector<FileWrite> writes;
  std::vector<bool> created(containers.size(), false);
  // Which container and which of its three files each write is.
  std::vector<std::pair<std::size_t, std::optional<IoError> ContainerSaveError::SaveFiles::*>> owners;
  for (std::size_t i = 0; i < containers.size(); ++i) {
    const Container& c = containers[i];
    created[i] = !platform::entry_exists(app_dir_path(c.base_path));
    if (auto made = create_app_dir(c.base_path); !made.ok()) {
      // The container stages no writes, and the last pass skips it because its result is already
      // an error; that keeps CreateDir from being replaced.
      results[i] = Err{ContainerSaveError{ContainerSaveError::CreateDir{std::move(made).error()}}};
      continue;
    }
    (void)hide_folder(app_dir_path(c.base_path));
    auto stage = [&](std::filesystem::path path, Result<std::string, IoError> text,
                     std::optional<IoError> ContainerSaveError::SaveFiles::*side) {
      // A text that cannot be made fills the same slot as a failed write, and the container's
      // other files are still staged.
      if (!text.ok()) {
        failed[i].*side = text.error();
        return;
      }
      // Both lists must grow together. If the first of two containers has assets that cannot be
      // serialised, five writes are staged: owners[1] is the first one's settings and owners[2]
      // the second one's properties.
      writes.push_back(FileWrite{std::move(path), std::move(text).value()});
      owners.emplace_back(i, side);
    };
    using Files = ContainerSaveError::SaveFiles;
    stage(container_file_path(c.base_path), to_pretty_json(StoredProperties{c.rid, c.properties, c.analyses}),
          &Files::properties);
    stage(assets_file_path(c.base_path), to_pretty_json(c.assets), &Files::assets);
    stage(container_settings_file_path(c.base_path), to_pretty_json(c.settings), &Files::settings);
  }
  std::vector<Result<void, IoError>> written = write_files_together(writes);
  // Relies on one result per staged write, in the same order. The member pointer in `owners`
  // selects which of the three error slots is filled.
  for (std::size_t w = 0; w < written.size(); ++w)
    if (!written[w].ok()) failed[owners[w].first].*owners[w].second = written[w].error();
  for (std::size_t i = 0; i < containers.size(); ++i) {
    if (!results[i].ok()) continue;
    const auto& f = failed[i];
    if (f.properties || f.assets || f.settings) {
      results[i] = Err{ContainerSaveError{f}};
      // Runs after the joint write has finished, so it also removes those files of this container
      // that were written successfully.
      if (created[i]) undo_created_app_dir(containers[i].base_path);
    }
  }
  return results;
}

Result<Container, LoadedContainerFiles> Container::load(const std::filesystem::path& folder) {
  auto canonical = platform::canonical_path(folder);
  if (!canonical.ok()) {
    // Whatever stopped the canonicalisation is reported as NotFound; load_container_folder
    // resolves the path itself first and so keeps the real kind.
    const IoSerde missing = IoSerde::io(ErrorKind::NotFound);
    return Err{LoadedContainerFiles{Err{missing}, Err{missing}, Err{missing}}};
  }
  LoadedContainerFiles files = load_container(*canonical);
  return container_from_files(std::move(canonical).value(), std::move(files));
}

Result<Container, LoadedContainerFiles> container_from_files(std::filesystem::path folder, LoadedContainerFiles files) {
  // The whole set is handed back, including the files that did load, so the caller can tell which
  // one failed. The check must precede the value() calls below.
  if (!files.properties.ok() || !files.assets.ok() || !files.settings.ok()) return Err{std::move(files)};
  StoredProperties stored = std::move(files.properties).value();
  return Container{std::move(folder),          stored.rid, std::move(stored.properties), std::move(stored.analyses),
                   std::move(files.assets).value(), std::move(files.settings).value()};
}

// Moves the parts out of the builder, hence callable only on an rvalue. The id is always a new one
// and the assets start empty, as the builder has no place for either.
Container ContainerBuilder::build() && {
  Container c = Container::create(std::move(path));
  // Replaces the properties as a whole, including the name that create took from the folder.
  if (properties) c.properties = std::move(*properties);
  if (analyses) c.analyses = std::move(*analyses);
  if (settings) {
    // Copied field by field to keep the new `created`; a field added to the settings is not
    // carried over unless it is listed here.
    c.settings.creator = std::move(settings->creator);
    c.settings.permissions = std::move(settings->permissions);
  }
  return c;
}

Result<void, IoError> save_container_properties(const StoredProperties& properties,
                                                const std::filesystem::path& folder) {
  ZARP_TRY(create_app_dir(folder));
  return write_json_file(container_file_path(folder), properties);
}

Result<void, IoError> save_container_assets(const AssetList& assets, const std::filesystem::path& folder) {
  ZARP_TRY(create_app_dir(folder));
  return write_json_file(assets_file_path(folder), assets);
}

Result<void, IoError> replace_container_assets(const AssetList& assets, const std::filesystem::path& folder) {
  return replace_json_file(assets_file_path(folder), assets);
}

LoadedContainerFiles load_container(const std::filesystem::path& folder) {
  return LoadedContainerFiles{load_container_properties(folder), load_container_assets(folder),
                              load_container_settings(folder)};
}

Result<Container, ContainerFolderError> load_container_folder(const std::filesystem::path& path) {
  auto canonical = platform::canonical_path(path);
  if (!canonical.ok()) return Err{ContainerFolderError{path, error_kind_from_errno(canonical.error().code)}};
  if (!platform::is_folder(*canonical)) return Err{ContainerFolderError{*canonical, ErrorKind::NotADirectory}};
  // Resolves the path a second time. A folder that disappears after the checks above is therefore
  // reported as three NotFound entries, not as a folder error.
  auto loaded = Container::load(*canonical);
  if (!loaded.ok()) return Err{ContainerFolderError{std::move(canonical).value(), std::move(loaded).error()}};
  return std::move(loaded).value();
}

Result<StoredProperties, IoSerde> load_container_properties(const std::filesystem::path& folder) {
  return load_json_file<StoredProperties>(container_file_path(folder));
}

Result<AssetList, IoSerde> load_container_assets(const std::filesystem::path& folder) {
  return load_json_file<AssetList>(assets_file_path(folder));
}

Result<container::Settings, IoSerde> load_container_settings(const std::filesystem::path& folder) {
  return load_json_file<container::Settings>(container_settings_file_path(folder));
}

Result<FlagMap, IoSerde> load_flags_file(const std::filesystem::path& path) { return load_json_file<FlagMap>(path); }

Result<platform::OpenFolder, platform::OsError> open_container_folder(const platform::OpenFolder& data_folder,
                                                                      const std::filesystem::path& graph_path) {
  auto relative = join_container_path({}, graph_path);
  // The return type has room for an errno only, so the reason for the refusal is dropped and each
  // refusal looks the same to the caller.
  if (!relative.ok()) return Err{platform::OsError{EXDEV}};
  return platform::open_beneath(data_folder, relative.value());
}

namespace {

// The ".zarp" folder of the held folder, opened beneath it without
// following a link; with `create_missing` made there when missing.
Result<platform::OpenFolder, IoError> open_app_dir(const platform::OpenFolder& folder, bool create_missing) {
  auto opened = platform::open_beneath(folder, std::string(kAppDir), create_missing);
  if (!opened.ok()) return Err{IoError::from_os(opened.error())};
  return std::move(opened).value();
}

template <class T>
Result<T, IoSerde> load_held(const platform::OpenFolder& folder, std::string_view file) {
  auto app_dir = open_app_dir(folder, false);
  // Only the kind of the error survives, so a missing ".zarp" reads the same as a missing file in
  // it: NotFound.
  if (!app_dir.ok()) return Err{IoSerde::io(app_dir.error().kind)};
  return load_json_file<T>(app_dir->path() / file);
}

// `existing_only` governs two things: the metadata folder is not created, and the file must
// already be there. Without it both may be new.
template <class T>
Result<void, IoError> save_held(const T& value, const platform::OpenFolder& folder, std::string_view file,
                                bool existing_only) {
  platform::OpenFolder app_dir = ZARP_TRY(open_app_dir(folder, !existing_only));
  // Checked here because write_json_file creates a missing file. A lookup that fails for another
  // reason is reported as ENOENT too.
  if (existing_only && !platform::entry_in(app_dir, std::string(file)).ok())
    return Err{IoError::from_os(platform::OsError{ENOENT})};
  return write_json_file(app_dir.path() / file, value);
}

}  // namespace

Result<StoredProperties, IoSerde> load_container_properties(const platform::OpenFolder& folder) {
  return load_held<StoredProperties>(folder, kContainerFile);
}

Result<AssetList, IoSerde> load_container_assets(const platform::OpenFolder& folder) {
  return load_held<AssetList>(folder, kAssetsFile);
}

Result<FlagMap, IoSerde> load_container_flags(const platform::OpenFolder& folder) {
  return load_held<FlagMap>(folder, kFlagsFile);
}

Result<void, IoError> save_container_properties(const StoredProperties& properties,
                                                const platform::OpenFolder& folder) {
  return save_held(properties, folder, kContainerFile, false);
}

Result<void, IoError> save_container_assets(const AssetList& assets, const platform::OpenFolder& folder) {
  return save_held(assets, folder, kAssetsFile, false);
}

Result<void, IoError> replace_container_assets(const AssetList& assets, const platform::OpenFolder& folder) {
  return save_held(assets, folder, kAssetsFile, true);
}

Result<void, IoSerde> edit_flags_file(const platform::OpenFolder& folder, const FlagsEdit& edit) {
  // Taken before the read and held by this variable until the function returns. If it covered the
  // write alone, two editors could start from the same map and the later write would drop the
  // earlier change.
  auto lock = lock_project_file(flags_file_path(folder.shown()));
  // Read and written in one ".zarp", held open: the one that was read.
  auto app_dir = open_app_dir(folder, false);
  if (!app_dir.ok()) return Err{IoSerde::io(app_dir.error().kind)};
  const std::filesystem::path file = app_dir->path() / kFlagsFile;
  FlagMap map = ZARP_TRY(load_flags_file(file));
  ZARP_TRY(edit(map));
  // Serialising and writing are separate steps so that a failure of the first becomes a Serde
  // error and one of the second an Io error.
  auto text = to_pretty_json(map);
  if (!text.ok()) return Err{IoSerde::serde(text.error().message)};
  auto written = write_file_atomically(file, text.value());
  if (!written.ok()) return Err{IoSerde::io(written.error().kind)};
  return {};
}

}  // namespace zarp::local
