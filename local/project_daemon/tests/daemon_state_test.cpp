/*
 * Checks how `reduce` changes a DaemonState in place and how a project is looked up by path. Each
 * test builds its state in memory, applies actions, then reads the same state back, either
 * directly or through `to_state_project` and `graph::to_serializable`. Actions are nested: a
 * project action holds a graph action, which in turn holds a container action and an asset action,
 * and each level can refuse with its own StateActionError. Refusals are checked through `failure`,
 * which insists that `reduce` did not succeed.
 */
#include "local/project_daemon/src/state/daemon_state.h"

#include <gtest/gtest.h>

#include "local/project_daemon/tests/fixtures.h"

namespace zarp {
namespace {

using testing::container;
using testing::rid;

// data (1) with a (2) holding one asset (20), and b (3).
ProjectResources resources_fixture() {
  ProjectResources r;
  r.properties = Err{IoSerde::serde("unused")};
  // Starts as Present so that SetAnalysesAbsent has a visible change to make.
  r.analyses = std::vector<state::Analysis>{state::Analysis{AnalysisKind{}, FileResource::Present}};
  NodeGraph g(container("data", 1));
  state::Container a = container("a", 2);
  a.assets = std::vector<state::Asset>{state::Asset{testing::asset(20, "f.txt"), FileResource::Present}};
  // `a` goes in before `b`; the insert test relies on this order when it checks node indices.
  EXPECT_TRUE(graph::insert(g, g.root, NodeGraph(std::move(a))).ok());
  EXPECT_TRUE(graph::insert(g, g.root, NodeGraph(container("b", 3))).ok());
  r.graph.present = std::move(g);
  return r;
}

// A project whose folder is present, holding the three-node graph; the path is only a key and
// nothing is read from it.
ProjectState present(const char* path) {
  return ProjectState{path, FolderResource<ProjectResources>{resources_fixture()}};
}
ProjectState absent(const char* path) { return ProjectState{path, FolderResource<ProjectResources>::absent()}; }

DaemonState state_with(std::vector<ProjectState> projects) {
  DaemonState s;
  s.projects = std::move(projects);
  return s;
}

// Dereferences the folder resource without checking it, so the project must be present; `graph_of`
// also needs a present graph.
ProjectResources& resources(DaemonState& s, size_t i = 0) { return *s.projects.at(i).fs_resource.present; }
NodeGraph& graph_of(DaemonState& s) { return *resources(s).graph.present; }
// Only for paths that are in the graph, since the lookup result is unwrapped straight away.
Node node(DaemonState& s, const char* path) { return *graph::find(graph_of(s), path).value(); }

// Takes the action by value, so callers can pass elements of a const table. If `reduce` succeeds,
// the default error returned could happen to equal the expected one; the EXPECT_FALSE is what
// reports that case.
StateActionError failure(DaemonState& s, StateAction action) {
  auto r = reduce(s, std::move(action));
  EXPECT_FALSE(r.ok());
  return r.ok() ? StateActionError{} : r.error();
}

TEST(StateReduce, ProjectsAreFoundByPathInListOrder) {
  // Two spellings of one path: the action must change the first match in the list and leave the
  // second alone.
  DaemonState s = state_with({absent("/p"), absent("/p/")});
  ASSERT_TRUE(reduce(s, project_action("/p", ProjectAction{ProjectAction::SetPath{"/q"}})).ok());
  EXPECT_EQ(s.projects[0].path, "/q");
  EXPECT_EQ(s.projects[1].path, "/p/");
  EXPECT_EQ(failure(s, project_action("/none", ProjectAction{ProjectAction::SetAbsent{}})),
            StateActionError::DoesNotExist);

  // Inserting does not reject a duplicate: the list is now /q, /p/, /q.
  ASSERT_TRUE(reduce(s, StateAction{StateAction::InsertProject{absent("/q")}}).ok());
  EXPECT_EQ(s.projects.size(), 3u);
  // Removal, unlike a project action, drops every match and not just the first. Both /q entries go
  // despite the extra slashes, leaving /p/.
  ASSERT_TRUE(reduce(s, StateAction{StateAction::RemoveProject{"/q//"}}).ok());
  ASSERT_EQ(s.projects.size(), 1u);
  // Removing an unknown project succeeds, whereas a project action on an unknown path gives
  // DoesNotExist.
  EXPECT_TRUE(reduce(s, StateAction{StateAction::RemoveProject{"/none"}}).ok());
}

TEST(StateReduce, AppActionsReplaceOnlyTheirOwnResource) {
  DaemonState s;
  s.user_manifest = std::vector<User>{User{rid(1), testing::at_noon(), "a@b.c", std::nullopt}};
  s.project_manifest = std::vector<std::filesystem::path>{"/p"};
  auto app = [](AppAction a) { return StateAction{StateAction::App{std::move(a)}}; };

  ASSERT_TRUE(reduce(s, app(AppAction{AppAction::SetLocalConfig{Config{rid(5)}}})).ok());
  EXPECT_EQ(s.local_config.value().user, rid(5));
  EXPECT_EQ(s.user_manifest.value().size(), 1u);
  EXPECT_EQ(s.project_manifest.value(), std::vector<std::filesystem::path>{"/p"});

  // A failed load is itself a value to store: `reduce` succeeds and the error takes the place of
  // the user list held before.
  ASSERT_TRUE(reduce(s, app(AppAction{AppAction::SetUserManifest{Err{IoSerde::serde("eof")}}})).ok());
  EXPECT_EQ(s.user_manifest.error(), IoSerde::serde("eof"));
  ASSERT_TRUE(reduce(s, app(AppAction{AppAction::SetProjectManifest{Err{not_loaded()}}})).ok());
  EXPECT_EQ(s.project_manifest.error(), not_loaded());
  EXPECT_EQ(s.local_config.value().user, rid(5));
}

TEST(StateReduce, DataActionsNeedAPresentProject) {
  // The project is registered but its folder is absent, hence InvalidTransition and not the
  // DoesNotExist of an unregistered path.
  DaemonState s = state_with({absent("/p")});
  EXPECT_EQ(failure(s, project_action("/p", ProjectAction{ProjectAction::SetProperties{Err{not_loaded()}}})),
            StateActionError::InvalidTransition);
  EXPECT_EQ(failure(s, graph_action("/p", GraphAction{GraphAction::Remove{"/a"}})),
            StateActionError::InvalidTransition);
  // Set is what takes an absent project to present; the same SetProperties that was refused above
  // then goes through.
  ASSERT_TRUE(reduce(s, project_action("/p", ProjectAction{ProjectAction::Set{ProjectResources{}}})).ok());
  EXPECT_TRUE(reduce(s, project_action("/p", ProjectAction{ProjectAction::SetProperties{Err{not_loaded()}}})).ok());
  state::Project written = to_state_project(s.projects[0]);
  ASSERT_TRUE(written.fs_resource.present);
  EXPECT_EQ(written.fs_resource.present->properties.error(), not_loaded());
  // Going absent drops the resources but keeps the project registered under its path.
  ASSERT_TRUE(reduce(s, project_action("/p", ProjectAction{ProjectAction::SetAbsent{}})).ok());
  EXPECT_FALSE(s.projects[0].fs_resource.present.has_value());
  EXPECT_EQ(to_state_project(s.projects[0]), (state::Project{"/p", FolderResource<ProjectData>::absent()}));
}

TEST(StateReduce, RemoveConfigAndAnalysesAbsence) {
  DaemonState s = state_with({present("/p")});
  // The analysis stays in the list and only its file resource is marked Absent.
  ASSERT_TRUE(reduce(s, project_action("/p", ProjectAction{ProjectAction::SetAnalysesAbsent{}})).ok());
  EXPECT_EQ(resources(s).analyses.value().at(0).fs_resource, FileResource::Absent);

  ASSERT_TRUE(reduce(s, project_action("/p", ProjectAction{ProjectAction::RemoveConfig{}})).ok());
  EXPECT_EQ(resources(s).properties.error(), not_loaded());
  EXPECT_EQ(resources(s).analyses.error(), not_loaded());
  // The graph is separate from the project's config and survives its removal.
  EXPECT_TRUE(resources(s).graph.present.has_value());
  // Analyses that failed to load stay as they are.
  EXPECT_TRUE(reduce(s, project_action("/p", ProjectAction{ProjectAction::SetAnalysesAbsent{}})).ok());
  EXPECT_EQ(resources(s).analyses.error(), not_loaded());

  // For a container, removing the config resets properties and assets, so asset 20 is no longer
  // held, while the name and flags stay.
  ASSERT_TRUE(reduce(s, container_action("/p", "/a", ContainerAction{ContainerAction::RemoveConfig{}})).ok());
  auto a = node(s, "/a").snapshot();
  EXPECT_EQ(a.name.bytes, "a");
  EXPECT_EQ(a.properties.error(), not_loaded());
  EXPECT_EQ(a.assets.error(), not_loaded());
  EXPECT_TRUE(a.flags.ok());
}

TEST(StateReduce, AbsentGraphRefusesAllButSet) {
  DaemonState s = state_with({present("/p")});
  ASSERT_TRUE(reduce(s, graph_action("/p", GraphAction{GraphAction::Set{GraphResource::absent()}})).ok());
  // Setting an absent graph to absent again is accepted.
  EXPECT_TRUE(reduce(s, graph_action("/p", GraphAction{GraphAction::Set{GraphResource::absent()}})).ok());
  // Even the root path is refused here. A present project without a graph gives DoesNotExist,
  // while an absent project gives InvalidTransition for a graph action.
  const StateAction refused[] = {
      graph_action("/p", GraphAction{GraphAction::Insert{"/", NodeGraph(container("n", 9))}}),
      graph_action("/p", GraphAction{GraphAction::Remove{"/a"}}),
      graph_action("/p", GraphAction{GraphAction::Move{"/a", "/b/a"}}),
      container_action("/p", "/", ContainerAction{ContainerAction::SetName{OsString{"n"}}}),
  };
  for (const auto& action : refused) EXPECT_EQ(failure(s, action), StateActionError::DoesNotExist);
}

TEST(StateReduce, GraphActionsMapTheGraphErrors) {
  struct Case {
    const char* what;
    GraphAction action;
    StateActionError error;
  };
  // A path that leads nowhere, as source or as parent, gives DoesNotExist. Moves of existing nodes
  // that would break the tree, such as /a to /a/n, which would make `a` its own ancestor, give
  // InvalidTransition.
  const Case cases[] = {
      {"insert under a missing parent", GraphAction{GraphAction::Insert{"/z", NodeGraph(container("n", 9))}},
       StateActionError::DoesNotExist},
      {"remove a missing node", GraphAction{GraphAction::Remove{"/z"}}, StateActionError::DoesNotExist},
      {"move the root", GraphAction{GraphAction::Move{"/", "/b/r"}}, StateActionError::InvalidTransition},
      {"move below itself", GraphAction{GraphAction::Move{"/a", "/a/n"}}, StateActionError::InvalidTransition},
      {"move a missing node", GraphAction{GraphAction::Move{"/z", "/b/z"}}, StateActionError::DoesNotExist},
      {"move under a missing parent", GraphAction{GraphAction::Move{"/a", "/z/a"}}, StateActionError::DoesNotExist},
  };
  for (const auto& c : cases) {
    DaemonState s = state_with({present("/p")});
    EXPECT_EQ(failure(s, graph_action("/p", c.action)), c.error) << c.what;
    // A refused action must leave the graph at its three nodes: data, a and b.
    EXPECT_EQ(graph_of(s).nodes.size(), 3u) << c.what;
  }
}

TEST(StateReduce, InsertReplacesTheNamesakeSubTree) {
  DaemonState s = state_with({present("/p")});
  NodeGraph sub(container("a", 7));
  ASSERT_TRUE(graph::insert(sub, sub.root, NodeGraph(container("inner", 8))).ok());
  // The root already has an `a` (2), which must go along with its asset. Three nodes minus the old
  // one plus the two inserted gives four; keeping both would give five.
  ASSERT_TRUE(reduce(s, graph_action("/p", GraphAction{GraphAction::Insert{"/", std::move(sub)}})).ok());
  Graph g = graph::to_serializable(graph_of(s));
  ASSERT_EQ(g.nodes.size(), 4u);
  EXPECT_EQ(g.nodes[1].name.bytes, "b");
  EXPECT_EQ(g.nodes[2].properties.value().rid, rid(7));
  EXPECT_EQ(g.nodes[3].name.bytes, "inner");
  // Row i lists the indices of node i's children. The new `a` comes after `b`, so data (0) has 1
  // and 2, and `a` (2) has inner (3).
  EXPECT_EQ(g.children, (std::vector<std::vector<U64>>{{1, 2}, {}, {3}, {}}));
}

// These throw instead of returning an error, unlike moving the root, which is refused with
// InvalidTransition. The relative path "a" breaks the same kind of precondition as "/".
TEST(StateReduce, RemovingTheRootIsAProgrammingError) {
  DaemonState s = state_with({present("/p")});
  EXPECT_THROW((void)reduce(s, graph_action("/p", GraphAction{GraphAction::Remove{"/"}})), BrokenInvariant);
  EXPECT_THROW((void)reduce(s, graph_action("/p", GraphAction{GraphAction::Remove{"a"}})), BrokenInvariant);
}

TEST(StateReduce, AssetActions) {
  DaemonState s = state_with({present("/p")});
  auto asset_action = [](int id, AssetAction a) {
    return container_action("/p", "/a", ContainerAction{ContainerAction::Asset{rid(id), std::move(a)}});
  };
  EXPECT_EQ(failure(s, asset_action(99, AssetAction{AssetAction::SetAbsent{}})), StateActionError::DoesNotExist);
  // Asset 20 exists, but in `a`; the id is looked up only within the container named by the path.
  EXPECT_EQ(failure(s, container_action("/p", "/b", ContainerAction{ContainerAction::Asset{rid(20), {}}})),
            StateActionError::DoesNotExist);
  EXPECT_EQ(failure(s, container_action("/p", "/z", ContainerAction{ContainerAction::SetName{OsString{"n"}}})),
            StateActionError::DoesNotExist);

  // Marking an asset absent keeps its entry and its data; only the file resource changes.
  ASSERT_TRUE(reduce(s, asset_action(20, AssetAction{AssetAction::SetAbsent{}})).ok());
  auto a = node(s, "/a").snapshot();
  ASSERT_EQ(a.assets.value().size(), 1u);
  EXPECT_EQ(a.assets.value()[0].fs_resource, FileResource::Absent);
  EXPECT_EQ(a.assets.value()[0].inner, testing::asset(20, "f.txt"));

  // The entry is found by the old id and replaced whole, so its id can change from 20 to 21 and
  // the list still holds one asset.
  state::Asset replacement{testing::asset(21, "g.txt"), FileResource::Present};
  ASSERT_TRUE(reduce(s, asset_action(20, AssetAction{AssetAction::Set{replacement}})).ok());
  EXPECT_EQ(node(s, "/a").snapshot().assets.value(), std::vector<state::Asset>{replacement});
}

TEST(FindProjectForPath, NearestRegisteredFolderOwnsThePath) {
  // /w/p is listed twice, at 0 and 2, and the first entry must win; /w/p/inner lies inside it.
  DaemonState s = state_with({absent("/w/p"), absent("/w/p/inner"), absent("/w/p")});
  struct Case {
    const char* path;
    int owner;  // index in `projects`, -1 for none
  };
  // /w/p/inner/x lies in both folders and goes to the deeper one. /w/pq shares only a text prefix
  // with /w/p, so whole path components must match. A parent folder such as /w has no owner, and
  // case matters.
  const Case cases[] = {
      {"/w/p", 0}, {"/w/p/a/b", 0}, {"/w/p/inner", 1}, {"/w/p/inner/x", 1}, {"/w/pq", -1}, {"/w", -1}, {"/W/p", -1},
  };
  for (const auto& c : cases) {
    const ProjectState* found = find_project_for_path(s, c.path);
    const ProjectState* expected = c.owner < 0 ? nullptr : &s.projects[c.owner];
    // Comparing addresses, not values, tells entry 0 from entry 2, which have equal contents.
    EXPECT_EQ(found, expected) << c.path;
  }
  // `find_project` wants the project's own folder, ignoring a trailing slash.
  EXPECT_EQ(find_project(s, "/w/p/"), &s.projects[0]);
  EXPECT_EQ(find_project(s, "/w"), nullptr);
}

}  // namespace
}  // namespace zarp
