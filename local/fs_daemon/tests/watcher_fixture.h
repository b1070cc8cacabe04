// Shared by the watcher's tests: a short text form of classified events, and
// a watched folder with two projects, a broken project, a nested project and
// the store's configuration folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "local/fs_daemon/src/event.h"
#include "local/fs_daemon/src/server/watcher_state.h"
#include "local/src/common/layout.h"
#include "local/src/project/local_project.h"
#include "platform/tests/temp_dir.h"

namespace zarp::fs_daemon::testing {

namespace fs = std::filesystem;

// The table is indexed by the position of the held alternative, so its order must stay that of
// ResourceEvent. Modified alone gets a suffix, and each kind other than Data reads as "(Other)".
inline std::string change_text(const ResourceEvent& e) {
  static const char* names[] = {"Created", "Removed", "Renamed", "Moved", "MovedProject", "Modified"};
  std::string s = names[e.index()];
  if (auto* m = std::get_if<resource::Modified>(&e)) s += m->kind == ModifiedKind::Data ? "(Data)" : "(Other)";
  return s;
}
// Rebuilds the held alternative as a ResourceEvent, because the name table follows that variant's
// positions and not this one's.
inline std::string change_text(const StaticResourceEvent& e) {
  return std::visit([](const auto& x) { return change_text(ResourceEvent{x}); }, e);
}

// "Container.ConfigDir.Created", "Folder.Modified(Other)", ...
inline std::string kind_text(const EventKind& kind) {
  using namespace event;
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, event_kind::Config>) {
          return "Config." + std::visit(
                                 [](const auto& c) -> std::string {
                                   using C = std::decay_t<decltype(c)>;
                                   // The three file kinds carry their change in `event`; what
                                   // falls to the last branch is itself a change and converts
                                   // directly.
                                   if constexpr (std::is_same_v<C, config::ProjectManifest>) return "ProjectManifest." + change_text(c.event);
                                   else if constexpr (std::is_same_v<C, config::UserManifest>) return "UserManifest." + change_text(c.event);
                                   else if constexpr (std::is_same_v<C, config::LocalConfig>) return "LocalConfig." + change_text(c.event);
                                   else return change_text(ResourceEvent{c});
                                 },
                                 k.event);
        } else if constexpr (std::is_same_v<K, event_kind::Project>) {
          // Looked up by position, so the names must keep the order of the project event's
          // alternatives.
          static const char* names[] = {"Created", "FolderRemoved", "Moved", "ConfigDir", "AnalysisDir",
                                        "DataDir", "Properties", "Settings", "Analyses", "Modified"};
          std::string s = std::string("Project.") + names[k.event.index()];
          std::visit(
              [&](const auto& p) {
                // Compiled in only for alternatives that have an `event` member, so
                // "Project.FolderRemoved" ends at its name while others gain the change after a
                // dot.
                if constexpr (requires { p.event; }) s += "." + change_text(p.event);
              },
              k.event);
          return s;
        } else if constexpr (std::is_same_v<K, event_kind::Graph>) {
          return "Graph." + std::visit([](const auto& g) { return change_text(ResourceEvent{g}); }, k.event);
        } else if constexpr (std::is_same_v<K, event_kind::Container>) {
          // Positional like the project names. A Properties event holding a Data modification
          // gives "Container.Properties.Modified(Data)".
          static const char* names[] = {"Renamed", "ConfigDir", "Properties", "Settings", "Assets", "Flags"};
          std::string s = std::string("Container.") + names[k.event.index()];
          std::visit(
              [&](const auto& c) {
                if constexpr (requires { c.event; }) s += "." + change_text(c.event);
              },
              k.event);
          return s;
        } else if constexpr (std::is_same_v<K, event_kind::AssetFile>) {
          return "AssetFile." + change_text(k.event);
        } else if constexpr (std::is_same_v<K, event_kind::AnalysisFile>) {
          return "AnalysisFile." + change_text(k.event);
        } else if constexpr (std::is_same_v<K, event_kind::File>) {
          return "File." + change_text(k.event);
        } else if constexpr (std::is_same_v<K, event_kind::Folder>) {
          return "Folder." + change_text(k.event);
        } else if constexpr (std::is_same_v<K, event_kind::GraphResource>) {
          // This kind and the next two always read as Removed; their payload is not looked at.
          return "GraphResource.Removed";
        } else if constexpr (std::is_same_v<K, event_kind::Nonresource>) {
          return "Nonresource.Removed";
        } else if constexpr (std::is_same_v<K, event_kind::Any>) {
          return "Any.Removed";
        } else {
          // Takes whatever no branch above tested, so a kind added to EventKind needs its own
          // branch or it will read as "OutOfSync".
          return "OutOfSync";
        }
      },
      kind);
}

// The fixture: T (a temporary folder) holding
//   config/zarp-local/{project_manifest.json,users.json,local_config.json}
//     (XDG_CONFIG_HOME = T/config; the manifest lists p1 and p2)
//   p1/ project (data root "data", analysis root "analysis") with
//     data/c1 (a container), data/f1 (a plain folder), other/, np/ (a
//     nested project outside the data tree), data/np2 (a nested project
//     inside it)
//   p2/ project with data/c2 and data/f2, other/
//   broken/ whose project.json does not parse
//   dup/p1 (a copy of p1's project files: the same project in two places)
//   outside/ (in no project)
class LayoutTest : public zarp::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Links in the temporary folder's own path are resolved first: T is the text that shorten()
    // searches for, and it would not match paths reported in their resolved form.
    dir_ = fs::canonical(dir_);
    T = dir_;
    const fs::path store = T / "config/zarp-local";
    config = WatcherConfig{store / "users.json", store / "project_manifest.json", store / "local_config.json",
                           {temp_name_pattern()}};
    ::setenv("XDG_CONFIG_HOME", (T / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (T / "xdg").c_str(), 1);
    // The folder has to exist before the three files are written at the end, since std::ofstream
    // creates no parent folders.
    fs::create_directories(T / "config/zarp-local");
    fs::create_directories(T / "outside");
    p1 = make_project(T / "p1", true);
    p2 = make_project(T / "p2", false);
    make_project(T / "p1/np", false);
    make_project(T / "p1/data/np2", false);
    // touch() also makes the folder that holds the container file, so c1 and c2 become containers.
    // The folders of the next loop get no such file and stay plain.
    for (const char* c : {"p1/data/c1", "p2/data/c2"}) touch(local::container_file_path(T / c));
    for (const char* f : {"p1/data/f1", "p2/data/f2", "p1/other", "p2/other", "p1/analysis"})
      fs::create_directories(T / f);
    fs::create_directories(T / "broken/.zarp");
    std::ofstream(local::project_file_path(T / "broken")) << "{";
    // Copied, not made with make_project, so that this is p1 again and not another project.
    // copy_file needs the target folder to be there.
    fs::create_directories(T / "dup/p1/.zarp");
    fs::copy_file(local::project_file_path(T / "p1"), local::project_file_path(T / "dup/p1"));
    fs::copy_file(local::project_settings_file_path(T / "p1"), local::project_settings_file_path(T / "dup/p1"));
    // native() is streamed because a path streamed directly would bring its own quotes. The text
    // is not escaped, so T must contain no quote or backslash.
    std::ofstream(config.project_manifest) << "[\"" << (T / "p1").native() << "\",\"" << (T / "p2").native() << "\"]";
    std::ofstream(config.user_manifest) << "[]";
    std::ofstream(config.local_config) << "{\"user\":null}";
  }

  // The analysis root is set before save(), so it is part of what is written. Only the data folder
  // is created here; SetUp makes p1/analysis itself. A failed create or save ends in unwrap(), and
  // the id returned is the one the project was created with.
  ResourceId make_project(const fs::path& folder, bool with_analysis) {
    auto project = local::LocalProject::create(folder).unwrap();
    if (with_analysis) project.properties.analysis_root = "analysis";
    project.save().unwrap();
    fs::create_directories(folder / "data");
    return project.properties.rid;
  }
  // Makes missing parent folders first; a file already there is overwritten with "{}".
  static void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{}";
  }

  // Paths in texts with the fixture's folder written as "T".
  std::string shorten(std::string text) const {
    const std::string root = T.native();
    // The search resumes at the "T" just written, which cannot begin a match because the root
    // starts with "/", so the loop ends. With the root "/tmp/x", "/tmp/x/p1" becomes "T/p1".
    for (auto at = text.find(root); at != std::string::npos; at = text.find(root, at)) text.replace(at, root.size(), "T");
    return text;
  }
  // One event reads "Folder.Renamed [T/p1/data/f1, T/p1/data/f1b]", several are joined by "; ",
  // and an empty batch gives an empty string. Paths keep the order they have in the event.
  std::string events_text(const EventBatch& events) const {
    std::string out;
    for (const auto& e : events) {
      if (!out.empty()) out += "; ";
      out += kind_text(e.kind) + " [";
      for (std::size_t i = 0; i < e.paths.size(); ++i) out += (i ? ", " : "") + shorten(e.paths[i].native());
      out += "]";
    }
    return out;
  }

  fs::path T;
  // Ids of the two projects the manifest lists; those of the nested projects are not kept.
  ResourceId p1, p2;
  WatcherConfig config;
};

}  // namespace zarp::fs_daemon::testing
