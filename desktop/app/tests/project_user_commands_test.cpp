// The project lifecycle, project resource, user, settings and analysis
// association commands through the harness, with the real daemon on free
// ports over a few small projects made before it starts:
//
//   work/P      data/ (root container), data/a; analysis/s.py listed in
//               "analyses.json"
//   work/T      data/, data/a (associated with X, autorun off), data/a/g
//               (associated with Y), data/plain (no container),
//               data/.hidden and data/skipped (excluded by ".zarpignore")
//   work/R      data/, data/x (associated with X), data/bad (its
//               "container.json" is a folder)
//   work/Gone   registered, without data folder
//
// The store's configuration folder is config/zarp-local, which the daemon
// reads too; the recycle bin is a plain folder. The test keeps a handle of
// the desktop State, so that it chooses the active user itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <future>

#include "desktop/app/src/settings/settings_files.h"
#include "desktop/app/src/shell/key_value_store_file.h"
#include "desktop/app/tests/commands_fixture.h"
#include "local/project_daemon/src/client/reply_reading.h"
#include "local/src/project/analyses.h"
#include "local/src/system/app_files.h"
#include "platform/tests/wait_until.h"

namespace zarp::desktop::testing {
namespace {

// A recycle bin that moves entries into one folder. GIO keeps the data
// folder it saw first for the life of the process, which the other suite of
// this program sets to its own.
class FolderTrash final : public shell::Trash {
 public:
  // The folder is made on the first use, not here. It must be on the same file system as the
  // entries to be moved, since rename does not cross file systems; the fixture puts both below one
  // root.
  explicit FolderTrash(fs::path files) : files_(std::move(files)) {}
  Result<void, command::error::Trash> trash(const fs::path& path) override {
    std::error_code ec;
    fs::create_directories(files_, ec);
    // An error from create_directories is not looked at by itself: without the folder the rename
    // fails too, and its errno becomes the answer.
    if (::rename(path.c_str(), (files_ / path.filename()).c_str()) != 0)
      return Err{command::error::Trash{command::error::Trash::Os{errno, std::strerror(errno)}}};
    return {};
  }
  Result<void, command::error::Trash> trash_entry(const platform::OpenFolder& parent,
                                                  const std::string& name) override {
    std::error_code ec;
    fs::create_directories(files_, ec);
    // The name is resolved against the open parent folder, not a path, so the entry is found even
    // if the parent was renamed meanwhile. AT_FDCWD has no effect when the target path is
    // absolute, as the fixture's is.
    if (::renameat(parent.fd(), name.c_str(), AT_FDCWD, (files_ / name).c_str()) != 0)
      return Err{command::error::Trash{command::error::Trash::Os{errno, std::strerror(errno)}}};
    return {};
  }

 private:
  fs::path files_;
};

// The folder tree, the environment and the daemon are made once and shared by all tests of the
// suite, while the State and the harness are new for each test. What a test writes to disk is
// therefore still there for the next one: a test that changes a shared project must either put it
// back or leave something the later tests can work with, and new projects are best made under
// names of their own.
class ProjectUserCommandsTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/zarp-projects-XXXXXX";
    // mkdtemp writes the chosen name into its argument, which is why tmpl is an array and not a
    // literal. The path is made canonical because the tests compare answers with it as text, and a
    // symbolic link in it could make equal folders look different.
    root_ = fs::canonical(mkdtemp(tmpl));
    for (const char* d : {"config/zarp-local", "share", "home", "work"}) fs::create_directories(root_ / d);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // Remembered only if it was set; TearDownTestSuite puts it back under the same condition.
    if (const char* home = std::getenv("HOME")) home_ = home;
    ::setenv("HOME", (root_ / "home").c_str(), 1);

    p_ = make_project("P", {"a"});
    fs::create_directories(work() / "P" / "analysis");
    std::ofstream(work() / "P" / "analysis" / "s.py") << "print(1)";
    auto analyses = local::Analyses::create(work() / "P");
    // The record in "analyses.json" and the file on disk are made separately; the removal test
    // needs both, as it checks that the one is dropped and the other goes to the recycle bin.
    script_ = ResourceId::new_v4();
    ASSERT_TRUE(analyses.insert(Script{script_, "s.py", {}, {}, ScriptEnv::from_path("s.py").value(), {},
                                       Timestamp::now()}).ok());
    ASSERT_TRUE(analyses.save().ok());

    // The same X is associated in T and in R, while Y occurs only in T. This lets the toggle test
    // see that a change for X leaves Y's entries alone.
    analysis_x_ = ResourceId::new_v4();
    const ResourceId y = ResourceId::new_v4();
    make_project("T", {"a", "a/g"});
    associate(work() / "T" / "data" / "a", {{analysis_x_, false, 2}, {y, false, 0}});
    associate(work() / "T" / "data" / "a" / "g", {{y, true, 0}});
    for (const char* d : {"plain", ".hidden", "skipped"}) fs::create_directories(work() / "T" / "data" / d);
    // With the hidden folder this makes two folders without a container that the commands must
    // pass over, next to "plain", which they must report.
    std::ofstream(work() / "T" / "data" / ".zarpignore") << "skipped/\n";

    r_ = make_project("R", {"x", "bad"});
    associate(work() / "R" / "data" / "x", {{analysis_x_, true, 0}});
    // A folder in the place of the container file makes reading it fail with an error other than
    // NotFound, which is a different case from "plain", where the file is simply missing.
    fs::remove(local::container_file_path(work() / "R" / "data" / "bad"));
    fs::create_directories(local::container_file_path(work() / "R" / "data" / "bad"));

    auto gone = local::LocalProject::create(work() / "Gone").value();
    ASSERT_TRUE(gone.save().ok());
    gone_ = to_string(gone.properties.rid);

    // The JSON is put together by hand, which works because the paths hold no character that needs
    // escaping. The statement's temporary stream is closed at its end, so the file is complete
    // before the daemon is started.
    std::ofstream(manifest_file()) << "[\"" << (work() / "P").string() << "\",\"" << (work() / "T").string()
                                   << "\",\"" << (work() / "R").string() << "\",\"" << (work() / "Gone").string()
                                   << "\"]";

    // The number is chosen before the daemon runs, because the clients of the tests need the
    // endpoint as well.
    const uint16_t queries = free_port(), updates = free_port();
    endpoint_ = "tcp://127.0.0.1:" + std::to_string(queries);
    const fs::path store = root_ / "config" / "zarp-local";
    daemon_ = fork_daemon({store / "users.json", manifest_file(), store / "local_config.json", updates, false},
                          {work() / "P", work() / "T", work() / "R", work() / "Gone"}, endpoint_);
    // R is registered in the manifest like the others, so an answer that includes its id shows
    // that the daemon is up and has loaded projects. Without this wait the first test could ask
    // too early.
    if (!daemon_knows(options(200), {r_})) FAIL() << "the daemon never answered";
  }

  static void TearDownTestSuite() {
    // The daemon is ended first, so that it does not work on the tree while the tree is being
    // deleted.
    end_daemon(daemon_);
    fs::remove_all(root_);
    if (home_) ::setenv("HOME", home_->c_str(), 1);
  }

 protected:
  void SetUp() override {
    // A new State for each test means that nobody is signed in at its start; a test that needs an
    // active user calls sign_in itself.
    state_ = State::create();
    harness_.emplace(HarnessOptions{{}, options(), std::make_shared<FolderTrash>(trash_files())});
    // The callback gets a copy of the State, but the copy points to the same user cell. What
    // sign_in writes through state_ is therefore what the commands of the application see.
    ASSERT_TRUE(harness_
                    ->setup([state = state_](shell::Application& app) -> Result<void, std::string> {
                      app.managed().manage(state);
                      return {};
                    })
                    .ok());
  }

  static daemon_client::ClientOptions options(int32_t timeout = 5000) { return client_options(endpoint_, timeout); }
  static fs::path work() { return root_ / "work"; }
  static fs::path trash_files() { return root_ / "share" / "Trash" / "files"; }
  static fs::path config() { return root_ / "config" / "zarp-local"; }
  static json::Value file_value(const fs::path& p) { return json::parse(read_text(p)).value(); }
  static fs::path manifest_file() { return root_ / "config" / "zarp-local" / "project_manifest.json"; }

  // A project in work/<name> with the containers `children` below its data
  // folder; its id.
  static std::string make_project(const std::string& name, std::vector<std::string> children) {
    auto project = local::LocalProject::create(work() / name).value();
    project.properties.analysis_root = fs::path("analysis");
    EXPECT_TRUE(project.save().ok());
    EXPECT_TRUE(local::create_child_container_folder(work() / name / "data").ok());
    for (const auto& c : children) EXPECT_TRUE(local::create_child_container_folder(work() / name / "data" / c).ok());
    return to_string(project.properties.rid);
  }
  // Loads the stored properties and replaces only the associations, so the container keeps its id
  // and its other values. A failed ASSERT leaves this function only; the caller goes on.
  static void associate(const fs::path& folder, std::vector<AnalysisAssociation> associations) {
    auto stored = local::load_container_properties(folder).value();
    stored.analyses = std::move(associations);
    ASSERT_TRUE(local::save_container_properties(stored, folder).ok());
  }

  // The function can be const because it writes through the pointer in state_. It takes the cell's
  // mutex since commands may read the user on another thread.
  void sign_in(const ResourceId& user) const {
    std::lock_guard lock(state_.user->mutex);
    state_.user->value = make_active_user(user, {});
  }

  // The call with "$W" standing for the work folder, "$P" for P's id.
  std::string call(const std::string& command, std::string args) {
    // Each mark is replaced until none is left, so a value must not contain its own mark, or the
    // loop would not end. With the work folder /tmp/z/work, "$W/P/inner" becomes
    // "/tmp/z/work/P/inner"; the "P" there stays, as it has no dollar sign.
    for (auto [mark, value] : {std::pair<std::string, std::string>{"$W", work().string()}, {"$P", p_}})
      for (size_t at; (at = args.find(mark)) != std::string::npos;) args.replace(at, mark.size(), value);
    return harness_->invoke_json(command, args);
  }

  // Calls until the answer is `want` (the daemon reports the files it saw
  // change a moment later); the last answer.
  std::string await(const std::string& command, const std::string& args, const std::string& want) {
    std::string got;
    // The result of the wait is not used: on a timeout the caller compares the last answer with
    // the wanted one, and the test output then shows what came instead.
    zarp::testing::wait_until([&] { return (got = call(command, args)) == want; });
    return got;
  }

  static inline fs::path root_;
  static inline std::string p_, r_, gone_, endpoint_;
  static inline ResourceId script_, analysis_x_;
  static inline pid_t daemon_ = -1;
  static inline std::optional<std::string> home_;
  State state_;
  std::optional<Harness> harness_;
};

// Points the store at an empty configuration folder for the life of the
// value, for the cases that need no manifest at all.
struct EmptyConfig {
  // XDG_CONFIG_HOME must already be set, because a string cannot be made from a null pointer;
  // SetUpTestSuite sets it. The change holds for the whole process, so the value should live only
  // as long as the calls that need it.
  explicit EmptyConfig(const fs::path& folder) : saved(std::getenv("XDG_CONFIG_HOME")) {
    fs::create_directories(folder);
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  }
  ~EmptyConfig() { ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1); }
  std::string saved;
};

// Tells a missing key from one whose value is null: the first gives "<absent>", the second "null".
std::string value_text(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  return found ? json::to_compact(*found) : "<absent>";
}

TEST_F(ProjectUserCommandsTest, CreateProjectWritesANewProjectAndRefusesOneInside) {
  const fs::path folder = work() / "fresh";
  fs::create_directories(folder);
  const ResourceId user = ResourceId::new_v4();
  {
    // No manifest yet: the command makes one and registers the folder.
    EmptyConfig empty(root_ / "config-create");
    // The user id is passed in the arguments, so nobody has to be signed in for this command.
    ASSERT_EQ(call("create_project", R"({"user":")" + to_string(user) + R"(","path":")" + folder.string() + "\"}"),
              "resolve null");
    EXPECT_EQ(read_text(root_ / "config-create" / "zarp-local" / "project_manifest.json"),
              "[\n  \"" + folder.string() + "\"\n]");
  }
  // Read after the block has ended: the project's own files lie in the folder, independent of
  // which manifest lists it.
  const json::Value project = file_value(local::project_file_path(folder));
  for (auto [key, want] : std::vector<std::pair<std::string, std::string>>{{"name", "\"fresh\""},
                                                                           {"description", "null"},
                                                                           {"data_root", "\"data\""},
                                                                           {"analysis_root", "\"analysis\""},
                                                                           {"meta_level", "0"}})
    EXPECT_EQ(value_text(project, key), want) << key;
  const json::Value settings = file_value(local::project_settings_file_path(folder));
  EXPECT_EQ(value_text(settings, "local_format_version"), "\"0.11.1\"");
  EXPECT_EQ(value_text(settings, "permissions"),
            "{\"" + to_string(user) + R"(":{"execute":true,"read":true,"write":true}})");
  // The creator is written as a tagged value, with the kind "Id" around the id, not as the bare id
  // used for the key in "permissions".
  EXPECT_EQ(value_text(settings, "creator"), R"({"Id":")" + to_string(user) + "\"}");
  EXPECT_EQ(read_text(local::analyses_file_path(folder)), "[]");
  EXPECT_TRUE(fs::is_directory(folder / "analysis"));
  EXPECT_TRUE(fs::exists(local::container_file_path(folder / "data")));
  EXPECT_TRUE(fs::exists(local::assets_file_path(folder / "data")));

  // A folder inside a registered project stays as it is.
  fs::create_directories(work() / "P" / "inner");
  // This call must be outside the block above: P is registered only in the suite's manifest, and
  // with the empty one the inner folder would not be inside any known project.
  EXPECT_EQ(call("create_project", R"({"user":")" + to_string(user) + R"(","path":"$W/P/inner"})"),
            R"(reject "InvalidRootPath")");
  EXPECT_FALSE(fs::exists(work() / "P" / "inner" / ".zarp"));
}

TEST_F(ProjectUserCommandsTest, CreateProjectFailuresRegisterNothingAndCarryTheSystemsError) {
  const std::string user = to_string(ResourceId::new_v4());
  // Reads the manifest from disk at each call, so it shows what the command has written and not a
  // state held from before.
  auto registered = [&](const fs::path& p) {
    const auto m = local::ProjectManifest::load().value().projects;
    return std::find(m.begin(), m.end(), p) != m.end();
  };
  struct Case {
    const char* what;
    const char* holds;  // what the folder holds before; nullptr: no folder
    std::string reply;
  };
  int n = 0;
  // The replies carry the Linux error numbers: 17 is EEXIST, for an entry that is in the way, and
  // 2 is ENOENT, for a project folder that is missing altogether.
  for (const Case& c : std::vector<Case>{
           {"an analysis folder", "analysis",
            R"(reject {"Init":"Could not create analysis directory: Os { code: 17, kind: AlreadyExists, )"
            R"(message: \"File exists\" }"})"},
           {"a metadata folder", ".zarp",
            R"(reject {"Init":"Could not create app directory: Os { code: 17, kind: AlreadyExists, )"
            R"(message: \"File exists\" }"})"},
           {"no folder", nullptr,
            R"(reject {"Init":"Could not create app directory: Os { code: 2, kind: NotFound, )"
            R"(message: \"No such file or directory\" }"})"},
       }) {
    SCOPED_TRACE(c.what);
    // A folder name of its own for each case, "refused-0" to "refused-2", so that what one case
    // leaves cannot change the result of the next.
    const fs::path folder = work() / ("refused-" + std::to_string(n++));
    if (c.holds) fs::create_directories(folder / c.holds);
    EXPECT_EQ(call("create_project", R"({"user":")" + user + R"(","path":")" + folder.string() + "\"}"), c.reply);
    EXPECT_FALSE(registered(folder));
    // The case without a folder ends here, as there is no entry that could be removed for a second
    // try.
    if (!c.holds) continue;
    EXPECT_EQ(fs::exists(local::project_file_path(folder)), false);
    // Once the entry is gone, the same folder becomes a project.
    fs::remove_all(folder / c.holds);
    // The second try also shows that the first left nothing in the way. In the case "analysis"
    // only that entry is removed, and a ".zarp" left by the refused call would make this one fail
    // as the second case does.
    EXPECT_EQ(call("create_project", R"({"user":")" + user + R"(","path":")" + folder.string() + "\"}"),
              "resolve null");
    EXPECT_TRUE(registered(folder));
  }
}

TEST_F(ProjectUserCommandsTest, InitializeAndImportRegisterTheirFolders) {
  const std::string user = to_string(ResourceId::new_v4());
  fs::create_directories(work() / "held");
  std::ofstream(work() / "held" / "notes.txt") << "n";
  {
    // Unlike create_project, which makes a missing manifest, initialize_project refuses to work
    // without one. The folder must stay as it was, because the same one is initialized for real
    // below.
    EmptyConfig empty(root_ / "config-init");
    EXPECT_EQ(call("initialize_project", R"({"user":")" + user + R"(","path":"$W/held"})"),
              R"(reject {"ProjectManifest":{"Io":"NotFound"}})");
  }
  EXPECT_FALSE(fs::exists(work() / "held" / ".zarp"));
  ASSERT_EQ(call("initialize_project", R"({"user":")" + user + R"(","path":"$W/held"})"), "resolve null");
  // What the folder held before is now found below the data root, so existing files become part of
  // the project's data.
  EXPECT_TRUE(fs::exists(work() / "held" / "data" / "notes.txt"));

  // import keeps the rights a user holds and gives a new user all of them.
  const ResourceId reader = ResourceId::new_v4(), newcomer = ResourceId::new_v4();
  auto settings = local::load_project_settings(work() / "held").value();
  // The reader gets one right of three. After the import this must still be so, where a newcomer
  // without an entry gets all of them.
  settings.permissions[reader] = UserPermissions{true, false, false};
  ASSERT_TRUE(local::save_project_settings(settings, work() / "held").ok());
  for (const ResourceId& u : {reader, newcomer})
    EXPECT_EQ(call("import_project", R"({"user":")" + to_string(u) + R"(","path":"$W/held"})"), "resolve null");
  const auto permissions = local::load_project_settings(work() / "held").value().permissions;
  EXPECT_EQ(permissions.at(reader), (UserPermissions{true, false, false}));
  EXPECT_EQ(permissions.at(newcomer), UserPermissions::all());
  const auto manifest = local::ProjectManifest::load().value().projects;
  // The folder was registered by initialize_project and then imported twice, yet the manifest
  // lists it once.
  EXPECT_EQ(std::count(manifest.begin(), manifest.end(), work() / "held"), 1);
  EXPECT_EQ(call("import_project", R"({"user":")" + user + R"(","path":"$W/none"})"),
            R"(reject {"Settings":{"Io":"NotFound"}})");

  EXPECT_EQ(call("deregister_project", R"({"project":"$W/held"})"), "resolve null");
  const auto after = local::ProjectManifest::load().value().projects;
  EXPECT_EQ(std::count(after.begin(), after.end(), work() / "held"), 0);
  // Deregistering takes the path out of the manifest and deletes nothing, so the project could be
  // imported again.
  EXPECT_TRUE(fs::exists(work() / "held" / ".zarp"));
}

TEST_F(ProjectUserCommandsTest, DuplicateProjectCopiesBesideTheSourceUnderAFreeName) {
  const fs::path dup = work() / "dup";
  fs::create_directories(dup / "Alpha");
  // Two different users, so that the test can tell whether the copy takes its creator from the
  // source or from whoever is signed in.
  const ResourceId creator = ResourceId::new_v4(), active = ResourceId::new_v4();
  ASSERT_EQ(call("create_project", R"({"user":")" + to_string(creator) + R"(","path":"$W/dup/Alpha"})"),
            "resolve null");

  sign_in(active);
  ASSERT_EQ(call("duplicate_project", R"({"project":"$W/dup/Alpha"})"), "resolve null");
  const fs::path copy = dup / "Alpha (1)";
  // The folder and the name inside the project are chosen separately: the folder gets a number,
  // "Alpha (1)", and the project name gets " - Copy". The source keeps its name.
  EXPECT_EQ(value_text(file_value(local::project_file_path(copy)), "name"), "\"Alpha - Copy\"");
  EXPECT_EQ(value_text(file_value(local::project_file_path(dup / "Alpha")), "name"), "\"Alpha\"");
  const auto settings = local::load_project_settings(copy).value();
  // The copy belongs to the active user, not to the creator of the source, which is why sign_in
  // has to come before the call.
  EXPECT_EQ(settings.creator, UserId::id(active));
  EXPECT_EQ(settings.permissions.at(active), UserPermissions::all());
  EXPECT_EQ(read_text(local::runner_settings_file_path(copy)),
            "{\n  \"python_path\": null,\n  \"r_path\": null,\n  \"continue_on_error\": null,\n  \"max_tasks\": null\n}");
  auto registered = [&](const fs::path& p) {
    const auto m = local::ProjectManifest::load().value().projects;
    return std::find(m.begin(), m.end(), p) != m.end();
  };
  EXPECT_TRUE(registered(copy));

  // The next number is one above the highest in use and not the first free one: with (1) and (3)
  // present the copy becomes "Alpha (4)", although (2) is free. An ordinary empty folder counts as
  // in use as well.
  fs::create_directories(dup / "Alpha (3)");
  ASSERT_EQ(call("duplicate_project", R"({"project":"$W/dup/Alpha"})"), "resolve null");
  EXPECT_TRUE(fs::exists(local::project_file_path(dup / "Alpha (4)")));

  // Runner settings that do not parse: the copy stays on disk, unregistered.
  std::ofstream(local::runner_settings_file_path(dup / "Alpha")) << R"({"max_tasks":0})";
  // A max_tasks of 0 is valid JSON but not a valid setting, so reading the source's file fails.
  // The error names the file in the source, not the one in the copy.
  const std::string answer = call("duplicate_project", R"({"project":"$W/dup/Alpha"})");
  // The fields in declaration order: the path, then the error.
  EXPECT_EQ(answer.rfind(R"(reject {"DuplicateDesktop":{"path":")" +
                             local::runner_settings_file_path(dup / "Alpha").string() + R"(","error":{"Serde":)",
                         0),
            0u)
      << answer;
  // The number goes on from (4) to (5). The copy is made before the settings are read and
  // registration comes last, so the failure leaves a whole project folder that no manifest entry
  // points to.
  EXPECT_TRUE(fs::exists(local::project_file_path(dup / "Alpha (5)")));
  EXPECT_FALSE(registered(dup / "Alpha (5)"));
  // A registered project goes to the recycle bin; the manifest keeps it.
  EXPECT_EQ(call("delete_project", R"x({"project":"$W/dup/Alpha (4)"})x"), "resolve null");
  EXPECT_FALSE(fs::exists(dup / "Alpha (4)"));
  // The folder was moved whole, with its project file inside, and under its own name.
  EXPECT_TRUE(fs::exists(local::project_file_path(trash_files() / "Alpha (4)")));
  EXPECT_TRUE(registered(dup / "Alpha (4)"));
}

TEST_F(ProjectUserCommandsTest, ResourcesPropertiesAndAnalysisRemoval) {
  const std::string unknown = to_string(ResourceId::new_v4());
  EXPECT_EQ(call("project_resources", R"({"project":")" + unknown + "\"}"), "resolve null");
  const std::string gone = call("project_resources", R"({"project":")" + gone_ + "\"}");
  // The answer ends with "Absent" in quotes and the closing bracket, 8 + 1 = 9 characters. This
  // stands for the project's data, as Gone has no data folder.
  EXPECT_EQ(gone.substr(gone.size() - 9), R"("Absent"])") << gone;
  // rfind with position 0 can match only at the very start, so it returns 0 if the text begins
  // with the pattern and npos otherwise. The tests use it in this way wherever only the start of
  // an answer is fixed.
  EXPECT_EQ(call("project_resources", R"({"project":"$P"})").rfind("resolve [\"" + (work() / "P").string() + "\",", 0),
            0u);

  // Properties equal to the stored ones leave the file untouched.
  const fs::path project_file = local::project_file_path(work() / "P");
  // The update is made from the stored file itself, so all its fields are equal by construction
  // and the command has no change to save.
  const std::string stored = json::to_compact(file_value(project_file));
  const auto before = fs::last_write_time(project_file);
  EXPECT_EQ(call("project_properties_update", R"({"update":)" + stored + "}"), "resolve null");
  // An unchanged time of last write shows that the file was not even rewritten with the same
  // content.
  EXPECT_EQ(fs::last_write_time(project_file), before);
  std::string changed = stored;
  // The pattern is 18 characters long: 13 for the quoted key, 1 for the colon and 4 for null. The
  // other fields stay equal, so the update changes the description alone.
  changed.replace(changed.find(R"("description":null)"), 18, R"("description":"d")");
  EXPECT_EQ(call("project_properties_update", R"({"update":)" + changed + "}"), "resolve null");
  EXPECT_EQ(value_text(file_value(project_file), "description"), "\"d\"");
  EXPECT_EQ(value_text(file_value(project_file), "data_root"), "\"data\"");

  // An unlisted, missing file: "analyses.json" is written back as it was.
  const std::string listed = read_text(local::analyses_file_path(work() / "P"));
  EXPECT_EQ(call("project_analysis_remove", R"({"project":"$P","path":"none.py"})"),
            R"(reject {"RemoveFile":"NotFound"})");
  EXPECT_EQ(read_text(local::analyses_file_path(work() / "P")), listed);
  // For a listed script both sides change: the entry leaves "analyses.json" and the file goes to
  // the recycle bin. P has no script after this, which later tests of the suite must not rely on.
  EXPECT_EQ(call("project_analysis_remove", R"({"project":"$P","path":"s.py"})"), "resolve null");
  EXPECT_EQ(read_text(local::analyses_file_path(work() / "P")), "[]");
  EXPECT_FALSE(fs::exists(work() / "P" / "analysis" / "s.py"));
  EXPECT_TRUE(fs::exists(trash_files() / "s.py"));
  EXPECT_EQ(call("project_analysis_remove", R"({"project":")" + unknown + R"(","path":"s.py"})"),
            R"(reject "ProjectNotFound")");
}

TEST_F(ProjectUserCommandsTest, UsersRegisterSignInAndOut) {
  struct Case {
    std::string command, args, answer;
  };
  // These answers need a configuration folder without a "users.json", so no earlier test of the
  // suite may register a user. The first case shows that a bad address is refused for its form,
  // before the missing file plays a part.
  for (const Case& c : std::vector<Case>{
           {"register_user", R"({"email":"not an address"})", R"(reject {"AddUser":"InvalidEmail"})"},
           {"login", R"({"email":"a@b.c"})", R"(reject {"GetUser":{"LoadUserManifest":{"Io":"NotFound"}}})"},
           {"user_count", "{}", R"(reject {"Io":"NotFound"})"},
       }) {
    SCOPED_TRACE(c.command + " " + c.args);
    EXPECT_EQ(call(c.command, c.args), c.answer);
  }
  const std::string registered = call("register_user", R"({"email":"a@b.c"})");
  ASSERT_EQ(registered.rfind("resolve {", 0), 0u) << registered;
  // Skips "resolve ", which is 8 characters, and leaves the JSON of the user.
  const json::Value user = json::parse(registered.substr(8)).value();
  EXPECT_EQ(value_text(user, "name"), "null");
  // Counted at once, before the daemon has seen the file change.
  EXPECT_EQ(call("user_count", "{}"), "resolve 1");
  // Registering also writes the new user into the local configuration, as a login would need to;
  // logout below sets the same field to null.
  EXPECT_EQ(read_text(config() / "local_config.json"), "{\n  \"user\": " + value_text(user, "rid") + "\n}");
  EXPECT_EQ(call("register_user", R"({"email":"a@b.c","name":"A"})"), R"(reject {"AddUser":"EmailAlreadyExists"})");
  EXPECT_EQ(call("register_user", R"({"email":"A@b.c","name":"A"})").rfind("resolve {", 0), 0u);
  EXPECT_EQ(call("login", R"({"email":"a@b.c"})"), registered);
  // The trailing space is not trimmed, so the address matches nobody. With a readable user file
  // this is InvalidCredentials, not the LoadUserManifest error from above.
  EXPECT_EQ(call("login", R"({"email":"a@b.c "})"), R"(reject "InvalidCredentials")");
  EXPECT_EQ(call("user_count", "{}"), "resolve 2");

  // The daemon answers for the active user while it holds the user (once it
  // has seen the file change).
  const ResourceId rid = parse_resource_id(json::from_value<std::string>(*user.find("rid")).value()).value();
  sign_in(rid);
  EXPECT_EQ(await("active_user", "{}", registered), registered);
  // The State now names a user whom the daemon does not know, and the answer is null instead of an
  // error.
  sign_in(ResourceId::new_v4());
  EXPECT_EQ(call("active_user", "{}"), "resolve null");

  // A project on which the user holds a right.
  const std::string none = "resolve []", by_rid = R"({"user":")" + to_string(rid) + "\"}";
  EXPECT_EQ(call("user_projects", by_rid), none);
  auto settings = local::load_project_settings(work() / "Gone").value();
  // A single right is enough for the project to be listed. Gone is used although it has no data
  // folder, since the rights are in its settings file.
  settings.permissions[rid] = UserPermissions{true, false, false};
  ASSERT_TRUE(local::save_project_settings(settings, work() / "Gone").ok());
  std::string projects;
  // Waits for any answer other than the empty list, because the full text with the project's
  // properties is not spelled out here; the next line then checks how it begins.
  zarp::testing::wait_until([&] { return (projects = call("user_projects", by_rid)) != none; });
  EXPECT_EQ(projects.rfind("resolve [[\"" + (work() / "Gone").string() + "\",{", 0), 0u) << projects;

  EXPECT_EQ(call("logout", "{}"), "resolve null");
  EXPECT_EQ(read_text(config() / "local_config.json"), "{\n  \"user\": null\n}");
  // logout changes an existing file and does not make one, so without the file it answers
  // NotFound.
  fs::remove(config() / "local_config.json");
  EXPECT_EQ(call("logout", "{}"), R"(reject {"Io":"NotFound"})");

  // An address that two users share, in a hand-edited file.
  const std::string users = read_text(config() / "users.json");
  std::string twice = users;
  twice.replace(twice.find("A@b.c"), 5, "a@b.c");
  std::ofstream(config() / "users.json") << twice;
  EXPECT_EQ(call("login", R"({"email":"a@b.c"})"), R"(reject {"GetUser":"DuplicateEmail"})");
  // The saved text is put back, so that later tests do not meet two users with one address.
  std::ofstream(config() / "users.json") << users;
}

TEST_F(ProjectUserCommandsTest, SettingsAtEveryLevel) {
  // No one is signed in yet, so there are no settings to show; the same call after sign_in gives
  // the defaults, although the user has no file.
  EXPECT_EQ(call("user_settings", "{}"), "resolve null");
  const ResourceId user = ResourceId::new_v4();
  const std::string id = to_string(user);
  sign_in(user);
  EXPECT_EQ(call("user_settings", "{}"),
            R"(resolve {"desktop":{"Ok":{"input_debounce_ms":250}},"runner":{"Ok":{"python_path":null,"r_path":null,)"
            R"("continue_on_error":false,"max_tasks":null}},"analysis":{"Ok":{"disable_analysis_after":"False"}}})");
  EXPECT_EQ(call("user_settings_analysis_update",
                 R"({"user":")" + id + R"(","update":{"disable_analysis_after":"Success"}})"),
            "resolve null");
  // The update was for the analysis section, but it is checked in the desktop file: both sections
  // are kept in one file. The first write therefore also stores the default 250 for the section
  // that was not updated.
  const fs::path desktop_file = settings_files::user_desktop_settings_path(user).value();
  EXPECT_EQ(desktop_file, root_ / "config" / "zarp-desktop" / "settings" / (id + ".json"));
  EXPECT_EQ(read_text(desktop_file), "{\n  \"input_debounce_ms\": 250,\n  \"disable_analysis_after\": \"Success\"\n}");

  // Two updates of one file at once keep both values.
  auto debounce = harness_->send("user_settings_desktop_update",
                                 json::parse(R"({"user":")" + id + R"(","update":{"input_debounce_ms":40}})").value());
  auto analysis = harness_->send(
      "user_settings_analysis_update",
      json::parse(R"({"user":")" + id + R"(","update":{"disable_analysis_after":"True"}})").value());
  // Both commands were sent before either answer is awaited, so they may overlap. Each one reads
  // the file, changes its part and writes it whole; if they did not take turns, the later write
  // could bring back the old value of the other.
  EXPECT_EQ(debounce.get(), "resolve null");
  EXPECT_EQ(analysis.get(), "resolve null");
  EXPECT_EQ(read_text(desktop_file), "{\n  \"input_debounce_ms\": 40,\n  \"disable_analysis_after\": \"True\"\n}");

  // The value 0 is refused while the arguments are read, before the command runs, so the error
  // names the argument "update" and no file is made.
  const std::string refused = call(
      "user_settings_runner_update",
      R"({"user":")" + id + R"(","update":{"python_path":null,"r_path":null,"continue_on_error":true,"max_tasks":0}})");
  EXPECT_EQ(refused.rfind("reject \"invalid args `update`", 0), 0u) << refused;
  EXPECT_FALSE(fs::exists(settings_files::user_runner_settings_path(user).value()));
  // Fields left out of the update, here r_path and max_tasks, are accepted as unset.
  EXPECT_EQ(call("user_settings_runner_update",
                 R"({"user":")" + id + R"(","update":{"python_path":"/py","continue_on_error":true}})"),
            "resolve null");
  // The runner settings are below zarp-local and the desktop settings below zarp-desktop. Both
  // files are named after the user id, so only the folder tells them apart.
  EXPECT_EQ(settings_files::user_runner_settings_path(user).value(), config() / "settings" / (id + ".json"));
  EXPECT_EQ(settings_files::user_runner_settings_or_default(user).value().python_path, fs::path("/py"));

  // A damaged desktop file: both of its sections carry the error, and an
  // update leaves the file for the user to see.
  std::ofstream(desktop_file) << "{";
  // The runner section comes from a file of its own and still answers Ok, with the path stored
  // above. An error in one section does not make the whole command fail.
  const std::string damaged = call("user_settings", "{}");
  EXPECT_EQ(damaged.rfind(R"(resolve {"desktop":{"Err":{"Serde":)", 0), 0u) << damaged;
  EXPECT_NE(damaged.find(R"("runner":{"Ok":{"python_path":"/py")"), std::string::npos) << damaged;
  EXPECT_EQ(call("user_settings_desktop_update", R"({"user":")" + id + R"(","update":{"input_debounce_ms":1}})")
                .rfind(R"(reject {"Serde":)", 0),
            0u);
  EXPECT_EQ(read_text(desktop_file), "{");

  // For a project, unset values are null, where the user level above fills in defaults such as
  // false or 250. Null here lets a reader tell "not set for this project" from a chosen value.
  EXPECT_EQ(call("project_settings", R"({"project":"$W/R"})"),
            R"(resolve {"desktop":{"Ok":{"asset_drag_drop_kind":null}},"runner":{"Ok":{"python_path":null,)"
            R"("r_path":null,"continue_on_error":null,"max_tasks":null}},"analysis":{"Ok":{"disable_analysis_after":null}}})");
  EXPECT_EQ(call("project_settings_runner_update",
                 R"({"project":"$W/R","update":{"python_path":null,"r_path":null,"continue_on_error":true,"max_tasks":4}})"),
            "resolve null");
  EXPECT_EQ(read_text(local::runner_settings_file_path(work() / "R")),
            "{\n  \"python_path\": null,\n  \"r_path\": null,\n  \"continue_on_error\": true,\n  \"max_tasks\": 4\n}");
  EXPECT_EQ(call("project_settings_desktop_update", R"({"project":"$W/R","update":{"asset_drag_drop_kind":"k"}})"),
            "resolve null");
  // Sets a null on purpose: the analysis section shares the file with the desktop section, and the
  // "k" written just before must still be there afterwards.
  EXPECT_EQ(call("project_settings_analysis_update", R"({"project":"$W/R","update":{"disable_analysis_after":null}})"),
            "resolve null");
  EXPECT_EQ(read_text(local::desktop_settings_file_path(work() / "R")),
            "{\n  \"asset_drag_drop_kind\": \"k\",\n  \"disable_analysis_after\": null\n}");

  EXPECT_EQ(call("app_settings", "{}"), R"(resolve {"update_channel":"stable"})");
  EXPECT_EQ(call("app_settings_update", R"({"update":{"update_channel":"none"}})"), "resolve null");
  EXPECT_EQ(call("app_settings", "{}"), R"(resolve {"update_channel":"none"})");
}

// Needs neither the daemon nor the harness, so it is a plain test with a temporary folder of its
// own.
TEST(DesktopSettingsStore, IsRewrittenWholeEvenWhenDamaged) {
  char tmpl[] = "/tmp/zarp-store-XXXXXX";
  const fs::path folder = mkdtemp(tmpl);
  const fs::path file = folder / "desktop_settings.json";
  std::ofstream(file) << "{damaged";
  shell::KeyValueStoreFile store(file);
  // Reading a damaged store is an error, but replace_all does not depend on the old content, so it
  // can bring the file back to a valid state.
  EXPECT_FALSE(store.get("update_channel").ok());
  ASSERT_TRUE(store.replace_all("update_channel", json::Value("debug")).ok());
  EXPECT_EQ(read_text(file), "{\n  \"update_channel\": \"debug\"\n}");
  // A store without a path can be constructed; the error comes only when something is to be
  // written.
  EXPECT_EQ(shell::KeyValueStoreFile(std::nullopt).replace_all("update_channel", json::Value("debug")).error(),
            ErrorKind::NotFound);
  fs::remove_all(folder);
}

TEST_F(ProjectUserCommandsTest, RefusalsChangeNoFile) {
  // A ".zarp" folder alone does not make a project: "stray" has no files in it and is not in the
  // manifest.
  fs::create_directories(work() / "stray" / ".zarp");
  // This id is used as a user, as an analysis and as a project, and is unknown in each role. The
  // signed-in user gets another new id, so that updates for this one meet NotActiveUser.
  const std::string other = to_string(ResourceId::new_v4());
  sign_in(ResourceId::new_v4());
  const std::string p_file = json::to_compact(file_value(local::project_file_path(work() / "P")));
  // Puts another root into the stored properties by replacing the text from the colon to the next
  // comma: "data_root":"data", becomes "data_root":"/abs",. The field must be followed by another
  // one and its value must hold no comma, or the wrong piece is cut out.
  auto with_root = [&](std::string_view key, std::string_view root) {
    std::string update = p_file;
    const std::string mark = "\"" + std::string(key) + "\":";
    const size_t at = update.find(mark) + mark.size();
    update.replace(at, update.find(',', at) - at, "\"" + std::string(root) + "\"");
    return R"({"update":)" + update + "}";
  };
  struct Case {
    std::string command, args, answer;
  };
  // Taken after "stray" was made, and compared once after all the cases. If it differs, run the
  // cases singly to find which one wrote something.
  const auto before = snapshot(work());
  // The refused roots cover different ways out: an absolute path, a direct "..", and one hidden
  // behind a folder, where "a/../../x" goes into a, back, and then above the project.
  for (const Case& c : std::vector<Case>{
           {"delete_project", R"({"project":"$W/stray"})", R"(reject "ProjectNotFound")"},
           {"delete_project", R"({"project":"$W/P/data"})", R"(reject "ProjectNotFound")"},
           {"duplicate_project", R"({"project":"$W/stray"})", R"(reject "ProjectNotFound")"},
           {"project_settings", R"({"project":"$W/stray"})", R"(reject "ProjectNotFound")"},
           {"project_settings_desktop_update", R"({"project":"$W/stray","update":{"asset_drag_drop_kind":"k"}})",
            R"(reject "ProjectNotFound")"},
           {"project_settings_runner_update",
            R"({"project":"$W/stray","update":{"python_path":null,"r_path":null,"continue_on_error":null,"max_tasks":null}})",
            R"(reject "ProjectNotFound")"},
           {"project_properties_update", with_root("data_root", "/abs"), R"(reject "InvalidPath")"},
           {"project_properties_update", with_root("data_root", "../x"), R"(reject "InvalidPath")"},
           {"project_properties_update", with_root("analysis_root", "a/../../x"), R"(reject "InvalidPath")"},
           // A root names a folder below the project folder, never the
           // project folder itself nor its records.
           {"project_properties_update", with_root("data_root", ".zarp"), R"(reject "InvalidPath")"},
           {"project_properties_update", with_root("data_root", "d/.zarp"), R"(reject "InvalidPath")"},
           {"project_properties_update", with_root("data_root", ""), R"(reject "InvalidPath")"},
           {"project_properties_update", with_root("data_root", "."), R"(reject "InvalidPath")"},
           {"project_properties_update", with_root("analysis_root", ".zarp"), R"(reject "InvalidPath")"},
           {"project_properties_update", with_root("analysis_root", "."), R"(reject "InvalidPath")"},
           {"project_properties_update", with_root("analysis_root", ""), R"(reject "InvalidPath")"},
           {"project_properties_update", with_root("analysis_root", "./"), R"(reject "InvalidPath")"},
           {"user_settings_desktop_update", R"({"user":")" + other + R"(","update":{"input_debounce_ms":1}})",
            R"(reject "NotActiveUser")"},
           {"user_settings_runner_update",
            R"({"user":")" + other + R"(","update":{"python_path":null,"r_path":null,"continue_on_error":true}})",
            R"(reject "NotActiveUser")"},
           {"project_analysis_remove", R"({"project":"$P","path":"../data/a"})", R"(reject "InvalidPath")"},
           {"project_analysis_remove", R"({"project":"$P","path":"/etc/passwd"})", R"(reject "InvalidPath")"},
           {"project_analysis_remove", R"({"project":"$P","path":""})", R"(reject "InvalidPath")"},
           {"analysis_toggle_associations",
            R"({"project":"$W/T","root":"/../..","analysis":")" + other + R"(","enable":true})",
            R"(reject "InvalidPath")"},
           {"analysis_toggle_associations",
            R"({"project":"$W/stray","root":"/","analysis":")" + other + R"(","enable":true})",
            R"(reject "ProjectNotFound")"},
           {"remove_all_project_analysis_associations", R"({"project":")" + other + "\"}",
            R"(reject "ProjectNotFound")"},
       }) {
    SCOPED_TRACE(c.command + " " + c.args);
    EXPECT_EQ(call(c.command, c.args), c.answer);
  }
  EXPECT_EQ(snapshot(work()), before);
  // The snapshot covers the work folder only, and user settings are stored below config, so the
  // two possible files are checked by themselves.
  EXPECT_FALSE(fs::exists(root_ / "config" / "zarp-desktop" / "settings" / (other + ".json")));
  EXPECT_FALSE(fs::exists(config() / "settings" / (other + ".json")));
}

// A root written into "project.json" by hand that names the project folder
// itself: no command that removes files reaches the data folder or the
// records through it.
TEST_F(ProjectUserCommandsTest, ARootWrittenByHandThatNamesTheProjectFolderIsRefused) {
  const fs::path folder = work() / "R";
  // The stored properties are kept so that R can be put back at the end; the association test
  // after this one uses R again.
  const Project kept = local::load_project_properties(folder).value();
  daemon_client::Client probe(options());
  // Waits until the daemon reports exactly the properties just written. Before that, a command
  // could be answered with the old roots, and the refusals would show nothing about the new ones.
  // A failed query or an unknown project counts as "not yet".
  auto holds = [&](const Project& p) {
    return zarp::testing::wait_until([&] {
      auto found = probe.project.get_by_id(parse_resource_id(r_).value());
      if (!found.ok() || !found.value()) return false;
      auto props = daemon_client::properties(found.value()->second);
      return props.ok() && *props.value() == p;
    });
  };
  // The two removals are made in each case. An empty string in "added" or "cleared" means that
  // this call is left out, so such a case claims nothing about it.
  struct Case {
    std::string data_root, analysis_root, analysis_removed, asset_removed, added = "", cleared = "";
  };
  const std::string refused = R"(reject "InvalidPath")";
  // With the analysis root "." the script path "data" would mean the data folder itself; with the
  // data root "." the asset "data" in the container "/" would. The other removal of each case has
  // a valid root: the asset one finds no "data" inside the data folder and resolves without a
  // change, and the analysis one stops at R's missing "analyses.json".
  for (const Case& c : std::vector<Case>{
           {"data", ".", refused, "resolve null", refused},
           {"data", "", refused, "resolve null"},
           {".", "analysis", R"(reject {"AnalysesFile":{"Io":"NotFound"}})", refused, "", refused},
       }) {
    SCOPED_TRACE(c.data_root + " " + c.analysis_root);
    Project by_hand = kept;
    by_hand.data_root = c.data_root;
    by_hand.analysis_root = fs::path(c.analysis_root);
    ASSERT_TRUE(local::save_project_properties(folder, by_hand).ok());
    ASSERT_TRUE(holds(by_hand));
    // Taken after the changed roots were saved and seen, so the comparison below shows only what
    // the commands did.
    const auto before = snapshot(folder);
    EXPECT_EQ(call("project_analysis_remove", R"({"project":")" + r_ + R"(","path":"data"})"), c.analysis_removed);
    EXPECT_EQ(call("asset_remove_file", R"({"project":")" + r_ + R"(","container":"/","asset":"data"})"),
              c.asset_removed);
    if (!c.added.empty()) {
      EXPECT_EQ(call("project_add_analyses", R"({"project":")" + r_ + R"(","resources":[{"path":")" +
                                                (work() / "R" / "data").string() +
                                                R"(","parent":"/","action":"Copy"}]})"),
                c.added);
    }
    if (!c.cleared.empty()) {
      EXPECT_EQ(call("remove_all_project_analysis_associations", R"({"project":")" + r_ + "\"}"), c.cleared);
    }
    EXPECT_EQ(snapshot(folder), before);
  }
  ASSERT_TRUE(local::save_project_properties(folder, kept).ok());
  // Waits once more, so that the next test does not start while the daemon still holds the changed
  // roots.
  ASSERT_TRUE(holds(kept));
}

TEST_F(ProjectUserCommandsTest, AssociationsAreToggledAndClearedAcrossTheTree) {
  const fs::path t = work() / "T" / "data";
  const std::string g_before = read_text(local::container_file_path(t / "a" / "g"));
  const std::string x = to_string(analysis_x_);
  const std::string toggle = R"({"project":"$W/T","root":"/","analysis":")" + x + R"(","enable":true})";
  // The expected answer names "plain" alone. ".hidden" and "skipped" have no container either, so
  // a walk that did not leave them out would add them to this list.
  const std::string plain = R"(reject {"Container":[[")" + (t / "plain").string() + R"(",{"Io":"NotFound"}]]})";
  EXPECT_EQ(call("analysis_toggle_associations", toggle), plain);
  const auto a = local::load_container_properties(t / "a").value().analyses;
  ASSERT_EQ(a.size(), 2u);
  // The reject above does not undo or stop the rest of the work: X in "a" is switched on although
  // "plain" failed. Only the flag changes, and the 2 stays.
  EXPECT_EQ(a[0], (AnalysisAssociation{analysis_x_, true, 2}));
  // Y is associated with the same folder, but the toggle was for X, so it is still off.
  EXPECT_FALSE(a[1].autorun);
  // The container "a/g" was visited but has no association with X. None is added, and the text of
  // its file stays the same.
  EXPECT_EQ(read_text(local::container_file_path(t / "a" / "g")), g_before);
  // Done already: nothing changes the second time; a sub-tree holds no plain folder.
  const std::string a_after = read_text(local::container_file_path(t / "a"));
  EXPECT_EQ(call("analysis_toggle_associations",
                 R"({"project":"$W/T","root":"/a","analysis":")" + x + R"(","enable":true})"),
            "resolve null");
  EXPECT_EQ(read_text(local::container_file_path(t / "a")), a_after);
  // A root that does not exist in the tree is not an error here: there is nothing to toggle, so
  // the command resolves.
  EXPECT_EQ(call("analysis_toggle_associations",
                 R"({"project":"$W/T","root":"/missing","analysis":")" + x + R"(","enable":true})"),
            "resolve null");

  // Gone is a known project without a data folder, so there is no tree to go through. This is a
  // different answer from ProjectNotFound, which an unknown id gets.
  EXPECT_EQ(call("remove_all_project_analysis_associations", R"({"project":")" + gone_ + "\"}"),
            R"(reject "GraphNotPresent")");
  const std::string bad = call("remove_all_project_analysis_associations", R"({"project":")" + r_ + "\"}");
  EXPECT_EQ(bad.rfind(R"(reject {"Update":[{"Io":)", 0), 0u) << bad;
  // Two errors in the list would be joined by "},{", so its absence shows that "bad" is the only
  // container that failed.
  EXPECT_EQ(bad.find("},{"), std::string::npos) << bad;
  // The empty name stands for the data folder itself. The association with X that SetUpTestSuite
  // gave to "x" is gone, although its neighbour "bad" could not be read.
  for (const char* c : {"", "x"})
    EXPECT_TRUE(local::load_container_properties(work() / "R" / "data" / c).value().analyses.empty()) << c;
}

}  // namespace
}  // namespace zarp::desktop::testing
