/*
 * Reports changes of the three configuration files (user manifest, project manifest, local
 * configuration) and checks the updates they give. Each table of steps runs on one state, so a
 * step starts from what the one before it left, and their order matters. After a step the state
 * must equal a fresh load of the file, failures to load included. For the project manifest, the
 * projects held in the state and the watch commands sent are checked as well.
 */
#include "local/project_daemon/src/event/app_file_events.h"

#include <gtest/gtest.h>

#include "local/project_daemon/tests/dispatch_fixture.h"

namespace zarp::project_daemon {
namespace {

namespace fs = std::filesystem;
using namespace zarp::testing;

// This builder and the two below share one signature, so that change() can take any of them as a
// function pointer.
fs_daemon::EventKind users_kind(fs_daemon::StaticResourceEvent e) {
  return ek::Config{ev::config::UserManifest{e}};
}
fs_daemon::EventKind manifest_kind(fs_daemon::StaticResourceEvent e) {
  return ek::Config{ev::config::ProjectManifest{e}};
}
fs_daemon::EventKind local_config_kind(fs_daemon::StaticResourceEvent e) {
  return ek::Config{ev::config::LocalConfig{e}};
}

// An update of another sort makes std::get throw, which fails the test, so no check is needed
// before the call.
const update::UserManifest& users_update(const Update& u) {
  return std::get<update::App::UserManifest>(std::get<UpdateKind::App>(u.kind.value).value.value).value;
}
const update::ProjectManifest& manifest_update(const Update& u) {
  return std::get<update::App::ProjectManifest>(std::get<UpdateKind::App>(u.kind.value).value.value).value;
}

std::string users_text(const std::vector<User>& users) { return json::encode_compact(users).value(); }

// Builds the JSON by hand: no paths give "[]", two give ["a","b"]. Nothing is escaped, so the
// paths must hold no quotes or backslashes.
std::string paths_text(const std::vector<fs::path>& paths) {
  std::string text = "[";
  for (size_t i = 0; i < paths.size(); ++i) text += (i ? ",\"" : "\"") + paths[i].string() + "\"";
  return text + "]";
}

class AppFileEventsTest : public DispatchTest {
 protected:
  // Writes (or, for none, removes) the file, then reports `change` for it;
  // a change with two paths comes from a temporary name renamed into place.
  std::vector<Update> change(fs_daemon::EventKind (*kind)(fs_daemon::StaticResourceEvent),
                             const fs::path& file, const std::optional<std::string>& text,
                             fs_daemon::StaticResourceEvent event, bool renamed_into_place = false) {
    // Removing a file that is not there is no error for fs::remove; the steps that remove a file
    // twice rely on this.
    if (text)
      write_file(file, *text);
    else
      fs::remove(file);
    std::vector<fs::path> paths{file};
    // The temporary name goes first, as the old name of a rename does. No such file is made: the
    // text was written to its final name above, and only the event tells of a rename.
    if (renamed_into_place) paths.insert(paths.begin(), file.parent_path() / ".~zarptmp.x");
    return send(kind(event), paths);
  }
};

TEST_F(AppFileEventsTest, UserManifestFollowsTheFile) {
  User ann = User::create("ann@example.org", "Ann");
  User bob = User::create("bob@example.org", "Bob");
  User cid = User::create("cid@example.org", std::nullopt);
  User ann_renamed = ann;
  // The copy keeps Ann's id, so the two records differ in the name alone.
  ann_renamed.name = "Annie";
  const fs::path file = config_.user_manifest;
  struct Step {
    const char* label;
    std::optional<std::string> text;  // none: the file is removed
    fs_daemon::StaticResourceEvent event;
    std::vector<std::string> updates;
    bool renamed_into_place = false;
  };
  // Users are compared by id: going from {ann, bob} to {ann, cid} adds one and removes one, while
  // a new name for ann gives no update, though the state must still take it. A second unparsable
  // text publishes nothing more, but removing an unparsable file is a new error and is published.
  // A repair by modification gives Ok, without an Added; a creation after a removal gives Added.
  const Step steps[] = {
      {"created", users_text({ann, bob}), sr::Created{}, {"UserManifest.Added"}},
      {"one added, one removed", users_text({ann, cid}), sr::Modified{fs_daemon::ModifiedKind::Data},
       {"UserManifest.Added", "UserManifest.Removed"}},
      {"only a name changed", users_text({ann_renamed, cid}), sr::Modified{fs_daemon::ModifiedKind::Other}, {}},
      {"made unparsable", "[{", sr::Modified{fs_daemon::ModifiedKind::Data}, {"UserManifest.Error"}},
      {"still unparsable", "[[", sr::Modified{fs_daemon::ModifiedKind::Data}, {}},
      {"repaired", users_text({ann}), sr::Modified{fs_daemon::ModifiedKind::Data}, {"UserManifest.Ok"}},
      {"saved by renaming into place", users_text({ann, bob}), sr::Created{}, {"UserManifest.Added"}, true},
      {"removed", std::nullopt, sr::Removed{}, {"UserManifest.Error"}},
      {"removed again", std::nullopt, sr::Removed{}, {}},
      {"created again", users_text({bob}), sr::Created{}, {"UserManifest.Added"}},
      {"unparsable once more", "{", sr::Modified{}, {"UserManifest.Error"}},
      {"removed while unparsable", std::nullopt, sr::Removed{}, {"UserManifest.Error"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    auto updates = change(users_kind, file, step.text, step.event, step.renamed_into_place);
    EXPECT_EQ(update_names(updates), step.updates);
    EXPECT_EQ(state_.user_manifest, load_user_manifest(file));
  }

  // The added and removed lists carry the whole new record and the old id.
  write_file(file, users_text({bob}));
  (void)send(users_kind(sr::Modified{}), {file});
  // The state holds only bob at this point, so replacing him with cid gives exactly one Added and
  // one Removed, in that order.
  auto updates = change(users_kind, file, users_text({cid}), sr::Modified{});
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(std::get<update::UserManifest::Added>(users_update(updates[0]).value).value, std::vector<User>{cid});
  EXPECT_EQ(std::get<update::UserManifest::Removed>(users_update(updates[1]).value).value,
            std::vector<ResourceId>{bob.rid});
  // An update must have an id of its own, not the one it names as its parent.
  for (const auto& u : updates) EXPECT_NE(u.id, u.parent);
}

TEST_F(AppFileEventsTest, ProjectManifestKeepsStatesAndWatchesInStep) {
  const fs::path file = config_.project_manifest;
  const fs::path q = dir_ / "q";
  // The second project has to exist on the disk before the manifest names it, since the state is
  // expected to hold it.
  ASSERT_TRUE(local::LocalProject::create(q).ok());
  auto states = [&] { return project_folder_paths(state_.projects); };
  using Paths = std::vector<fs::path>;
  struct Step {
    const char* label;
    std::optional<std::string> text;
    fs_daemon::StaticResourceEvent event;
    std::vector<std::string> updates;
    Paths added;  // the payload of the Added update, when there is one
    Paths states;
    std::vector<std::string> commands;
    bool renamed_into_place = false;
  };
  const std::string P = project_.string(), Q = q.string();
  // The relative entry "rel" stays in the file but reaches neither the payload, the states nor the
  // watches. While the manifest cannot be read, projects and watches stay as they are, so the
  // repair is compared with the held {q}: it adds and watches P, and removes and unwatches Q.
  // Removing the file keeps both projects in the same way. The empty list created after that drops
  // them and ends their watches, yet the one update is an Added with nothing in it.
  const Step steps[] = {
      {"created", paths_text({project_}), sr::Created{}, {"ProjectManifest.Added"}, {project_}, {project_},
       {"Watch " + P}},
      {"gains a path and a relative one", paths_text({project_, q, "rel"}), sr::Modified{fs_daemon::ModifiedKind::Data},
       {"ProjectManifest.Added"}, {q}, {project_, q}, {"Watch " + Q}},
      {"loses a path", paths_text({q, "rel"}), sr::Modified{fs_daemon::ModifiedKind::Other},
       {"ProjectManifest.Removed"}, {}, {q}, {"Unwatch " + P}},
      {"made unparsable", "[", sr::Modified{}, {"ProjectManifest.Corrupted"}, {}, {q}, {}},
      {"still unparsable", "[1", sr::Modified{}, {}, {}, {q}, {}},
      {"repaired with another list", paths_text({project_}), sr::Modified{},
       {"ProjectManifest.Repaired", "ProjectManifest.Added", "ProjectManifest.Removed"}, {project_}, {project_},
       {"Watch " + P, "Unwatch " + Q}},
      // Replaced by a rename: only the project that came with it is
      // watched, the others keep their watches.
      {"created again over the loaded list", paths_text({project_, q}), sr::Created{}, {"ProjectManifest.Added"}, {q},
       {project_, q}, {"Watch " + Q}, true},
      {"removed", std::nullopt, sr::Removed{}, {"ProjectManifest.Corrupted"}, {}, {project_, q}, {}},
      {"created empty", "[]", sr::Created{}, {"ProjectManifest.Added"}, {}, {}, {"Unwatch " + P, "Unwatch " + Q}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    auto updates = change(manifest_kind, file, step.text, step.event, step.renamed_into_place);
    EXPECT_EQ(update_names(updates), step.updates);
    for (const auto& u : updates) {
      // Only an Added update has its payload compared; for steps without one, `added` is not
      // looked at.
      if (auto* added = std::get_if<update::ProjectManifest::Added>(&manifest_update(u).value)) {
        EXPECT_EQ(added->value, step.added);
      }
    }
    EXPECT_EQ(states(), step.states);
    // Taken in every step, so that each is held to its own commands; an empty list means that no
    // watch may change.
    EXPECT_EQ(take_commands(), step.commands);
    EXPECT_EQ(state_.project_manifest, load_project_manifest(file));
  }
}

TEST_F(AppFileEventsTest, LocalConfigFollowsTheFile) {
  const fs::path file = config_.local_config;
  User ann = User::create("ann@example.org", "Ann");
  const std::string with_user = "{\"user\":\"" + to_string(ann.rid) + "\"}";
  struct Step {
    const char* label;
    std::optional<std::string> text;
    fs_daemon::StaticResourceEvent event;
    std::vector<std::string> updates;
  };
  // A creation gives Ok, and a modification of a loaded file gives Updated, whichever kind of
  // modification it is. Removing the unparsable file is a second Error, because the reason has
  // changed. After that, neither another removal nor a modification of the missing file has
  // anything new to tell.
  const Step steps[] = {
      {"created", "{\"user\":null}", sr::Created{}, {"LocalConfig.Ok"}},
      {"another user", with_user, sr::Modified{fs_daemon::ModifiedKind::Other}, {"LocalConfig.Updated"}},
      {"content change", "{\"user\":null}", sr::Modified{fs_daemon::ModifiedKind::Data}, {"LocalConfig.Updated"}},
      {"unparsable", "{", sr::Modified{}, {"LocalConfig.Error"}},
      {"removed", std::nullopt, sr::Removed{}, {"LocalConfig.Error"}},
      {"removed again", std::nullopt, sr::Removed{}, {}},
      {"modified but gone", std::nullopt, sr::Modified{}, {}},
      {"created", with_user, sr::Created{}, {"LocalConfig.Ok"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    EXPECT_EQ(update_names(change(local_config_kind, file, step.text, step.event)), step.updates);
    EXPECT_EQ(state_.local_config, load_local_config(file));
  }
}

TEST_F(AppFileEventsTest, EventsThatDoNotFitAreDropped) {
  // The file is valid, but its creation is not reported, so the state still holds a failed load.
  // If one of the cases below made the handler read it, the manifest would become ok and the check
  // at the end of the loop would fail.
  write_file(config_.user_manifest, "[]");
  struct Case {
    const char* label;
    fs_daemon::EventKind kind;
    std::vector<fs::path> paths;
  };
  const Case cases[] = {
      {"another file than the configured one", users_kind(sr::Created{}), {store_ / "other.json"}},
      {"no path", users_kind(sr::Modified{}), {}},
      {"two paths for a modification", users_kind(sr::Modified{}), {config_.user_manifest, config_.user_manifest}},
      {"the configuration folder itself", ek::Config{ev::config::Modified{}}, {store_}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(send(c.kind, c.paths).empty());
    EXPECT_FALSE(state_.user_manifest.ok());
  }
}

}  // namespace
}  // namespace zarp::project_daemon
