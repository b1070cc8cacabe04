#include "local/project_daemon/src/load/project_loading.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "local/project_daemon/src/load/presence.h"
#include "local/project_daemon/src/load/resource_loaders.h"
#include "local/src/common/ignore.h"
#include "local/src/common/layout.h"
#include "local/src/common/path_components.h"
#include "local/src/common/walker.h"
#include "platform/src/fs.h"

namespace zarp {

namespace {

// One folder of the tree, in pre-order: the position of its parent and of
// its children (listing order) among all folders.
struct LoadingSlot {
  std::filesystem::path path;
  size_t parent = 0;
  std::vector<size_t> children;
};

// The container folders of the tree below `root`, root first, in pre-order.
std::vector<LoadingSlot> loading_list_tree(const std::filesystem::path& root) {
  IgnoreChain base = graph_ignore_rules_above(root);

  struct Pending {
    std::filesystem::path path;
    size_t parent;
    std::shared_ptr<const IgnoreChain> chain;  // the rules that apply to this folder's entries
  };
  std::vector<LoadingSlot> slots;
  std::vector<Pending> stack;
  stack.push_back(Pending{root, 0, std::make_shared<const IgnoreChain>(std::move(base))});
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    size_t index = slots.size();
    if (index != 0) slots[current.parent].children.push_back(index);
    slots.push_back(LoadingSlot{current.path, current.parent, {}});

    auto chain = current.chain;
    IgnoreChain own = *chain;
    size_t before = own.size();
    add_graph_ignore_files(current.path, own);
    if (own.size() != before) chain = std::make_shared<const IgnoreChain>(std::move(own));

    std::vector<std::filesystem::path> kept;
    for (auto& entry : local::list_folder(current.path))
      if (is_graph_folder_entry(entry, *chain)) kept.push_back(std::move(entry.path));
    // Reversed onto the stack, so the children come off it in listing order.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) stack.push_back(Pending{std::move(*it), index, chain});
  }
  return slots;
}

// Loads every slot's container on a few threads of this call.
std::vector<std::optional<state::Container>> loading_read_containers(const std::vector<LoadingSlot>& slots) {
  std::vector<std::optional<state::Container>> out(slots.size());
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto work = [&] {
    try {
      for (size_t i = next++; i < slots.size(); i = next++) {
        auto container = load_container_node(slots[i].path);
        if (container.ok()) out[i] = std::move(container).value();
      }
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      next = slots.size();
    }
  };
  size_t threads = std::max<size_t>(1, std::min<size_t>(std::thread::hardware_concurrency(), (slots.size() + 31) / 32));
  std::vector<std::thread> workers;
  for (size_t t = 1; t < threads; ++t) workers.emplace_back(work);
  work();
  for (auto& w : workers) w.join();
  if (failure) std::rethrow_exception(failure);
  return out;
}

}  // namespace

void add_graph_ignore_files(const std::filesystem::path& folder, IgnoreChain& chain) {
  for (std::string_view name : {std::string_view(".ignore"), local::kIgnoreFile}) {
    auto file = folder / name;
    if (!platform::entry_exists(file)) continue;
    auto matcher = local::read_ignore_file(file, folder);
    if (matcher.ok()) chain.push_back(std::make_shared<const local::IgnoreMatcher>(std::move(matcher).value()));
  }
}

IgnoreChain graph_ignore_rules_above(const std::filesystem::path& folder) {
  IgnoreChain rules;
  std::vector<std::filesystem::path> ancestors;
  for (auto p = folder.parent_path(); !p.empty(); p = p.parent_path()) {
    ancestors.push_back(p);
    if (p == p.root_path()) break;
  }
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) add_graph_ignore_files(*it, rules);
  return rules;
}

bool is_graph_folder_entry(const local::FolderEntry& entry, const IgnoreChain& chain) {
  if (!local::keep_sub_folder(entry, nullptr)) return false;
  return std::none_of(chain.begin(), chain.end(),
                      [&](const auto& rules) { return local::is_ignored(*rules, entry.path, true); });
}

Result<state::Container, ErrorKind> load_container_node(const std::filesystem::path& folder) {
  auto parts = local::path_components(folder);
  if (parts.empty() || parts.back() == "/" || parts.back() == "." || parts.back() == "..")
    return Err{ErrorKind::InvalidFilename};
  state::Container container;
  container.name = OsString{parts.back()};
  auto files = load_container_resources(folder);
  container.properties = std::move(files.properties);
  container.settings = std::move(files.settings);
  if (files.assets.ok())
    container.assets = asset_states_by_existence(folder, std::move(files.assets).value());
  else
    container.assets = Err{std::move(files.assets).error()};
  container.flags = load_container_flags(folder);
  return container;
}

Result<NodeGraph, ErrorKind> load_graph(const std::filesystem::path& data_folder) {
  struct stat info {};
  if (::stat(data_folder.c_str(), &info) != 0) return Err{ErrorKind::NotFound};
  if (!S_ISDIR(info.st_mode)) return Err{ErrorKind::NotADirectory};

  auto slots = loading_list_tree(data_folder);
  auto containers = loading_read_containers(slots);
  // A folder that has a name always loads; only the root can lack one.
  if (!containers.front()) return Err{ErrorKind::InvalidFilename};

  std::vector<Node> nodes;
  nodes.reserve(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!containers[i]) throw BrokenInvariant("container folder without a name: " + slots[i].path.string());
    nodes.emplace_back(std::move(*containers[i]));
  }
  NodeGraph graph(nodes.front());
  graph.nodes = nodes;
  graph.children.clear();
  graph.children.reserve(slots.size());
  graph.parents.reserve(slots.size() - 1);
  for (size_t i = 0; i < slots.size(); ++i) {
    std::vector<Node> children;
    children.reserve(slots[i].children.size());
    for (size_t c : slots[i].children) children.push_back(nodes[c]);
    graph.children.emplace_back(nodes[i], std::move(children));
    if (i != 0) graph.parents.emplace_back(nodes[i], nodes[slots[i].parent]);
  }
  return graph;
}

ProjectState load_project_state(const std::filesystem::path& project_folder) {
  ProjectState state{project_folder, FolderResource<ProjectResources>::absent()};
  if (!platform::is_folder(project_folder)) return state;

  ProjectResources resources;
  auto files = load_project_properties_and_settings(project_folder);
  resources.properties = std::move(files.properties);
  resources.settings = std::move(files.settings);

  std::optional<std::filesystem::path> analysis_folder;
  if (resources.properties.ok()) {
    auto folder = resources.properties.value().analysis_folder(project_folder);
    if (folder.ok()) analysis_folder = std::move(folder).value();
  }
  auto analyses = load_project_analyses(project_folder);
  if (analyses.ok())
    resources.analyses =
        analysis_states_if_folder(analysis_folder, analysis_list(std::move(analyses).value().analyses));
  else
    resources.analyses = Err{std::move(analyses).error()};

  if (resources.properties.ok()) {
    auto data_folder = resources.properties.value().data_folder(project_folder);
    if (data_folder.ok()) {
      auto graph = load_graph(data_folder.value());
      if (graph.ok()) resources.graph.present = std::move(graph).value();
    }
  }
  if (!reduce(state, ProjectAction{ProjectAction::Set{std::move(resources)}}).ok())
    throw BrokenInvariant("setting the resources of a project failed");
  return state;
}

}  // namespace zarp
