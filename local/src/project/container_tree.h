// Operations on container folders as a whole: turning a folder tree into
// containers (build_container_tree), making one new empty container
// (create_child_container_folder), and the text of a container's flags file
// (flags_to_json).
//
// build_container_tree walks depth first with an explicit stack (a deep
// tree does not deepen the call stack), then saves every folder's records
// at once, made durable together (one flush for the tree, not three per
// folder). It never descends into a symbolic link to a
// folder (a link cycle would otherwise recurse without end and write ".zarp"
// folders outside the tree) nor into a ".zarp" folder, and never registers a
// file whose real location lies outside its folder (a stored asset path has
// no ".."). It never deletes or renames anything; a container that cannot be
// loaded ends the walk and the folders walked before it are written; a
// failed save of one folder does not stop the others. Entries that cannot
// be listed or resolved are passed over.
//
// Stateless; caller's thread; no lock: nothing guards against another
// program changing the folders during a walk.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "core/src/project/debug.h"
#include "core/src/project/flag.h"
#include "local/src/common/io_error.h"
#include "local/src/project/container.h"
#include "platform/src/result.h"

namespace zarp::local {

struct BuildOptions {
  // Ignore-file patterns anchored at the start folder ("*" and "?" do not
  // cross "/"); matching sub-folders are not descended into.
  std::vector<std::string> ignore;
  bool recursive = false;  // descend into sub-folders, to any depth
  bool new_ids = false;    // existing containers and their assets get new ids
  bool init_assets = false;  // files not yet assets become assets
};

// The error of the container-folder operations; also sent to the front end
// ("Load", {"Save": "PermissionDenied"}, "NotADirectory", "AlreadyResource").
struct Build {
  ZARP_UNIT_VARIANT(Load);
  ZARP_NEWTYPE_VARIANT(Save, ErrorKind);
  ZARP_UNIT_VARIANT(NotADirectory);
  ZARP_UNIT_VARIANT(AlreadyResource);
  std::variant<Load, Save, NotADirectory, AlreadyResource> value;
  bool operator==(const Build&) const = default;
};
std::string describe(const Build& e);

// The one error that stands for a failed whole-container save: the
// metadata folder's, else the first failed file's in the order
// "container.json", "assets.json", "container_settings.json".
IoError first_save_error(const ContainerSaveError& e);

// Makes `start` (and with `recursive` every folder below it) a container:
// an existing container is loaded (kept, or with `new_ids` copied into a
// new record with new ids for it and its assets, its settings and analysis
// associations dropped), a folder without "container.json" gets a new one;
// the name always follows the folder; with `init_assets` every file not yet
// an asset and not named with a leading "." is appended as one. Returns the
// start folder's container id. Fails with NotADirectory (nothing read or
// written) when `start` is not a folder, Load when a container file exists
// but the container cannot be loaded (nothing of that folder written),
// Save with the kind of first_save_error.
Result<ResourceId, Build> build_container_tree(const BuildOptions& options, const std::filesystem::path& start);

// Makes a new, empty container at `path`, creating the folder and its
// missing ancestors; an existing folder's files are not registered. Fails
// with AlreadyResource (nothing written) when `path` holds a ".zarp" entry,
// Save with InvalidFilename for a path without a last name, and Save with
// the kind of first_save_error.
Result<ResourceId, Build> create_child_container_folder(std::filesystem::path path);
// The same for the existing folder `through`, the folder `path` reached
// through a descriptor held open (confined_folder.h): the records are
// written through it (the folder is not created), the name comes from
// `path`. A ".zarp" entry of any kind, a link included, is AlreadyResource.
Result<ResourceId, Build> create_child_container_in(const std::filesystem::path& path,
                                                    const std::filesystem::path& through);

// The pretty text of a flags file ("{}" for no flags). Fails with
// InvalidData and the writer's text for a path that is not UTF-8.
Result<std::string, IoError> flags_to_json(const FlagMap& flags);

}  // namespace zarp::local
