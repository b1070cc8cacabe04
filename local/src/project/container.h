// The files of one container, kept in the ".zarp" folder of its folder:
// "container.json" (StoredProperties), "assets.json" (the AssetList),
// "container_settings.json" (container::Settings), and "flags.json" (the
// FlagMap, written by the analysis runner and only read here).
//
// `Container` is the store's in-memory container of one folder, a plain
// value owned by its caller: it holds no open file, and saving it overwrites
// all three files with its content. A whole-container save creates and
// hides the metadata folder and always attempts all three writes; the
// single-file savers create a missing metadata folder without hiding it.
// Every write is atomic (json_file.h): a failed write keeps the file's old
// content. Loaders report each file's failure in its own entry.
//
// Stateless; every call works on its arguments and the files, on the
// caller's thread. Nothing coordinates two writers of one container: each
// file holds what its last writer wrote.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "core/src/project/asset.h"
#include "core/src/project/container.h"
#include "core/src/project/flag.h"
#include "core/src/project/io_serde.h"
#include "local/src/common/io_error.h"
#include "platform/src/confined_folder.h"
#include "platform/src/result.h"

namespace zarp::local {

// The error of a whole-container save.
struct ContainerSaveError {
  // The metadata folder could not be created; nothing was written.
  struct CreateDir {
    IoError error;
    bool operator==(const CreateDir&) const = default;
  };
  // The error of each file whose write failed; the others were written.
  struct SaveFiles {
    std::optional<IoError> properties;
    std::optional<IoError> assets;
    std::optional<IoError> settings;
    bool operator==(const SaveFiles&) const = default;
  };
  std::variant<CreateDir, SaveFiles> value;
  bool operator==(const ContainerSaveError&) const = default;
};
std::string describe(const ContainerSaveError& e);
// CreateDir(<error>) or SaveFiles { properties: None, assets: Some(<error>),
// settings: None }, each error in its debug form (io_error.h).
std::string debug_text(const ContainerSaveError& e);

// The three per-file results of loading a container folder.
struct LoadedContainerFiles {
  Result<StoredProperties, IoSerde> properties;
  Result<AssetList, IoSerde> assets;
  Result<container::Settings, IoSerde> settings;
  bool operator==(const LoadedContainerFiles&) const = default;
};

// The error of the folder tree loader's per-folder step.
struct ContainerFolderError {
  std::filesystem::path path;
  // Folder: the folder itself failed (its kind); Files: at least one file did.
  std::variant<ErrorKind, LoadedContainerFiles> error;
  bool operator==(const ContainerFolderError&) const = default;
};

struct Container {
  std::filesystem::path base_path;  // as given, or canonical when loaded
  ResourceId rid;
  ContainerProperties properties;
  std::vector<AnalysisAssociation> analyses;
  AssetList assets;
  container::Settings settings;

  // A new container of `folder`, in memory only: a new random id, named
  // after the folder's last component (bytes that are not UTF-8 become
  // U+FFFD), no analyses, no assets, new settings. The path is kept as given.
  // A path without a last name ("/", "..") is a broken invariant ("invalid
  // path").
  static Container create(std::filesystem::path folder);

  // Drops every association of the same analysis, then appends `association`.
  void set_analysis_association(AnalysisAssociation association);

  // Creates the metadata folder with its missing ancestors (failure:
  // CreateDir, nothing written; a link in its place is CreateDir too, and
  // the files are written into the folder held open, never through one
  // planted meanwhile), marks it hidden (a failure is ignored), then writes "container.json", "assets.json" and "container_settings.json"
  // in this order, each attempted whatever the others gave (failure:
  // SaveFiles with the error of each file that failed). A failed save that
  // created the metadata folder leaves none: what it wrote there and the
  // folder are removed again.
  Result<void, ContainerSaveError> save() const;
  // As save, but the folder itself must exist (only ".zarp" is created): a
  // folder renamed or removed while its records are written is not made
  // again under its old name. A missing folder fails with CreateDir NotFound.
  Result<void, ContainerSaveError> save_existing() const;

  // The container of the folder: the path canonicalised (failure: all three
  // entries Io NotFound, no file read), then its three files loaded. Fails
  // with the three entries when any of them failed.
  static Result<Container, LoadedContainerFiles> load(const std::filesystem::path& folder);

  bool operator==(const Container&) const = default;

 private:
  Result<void, ContainerSaveError> save_with(Result<void, IoError> created) const;
};

// Saves every container as its save_existing does (a failed one leaves no
// metadata folder that it created), with all their file
// writes made durable together (write_files_together): for many new
// containers at once, about one flush in place of three per container.
// Returns one result per container, in order; a failure of one does not
// stop the others.
std::vector<Result<void, ContainerSaveError>> save_existing_containers(const std::vector<Container>& containers);

// A new container built from parts of another one.
struct ContainerBuilder {
  std::filesystem::path path;
  std::optional<ContainerProperties> properties;
  std::optional<std::vector<AnalysisAssociation>> analyses;
  std::optional<container::Settings> settings;

  explicit ContainerBuilder(std::filesystem::path folder) : path(std::move(folder)) {}
  // Container::create(path) with the properties and analyses that were set;
  // set settings give the creator and permissions, while `created` is the
  // time of the build. Broken invariant as Container::create.
  Container build() &&;
};

// Write one file of a container, creating the metadata folder when it is
// missing (not hidden). Fail with the creation's or the write's error.
Result<void, IoError> save_container_properties(const StoredProperties& properties,
                                                const std::filesystem::path& folder);
Result<void, IoError> save_container_assets(const AssetList& assets, const std::filesystem::path& folder);
// Rewrites an existing "assets.json"; fails with NotFound and creates
// nothing when the file is missing.
Result<void, IoError> replace_container_assets(const AssetList& assets, const std::filesystem::path& folder);

// The three files of the container folder, each read whatever the others
// gave; no file is required.
LoadedContainerFiles load_container(const std::filesystem::path& folder);
// The container of `folder` made of its loaded files; fails with the files
// when any of them failed.
Result<Container, LoadedContainerFiles> container_from_files(std::filesystem::path folder, LoadedContainerFiles files);
// The container of a folder for the folder tree loader: fails with the
// given path and the kind when the path cannot be canonicalised, with the
// canonical path and NotADirectory when it is no folder, and with the
// canonical path and the three entries when a file failed.
Result<Container, ContainerFolderError> load_container_folder(const std::filesystem::path& path);
// One file of the container folder; fail with its IoSerde.
Result<StoredProperties, IoSerde> load_container_properties(const std::filesystem::path& folder);
Result<AssetList, IoSerde> load_container_assets(const std::filesystem::path& folder);
Result<container::Settings, IoSerde> load_container_settings(const std::filesystem::path& folder);
// The flags file at `path` (see flags_file_path); fails with its IoSerde.
Result<FlagMap, IoSerde> load_flags_file(const std::filesystem::path& path);

// ------------------------------------------------ a container folder held open
//
// What the commands and the runner change in a container they work on
// through its folder held open (platform::OpenFolder), never through its
// path's text: a folder of the container's path swapped for a link after
// the folder was found changes nothing outside it. The ".zarp" folder is
// reached beneath it without following a link as well (a ".zarp" that is a
// link fails with FilesystemLoop; reads through it fail the same way).
// The locks of file_locks.h are taken on the file's path under the
// folder's path as the kernel now gives it (OpenFolder::shown, links
// resolved), the same whichever way the folder was reached.

// The folder of the container `graph_path` beneath the open data folder,
// opened one component at a time without following a link. Fails with
// EXDEV for a graph path that join_container_path refuses, and as
// platform::open_beneath (ELOOP for a link on the way, ENOENT for a missing
// folder).
Result<platform::OpenFolder, platform::OsError> open_container_folder(const platform::OpenFolder& data_folder,
                                                                      const std::filesystem::path& graph_path);

Result<StoredProperties, IoSerde> load_container_properties(const platform::OpenFolder& folder);
Result<AssetList, IoSerde> load_container_assets(const platform::OpenFolder& folder);
Result<FlagMap, IoSerde> load_container_flags(const platform::OpenFolder& folder);
// As the savers above; the metadata folder is made beneath the held folder.
Result<void, IoError> save_container_properties(const StoredProperties& properties,
                                                const platform::OpenFolder& folder);
Result<void, IoError> save_container_assets(const AssetList& assets, const platform::OpenFolder& folder);
Result<void, IoError> replace_container_assets(const AssetList& assets, const platform::OpenFolder& folder);

// What a change of a container's flags does to the file's map; an error
// leaves the file as it was.
using FlagsEdit = std::function<Result<void, IoSerde>(FlagMap&)>;
// The one read-modify-write of a container's "flags.json", for everything
// that rewrites it (the flag commands, the runner's flags step): under the
// file's lock (file_locks.h), the file of the held folder is
// read, `edit` applied and the whole map written back atomically into the
// same ".zarp", in the pretty layout ("{}" for no entries). Fails, writing
// nothing, with the read's IoSerde (a missing file is Io NotFound and is
// not created; a malformed one stays byte for byte; a ".zarp" that is a
// link is Io FilesystemLoop), with the edit's error, or with Serde and the
// writer's text for a key that is not UTF-8; a failed write is Io with its
// kind and keeps the old file.
Result<void, IoSerde> edit_flags_file(const platform::OpenFolder& folder, const FlagsEdit& edit);

}  // namespace zarp::local
