/*
 * Checks how a project is read from disk into the state the daemon holds: properties, settings,
 * analyses and the graph of container folders, each with its own error when it cannot be read. The
 * tests build folders in a temporary directory, load them and compare the result with what was
 * written. They cover which folders become nodes and in what order, how ignore rules apply, when
 * an asset or analysis counts as present, and how stamps reveal changed record files. Loading also
 * has a side effect, the removal of old temporary files, and the last test covers the one form
 * that registered project paths are brought to.
 */
#include "local/project_daemon/src/load/project_loading.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "local/project_daemon/src/load/presence.h"
#include "local/project_daemon/src/load/record_stamps.h"
#include "local/project_daemon/src/load/resource_loaders.h"
#include "local/project_daemon/tests/fixtures.h"
#include "local/project_daemon/tests/in_place_rewrite.h"
#include "local/src/common/layout.h"
#include "local/src/common/walker.h"
#include "local/src/project/analyses.h"
#include "local/src/project/local_project.h"
#include "platform/tests/temp_dir.h"

namespace zarp {
namespace {

namespace fs = std::filesystem;

// Supplies small builders for files, containers and projects below `dir_`.
class ProjectLoadingTest : public testing::TempDirTest {
 protected:
  // Resolves links in the temporary path once, so that paths built from `dir_` can be compared as
  // they are with resolved ones.
  void SetUp() override {
    TempDirTest::SetUp();
    dir_ = fs::canonical(dir_);
  }

  // Makes the missing parent folders and replaces a file that exists, which the tests use to spoil
  // valid records. Binary mode writes the text byte for byte.
  void file(const fs::path& path, const std::string& text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // A container at `folder` holding one asset per name (the files are not
  // created).
  void container_at(const fs::path& folder, std::vector<std::string> assets = {}) {
    // Saving writes the container's records, so the folder has a ".zarp" folder afterwards even
    // when no assets are given.
    auto c = local::Container::create(folder);
    for (auto& name : assets) c.assets.push_back(zarp::Asset::create(name));
    ASSERT_TRUE(c.save().ok());
  }

  // A project at dir_/p with data root "data" and analysis root "analysis".
  fs::path project(bool analysis_root = true) {
    // The place is fixed, so a second call within a test works on the same folder and the files
    // already in it.
    fs::path p = dir_ / "p";
    auto project = local::LocalProject::create(p).value();
    if (analysis_root) project.properties.analysis_root = fs::path("analysis");
    EXPECT_TRUE(project.save().ok());
    fs::create_directories(p / "data");
    return p;
  }

  // Writes a new list in place of the stored one, keyed by id.
  void analyses(const fs::path& project, std::vector<Script> scripts) {
    auto list = local::Analyses::create(project);
    for (auto& s : scripts) list.analyses[s.rid] = AnalysisKind{s};
    ASSERT_TRUE(list.save().ok());
  }
};

// A script with a fixed id, so that results can be looked up by the same number.
Script script(int id, const char* path) {
  Script s;
  s.rid = testing::rid(id);
  s.path = path;
  return s;
}

// Paths in the order of `nodes`, which lets a test compare order as well as content. Each node
// must belong to `g`, as the path is unwrapped without a check.
std::vector<std::string> graph_paths(const NodeGraph& g, const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(graph::path(g, n).value());
  return out;
}
// All nodes in the order the graph stores them.
std::vector<std::string> graph_paths(const NodeGraph& g) { return graph_paths(g, g.nodes); }

// Tells a project that is not there from one that is there but empty.
TEST_F(ProjectLoadingTest, AbsentAndBareProjects) {
  ProjectState missing = load_project_state(dir_ / "nope");
  // The path is kept even when nothing is found, so the state still says which project is absent.
  EXPECT_EQ(missing.path, dir_ / "nope");
  EXPECT_FALSE(missing.fs_resource.present);
  file(dir_ / "a-file");
  // A plain file at the path is no project folder.
  EXPECT_FALSE(load_project_state(dir_ / "a-file").fs_resource.present);

  // An existing folder without ".zarp" is a present project: each record reports "not loaded", and
  // without properties there is no graph.
  fs::create_directories(dir_ / "bare");
  ProjectState bare = load_project_state(dir_ / "bare");
  ASSERT_TRUE(bare.fs_resource.present);
  const auto& r = *bare.fs_resource.present;
  EXPECT_EQ(r.properties.error(), not_loaded());
  EXPECT_EQ(r.settings.error(), not_loaded());
  EXPECT_EQ(r.analyses.error(), not_loaded());
  EXPECT_FALSE(r.graph.present);
}

// One unreadable record must not take the others down with it.
TEST_F(ProjectLoadingTest, CorruptPropertiesLeaveTheRestLoaded) {
  fs::path p = project();
  analyses(p, {script(1, "a.py")});
  // Overwrites the valid "project.json" with text that does not parse.
  file(local::project_file_path(p), "{");
  ProjectState s = load_project_state(p);
  const auto& r = *s.fs_resource.present;
  ASSERT_FALSE(r.properties.ok());
  // The file could be read but not parsed, so the error is not an I/O error.
  EXPECT_FALSE(r.properties.error().is_io());
  EXPECT_TRUE(r.settings.ok());
  ASSERT_TRUE(r.analyses.ok());
  // The data folder exists, but where to find it is written in the properties.
  EXPECT_FALSE(r.graph.present);
}

// An analysis needs a regular file, in contrast to an asset, for which a folder will do.
TEST_F(ProjectLoadingTest, AnalysesArePresentOnlyAsFilesInTheAnalysisFolder) {
  fs::path p = project();
  file(p / "analysis" / "here.py");
  // A folder with a script's name, to show that the kind of entry is looked at and not just its
  // name.
  fs::create_directories(p / "analysis" / "folder.py");
  analyses(p, {script(1, "here.py"), script(2, "gone.py"), script(3, "folder.py"), script(4, "../p/analysis/here.py")});
  auto loaded = load_project_state(p).fs_resource.present->analyses.value();
  // Keyed by id, so the comparison does not depend on the order in which the analyses are loaded.
  std::map<ResourceId, FileResource> presence;
  for (const auto& a : loaded) presence[a.properties.rid()] = a.fs_resource;
  EXPECT_EQ(presence, (std::map<ResourceId, FileResource>{{testing::rid(1), FileResource::Present},
                                                           {testing::rid(2), FileResource::Absent},
                                                           {testing::rid(3), FileResource::Absent},
                                                           {testing::rid(4), FileResource::Absent}}));

  // Without an analysis root nothing is looked for.
  fs::path q = project(false);
  // `q` is the same folder as before and "here.py" still lies in it, so the absence comes from the
  // missing analysis root and not from a missing file.
  analyses(q, {script(1, "here.py")});
  EXPECT_EQ(load_project_state(q).fs_resource.present->analyses.value().at(0).fs_resource, FileResource::Absent);
}

// Every folder that is not hidden, linked or ignored becomes a node, whether or not it has
// records.
TEST_F(ProjectLoadingTest, GraphHoldsTheContainerFoldersInListingOrder) {
  fs::path p = project();
  fs::path data = p / "data";
  container_at(data, {"top.csv"});
  // Three assets: a file that exists, one that does not, and one whose name is that of a folder.
  container_at(data / "a", {"f.txt", "missing.txt", "sub"});
  file(data / "a" / "f.txt");
  fs::create_directories(data / "a" / "sub");
  fs::create_directories(data / "a" / "sub" / "deep");
  fs::create_directories(data / ".hidden");
  fs::create_directories(data / "ignored");
  // Never made a container, so it tests a node without any records.
  fs::create_directories(data / "kept");
  // Following this link would put the content of "a" into the graph twice.
  fs::create_directory_symlink(data / "a", data / "link");
  file(p / ".zarpignore", "ignored/\n");

  ProjectState s = load_project_state(p);
  ASSERT_TRUE(s.fs_resource.present->graph.present);
  const NodeGraph& g = *s.fs_resource.present->graph.present;
  auto paths = graph_paths(g);
  // Siblings come in the order the file system lists them, which is not fixed, so the full set is
  // compared sorted and the order is checked apart.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/a", "/a/sub", "/a/sub/deep", "/kept"}));
  // Compares the stored order with a walk from the root, without sorting either.
  EXPECT_EQ(graph_paths(g), graph_paths(g, *graph::descendants(g, g.root)));  // nodes in pre-order
  std::vector<std::string> listed;
  // The ignored folder is taken out by hand, since no ignore rules are handed to this listing.
  for (const auto& folder : local::sub_folders(data, nullptr))
    if (folder.filename() != "ignored") listed.push_back(folder.filename().string());
  std::vector<std::string> children;
  for (const auto& child : *graph::children_of(g, g.root)) children.push_back(child.name().bytes);
  EXPECT_EQ(children, listed);  // siblings in listing order
  EXPECT_FALSE(check_graph(graph::to_serializable(g)).has_value());

  auto a = (*graph::find(g, "/a").value()).snapshot();
  // Collected in the order the assets were given to the container.
  std::vector<FileResource> presence;
  for (const auto& asset : a.assets.value()) presence.push_back(asset.fs_resource);
  // A folder counts as there when the tree is loaded.
  EXPECT_EQ(presence, (std::vector<FileResource>{FileResource::Present, FileResource::Absent, FileResource::Present}));
  // No "flags.json" was written for "a"; a missing file is "not loaded" and not an empty set of
  // flags.
  EXPECT_EQ(a.flags.error(), not_loaded());

  auto kept = (*graph::find(g, "/kept").value()).snapshot();
  // With no record to read, the name can only be that of the folder.
  EXPECT_EQ(kept.name.bytes, "kept");
  EXPECT_EQ(kept.properties.error(), not_loaded());
  EXPECT_EQ(kept.assets.error(), not_loaded());
  EXPECT_EQ(kept.settings.error(), not_loaded());
}

// The listed load is the same tree, with the regular files directly inside
// each folder: no folder, link, or file of a ".zarp" folder among them.
TEST_F(ProjectLoadingTest, AListedGraphKeepsEachFoldersRegularFiles) {
  // Loaded directly as a folder, with no project around it.
  fs::path data = dir_ / "data";
  container_at(data, {"top.csv"});
  file(data / "top.csv");
  file(data / "a" / "one.txt");
  // Hidden files are kept, although hidden folders are left out of the graph.
  file(data / "a" / ".hidden.txt");
  fs::create_directories(data / "a" / "sub");
  fs::create_symlink(data / "a" / "one.txt", data / "a" / "link.txt");
  fs::create_directories(data / "empty");

  auto listed = load_listed_graph(data).value();
  auto paths = graph_paths(listed.graph);
  // Compared unsorted: both ways of loading must give the same nodes in the same order.
  EXPECT_EQ(paths, graph_paths(load_graph(data).value()));
  std::map<std::string, std::vector<std::string>> files;
  for (const Node& node : listed.graph.nodes) {
    // Each node needs an entry even when its folder has no files, or the lookup below would throw.
    ASSERT_EQ(listed.file_names.count(node.identity()), 1u);
    // Indexing the map creates the key, so folders without files appear in the result with an
    // empty list.
    auto& names = files[graph::path(listed.graph, node).value()];
    for (const auto& name : listed.file_names.at(node.identity())) names.push_back(name.string());
    std::sort(names.begin(), names.end());
  }
  EXPECT_EQ(files, (std::map<std::string, std::vector<std::string>>{
                       {"/", {"top.csv"}}, {"/a", {".hidden.txt", "one.txt"}}, {"/a/sub", {}}, {"/empty", {}}}));
  // A missing folder is an error and not an empty graph.
  EXPECT_EQ(load_listed_graph(dir_ / "none").error(), ErrorKind::NotFound);
}

// A rule reaches the folders below the file it stands in, and not their neighbours.
TEST_F(ProjectLoadingTest, IgnoreFilesInsideTheTreeApplyBelowThem) {
  fs::path data = dir_ / "data";
  fs::create_directories(data / "a" / "skip");
  fs::create_directories(data / "a" / "keep");
  fs::create_directories(data / "b" / "skip");
  // Stands in "a", so "a/skip" goes while "b/skip" stays.
  file(data / "a" / ".ignore", "skip\n");
  auto g = load_graph(data).value();
  auto paths = graph_paths(g);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/a", "/a/keep", "/b", "/b/skip"}));

  // Rules beside the data folder apply to the whole tree, however the folder is written.
  file(dir_ / ".zarpignore", "skip/\n");
  // The added empty part gives the path a trailing slash, after which its last component is empty.
  // The root must still be named "data", and the rule file beside it must still be found.
  auto trailing = load_graph(data / "").value();
  EXPECT_EQ(trailing.root.name().bytes, "data");
  paths = graph_paths(trailing);
  std::sort(paths.begin(), paths.end());
  // Now "b/skip" is gone as well, through the rule beside the data folder.
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/a", "/a/keep", "/b"}));
}

// The same folders are loaded before and after a ".git" folder appears beside them, so any
// difference is due to the git rules.
TEST_F(ProjectLoadingTest, GitRulesApplyInsideAWorkTreeAndDeeperFilesDecideFirst) {
  fs::path data = dir_ / "data";
  for (const char* sub : {"a/raw", "b/raw", "tmp", "logs"}) fs::create_directories(data / sub);
  file(dir_ / ".gitignore", "raw/\nlogs\n");
  // Takes "raw" back in for "b" only, against the rule one level up.
  file(data / "b" / ".zarpignore", "!raw\n");
  // Loads anew at each call, so rule files written in between take effect.
  auto sorted_paths = [&] {
    auto paths = graph_paths(load_graph(data).value());
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  // Not a work tree yet: ".gitignore" means nothing.
  EXPECT_EQ(sorted_paths(), (std::vector<std::string>{"/", "/a", "/a/raw", "/b", "/b/raw", "/logs", "/tmp"}));
  // Its presence is what makes the folder a work tree and brings ".gitignore" into force.
  fs::create_directories(dir_ / ".git" / "info");
  file(dir_ / ".git" / "info" / "exclude", "tmp/\n");
  // "a/raw" and "logs" fall to ".gitignore" and "tmp" to the exclude file. "b/raw" would match
  // "raw/" too, but the rule file in "b" is nearer and decides.
  EXPECT_EQ(sorted_paths(), (std::vector<std::string>{"/", "/a", "/b", "/b/raw"}));
}

// A direct load returns the reason for a failure, while a project load only leaves the graph out.
TEST_F(ProjectLoadingTest, GraphLoadFailures) {
  EXPECT_EQ(load_graph(dir_ / "none").error(), ErrorKind::NotFound);
  file(dir_ / "f");
  EXPECT_EQ(load_graph(dir_ / "f").error(), ErrorKind::NotADirectory);
  // The root of the file system has no last component that could name the node.
  EXPECT_EQ(load_container_node("/").error(), ErrorKind::InvalidFilename);

  // A data folder that is missing or a file leaves the graph absent.
  fs::path p = project();
  fs::remove_all(p / "data");
  EXPECT_FALSE(load_project_state(p).fs_resource.present->graph.present);
  // `file` puts a plain file where the data folder was.
  file(p / "data");
  EXPECT_FALSE(load_project_state(p).fs_resource.present->graph.present);
}

// Each record of a container has its own result, so a broken one leaves the others usable.
TEST_F(ProjectLoadingTest, ContainerNodeKeepsEachFileErrorApart) {
  fs::path c = dir_ / "c";
  container_at(c, {"x"});
  // An empty file exists but is not valid JSON, so it is an error and does not count as having no
  // assets.
  file(local::assets_file_path(c), "");
  file(local::flags_file_path(c), "{}");
  auto node = load_container_node(c).value();
  EXPECT_TRUE(node.properties.ok());
  EXPECT_TRUE(node.settings.ok());
  ASSERT_FALSE(node.assets.ok());
  EXPECT_FALSE(node.assets.error().is_io());
  // An empty object is valid and gives the default flags.
  EXPECT_EQ(node.flags.value(), ContainerFlags{});
  EXPECT_EQ(load_container_flags(dir_ / "gone").error(), not_loaded());

  // A FIFO in place of a record is refused, not waited on.
  fs::remove(local::assets_file_path(c));
  // Opening a FIFO for reading normally blocks until a writer comes, which would hang the load, so
  // the kind of file has to be noticed.
  ASSERT_EQ(::mkfifo(local::assets_file_path(c).c_str(), 0600), 0);
  EXPECT_EQ(load_container_node(c).value().assets.error(), IoSerde::io(ErrorKind::InvalidInput));
}

// Puts the rules for assets and analyses side by side on the same folder.
TEST_F(ProjectLoadingTest, PresenceRules) {
  file(dir_ / "f");
  fs::create_directories(dir_ / "d");
  // The fourth path leads out of the folder and back to the existing "f". It counts as absent all
  // the same, as it leaves the folder on its way.
  std::vector<zarp::Asset> assets{testing::asset(1, "f"), testing::asset(2, "d"), testing::asset(3, "none"),
                                  testing::asset(4, "../" + dir_.filename().string() + "/f")};
  auto marks = [](const std::vector<state::Asset>& states) {
    std::vector<FileResource> out;
    for (const auto& s : states) out.push_back(s.fs_resource);
    return out;
  };
  using enum FileResource;
  EXPECT_EQ(marks(asset_states_by_existence(dir_, assets)),
            (std::vector<FileResource>{Present, Present, Absent, Absent}));
  // No assets give an empty list and no error.
  EXPECT_TRUE(asset_states_by_existence(dir_, {}).empty());

  ExcelTemplate t;
  t.template_parameters.path = "f";
  // The template's file is "f" and the script's is the folder "d". As an asset "d" was present, as
  // an analysis it is not.
  auto states = analysis_states(dir_, {AnalysisKind{t}, AnalysisKind{script(1, "d")}});
  EXPECT_EQ(states.at(0).fs_resource, Present);
  EXPECT_EQ(states.at(1).fs_resource, Absent);
  // The same template that was present above: without a folder there is nowhere to look.
  EXPECT_EQ(analysis_states_if_folder(std::nullopt, {AnalysisKind{t}}).at(0).fs_resource, Absent);
}

// A folder's listing decides the presence of the entries that name its own
// entries, as each entry's own test of the disk would: links are followed,
// and paths that are no plain name are tested as before. So does the tree
// load, which lists every folder anyway.
TEST_F(ProjectLoadingTest, PresenceFromAListingIsEachEntrysOwnTest) {
  // Presence is worked out three ways, by testing each path, from a listing and in the tree load,
  // and all three must agree.
  const fs::path p = project();
  const fs::path a = p / "data" / "a";
  file(a / "f");
  file(a / "sub" / "g");
  fs::create_directories(a / "d");
  // Relative link targets are resolved from the link's own folder, so the first two lead to
  // entries of "a" and "gone" to nothing.
  fs::create_symlink("f", a / "to-file");
  fs::create_symlink("d", a / "to-folder");
  fs::create_symlink("gone", a / "dangling");
  ASSERT_EQ(::mkfifo((a / "pipe").c_str(), 0600), 0);
  // Plain names come first, then paths with several parts and odd forms. ".zarp" exists because
  // the container is saved just below.
  const std::vector<std::string> names{"f", "d", "to-file", "to-folder", "dangling", "pipe", "none", "sub/g",
                                       "sub/none", "./f", "sub", ".zarp", "..", "../a/f", "/etc", ""};
  container_at(a, names);
  std::vector<zarp::Asset> assets;
  for (const auto& name : names) assets.push_back(zarp::Asset::create(name));
  auto marks = [](const std::vector<state::Asset>& states) {
    std::vector<FileResource> out;
    for (const auto& s : states) out.push_back(s.fs_resource);
    return out;
  };
  // The direct test of the disk is the reference for the other two ways.
  const auto expected = marks(asset_states_by_existence(a, assets));
  using enum FileResource;
  // Pins the reference itself, so the ways cannot agree on a wrong answer. Links count by their
  // target, so "dangling" is absent, and the FIFO counts as there. "..", "../a/f" and "/etc" are
  // absent because they do not stay inside the folder.
  ASSERT_EQ(expected, (std::vector<FileResource>{Present, Present, Present, Present, Absent, Present, Absent, Present,
                                                 Absent, Present, Present, Present, Absent, Absent, Absent, Absent}));
  // A listing gives each name and whether it is a link, since a link's target still has to be
  // looked up.
  ListedEntries listed;
  for (const auto& entry : local::list_folder(a))
    listed.emplace(entry.path.filename().native(), entry.type == local::EntryType::Symlink);
  EXPECT_EQ(marks(asset_states_by_listing(a, assets, listed)), expected);

  auto graph = load_graph(p / "data");
  ASSERT_TRUE(graph.ok());
  const auto paths = graph_paths(graph.value());
  // `paths` runs parallel to the graph's nodes, so the position found here is also the node's
  // index.
  const auto at = std::find(paths.begin(), paths.end(), "/a");
  ASSERT_NE(at, paths.end());
  auto locked = graph.value().nodes.at(static_cast<size_t>(at - paths.begin())).lock();
  ASSERT_TRUE(locked->assets.ok());
  EXPECT_EQ(marks(locked->assets.value()), expected);
}

// Stamps of the record files tell any change of them, also one that keeps a
// file's inode, size and time of modification; stamps of files whose last
// change is not well past are not trusted. The load keeps them with each
// node.
TEST_F(ProjectLoadingTest, RecordStampsTellEveryChangeOfTheRecordFiles) {
  fs::path folder = dir_ / "c";
  container_at(folder, {"a.csv"});
  // A time in the future is never well past.
  const struct timespec later[2] = {{::time(nullptr) + 3600, 0}, {::time(nullptr) + 3600, 0}};
  // Sets the file's times an hour ahead, so the stamps cannot count as settled however slowly the
  // test runs.
  ASSERT_EQ(::utimensat(AT_FDCWD, local::container_file_path(folder).c_str(), later, 0), 0);
  auto stamps = stamp_record_files(folder);
  ASSERT_TRUE(stamps);
  EXPECT_FALSE(stamps->settled);
  EXPECT_TRUE(stamps->files[0].there);
  EXPECT_FALSE(stamps->files[3].there);  // no "flags.json"
  // Stamping reads without changing anything, so a second look at untouched files gives equal
  // stamps.
  EXPECT_EQ(stamp_record_files(folder), stamps);
  EXPECT_EQ(load_graph(folder).value().root.record_stamps(), stamps);

  // The names have the same length, five characters, so the size stays. With inode and
  // modification time kept as well, the difference has to show in another part of the stamp.
  testing::rewrite_keeping_size_and_time(local::assets_file_path(folder), "a.csv", "b.csv");
  auto rewritten = stamp_record_files(folder);
  ASSERT_TRUE(rewritten);
  EXPECT_NE(rewritten->files, stamps->files);

  // A record that appears is a change too, even though the files stamped before are untouched.
  file(local::flags_file_path(folder), "{}");
  EXPECT_NE(stamp_record_files(folder)->files, rewritten->files);

  // Settled stamps that equal the disk's say it is unchanged; others never do.
  RecordStamps settled = *stamp_record_files(folder);
  std::optional<RecordStamps> now;
  // The stamps do equal the disk's here, but being unsettled they prove nothing: a later change
  // might leave them looking the same.
  EXPECT_FALSE(record_files_unchanged(folder, settled, now));
  // Set by hand, so the test need not wait for the files to grow old.
  settled.settled = true;
  EXPECT_TRUE(record_files_unchanged(folder, settled, now));
  // `now` has been through the earlier calls already, and the removal must be noticed nonetheless.
  fs::remove(local::flags_file_path(folder));
  EXPECT_FALSE(record_files_unchanged(folder, settled, now));
}

// Temporary files left by interrupted writes are cleared during a load, but a young one may belong
// to a write still under way and must stay.
TEST_F(ProjectLoadingTest, OldTemporaryFilesOfCutWritesAreRemovedYoungOnesKept) {
  const fs::path p = project();
  container_at(p / "data");
  container_at(p / "data" / "a");
  // The project's own record folder, the data root's and that of a container further down, so the
  // clearing has to reach the whole tree.
  const std::vector<fs::path> folders = {p / ".zarp", p / "data" / ".zarp", p / "data" / "a" / ".zarp"};
  for (const fs::path& folder : folders) {
    file(folder / ".~zarptmp.old123", "[");
    file(folder / ".~zarptmp.new123", "[");
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    // Two hours back. The first element is the access time and the second the modification time,
    // and both are set alike.
    times[0].tv_sec -= 7200;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / ".~zarptmp.old123").c_str(), times, 0), 0);
  }
  // The load itself does the clearing; nothing else runs between writing the files and the checks.
  ProjectState state = load_project_state(p);
  ASSERT_TRUE(state.fs_resource.present);
  for (const fs::path& folder : folders) {
    EXPECT_FALSE(fs::exists(folder / ".~zarptmp.old123")) << folder;
    EXPECT_TRUE(fs::exists(folder / ".~zarptmp.new123")) << folder;
  }
}

}  // namespace
}  // namespace zarp

namespace zarp {
namespace {

class RegisteredProjectPathTest : public testing::TempDirTest {};

// Entries that name one folder in different ways must come out equal, or the same project could be
// held under several paths.
TEST_F(RegisteredProjectPathTest, OneFormWhateverTheManifestEntryLooksLike) {
  namespace fs = std::filesystem;
  // Resolved first, so that the only link in play is the one made below.
  const fs::path real = fs::canonical(dir_);
  fs::create_directories(real / "alpha");
  fs::create_directory_symlink(real / "alpha", real / "link");
  // Each pair is an entry as written and the form it is held in. Trailing slashes and "." parts
  // vanish, and a link gives way to its target.
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {real / "alpha", real / "alpha"},
      {real / "alpha/", real / "alpha"},
      {real / "link", real / "alpha"},
      {real / "link/", real / "alpha"},
      {real / "." / "alpha", real / "alpha"},
      // Missing: no link can be resolved, the form is still one.
      {real / "gone/", real / "gone"},
      {real / "gone" / ".", real / "gone"},
      {"/", "/"},
  };
  for (const auto& [entry, held] : cases) EXPECT_EQ(canonical_project_path(entry), held) << entry;
  // Relative entries are dropped, and the others keep their order. Nothing is merged: "alpha/" and
  // the link to it both become "alpha", which is therefore listed twice.
  EXPECT_EQ(registered_project_folders({"relative", real / "alpha/", "./x", real / "link"}),
            (std::vector<fs::path>{real / "alpha", real / "alpha"}));
}

}  // namespace
}  // namespace zarp
