// The file-system commands stay inside their project: no command writes,
// moves or trashes through a link, into a metadata folder or out of the data
// tree, and none is led outside by a link planted while it runs; a copied
// file takes its name only whole. Against the real daemon, as in
// fs_commands_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "desktop/app/src/shell/gio_trash.h"
#include "desktop/app/tests/fs_commands_fixture.h"

namespace zarp::desktop::testing {
namespace {

// A suite of its own, with its own daemon, so that it runs beside the others.
class ConfinedCommandsTest : public FileCommandsTest {};

// A reply with its value's objects in key order, so that replies compare
// by what they hold.
std::string normal_reply(const std::string& reply) {
  // Splits off the verdict and rewrites only the JSON behind it. A reply with neither word in
  // front, or with a rest that is not valid JSON, is returned unchanged and is then compared as
  // plain text.
  for (const std::string head : {"resolve ", "reject "})
    if (reply.starts_with(head))
      if (auto v = json::parse(reply.substr(head.size())); v.ok()) return head + json::to_compact(v.value());
  return reply;
}

// The user's folder that no command may change: "elsewhere/" beside the
// projects, a container with a sub-container, a script and a file.
fs::path elsewhere() { return DaemonProjects::root_ / "elsewhere"; }
// Starts from nothing each time, so that a change made in one case cannot hide in the next one's
// starting state. It returns void because ASSERT_TRUE can only be used in such functions.
void lay_out_elsewhere() {
  fs::remove_all(elsewhere());
  fs::create_directories(elsewhere());
  ASSERT_TRUE(local::create_child_container_folder(elsewhere()).ok());
  ASSERT_TRUE(local::create_child_container_folder(elsewhere() / "sub").ok());
  write_file(elsewhere() / "victim.txt", "the user's own");
  write_file(elsewhere() / "s.py", "print('elsewhere')");
  write_file(elsewhere() / "sub" / "keep.csv", "1,2");
}

TEST_F(ConfinedCommandsTest, NoCommandLeadsOutOfItsProject) {
  // This harness trashes through GioTrash. The last case needs a trash that works, as it expects
  // the link to be gone from the data folder afterwards.
  Harness trashing(HarnessOptions{{2, 2}, client_options(), std::make_shared<shell::GioTrash>(), nullptr});
  ASSERT_TRUE(trashing.setup().ok());
  const std::string add = "add_file_system_resources";
  // Builds the arguments for a single resource. "$P" and "$R" stay in the text until expand() is
  // applied in the loop, as they do in the expected answers.
  auto analyses = [](const std::string& path, const std::string& parent, const std::string& action) {
    return R"({"project":"$P","resources":[{"path":")" + path + R"(","parent":")" + parent + R"(","action":")" +
           action + R"("}]})";
  };
  // `why` labels a failure. In `files` an empty text means that nothing may stand at the path,
  // "<kept>" that a regular file must still be there, and other text is the file's exact content.
  struct Case {
    std::string why, command, args, answer;
    std::map<fs::path, std::string> files;  // what must stand where afterwards ("" absent)
  };
  // "/evil" and "/ext" are links to the user's folder, so a path that goes through them is
  // refused, and so is a path into a metadata or temporary folder. Trashing "/evil" itself
  // succeeds, because that removes the link and not what it points to. A dangling link still holds
  // its name: with "c.txt" taken by one, the copy lands in "c (1).txt". Where several resources
  // fail, the errors must keep the order of the request, here notes.txt, gone.py, run.py.
  for (const Case& c : std::vector<Case>{
           {"a file copied through a link", add, resources({resource("$R/outside/a.txt", "/evil", "Copy")}),
            R"(reject "InvalidPath")", {}},
           {"a file moved below a link", add, resources({resource("$R/outside/a.txt", "/evil/sub", "Move")}),
            R"(reject "InvalidPath")", {{out() / "a.txt", "outside a.txt"}}},
           {"a folder copied through a link", add, resources({resource("$R/outside/folder.py", "/evil", "Copy")}),
            R"(reject "InvalidPath")", {}},
           {"a container created below a link", "create_child_container", R"({"project":"$P","path":"/evil/new"})",
            R"(reject "InvalidPath")", {}},
           {"a container below a link trashed", "container_trash", R"({"project":"$P","container":"/evil/sub"})",
            R"(reject "InvalidPath")", {}},
           {"a container below a link duplicated", "container_duplicate",
            R"({"project":"$P","container":"/evil/sub"})", R"(reject "InvalidPath")", {}},
           {"a container whose folder is a link", "container_properties_update",
            R"({"project":"$P","container":"/evil","properties":{"name":"x","kind":null,"description":null,)"
            R"("tags":[],"metadata":{}}})",
            R"(reject "InvalidPath")", {}},
           {"a script copied through a link of the analysis folder", "project_add_analyses",
            analyses("$R/outside/run.py", "/ext", "Copy"), R"(reject "InvalidPath")", {}},
           {"a file copied into a metadata folder", add, resources({resource("$R/outside/a.txt", "/a/.zarp", "Copy")}),
            R"(reject "InvalidPath")", {{local::app_dir_path(data() / "a") / "a.txt", ""}}},
           {"a container created in a metadata folder", "create_child_container",
            R"({"project":"$P","path":"/a/.zarp/x"})", R"(reject "InvalidPath")",
            {{local::app_dir_path(data() / "a") / "x", ""}}},
           {"a metadata folder trashed", "container_trash", R"({"project":"$P","container":"/a/.zarp"})",
            R"(reject "InvalidPath")", {{local::container_file_path(data() / "a"), "<kept>"}}},
           {"the root's metadata folder trashed", "container_trash", R"({"project":"$P","container":"/.zarp"})",
            R"(reject "InvalidPath")", {{local::container_file_path(data()), "<kept>"}}},
           {"an asset's file below a link trashed", "asset_remove_file",
            R"({"project":"$P","container":"/","asset":"evil/sub/keep.csv"})", R"(reject "InvalidPath")", {}},
           {"an analysis below a link of the analysis folder removed", "project_analysis_remove",
            R"({"project":"$P","path":"ext/s.py"})", R"(reject "InvalidPath")",
            {{local::analyses_file_path(root_ / "p"), "[]"}}},
           {"a temporary folder named", "container_duplicate", R"({"project":"$P","container":"/.~zarptmp.abcdef"})",
            R"(reject "InvalidPath")", {}},
           {"a link to an ancestor copied", add, resources({resource("$R/outside/loop", "/a", "Copy")}),
            R"(reject [["$R/outside/loop","InvalidInput"]])", {{data() / "a" / "loop", ""}}},
           {"a link to the container itself copied", add, resources({resource("$R/outside/here", "/a", "Copy")}),
            R"(reject [["$R/outside/here","InvalidInput"]])", {{data() / "a" / "here", ""}}},
           {"a name held by a dangling link", add, resources({resource("$R/outside/c.txt", "/a", "Copy")}),
            "resolve null", {{data() / "a" / "c (1).txt", "outside c.txt"}}},
           {"a dropped link moved as an analysis", "project_add_analyses", analyses("$R/outside/l.py", "/", "Move"),
            R"(reject {"update_analyses":null,"fs":[{"path":"$R/outside/l.py","error":"Unsupported"}]})",
            {{analysis() / "l.py", ""}, {analysis() / "s.py", ""}}},
           {"failures in request order", "project_add_analyses",
            R"({"project":"$P","resources":[{"path":"$R/outside/notes.txt","parent":"/","action":"Copy"},)"
            R"({"path":"$R/outside/gone.py","parent":"/","action":"Copy"},)"
            R"({"path":"$R/outside/run.py","parent":"/none","action":"Copy"}]})",
            R"(reject {"update_analyses":null,"fs":[{"path":"$R/outside/notes.txt","error":"InvalidFilename"},)"
            R"({"path":"$R/outside/gone.py","error":"NotFound"},{"path":"$R/outside/run.py","error":"NotFound"}]})",
            {}},
           {"the link itself trashed", "container_trash", R"({"project":"$P","container":"/evil"})", "resolve null",
            {{data() / "evil", ""}}},
       }) {
    SCOPED_TRACE(c.why);
    // The files are laid out anew for each case, since some cases move or trash things. The links
    // come after that: creating one throws if its name is still taken, so nothing of the previous
    // case may be left at these places.
    lay_out_files();
    lay_out_elsewhere();
    fs::create_directory_symlink(elsewhere(), data() / "evil");
    fs::create_directory_symlink(elsewhere(), analysis() / "ext");
    // "loop" points to the data root, which contains the target "/a", and "here" points to "/a"
    // itself. Following either while copying into "/a" would mean copying a folder into itself.
    fs::create_directory_symlink(data(), out() / "loop");
    fs::create_directory_symlink(data() / "a", out() / "here");
    fs::create_symlink(root_ / "nowhere", data() / "a" / "c.txt");
    fs::create_symlink(elsewhere() / "s.py", out() / "l.py");
    // Taken once everything is laid out, so that a difference found later comes from the command
    // alone.
    const auto before = entries_with_times(elsewhere());
    // Both sides are normalised, so the order of keys in an error object does not decide the
    // comparison.
    EXPECT_EQ(normal_reply(trashing.invoke_json(c.command, expand(c.args))), normal_reply(expand(c.answer)));
    EXPECT_EQ(entries_with_times(elsewhere()), before);
    // Checked after every case, not just the one that tries to move this link: a refused move must
    // leave the link in place and pointing to the same script.
    EXPECT_EQ(fs::read_symlink(out() / "l.py"), elsewhere() / "s.py");
    for (const auto& [path, text] : c.files) {
      if (text.empty())
        EXPECT_FALSE(entry_taken(path)) << path;
      else if (text == "<kept>")
        EXPECT_TRUE(fs::is_regular_file(path)) << path;
      else
        EXPECT_EQ(read_text(path), text) << path;
    }
  }
}

// A thread that keeps trying `plant` until it succeeds or is told to stop.
class Planter {
 public:
  // The thread starts inside the constructor and reads `stop_` at once. That works because `stop_`
  // is declared before `thread_` and is therefore initialised first. What `plant` refers to must
  // outlive this object.
  explicit Planter(std::function<bool()> plant)
      : thread_([this, plant = std::move(plant)] {
          while (!stop_.load() && !plant()) {
          }
        }) {}
  // Joins before the members are destroyed. After the end of a Planter's scope its thread is
  // finished, so the tests can read what it wrote without a lock.
  ~Planter() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ConfinedCommandsTest, ALinkPlantedDuringACopyIsNeverWrittenThrough) {
  lay_out_elsewhere();
  // The extra files f0.txt to f29.txt make the copy take longer, which gives the planter time to
  // claim the name x.txt while the command is running.
  for (int i = 0; i < 30; ++i) write_file(out() / "tree" / ("f" + std::to_string(i) + ".txt"), "f");
  write_file(out() / "tree" / "x.txt", "x");
  const auto before = entries_with_times(elsewhere());
  const fs::path planted = data() / "a" / "tree" / "x.txt";
  int hits = 0;
  // Which side gets the name first is up to the scheduler, so the race is run many times and
  // either result is accepted, as long as the answer matches it.
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // Removes the previous round's copy. Otherwise the planter would find x.txt taken at once and
    // stop. remove_all deletes a planted link itself and does not follow it.
    fs::remove_all(data() / "a" / "tree");
    std::string answer;
    {
      // Until the command has made the folder "tree", symlink fails for want of a parent and is
      // tried again. EEXIST means that the copy got the name first, so the planter gives up.
      Planter planter([&] { return ::symlink((elsewhere() / "victim.txt").c_str(), planted.c_str()) == 0 || errno == EEXIST; });
      answer = call("add_file_system_resources", resources({resource("$R/outside/tree", "/a", "Copy")}));
    }
    // The planter has been joined, so the state is settled. If the link won, the copy must report
    // x.txt as AlreadyExists; if the file won, it must hold its full content.
    if (fs::is_symlink(planted)) {
      ++hits;
      EXPECT_EQ(answer, expand(R"(reject [["$R/outside/tree/x.txt","AlreadyExists"]])"));
    } else {
      EXPECT_EQ(answer, "resolve null");
      EXPECT_EQ(read_text(planted), "x");
    }
    EXPECT_EQ(entries_with_times(elsewhere()), before);
  }
  // Reported and not asserted, because the timing of the threads decides how often the link wins.
  RecordProperty("planted", hits);
}

TEST_F(ConfinedCommandsTest, AStagingFolderSwappedForALinkIsNeverWrittenThroughNorMoved) {
  lay_out_elsewhere();
  const auto before = entries_with_times(elsewhere());
  int hits = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // Frees the name that the duplicate takes, so that every round produces "Sample (2)" again and
    // the checks below look at the right folder.
    fs::remove_all(data() / "Sample (2)");
    std::string answer;
    // An ordinary bool is enough: the planter's thread writes it, and the test reads it after the
    // block has ended and the thread is joined.
    bool swapped = false;
    {
      // The staging folder "data" inside the temporary folder, once it is
      // there, is moved aside and a link to the user's folder put in its
      // place.
      Planter planter([&] {
        std::error_code ec;
        // With an error code the iterator's constructor does not throw; if the folder cannot be
        // opened the loop has no entries and the planter simply tries again.
        for (const auto& e : fs::directory_iterator(data(), ec)) {
          if (!e.path().filename().native().starts_with(local::kTmpPrefix)) continue;
          // The rename fails as long as the temporary folder exists but "data" inside it does not.
          // Returning false makes the planter look again.
          if (::rename((e.path() / "data").c_str(), (e.path() / "aside").c_str()) != 0) return false;
          // Moved aside, the staging folder is disturbed whether or not the
          // link then takes its place before the command makes it again.
          swapped = true;
          (void)::symlink(elsewhere().c_str(), (e.path() / "data").c_str());
          return true;
        }
        return false;
      });
      answer = call("container_duplicate", R"({"project":"$P","container":"/Sample"})");
    }
    hits += swapped;
    // Success is demanded only for an undisturbed round. After a swap the answer may vary, and the
    // checks below hold in both cases: the user's folder is unchanged, the result is no link, and
    // no temporary folder remains.
    if (!swapped) {
      EXPECT_EQ(answer, "resolve null");
    }
    EXPECT_EQ(entries_with_times(elsewhere()), before);
    EXPECT_FALSE(fs::is_symlink(data() / "Sample (2)"));
    EXPECT_FALSE(has_tmp_folder(data()));
  }
  RecordProperty("swapped", hits);
}

TEST_F(ConfinedCommandsTest, ACopiedFileTakesItsNameOnlyWhole) {
  // While the bytes are copied, nothing stands under the new name; a copy
  // that fails midway leaves no part of the file, under any name.
  static fs::path target;
  // Static, because the hook is a plain function pointer and its lambda can capture nothing. They
  // are set again below so that a repeated run of the test starts from zero.
  static int looked = 0;
  static bool seen = false;
  target = data() / "a" / "sub" / "a.txt";
  looked = 0;
  seen = false;
  {
    // Looks for the target name each time a block is about to be copied and then does the real
    // copy. The null offsets make copy_file_range use and advance the positions of both
    // descriptors, so successive calls continue where the last one ended.
    platform::ScopedFileCall watch(&platform::FileCalls::copy_range, +[](int in, int out_fd, size_t n) -> ssize_t {
      ++looked;
      seen = seen || entry_taken(target);
      return ::copy_file_range(in, nullptr, out_fd, nullptr, n, 0);
    });
    EXPECT_EQ(call("add_file_system_resources", resources({resource("$R/outside/a.txt", "/a/sub", "Copy")})),
              "resolve null");
  }
  // Without at least one look, `seen` being false would prove nothing: the copy could have gone
  // some other way than through this hook.
  EXPECT_GT(looked, 0);
  EXPECT_FALSE(seen);
  EXPECT_EQ(read_text(target), "outside a.txt");

  // Taken after the first copy, so a.txt belongs to the expected state and only traces of the
  // failing copy can make a difference.
  const auto names_before = snapshot(data() / "a" / "sub");
  {
    // Fails the first block as a full disk would. ENOSPC must reach the caller as "StorageFull"
    // for that resource.
    platform::ScopedFileCall fail(&platform::FileCalls::copy_range, +[](int, int, size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    });
    EXPECT_EQ(call("add_file_system_resources", resources({resource("$R/outside/b.txt", "/a/sub", "Copy")})),
              expand(R"(reject [["$R/outside/b.txt","StorageFull"]])"));
  }
  // Compares the whole folder and not just the name b.txt, so a partial file left under a
  // temporary name would be found as well.
  EXPECT_EQ(snapshot(data() / "a" / "sub"), names_before);
}

}  // namespace
}  // namespace zarp::desktop::testing
