#include "local/src/project/duplicate_project.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/src/json/utf8.h"
#include "local/src/common/ignore.h"
#include "local/src/common/layout.h"
#include "local/src/project/analyses.h"
#include "local/src/project/container.h"
#include "local/src/project/folder_tree.h"
#include "local/src/project/local_project.h"
#include "local/src/project/resource_tree.h"
#include "platform/src/path_names.h"

namespace zarp::local {

namespace fs = std::filesystem;

namespace {

using DupError = DuplicateProjectError;

Result<void, DupError> fail(auto variant) { return Err{DupError{std::move(variant)}}; }

IoErrorKind os_error_kind(const std::error_code& ec) { return IoErrorKind{error_kind_from_errno(ec.value())}; }

// The kind a load failure is reported with among path errors, which carry
// kinds only: a file that is there but holds no valid record is InvalidData.
IoErrorKind load_failure_kind(const IoSerde& e) { return IoErrorKind{e.is_io() ? e.kind : ErrorKind::InvalidData}; }

std::optional<IoSerde> first_failure(const LoadedContainerFiles& files) {
  if (!files.properties.ok()) return files.properties.error();
  if (!files.assets.ok()) return files.assets.error();
  if (!files.settings.ok()) return files.settings.error();
  return std::nullopt;
}

// Every folder of the data tree, loaded, or every folder (and ignore-file)
// failure.
Result<FolderGraph, std::vector<PathError>> load_data_tree(const fs::path& data_folder) {
  auto graph = load_folder_graph(data_folder);
  if (!graph.ok()) {
    const TreeLoadError& e = graph.error();
    if (const auto* root = std::get_if<TreeLoadError::Root>(&e.value))
      return Err{std::vector<PathError>{{data_folder, IoErrorKind{root->kind}}}};
    std::vector<PathError> errors;
    for (const IgnoreFileError& ignore : std::get<TreeLoadError::Ignore>(e.value).errors) {
      const IoError* io = std::get_if<IoError>(&ignore.error);
      errors.push_back(PathError{ignore.path, IoErrorKind{io ? io->kind : ErrorKind::InvalidData}});
    }
    return Err{std::move(errors)};
  }
  std::vector<PathError> errors;
  for (const LoadedFolder& folder : graph->folders)
    if (auto failure = first_failure(folder.files)) errors.push_back(PathError{folder.path, load_failure_kind(*failure)});
  if (!errors.empty()) return Err{std::move(errors)};
  return std::move(graph).value();
}

std::optional<ResourceId> copied_id(const std::vector<std::pair<ResourceId, ResourceId>>& map, const ResourceId& id) {
  for (const auto& [from, to] : map)
    if (from == id) return to;
  return std::nullopt;
}

PathError save_graph_error(const fs::path& folder, const ContainerSaveError& e) {
  if (const auto* dir = std::get_if<ContainerSaveError::CreateDir>(&e.value))
    return PathError{folder, IoErrorKind{dir->error.kind}};
  const auto& files = std::get<ContainerSaveError::SaveFiles>(e.value);
  if (files.properties) return PathError{container_file_path(folder), IoErrorKind{files.properties->kind}};
  if (files.assets) return PathError{assets_file_path(folder), IoErrorKind{files.assets->kind}};
  return PathError{container_settings_file_path(folder),
                   IoErrorKind{files.settings ? files.settings->kind : ErrorKind::Other}};
}

}  // namespace

fs::path duplication_temp_folder(const fs::path& destination, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000 - (millis % 1000 < 0 ? 1 : 0));
  const long fraction = static_cast<long>(((millis % 1000) + 1000) % 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &utc);
  char ms[8];
  std::snprintf(ms, sizeof ms, "%03ld", fraction);
  const std::string name = "." + json::to_utf8_lossy(destination.filename().native()) + "." + stamp + ms + ".tmp";
  return destination.parent_path() / name;
}

namespace {

// The copy's temporary folder, removed with what was written into it unless
// the finished copy took its place (or the folder was not ours).
class TemporaryCopy {
 public:
  explicit TemporaryCopy(fs::path folder) : folder_(std::move(folder)) {}
  TemporaryCopy(const TemporaryCopy&) = delete;
  TemporaryCopy& operator=(const TemporaryCopy&) = delete;
  ~TemporaryCopy() {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  void placed() { folder_.clear(); }

 private:
  fs::path folder_;
};

// `reserved`: the destination is an empty folder of the caller's, which the
// finished copy replaces.
Result<void, DuplicateProjectError> duplicate_to(const fs::path& source, fs::path destination, bool reserved) {
  std::error_code ec;
  (void)fs::status(source, ec);
  if (ec) return fail(DupError::SourceDoesNotExist{});

  auto loaded_project = load_project(source);
  if (!loaded_project.ok()) {
    const LoadError& e = loaded_project.error();
    if (!e.properties.ok()) return fail(DupError::InvalidSourceProperties{e.properties.error()});
    return fail(DupError::InvalidSourceSettings{e.settings.error()});
  }
  const LocalProject original = std::move(loaded_project).value();

  if (!reserved) {
    (void)fs::status(destination, ec);
    if (!ec) return fail(DupError::DestinationAlreadyExists{});
  }
  if (!platform::last_name(destination))
    return fail(DupError::CreateDestinationFolder{IoErrorKind{ErrorKind::InvalidFilename}});
  if (!destination.has_filename()) destination = destination.parent_path();

  const fs::path temp = duplication_temp_folder(destination, std::chrono::system_clock::now());
  const bool made = fs::create_directories(temp, ec);
  if (ec) return fail(DupError::CreateDestinationFolder{os_error_kind(ec)});
  TemporaryCopy temporary(made ? temp : fs::path());
  const bool hidden = hide_folder(temp).ok();

  // Project records: the source's properties under a new id, new settings.
  Project properties = original.properties;
  properties.name += " - Copy";
  LocalProjectBuilder builder(temp);
  builder.properties = std::move(properties);
  auto copy = std::move(builder).build();
  if (!copy.ok()) return fail(DupError::SaveProject{IoErrorKind{copy.error().kind}});
  if (auto saved = copy->save(); !saved.ok()) return fail(DupError::SaveProject{IoErrorKind{saved.error().kind}});

  // Analyses, each under a new id; a script also gets a new creation time.
  auto analyses = load_analyses(original.base_path);
  if (!analyses.ok()) return fail(DupError::LoadAnalyses{analyses.error()});
  std::vector<std::pair<ResourceId, ResourceId>> analysis_map;
  Analyses copied_analyses = Analyses::create(temp);
  for (const auto& [rid, analysis] : analyses->analyses) {
    AnalysisKind duplicate = analysis;
    const ResourceId fresh = ResourceId::new_v4();
    std::visit([&](auto& a) { a.rid = fresh; }, duplicate.value);
    if (auto* script = std::get_if<Script>(&duplicate.value)) script->created = Timestamp::now();
    analysis_map.emplace_back(rid, fresh);
    copied_analyses.analyses.emplace(fresh, std::move(duplicate));
  }
  if (auto saved = copied_analyses.save(); !saved.ok())
    return fail(DupError::SaveAnalyses{IoErrorKind{saved.error().kind}});

  auto source_analysis = original.analysis_root_path();
  auto copy_analysis = copy->analysis_root_path();
  // A refused analysis root (absolute, or leaving the project) is reported,
  // not skipped: a copy without its scripts must not look complete.
  if (!source_analysis.ok() || !copy_analysis.ok())
    return fail(DupError::DuplicateAnalyses{{PathError{original.base_path, IoErrorKind{ErrorKind::InvalidInput}}}});
  if (*source_analysis && *copy_analysis) {
    std::error_code status_ec;
    // A missing analysis folder is nothing to copy.
    if (fs::is_directory(**source_analysis, status_ec)) {
      fs::create_directories((**copy_analysis).parent_path(), status_ec);
      if (auto copied = copy_dir(**source_analysis, **copy_analysis); !copied.ok())
        return fail(DupError::DuplicateAnalyses{copied.error()});
    }
  }

  // The data tree, rebuilt with new containers.
  auto source_data = original.data_root_path();
  auto copy_data = copy->data_root_path();
  if (!source_data.ok() || !copy_data.ok())
    return fail(DupError::LoadGraph{{PathError{original.base_path, IoErrorKind{ErrorKind::InvalidInput}}}});
  auto graph = load_data_tree(*source_data);
  if (!graph.ok()) return fail(DupError::LoadGraph{graph.error()});

  std::unordered_map<ResourceId, Container> nodes;
  std::unordered_map<ResourceId, ChildIds> edges;
  std::vector<ResourceId> new_ids;
  const fs::path& loaded_root = graph->folders.front().path;
  for (const LoadedFolder& folder : graph->folders) {
    const StoredProperties& stored = *folder.files.properties;
    ContainerBuilder container_builder(folder.parent ? *copy_data / folder.path.lexically_relative(loaded_root)
                                                     : *copy_data);
    container_builder.properties = stored.properties;
    container_builder.settings = *folder.files.settings;
    std::vector<AnalysisAssociation> associations;
    for (const AnalysisAssociation& a : stored.analyses) {
      // An association with an analysis the source does not have would
      // point at nothing in the copy as well.
      if (auto id = copied_id(analysis_map, a.analysis)) associations.push_back({*id, a.autorun, a.priority});
    }
    container_builder.analyses = std::move(associations);
    Container built = std::move(container_builder).build();
    const ResourceId id = built.rid;
    new_ids.push_back(id);
    edges.emplace(id, ChildIds{});
    if (folder.parent) edges[new_ids[*folder.parent]].push_back(id);
    nodes.emplace(id, std::move(built));
  }
  auto tree = build_resource_tree(std::move(nodes), std::move(edges));
  if (!tree.ok()) return fail(DupError::LoadGraph{{PathError{*source_data, IoErrorKind{ErrorKind::InvalidData}}}});
  if (auto saved = save_container_tree(*tree); !saved.ok())
    return fail(DupError::SaveGraph{save_graph_error(saved.error().first, saved.error().second)});

  // Never over a folder that came into being while the copy was built; a
  // reserved folder is replaced only while it is still empty (rename(2)
  // refuses a folder that holds anything, and anything but a folder).
  const unsigned flags = reserved ? 0 : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, destination.c_str(), flags) != 0)
    return fail(DupError::RenameDestination{IoErrorKind{error_kind_from_errno(errno)}});
  temporary.placed();
  // The copy is complete and in place; a copy still marked hidden is only
  // a cosmetic fault.
  if (hidden) (void)unhide_folder(destination);
  return {};
}

}  // namespace

Result<void, DuplicateProjectError> duplicate_project_folder(const fs::path& source, fs::path destination) {
  return duplicate_to(source, std::move(destination), false);
}

Result<void, DuplicateProjectError> duplicate_project_folder_into(const fs::path& source, fs::path destination) {
  return duplicate_to(source, std::move(destination), true);
}

}  // namespace zarp::local
