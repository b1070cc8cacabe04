/*
 * Checks paths by their text and joins them onto a folder. The two joins that take a whole path
 * test the string first, for NUL and for its leading "/", then go through the components and
 * return the first refusal instead of a partly built path. The container join and the project root
 * check share one test for metadata names; the asset join does not apply it.
 */
#include "local/src/common/confined_path.h"

#include "local/src/common/layout.h"
#include "local/src/common/names.h"

namespace zarp::local {

std::string describe(PathRefusal r) {
  switch (r) {
    case PathRefusal::Empty: return "path is empty";
    case PathRefusal::Absolute: return "path is absolute";
    case PathRefusal::NotRooted: return "container path does not begin with \"/\"";
    case PathRefusal::ParentComponent: return "path contains a \"..\" component";
    case PathRefusal::DotComponent: return "path contains a \".\" component";
    case PathRefusal::Separator: return "name contains \"/\"";
    case PathRefusal::NulCharacter: return "path contains a NUL character";
    case PathRefusal::MetadataName: return "path names a metadata or temporary folder";
  }
  return "path is refused";
}

namespace {

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

bool is_metadata_name(std::string_view component) { return component == kAppDir || component.starts_with(kTmpPrefix); }

bool valid_project_root(const std::filesystem::path& root) {
  const std::string& text = root.native();
  if (text.empty() || text.starts_with('/') || has_nul(text)) return false;
  // A trailing separator ends in an empty name: "a/" is refused like "".
  for (const std::filesystem::path& part : root)
    if (part.empty() || part == "." || part == ".." || is_metadata_name(part.native())) return false;
  return true;
}

Result<std::filesystem::path, PathRefusal> join_asset_path(const std::filesystem::path& container_folder,
                                                           const std::filesystem::path& asset_path) {
  if (has_nul(asset_path.native())) return Err{PathRefusal::NulCharacter};
  // Appending an absolute path with /= replaces the left side, so joining "/etc" whole would drop
  // the container folder.
  if (asset_path.native().starts_with('/')) return Err{PathRefusal::Absolute};
  std::filesystem::path joined = container_folder;
  bool named = false;
  for (const std::filesystem::path& part : asset_path) {
    // Refused wherever it stands, so "a/../b" fails even though it would end inside the folder.
    if (part == "..") return Err{PathRefusal::ParentComponent};
    if (part.empty() || part == ".") continue;
    joined /= part;
    named = true;
  }
  // An input of "", "." or "./" has only skipped components; without this check the container
  // folder itself would come back as the asset's path.
  if (!named) return Err{PathRefusal::Empty};
  return joined;
}

Result<std::filesystem::path, PathRefusal> join_container_path(const std::filesystem::path& data_folder,
                                                               const std::filesystem::path& container_path) {
  if (has_nul(container_path.native())) return Err{PathRefusal::NulCharacter};
  if (!container_path.native().starts_with('/')) return Err{PathRefusal::NotRooted};
  std::filesystem::path joined = data_folder;
  // For "/" the relative part is empty, so the loop does not run and the data folder comes back;
  // "/a/b/" gives "a", "b" and an empty last part, which is skipped.
  for (const std::filesystem::path& part : container_path.relative_path()) {
    if (part.empty()) continue;
    if (part == "..") return Err{PathRefusal::ParentComponent};
    if (part == ".") return Err{PathRefusal::DotComponent};
    if (is_metadata_name(part.native())) return Err{PathRefusal::MetadataName};
    joined /= part;
  }
  return joined;
}

Result<std::filesystem::path, PathRefusal> join_new_name(const std::filesystem::path& folder, const std::string& name) {
  if (name.empty()) return Err{PathRefusal::Empty};
  if (has_nul(name)) return Err{PathRefusal::NulCharacter};
  // Also catches an absolute name, which would replace `folder` in the join below.
  if (name.find('/') != std::string::npos) return Err{PathRefusal::Separator};
  if (name == ".") return Err{PathRefusal::DotComponent};
  if (name == "..") return Err{PathRefusal::ParentComponent};
  return folder / name;
}

}  // namespace zarp::local
