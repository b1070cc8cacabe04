// What the convergence tests share: a seeded storm of folder and file
// operations on a data tree, the graph of a `State Graph` reply keyed by
// graph path, and the check that every container's asset list names exactly
// the regular files of its folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/src/json/record.h"
#include "core/src/json/value.h"
#include "core/src/json/writer.h"
#include "core/src/project/io_serde.h"
#include "local/project_daemon/src/state/records.h"
#include "local/project_daemon/tests/event_fixture.h"
#include "local/src/common/layout.h"
#include "local/src/common/walker.h"
#include "local/src/project/container.h"

namespace zarp::testing {

// Graph path → compact text of the container, from a State Graph reply.
inline std::map<std::string, std::string> containers_by_graph_path(const std::optional<json::Value>& reply) {
  if (!reply) return {};
  auto graph = json::from_value<std::optional<Graph>>(*reply);
  if (!graph.ok() || !graph.value()) return {};
  return containers_by_graph_path(*graph.value());
}

// The same from the main loop's answer, a value or its text.
inline std::map<std::string, std::string> containers_by_graph_path(
    const std::optional<std::variant<json::Value, std::string>>& reply) {
  if (!reply) return {};
  if (const auto* value = std::get_if<json::Value>(&*reply)) return containers_by_graph_path(std::optional(*value));
  auto parsed = json::parse(std::get<std::string>(*reply));
  if (!parsed.ok()) return {};
  return containers_by_graph_path(std::optional(std::move(parsed).value()));
}

// Random operations on the folders below a data folder, applied at once (no
// pause between them): folders made, renamed, moved and removed, files
// written, renamed and removed. The same seed gives the same operations on
// the same tree.
class FolderStorm {
 public:
  FolderStorm(std::filesystem::path data, unsigned seed) : data_(std::move(data)), random_(seed) {}

  void burst(int operations) {
    for (int i = 0; i < operations; ++i) step();
  }

 private:
  std::vector<std::filesystem::path> folders() const {
    std::vector<std::filesystem::path> out{data_};
    for (auto it = std::filesystem::recursive_directory_iterator(data_); it != std::filesystem::end(it); ++it) {
      if (it->path().filename().native().starts_with(".")) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory() && !it->is_symlink()) out.push_back(it->path());
    }
    return out;
  }

  std::vector<std::filesystem::path> files(const std::filesystem::path& folder) const {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.is_regular_file() && !entry.path().filename().native().starts_with(".")) out.push_back(entry.path());
    return out;
  }

  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random_)];
  }

  // Removes a folder with everything in it. One pass can stop half-way when
  // the daemon writes a record there meanwhile (its temporary file renamed
  // into place vanishes from the listing, or lands in a folder being
  // emptied), as `rm -rf` then fails too; it is run again, as a user would,
  // so that every removal of the storm is whole.
  static void remove_tree(const std::filesystem::path& folder) {
    for (int pass = 0; pass < 20; ++pass) {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
      if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) return;
    }
  }

  std::string fresh_name(std::string_view stem) { return std::string(stem) + std::to_string(next_++); }

  void step() {
    auto all = folders();
    const auto& folder = pick(all);
    std::error_code ec;
    switch (std::uniform_int_distribution<int>(0, 9)(random_)) {
      case 0:
      case 1:
        std::filesystem::create_directory(folder / fresh_name("d"), ec);
        break;
      case 2:
      case 3:
      case 4:
        std::ofstream(folder / (fresh_name("f") + ".txt")) << "x";
        break;
      case 5:  // a folder renamed in place
        if (folder != data_) std::filesystem::rename(folder, folder.parent_path() / fresh_name("r"), ec);
        break;
      case 6: {  // a folder moved elsewhere in the tree, never into itself
        const auto& into = pick(all);
        auto rel = into.lexically_relative(folder);
        bool inside = !rel.empty() && *rel.begin() != "..";
        if (folder != data_ && !inside) std::filesystem::rename(folder, into / fresh_name("m"), ec);
        break;
      }
      case 7:
        if (folder != data_ && std::uniform_int_distribution<int>(0, 2)(random_) == 0) remove_tree(folder);
        break;
      case 8: {
        auto here = files(folder);
        if (!here.empty()) std::filesystem::remove(pick(here), ec);
        break;
      }
      default: {
        auto here = files(folder);
        if (!here.empty()) std::filesystem::rename(pick(here), folder / (fresh_name("g") + ".txt"), ec);
        break;
      }
    }
  }

  std::filesystem::path data_;
  std::mt19937 random_;
  int next_ = 0;
};

// How far the records of a storm's folders must agree with the disk.
enum class Listed {
  // "assets.json" names exactly the regular files of the folder.
  Exactly,
  // It names every regular file of the folder; an entry may name a file
  // that is gone (removed while the daemon was down: nothing tells it from
  // an entry whose file was missing all along).
  EveryFile,
};

// The folders of the data tree (as a walk enters it) that are no container
// whose records agree with the disk (a data folder without any records
// excepted): a "container.json" that stores the folder's name (the data
// folder's excepted), an "assets.json" that lists
// its files as `listed` says, no temporary file of a write left in ".zarp";
// each with what is wrong there.
inline std::vector<std::string> unrecorded_folders(const std::filesystem::path& data, Listed listed_as = Listed::Exactly) {
  std::vector<std::filesystem::path> all{data};
  local::walk_folders(data, nullptr, [&](const std::filesystem::path& folder) { all.push_back(folder); });
  std::vector<std::string> problems;
  auto names = [](const std::multiset<std::string>& set) {
    std::string text;
    for (const auto& name : set) text += " " + name;
    return text;
  };
  for (const auto& folder : all) {
    // A data folder is given no records of its own.
    if (folder == data && !std::filesystem::exists(local::container_file_path(folder)) &&
        !std::filesystem::exists(local::assets_file_path(folder)))
      continue;
    if (auto properties = local::load_container_properties(folder); !properties.ok())
      problems.push_back(folder.string() + ": \"container.json\" " + describe(properties.error()));
    else if (folder != data && properties.value().properties.name != folder.filename().string())
      problems.push_back(folder.string() + ": \"container.json\" names " + properties.value().properties.name);
    for (const auto& entry : local::list_folder(local::app_dir_path(folder)))
      if (entry.path.filename().string().starts_with(".~zarptmp."))
        problems.push_back(folder.string() + ": left " + entry.path.filename().string());
    auto assets = local::load_container_assets(folder);
    if (!assets.ok()) {
      problems.push_back(folder.string() + ": \"assets.json\" " + describe(assets.error()));
      continue;
    }
    std::multiset<std::string> listed, present;
    for (const auto& asset : assets.value()) listed.insert(asset.path.string());
    for (const auto& entry : local::list_folder(folder))
      if (entry.type == local::EntryType::File) present.insert(entry.path.filename().string());
    const bool agrees = listed_as == Listed::Exactly
                            ? listed == present
                            : std::includes(listed.begin(), listed.end(), present.begin(), present.end()) &&
                                  std::set<std::string>(listed.begin(), listed.end()).size() == listed.size();
    if (!agrees) problems.push_back(folder.string() + ": listed" + names(listed) + "; present" + names(present));
  }
  return problems;
}

// The graph the daemon holds equals the one a fresh load gives; the failures
// name each graph path where they differ (a whole map of two thousand
// containers printed at once is cut after its first entries).
inline void expect_same_graphs(const std::map<std::string, std::string>& held,
                               const std::map<std::string, std::string>& loaded) {
  EXPECT_EQ(held.size(), loaded.size());
  int named = 0;
  auto name = [&](const std::string& path, const std::string& what) {
    if (named++ < 20) ADD_FAILURE() << path << ": " << what;
  };
  for (const auto& [path, text] : held) {
    auto fresh = loaded.find(path);
    if (fresh == loaded.end()) name(path, "held, not on disk: " + text);
    else if (fresh->second != text) name(path, "held " + text + "\n  on disk " + fresh->second);
  }
  for (const auto& [path, text] : loaded)
    if (!held.contains(path)) name(path, "on disk, not held: " + text);
  if (named > 20) ADD_FAILURE() << named - 20 << " more graph paths differ";
}

// Every folder of the data tree is a container whose "assets.json" names
// exactly the regular files of the folder; the failures name the folder.
inline void expect_every_file_recorded(const std::filesystem::path& data, Listed listed = Listed::Exactly) {
  for (const auto& problem : unrecorded_folders(data, listed)) ADD_FAILURE() << problem;
}

}  // namespace zarp::testing
