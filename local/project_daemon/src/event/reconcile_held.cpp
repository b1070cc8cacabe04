// What a reconciliation reads of the held tree and the ledger beside the
// disk: flattened and indexed trees, the files a container was held with
// (HeldFiles, for its asset list to follow its folder), the data tree and
// folder a reconciliation starts from, a tree that arrived loaded with what
// it lacks, and a whole graph replaced.
#include "local/project_daemon/src/event/reconcile_parts.h"

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "local/project_daemon/src/event/container_lookup.h"
#include "local/project_daemon/src/event/handler_support.h"
#include "local/project_daemon/src/load/presence.h"
#include "local/project_daemon/src/load/project_loading.h"
#include "local/project_daemon/src/load/update_constructors.h"
#include "local/project_daemon/src/state/between_steps.h"
#include "local/project_daemon/src/write/folder_records.h"
#include "local/src/common/layout.h"
#include "local/src/common/names.h"
#include "local/src/common/path_components.h"
#include "local/src/project/container.h"
#include "platform/src/fs.h"
#include "platform/src/log.h"

namespace zarp::project_daemon {

using namespace reconcile_parts;

namespace reconcile_parts {

namespace fs = std::filesystem;

std::string rel_join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

namespace {

// The sub-tree of `top` in pre-order, children in child order: `make`
// gives each folder's entry (its rel left empty) from its node and its
// parent's place (kNone for `top`), and puts the folder's name in the text
// it is given (which `top`'s rel does not use).
template <class Folder, class Make>
std::vector<Folder> flatten_with(const NodeGraph& graph, const Node& top, const Make& make) {
  std::unordered_map<const void*, const std::vector<Node>*> children;
  children.reserve(graph.children.size());
  for (const auto& [node, list] : graph.children) children.emplace(node.identity(), &list);
  std::vector<Folder> out;
  // A whole graph is flattened by each settle pass: grown step by step, its
  // folders were copied several times over.
  if (top == graph.root) out.reserve(graph.nodes.size() + 1);
  std::vector<std::pair<Node, size_t>> stack{{top, kNone}};
  std::string name;
  while (!stack.empty()) {
    auto [node, parent] = std::move(stack.back());
    stack.pop_back();
    name.clear();
    Folder folder = make(node, parent, name);
    if (parent != kNone) folder.rel = rel_join(out[parent].rel, name);
    size_t index = out.size();
    out.push_back(std::move(folder));
    auto it = children.find(node.identity());
    if (it == children.end()) continue;
    for (auto child = it->second->rbegin(); child != it->second->rend(); ++child) stack.emplace_back(*child, index);
  }
  return out;
}

// The id of a held node, and its name unless it is the top.
std::optional<ResourceId> held_id(const Node& node, size_t parent, std::string& name) {
  auto held = node.lock();
  if (parent != kNone) name = held->name.bytes;
  return held->properties.ok() ? std::optional<ResourceId>(held->properties.value().rid) : std::nullopt;
}

}  // namespace

std::vector<FlatFolder> flatten(const NodeGraph& graph, const Node& top, Contents contents) {
  return flatten_with<FlatFolder>(graph, top, [contents](const Node& node, size_t parent, std::string& name) {
    FlatFolder folder{{}, parent, node, {}, std::nullopt};
    if (contents == Contents::Ids) {
      folder.rid = held_id(node, parent, name);
      return folder;
    }
    folder.container = contents == Contents::Take ? std::move(*node.lock()) : node.snapshot();
    if (folder.container.properties.ok()) folder.rid = folder.container.properties.value().rid;
    name = folder.container.name.bytes;
    return folder;
  });
}

std::vector<HeldFolder> flatten_held(const NodeGraph& graph, const Node& top) {
  return flatten_with<HeldFolder>(graph, top, [](const Node& node, size_t parent, std::string& name) {
    return HeldFolder{{}, parent, node, held_id(node, parent, name)};
  });
}

HeldTreeIndex::HeldTreeIndex(const NodeGraph& graph, const Node& top)
    : folders(flatten_held(graph, top)), first_sub_folder(folders.size(), kNone), next_sibling(folders.size(), kNone) {
  by_rel.reserve(folders.size());
  for (size_t h = 0; h < folders.size(); ++h) by_rel.emplace(folders[h].rel, h);
  for (size_t h = folders.size(); h-- > 1;) {
    next_sibling[h] = first_sub_folder[folders[h].parent];
    first_sub_folder[folders[h].parent] = h;
  }
}

// The records a folder arriving in the data tree gets; the folders whose
// new container could not be written, and the arrived folder when its name
// could not be, are owed.
void prepare_arrival(DaemonState& state, const fs::path& data_folder, const fs::path& folder, const KeepsIds& keep,
                     std::vector<WrittenId>* written) {
  if (!still_there_to_write(folder)) return;
  auto report = prepare_arriving_tree(*state.ledger.readings, data_folder, folder, keep, written);
  if (!report.empty()) platform::log_warn("arrived tree not fully prepared: " + report_text(report));
  owe_unprepared_folders(state, report);
  if (!save_folder_name(folder)) note_owed(state, folder, OwedRecords::Kind::Name);
}

// Whether a container held (or loaded) so lacks any of its three records.
bool lacks_records(const state::Container& container) {
  return held_as_missing_file(container.properties) || held_as_missing_file(container.settings) ||
         held_as_missing_file(container.assets);
}

// Whether a relative path's text is one or more names between single
// separators, none of them "." or "..".
bool plain_names(std::string_view rest) {
  while (true) {
    size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// The same for the held container of the folder `folder` as it is now, with
// those it held as there before it was read again since the watcher was
// last quiet (QuietPeriodLedger::files_seen) and the names of its files that
// events named meanwhile (QuietPeriodLedger::touched_paths): such a file that is
// gone went in the covered period, even when the state read the folder
// again after it went. When the watcher lost changes meanwhile, any missing
// file may have gone.
namespace {

// Adds to `keys` the names of the files directly inside `folder` that
// touched paths name.
void add_touched_names(std::unordered_set<std::string>& keys, const std::set<fs::path>& touched,
                       const fs::path& folder) {
  // Touched paths are kept in normal form: whether one lies below the folder,
  // and directly inside it, is told by its text (a settle pass asks this of
  // every touched folder); other forms are compared as paths.
  const std::string& text = folder.native();
  const bool plain_folder = !text.empty() && text.back() != '/';
  for (auto it = touched.upper_bound(folder); it != touched.end(); ++it) {
    const std::string& path = it->native();
    if (plain_folder && path.size() > text.size() + 1 && path[text.size()] == '/' &&
        path.compare(0, text.size(), text) == 0) {
      std::string_view rest(path);
      rest.remove_prefix(text.size() + 1);
      if (plain_names(rest)) {
        if (rest.find('/') == std::string_view::npos) keys.insert(local::same_path_key(it->filename()));
        continue;
      }
    }
    if (!graph_path_below(folder, *it)) break;
    if (it->parent_path() == folder) keys.insert(local::same_path_key(it->filename()));
  }
}

// The original's folder and listed keys, for a copy taken in the period
// that holds the container id `rid`; whether it is one.
bool add_original_of_copy(const DaemonState& state, const std::optional<ResourceId>& rid, HeldFiles& files) {
  auto copy = rid ? state.ledger.copied_from.find(*rid) : state.ledger.copied_from.end();
  if (copy == state.ledger.copied_from.end()) return false;
  const ProjectState* project = find_project(state, copy->second.project);
  auto tree = project ? held_data_tree(*project) : std::nullopt;
  if (!tree) return false;
  // Locks the nodes on the way: not under a node's lock.
  auto at = graph::path(tree->graph, copy->second.original);
  if (!at) return false;
  fs::path original = *at == "/" ? tree->data_folder : tree->data_folder / at->substr(1);
  auto listed = local::load_container_assets(original);
  if (!listed.ok()) return false;
  for (const auto& asset : listed.value()) files.original_listed.insert(local::same_path_key(asset.path));
  files.original = std::move(original);
  return true;
}

}  // namespace

std::optional<HeldFiles> copy_files_of(const DaemonState& state, const ResourceId& rid) {
  HeldFiles files;
  files.container = rid;
  if (!add_original_of_copy(state, rid, files)) return std::nullopt;
  return files;
}

HeldFiles held_files_of(const DaemonState& state, const Node& node, const std::set<fs::path>& touched,
                        const fs::path& folder) {
  HeldFiles files;
  std::optional<ResourceId> rid;
  {
    auto locked = node.lock();
    if (locked->assets.ok()) files = held_files_of_entries(locked->assets.value());
    if (locked->properties.ok()) rid = locked->properties.value().rid;
  }
  if (rid)
    if (auto seen = state.ledger.files_seen.find(*rid); seen != state.ledger.files_seen.end())
      files.keys.insert(seen->second.begin(), seen->second.end());
  files.any = state.ledger.changes_lost;
  files.container = rid;
  add_touched_names(files.keys, touched, folder);
  add_touched_names(files.removed, state.ledger.removed_paths, folder);
  // Not under the node's lock: the original's place locks the nodes above it.
  add_original_of_copy(state, rid, files);
  return files;
}

std::optional<HeldFiles> departed_files_of(const DaemonState& state, const ResourceId& rid, const fs::path& folder) {
  auto seen = state.ledger.files_seen.find(rid);
  if (seen == state.ledger.files_seen.end() || !state.ledger.departed_ids.contains(rid)) return std::nullopt;
  HeldFiles files{seen->second, state.ledger.changes_lost};
  files.container = rid;
  add_touched_names(files.keys, state.ledger.touched_paths, folder);
  add_touched_names(files.removed, state.ledger.removed_paths, folder);
  return files;
}
// The whole graph of a project whose data folder appeared, vanished or was
// replaced.
std::vector<Update> replace_whole_graph(EventContext& context, const fs::path& project, const ResourceId& project_id,
                                        const fs::path& data_folder, const ResourceId& parent) {
  auto graph = load_graph(data_folder);
  update::Graph change{update::Graph::Removed{}};
  GraphResource resource = GraphResource::absent();
  if (graph.ok()) {
    change = update::Graph{update::Graph::Created{graph::to_serializable(graph.value())}};
    resource.present = std::move(graph).value();
  }
  apply_prepared(context.state, graph_action(project, GraphAction{GraphAction::Set{std::move(resource)}}));
  return {make_update::project_with_id(project_id, project, update::Project{update::Project::Graph{std::move(change)}},
                                       parent)};
}

// The smallest folder that covers `path` (inside `data_folder`) and that
// `graph` holds as it is on disk (a node there, with the id the folder's
// "container.json" holds), with its node: the data folder at the latest.
std::pair<fs::path, Node> covering_held_folder(const NodeGraph& graph, const fs::path& data_folder,
                                               const fs::path& path) {
  fs::path folder = path.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  while (true) {
    auto graph_path = graph_path_below(data_folder, folder);
    if (!graph_path) {
      folder = data_folder;
      continue;
    }
    if (*graph_path == "/") return {folder, graph.root};
    if (platform::is_folder(folder) && is_data_tree_folder(data_folder, folder)) {
      auto found = graph::find(graph, *graph_path);
      if (found.ok() && found.value()) {
        auto held = found.value()->snapshot();
        auto disk = stored_rid(folder);
        bool same = !held.properties.ok() || !disk || held.properties.value().rid == *disk;
        if (same) return {folder, *found.value()};
      }
    }
    folder = folder.parent_path();
  }
}

// The folders of the list that no other folder of it covers, each once.
std::vector<fs::path> outermost(std::vector<fs::path> folders) {
  std::vector<fs::path> kept;
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return a.native().size() < b.native().size(); });
  for (auto& folder : folders)
    if (std::none_of(kept.begin(), kept.end(), [&](const fs::path& k) { return covers(k, folder); }))
      kept.push_back(std::move(folder));
  return kept;
}

fs::path common_folder(const fs::path& a, const fs::path& b) {
  fs::path out;
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end() && *ia == *ib; ++ia, ++ib) out /= *ia;
  return out;
}

// The folder that reconcile_folder reconciles for `path` as the state is
// now; the path itself when no held graph covers it.
fs::path reconciled_folder(const DaemonState& state, const fs::path& path) {
  auto tree = data_tree_of(state, path);
  if (!tree || !tree->project->fs_resource.present->graph.present || !platform::is_folder(tree->data_folder))
    return path;
  return covering_held_folder(*tree->project->fs_resource.present->graph.present, tree->data_folder, path).first;
}

}  // namespace reconcile_parts

HeldContainer files_named_while_waiting(const DaemonState& state) {
  auto named = std::make_shared<std::unordered_map<std::string, HeldFiles>>();
  return [&state, named](const fs::path& folder) -> const HeldFiles* {
    auto [files, made] = named->try_emplace(path_key(folder));
    if (made) {
      reconcile_parts::add_touched_names(files->second.keys, state.ledger.touched_paths, folder);
      reconcile_parts::add_touched_names(files->second.removed, state.ledger.removed_paths, folder);
    }
    return files->second.keys.empty() && files->second.removed.empty() ? nullptr : &files->second;
  };
}

Result<NodeGraph, ErrorKind> load_arrived_tree(DaemonState& state, const fs::path& folder, const HeldContainer& held,
                                               bool writes) {
  auto tree = load_graph(folder);
  // A folder made inside the tree after its records were written is loaded
  // without any (its own creation was folded into the tree's, or handled
  // before its parent was a container): it gets them now, as an arrival
  // would have, and the tree is read again. Folders keep arriving only for
  // so long: what the last read still finds lacking is owed (its creation
  // may never be reported on its own), and done once the watcher is quiet.
  constexpr int kPasses = 3;
  for (int pass = 0; tree.ok(); ++pass) {
    const bool last = pass == kPasses || !writes;
    bool changed = false;
    for (const auto& loaded : flatten(tree.value(), tree.value().root)) {
      // Queries waiting meanwhile are answered; once stopping, no folder
      // is listed or written any more, so the rest costs little.
      (void)between_steps();
      fs::path inside = below(folder, loaded.rel);
      if (loaded.container.assets.ok()) {
        const HeldFiles* files = held ? held(inside) : nullptr;
        // A container the state let go in this period, back under its own
        // id: it only moved, though the watcher told its departure and its
        // arrival apart.
        std::optional<HeldFiles> departed;
        if (files == nullptr && loaded.container.properties.ok())
          if ((departed = departed_files_of(state, loaded.container.properties.value().rid, inside))) files = &*departed;
        // A copy taken in this period: what its original's list no longer
        // names goes from its own as well.
        std::optional<HeldFiles> copied;
        if (files == nullptr && loaded.container.properties.ok())
          if ((copied = copy_files_of(state, loaded.container.properties.value().rid))) files = &*copied;
        const auto& assets = loaded.container.assets.value();
        if (files ? !followed_asset_list(*state.ledger.readings, inside, assets, asset_file_names(inside), *files)
                  : !has_unlisted_files(inside, assets))
          continue;
        if (last) note_owed(state, inside, OwedRecords::Kind::Reconciliation);
        else if (follow_listed_files(*state.ledger.readings, inside, files)) changed = true;
        continue;
      }
      if (!held_as_missing_file(loaded.container.properties)) continue;
      if (has_container_records(inside)) {
        changed = true;  // written meanwhile by someone else
        continue;
      }
      if (!platform::is_folder(inside)) continue;  // gone: its own event follows
      if (!last && retry_owed(*state.ledger.readings, OwedRecords{inside, OwedRecords::Kind::Container})) changed = true;
      else note_owed(state, inside, OwedRecords::Kind::Container);
    }
    if (!changed || last) break;
    tree = load_graph(folder);
  }
  return tree;
}

}  // namespace zarp::project_daemon
