// Confined joins: the one place where a path that comes from a file or from
// the front end is joined onto a folder of a project. A stored path must not
// reach outside the folder it is relative to, so each kind of path has its
// rule, and anything else is refused with a value:
//
//   project roots (data_root, analysis_root)  join_project_root
//                                              (core/src/project/project.h)
//   stored asset paths                         join_asset_path: relative, no ".."
//   container graph paths ("/a/b")             join_container_path: rooted,
//                                              then only normal names
//   a new name for a file or folder            join_new_name: one name
//                                              component without "/"
//
// Every caller uses these; none joins such a path by hand. Nothing here
// touches the disk: links inside the project are refused where the folder
// is opened (platform/src/confined_folder.h). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/src/project/project.h"
#include "platform/src/result.h"

namespace zarp::local {

using zarp::join_project_root;

// Why a path is refused.
enum class PathRefusal : uint8_t {
  Empty,            // no name at all
  Absolute,         // begins with "/" where a relative path is required
  NotRooted,        // a container path that does not begin with "/"
  ParentComponent,  // a ".." component
  DotComponent,     // a "." component where only names may stand
  Separator,        // a new name holding "/"
  NulCharacter,     // a NUL byte, which would cut the path short
  MetadataName,     // a ".zarp" folder or a temporary name, never a container
};
// The refusal's text, e.g. "path contains a \"..\" component".
std::string describe(PathRefusal r);

// Whether one path component names what the store keeps beside the
// containers and files of a data tree: the metadata folder ".zarp" or a
// temporary entry (one that begins with ".~zarptmp.").
bool is_metadata_name(std::string_view component);

// Whether `root` may stand as a project's data or analysis root: one or more
// components, each a plain name (no "", ".", ".." nor a leading "/"), none
// of them a metadata name. A root of the project folder itself, or of its
// metadata folder, would let a command that removes data files or analyses
// remove the project's records.
bool valid_project_root(const std::filesystem::path& root);

// `container_folder` joined with the stored asset path: a relative path
// without "..", "." components skipped. Fails with Empty, Absolute,
// ParentComponent or NulCharacter.
Result<std::filesystem::path, PathRefusal> join_asset_path(const std::filesystem::path& container_folder,
                                                           const std::filesystem::path& asset_path);

// The folder of a container: `data_folder` joined with the names of the
// graph path after its root ("/" is the data folder itself; repeated and
// trailing "/" make no difference). Fails with NotRooted, DotComponent,
// ParentComponent, NulCharacter, or MetadataName for a component ".zarp" or
// one that begins with ".~zarptmp." (what the store keeps beside the
// containers is never one of them).
Result<std::filesystem::path, PathRefusal> join_container_path(const std::filesystem::path& data_folder,
                                                               const std::filesystem::path& container_path);

// `folder` joined with a new entry's name: exactly one name, not "." or "..".
// Fails with Empty, Separator, DotComponent, ParentComponent or NulCharacter.
Result<std::filesystem::path, PathRefusal> join_new_name(const std::filesystem::path& folder, const std::string& name);

}  // namespace zarp::local
