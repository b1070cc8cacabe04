/*
 * Checks the waiters kept in the desktop State and the filtering of projects by a user's rights. A
 * waiter pairs a condition with an action: it is registered, tried against each dispatched update,
 * and leaves the list when it has run, expired or been removed by its id. The helpers build
 * updates and waiters that differ in a project number, and the actions write their names into a
 * vector from which the order is read.
 */
#include <gtest/gtest.h>

#include "desktop/app/src/state/state.h"
#include "local/project_daemon/tests/fixtures.h"

namespace zarp::desktop {
namespace {

using zarp::testing::rid;

Update update_for(int project) {
  return Update{rid(1), rid(2),
                UpdateKind{UpdateKind::Project{rid(project), "/p", update::Project{update::Project::FolderRemoved{}}}}};
}

// The action keeps a reference to `ran`, so the vector must outlive the waiter. The condition uses
// `std::get`, which throws for an update that is not about a project.
UpdateWaiter waiter(int project, std::string name, std::vector<std::string>& ran) {
  return UpdateWaiter{[project](const Update& u) {
                        return std::get<UpdateKind::Project>(u.kind.value).project == rid(project);
                      },
                      [name, &ran](const Update&) { ran.push_back(name); }};
}

TEST(DesktopState, WaitersRunOnceInRegistrationOrderAndOthersKeepTheirPlace) {
  State state = State::create();
  EXPECT_FALSE(state.active_user());
  std::vector<std::string> ran;
  state.register_waiter(waiter(5, "first", ran));
  state.register_waiter(waiter(6, "other", ran));
  state.register_waiter(waiter(5, "second", ran));
  state.register_waiter(waiter(7, "last", ran));

  // No waiter asks for project 8, so the dispatch returns 0 and all four stay registered.
  EXPECT_EQ(state.dispatch_to_waiters(update_for(8)), 0u);
  EXPECT_EQ(state.update_waiters->value.size(), 4u);
  EXPECT_EQ(state.dispatch_to_waiters(update_for(5)), 2u);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(state.dispatch_to_waiters(update_for(5)), 0u);
  // The rest kept their order.
  EXPECT_EQ(state.dispatch_to_waiters(update_for(7)), 1u);
  // Project 7 was dispatched before 6, so "last" runs ahead of "other": order of registration
  // matters among the waiters of one update.
  EXPECT_EQ(state.dispatch_to_waiters(update_for(6)), 1u);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "last", "other"}));
  EXPECT_TRUE(state.update_waiters->value.empty());
}

TEST(DesktopState, AnActionMayRegisterTheNextWaiter) {
  State state = State::create();
  std::vector<std::string> ran;
  // The action registers a waiter while the dispatch is still under way, so the dispatch must not
  // hold a lock that registration needs, nor walk a list that grows beneath it.
  state.register_waiter(UpdateWaiter{[](const Update&) { return true; },
                                     [&](const Update&) { state.register_waiter(waiter(5, "next", ran)); }});
  EXPECT_EQ(state.dispatch_to_waiters(update_for(5)), 1u);
  // The new waiter matches project 5 too, yet it waits for the next dispatch; otherwise a waiter
  // that registers another could keep one dispatch going without end.
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(state.dispatch_to_waiters(update_for(5)), 1u);
  EXPECT_EQ(ran, std::vector<std::string>{"next"});
}

TEST(DesktopState, AWaiterIsTakenBackByItsIdOrDroppedUnrunOnceExpired) {
  State state = State::create();
  std::vector<std::string> ran;
  const uint64_t kept = state.register_waiter(waiter(5, "kept", ran));
  const uint64_t taken = state.register_waiter(waiter(5, "taken back", ran));
  UpdateWaiter late = waiter(5, "expired", ran);
  // A deadline in the past makes the waiter expired at once, without sleeping in the test.
  late.expires = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const uint64_t expired = state.register_waiter(std::move(late));
  EXPECT_NE(kept, taken);
  EXPECT_TRUE(state.remove_waiter(taken));
  EXPECT_FALSE(state.remove_waiter(taken));
  // Two matching waiters are left, "kept" and "expired". One runs, the other is dropped unrun, and
  // so neither id can be removed afterwards.
  EXPECT_EQ(state.dispatch_to_waiters(update_for(5)), 1u);
  EXPECT_EQ(ran, std::vector<std::string>{"kept"});
  EXPECT_FALSE(state.remove_waiter(expired));
  EXPECT_FALSE(state.remove_waiter(kept));
  // A registration drops what has expired meanwhile.
  UpdateWaiter stale = waiter(6, "stale", ran);
  stale.expires = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // Put into the list directly, so that the registration that follows is what has to drop it.
  state.update_waiters->value.push_back(std::move(stale));
  state.register_waiter(waiter(7, "fresh", ran));
  EXPECT_EQ(state.update_waiters->value.size(), 1u);
}

TEST(DesktopState, ProjectsTheUserMayUse) {
  const ResourceId user = rid(1);
  // Without `rights` the settings have no entry for the user; with `settings_loaded` false there
  // are no settings at all and `rights` is ignored. The second user holds all rights, which must
  // not count for the first.
  auto entry = [&](std::string path, std::optional<UserPermissions> rights, bool settings_loaded = true) {
    ProjectData data;
    if (settings_loaded) {
      project::Settings settings;
      if (rights) settings.permissions[user] = *rights;
      settings.permissions[rid(2)] = UserPermissions::all();
      data.settings = settings;
    }
    return ProjectEntry{std::move(path), data};
  };
  std::vector<ProjectEntry> entries = {
      entry("/w/a", UserPermissions{false, false, true}), entry("/w/b", UserPermissions::all(), false),
      entry("/w/c", std::nullopt), entry("/w/d", UserPermissions{}), entry("/w/e", UserPermissions{true, false, false})};
  std::vector<ProjectEntry> kept = collect_project_states(entries, user);
  // One right of any kind is enough: /w/a has the third flag and /w/e the first. /w/b has no
  // loaded settings, /w/c no entry for the user and /w/d an entry with no right set.
  EXPECT_EQ(collect_project_entries(kept), (ProjectPaths{"/w/a", "/w/e"}));
  EXPECT_EQ(collect_project_entries(entries), (ProjectPaths{"/w/a", "/w/b", "/w/c", "/w/d", "/w/e"}));

  ActiveUser active = make_active_user(user, {"/w/a"});
  ActiveUser fresh = make_active_user(user, {"/w/a"});
  // Equal paths, but separate list objects: this compares identity, so a new active user does not
  // share its list with an earlier one.
  EXPECT_NE(active.projects, fresh.projects);
}

}  // namespace
}  // namespace zarp::desktop
