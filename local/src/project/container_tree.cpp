#include "local/src/project/container_tree.h"

#include <algorithm>
#include <optional>

#include "core/src/json/utf8.h"
#include "local/src/common/confined_path.h"
#include "local/src/common/json_file.h"
#include "local/src/common/layout.h"
#include "local/src/common/path_components.h"
#include "local/src/common/walker.h"
#include "platform/src/fs.h"
#include "platform/src/path_names.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;

Build save_failed(const ContainerSaveError& e) { return Build{Build::Save{first_save_error(e).kind}}; }

std::optional<fs::path> canonical_or_none(const fs::path& p) {
  auto c = platform::canonical_path(p);
  if (!c.ok()) return std::nullopt;
  return std::move(c).value();
}

// The matcher of the build's ignore patterns. Each pattern names paths below
// the start folder, so it is anchored there; the listing gives real paths, so
// the matcher is rooted at the start's real path. A malformed pattern
// matches nothing.
IgnoreMatcher build_ignore_matcher(const std::vector<std::string>& patterns, const fs::path& start) {
  auto root = platform::canonical_path(start);
  IgnoreMatcher matcher = ignore_matcher(root.ok() ? std::move(root).value() : start);
  for (const std::string& pattern : patterns)
    (void)add_ignore_line(matcher, pattern.starts_with('/') ? pattern : "/" + pattern);
  return matcher;
}

bool begins_with_dot(const fs::path& p) { return platform::is_hidden_name(p.filename().native()); }

struct Listing {
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
};

// The files (links to files included) and the folders (links excluded, and
// ".zarp") of `folder`, in the order the platform gives them.
Listing list_container_folder(const fs::path& folder) {
  Listing out;
  for (FolderEntry& entry : list_folder(folder)) {
    if (entry.type == EntryType::Folder) {
      if (entry.path.filename() != kAppDir) out.folders.push_back(std::move(entry.path));
    } else if (followed_type(entry) == EntryType::File) {
      out.files.push_back(std::move(entry.path));
    }
  }
  return out;
}

// The container record of one folder of the walk, or Load.
Result<Container, Build> folder_record(const fs::path& folder, bool new_ids) {
  if (!has_container_file(folder)) return Container::create(folder);
  auto loaded = Container::load(folder);
  if (!loaded.ok()) return Err{Build{Build::Load{}}};
  if (!new_ids) return std::move(loaded).value();
  Container fresh = Container::create(folder);
  fresh.properties = std::move(loaded->properties);
  for (Asset& asset : loaded->assets) {
    asset.rid = ResourceId::new_v4();
    fresh.assets.push_back(std::move(asset));
  }
  return fresh;
}

void add_new_assets(Container& record, const std::vector<fs::path>& files) {
  const std::optional<fs::path> folder = canonical_or_none(record.base_path);
  if (!folder) return;
  std::vector<fs::path> known;
  for (const Asset& asset : record.assets) {
    auto joined = join_asset_path(record.base_path, asset.path);
    if (!joined.ok()) continue;
    if (auto c = canonical_or_none(*joined)) known.push_back(std::move(*c));
  }
  for (const fs::path& file : files) {
    const std::optional<fs::path> real = canonical_or_none(file);
    if (!real || begins_with_dot(file) || begins_with_dot(*real)) continue;
    if (std::any_of(known.begin(), known.end(), [&](const fs::path& k) { return same_path(k, *real); })) continue;
    fs::path relative = real->lexically_relative(*folder);
    // A link to a file elsewhere: its path would leave the folder.
    if (relative.empty() || *relative.begin() == "..") continue;
    known.push_back(*real);
    record.assets.push_back(Asset::create(std::move(relative)));
  }
}

}  // namespace

std::string describe(const Build& e) { return debug::text(e); }

IoError first_save_error(const ContainerSaveError& e) {
  if (auto* c = std::get_if<ContainerSaveError::CreateDir>(&e.value)) return c->error;
  const auto& f = std::get<ContainerSaveError::SaveFiles>(e.value);
  for (const auto* err : {&f.properties, &f.assets, &f.settings})
    if (*err) return **err;
  return IoError{};
}

Result<ResourceId, Build> build_container_tree(const BuildOptions& options, const fs::path& given) {
  if (!platform::is_folder(given)) return Err{Build{Build::NotADirectory{}}};
  // A start without a last name ("/x/..", ".") has no name to give its
  // container: its real path has.
  fs::path start = given;
  if (!platform::last_name(given)) {
    auto real = platform::canonical_path(given);
    if (!real.ok()) return Err{Build{Build::NotADirectory{}}};
    start = std::move(real).value();
  }
  const IgnoreMatcher ignore = build_ignore_matcher(options.ignore, start);
  auto excluded = [&](const fs::path& folder) {
    auto real = canonical_or_none(folder);
    return real && is_ignored(ignore, *real, true);
  };

  // Every record is saved at the end, durable together: one flush for the
  // tree instead of three per folder.
  std::vector<Container> records;
  // Walked, so each folder exists unless it moved since. The first failed
  // save in walk order is the one reported.
  auto save_records = [&]() -> Result<void, Build> {
    for (const auto& saved : save_existing_containers(records))
      if (!saved.ok()) return Err{save_failed(saved.error())};
    return {};
  };
  std::vector<fs::path> pending{start};
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    auto loaded = folder_record(folder, options.new_ids);
    if (!loaded.ok()) {
      // The folders walked before it are written all the same.
      (void)save_records();
      return Err{loaded.error()};
    }
    Container record = std::move(loaded).value();
    record.properties.name = json::to_utf8_lossy(platform::last_name(record.base_path).value_or(""));
    Listing listing = list_container_folder(record.base_path);
    if (options.init_assets) add_new_assets(record, listing.files);
    records.push_back(std::move(record));
    if (!options.recursive) break;
    for (auto it = listing.folders.rbegin(); it != listing.folders.rend(); ++it)
      if (!excluded(*it)) pending.push_back(*it);
  }
  ZARP_TRY(save_records());
  return records.front().rid;
}

Result<ResourceId, Build> create_child_container_folder(fs::path path) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path / kAppDir, ec))) return Err{Build{Build::AlreadyResource{}}};
  if (!platform::last_name(path)) return Err{Build{Build::Save{ErrorKind::InvalidFilename}}};
  Container record = Container::create(std::move(path));
  auto saved = record.save();
  if (!saved.ok()) return Err{save_failed(saved.error())};
  return record.rid;
}

Result<ResourceId, Build> create_child_container_in(const fs::path& path, const fs::path& through) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(through / kAppDir, ec))) return Err{Build{Build::AlreadyResource{}}};
  if (!platform::last_name(path)) return Err{Build{Build::Save{ErrorKind::InvalidFilename}}};
  Container record = Container::create(path);
  record.base_path = through;
  auto saved = record.save_existing();
  if (!saved.ok()) return Err{save_failed(saved.error())};
  return record.rid;
}

Result<std::string, IoError> flags_to_json(const FlagMap& flags) { return to_pretty_json(flags); }

}  // namespace zarp::local
