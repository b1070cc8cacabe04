// The commands that bring files into projects, duplicate containers and reach
// the operating system, through the harness: add_file_system_resources,
// container_duplicate and project_add_analyses against the real daemon (on
// free ports, started once per suite), the dialogs, file_size, open_file and
// target_os without one. What they answer and what they leave on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "desktop/app/src/commands/container_duplicate.h"
#include "desktop/app/src/shell/xdg_opener.h"
#include "desktop/app/tests/fs_commands_fixture.h"
#include "local/src/project/project_settings_files.h"
#include "platform/tests/wait_until.h"

namespace zarp::desktop::testing {
namespace {

// Each row starts from a fresh layout, sends one call and compares the exact answer, then looks at
// the named files. In an answer, a list of pairs holds the resources that failed, with each path
// spelled as it was sent. A bare string such as "InvalidPath" rejects the whole call.
TEST_F(FileCommandsTest, AddedFilesGetFreeNamesAndNothingIsEverReplaced) {
  const fs::path a = data() / "a";
  // The link lies beside "p" and "outside", so neither the layout of a row nor the snapshot
  // touches it. It gives "data/a" a second spelling, which a plain comparison of path texts would
  // take for another folder.
  fs::create_directory_symlink(a, root_ / "alias");
  // An entry with this mark is not looked at itself and does not count as a change, so the
  // comparison of both trees decides. The row with the unknown project holds just such an entry,
  // and that comparison is its check of the disk.
  const std::string unchanged = "<unchanged>";
  struct Case {
    std::string why, args, answer;
    std::map<fs::path, std::string> files;  // what must stand where afterwards ("" absent)
  };
  // In the rows that reject the whole call, a good resource stands first or alone. Its copy must
  // be missing afterwards, so paths and projects have to be checked before the first file is
  // written.
  for (const Case& c : std::vector<Case>{
           {"a copy beside a taken name gets the next number", resources({resource("$R/outside/a.txt", "/a", "Copy")}),
            "resolve null", {{a / "a (1).txt", "outside a.txt"}, {a / "a.txt", "in a"}}},
           {"its own folder spelled with \"..\", the container with a trailing separator",
            resources({resource("$R/outside/a.txt", "/a", "Copy"), resource("$R/p/data/a/sub/../a.txt", "/a/", "Copy")}),
            "reject [[\"$R/p/data/a/sub/../a.txt\",\"AlreadyExists\"]]", {{a / "a (1).txt", "outside a.txt"}}},
           {"a file copied into its own folder", resources({resource("$R/p/data/a/a.txt", "/a", "Copy")}),
            "reject [[\"$R/p/data/a/a.txt\",\"AlreadyExists\"]]", {{a / "a (1).txt", ""}}},
           {"a file moved into its own folder", resources({resource("$R/p/data/a/a.txt", "/a", "Move")}),
            "reject [[\"$R/p/data/a/a.txt\",\"AlreadyExists\"]]", {{a / "a.txt", "in a"}}},
           {"its own folder through a link", resources({resource("$R/alias/a.txt", "/a", "Copy")}),
            "reject [[\"$R/alias/a.txt\",\"AlreadyExists\"]]", {{a / "a (1).txt", ""}}},
           {"a move onto a taken name keeps both files", resources({resource("$R/outside/b.txt", "/a", "Move")}),
            "reject [[\"$R/outside/b.txt\",\"AlreadyExists\"]]",
            {{a / "b.txt", "old b"}, {out() / "b.txt", "outside b.txt"}}},
           {"a folder moved below itself", resources({resource("$R/p/data/a", "/a/sub", "Move")}),
            "reject [[\"$R/p/data/a\",\"InvalidInput\"]]", {{a / "a.txt", "in a"}}},
           {"a folder copied below itself", resources({resource("$R/p/data/a", "/a/sub", "Copy")}),
            "reject [[\"$R/p/data/a\",\"InvalidInput\"]]", {{a / "sub" / "a", ""}}},
           {"a reference", resources({resource("$R/outside/a.txt", "/a", "Reference")}),
            "reject [[\"$R/outside/a.txt\",\"Unsupported\"]]", {{a / "a (1).txt", ""}}},
           {"a source that is not there", resources({resource("$R/outside/none.txt", "/a", "Copy")}),
            "reject [[\"$R/outside/none.txt\",\"NotFound\"]]", {}},
           {"a source that is neither file nor folder", resources({resource("$R/outside/pipe", "/a", "Copy")}),
            "reject [[\"$R/outside/pipe\",\"Unsupported\"]]", {{a / "pipe", ""}}},
           {"of three resources one fails",
            resources({resource("$R/outside/a.txt", "/a", "Copy"), resource("$R/outside/c.txt", "/", "Move"),
                       resource("$R/outside/none.txt", "/a/sub", "Copy")}),
            "reject [[\"$R/outside/none.txt\",\"NotFound\"]]",
            {{a / "a (1).txt", "outside a.txt"}, {data() / "c.txt", "outside c.txt"}, {out() / "c.txt", ""}}},
           {"a move under its own name", resources({resource("$R/outside/c.txt", "/a/sub", "Move")}), "resolve null",
            {{a / "sub" / "c.txt", "outside c.txt"}, {out() / "c.txt", ""}}},
           {"a container path out of the data tree",
            resources({resource("$R/outside/a.txt", "/a", "Copy"), resource("$R/outside/b.txt", "/../p", "Copy")}),
            R"(reject "InvalidPath")", {{a / "a (1).txt", unchanged}}},
           {"an unknown project",
            resources({resource("$R/outside/a.txt", "/a", "Copy", to_string(ResourceId::new_v4()))}),
            R"(reject "ProjectNotFound")", {{a / "a (1).txt", unchanged}}},
       }) {
    SCOPED_TRACE(c.why);
    // Earlier rows move files away and add new ones, so both trees are rebuilt. The pipe can be
    // made only after this, because the layout empties the outside folder.
    lay_out_files();
    ::mkfifo((out() / "pipe").c_str(), 0600);
    const auto before = everything();
    EXPECT_EQ(call("add_file_system_resources", c.args), expand(c.answer));
    // Becomes true as soon as a row expects some file to hold text, even one that was there
    // before. It stays false for rows that list absent files, marked files or none.
    bool changes = false;
    for (const auto& [path, text] : c.files) {
      if (text == unchanged) continue;
      changes = changes || !text.empty();
      if (text.empty())
        EXPECT_FALSE(entry_taken(path)) << path;
      else
        EXPECT_EQ(read_text(path), text) << path;
    }
    // This catches leftovers that a row does not name. For the folder copied below itself the row
    // lists just "a/sub/a" as absent, while the snapshot would also show a half-made folder
    // elsewhere in the project.
    if (!changes) {
      EXPECT_EQ(everything(), before);
    }
  }
  // Two copies of one name in one call land on two names.
  lay_out_files();
  // Same file name, other content: "a.txt" is already taken in the container, so the two copies
  // have to share out the numbers 1 and 2.
  write_file(out() / "again" / "a.txt", "again");
  EXPECT_EQ(call("add_file_system_resources", resources({resource("$R/outside/a.txt", "/a", "Copy"),
                                                         resource("$R/outside/again/a.txt", "/a", "Copy")})),
            "resolve null");
  // Sets, because either source may get the lower number. They still catch a lost file: if both
  // names held the same text, the set would have one element instead of two.
  EXPECT_EQ((std::set<std::string>{read_text(a / "a (1).txt"), read_text(a / "a (2).txt")}),
            (std::set<std::string>{"outside a.txt", "again"}));

  // No resources: answered without the daemon; with resources, a daemon that
  // does not answer is refused with the fixed text.
  Harness nowhere;
  ASSERT_TRUE(nowhere.setup().ok());
  EXPECT_EQ(nowhere.invoke_json("add_file_system_resources", R"({"resources":[]})"), "resolve null");
  // The source "/x" need not exist, since the daemon is asked for the project before the answer
  // could depend on the file.
  EXPECT_EQ(nowhere.invoke_json("add_file_system_resources", expand(resources({resource("/x", "/", "Copy")}))),
            R"(reject "project daemon unavailable")");
}

// A folder is not copied as a unit that succeeds or fails: an entry that cannot be copied is
// reported under its own path, and the rest of the tree stays where it was copied.
TEST_F(FileCommandsTest, ACopiedFolderIsCopiedWholeByOneBoundedWalk) {
  write_file(out() / "tree" / "x.txt", "x");
  write_file(out() / "tree" / "d" / "y.txt", "y");
  fs::create_directories(out() / "tree" / "d" / "e");
  // The target exists, so the failure below is about the link itself and not about a missing file.
  fs::create_symlink(out() / "a.txt", out() / "tree" / "d" / "link");
  const std::string tree = resources({resource("$R/outside/tree", "/a", "Copy")});
  EXPECT_EQ(call("add_file_system_resources", tree), expand(R"(reject [["$R/outside/tree/d/link","Unsupported"]])"));
  EXPECT_EQ(read_text(data() / "a" / "tree" / "x.txt"), "x");
  EXPECT_EQ(read_text(data() / "a" / "tree" / "d" / "y.txt"), "y");
  // The folder "e" is empty, so no file's path would have created it; the walk has to make folders
  // for their own sake.
  EXPECT_TRUE(fs::is_directory(data() / "a" / "tree" / "d" / "e"));
  EXPECT_FALSE(entry_taken(data() / "a" / "tree" / "d" / "link"));
  // A second copy claims the next free name.
  fs::remove(out() / "tree" / "d" / "link");
  // The first copy still stands, as there is no new layout in between. A folder takes its number
  // at the end of the name, "tree (1)", where a file takes it before the extension, "a (1).txt".
  EXPECT_EQ(call("add_file_system_resources", tree), "resolve null");
  EXPECT_EQ(read_text(data() / "a" / "tree (1)" / "d" / "y.txt"), "y");

  // 200 levels, on a pool of two threads.
  fs::path deep = out() / "deep";
  // A walk that held one thread for each level while waiting for the level below would use up the
  // two threads at once and hang here.
  for (int i = 0; i < 200; ++i) deep /= "d";
  write_file(deep / "bottom.txt", "bottom");
  // The second resource shows that the deep walk leaves room for other work in the same call.
  EXPECT_EQ(call("add_file_system_resources", resources({resource("$R/outside/deep", "/a/sub", "Copy"),
                                                         resource("$R/outside/a.txt", "/a/sub", "Copy")})),
            "resolve null");
  // The relative path is "deep" followed by 200 times "d", so the file must lie at the same depth
  // below "a/sub" as in the source.
  EXPECT_EQ(read_text(data() / "a" / "sub" / fs::relative(deep, out()) / "bottom.txt"), "bottom");
}

// The source's record is read before the call and compared with the copy's: the id must differ,
// the name follows the new folder, and the other properties and the analysis associations stay
// equal.
TEST_F(FileCommandsTest, ADuplicatedContainerCarriesItsRecordsAndNoFiles) {
  const json::Value source = file_value(local::container_file_path(data() / "Sample"));
  EXPECT_EQ(call("container_duplicate", R"({"project":"$P","container":"/Sample"})"), "resolve null");
  // "Sample (1)" is a plain folder and no container, but it takes the name all the same, so the
  // copy moves on to number 2.
  const fs::path copy = data() / "Sample (2)";
  const json::Value made = file_value(local::container_file_path(copy));
  EXPECT_NE(json::to_compact(*made.find("rid")), json::to_compact(*source.find("rid")));
  EXPECT_EQ(json::to_compact(*made.find("properties")->find("name")), "\"Sample (2)\"");
  for (const char* key : {"kind", "tags", "metadata", "description"})
    EXPECT_EQ(json::to_compact(*made.find("properties")->find(key)),
              json::to_compact(*source.find("properties")->find(key)))
        << key;
  EXPECT_EQ(json::to_compact(*made.find("analyses")), json::to_compact(*source.find("analyses")));
  // An asset record would point to a file that the copy does not have, so the list starts out
  // empty.
  EXPECT_EQ(json::to_compact(file_value(local::assets_file_path(copy))), "[]");
  // A child keeps its name: inside the new parent there is nothing for it to collide with.
  EXPECT_EQ(json::to_compact(*file_value(local::container_file_path(copy / "child")).find("properties")->find("name")),
            R"("child")");
  // The hidden and the ignored folder are no containers either, yet they are left out quietly. A
  // visible folder without records, like "mixed/plain" below, makes the whole duplication fail.
  for (const char* absent : {"file.csv", ".hidden", "ignored", ".zarpignore", ".zarp/flags.json"})
    EXPECT_FALSE(entry_taken(copy / absent)) << absent;
  // The copy is put together in a temporary folder beside the source and then renamed, so success
  // must leave no such folder behind.
  EXPECT_FALSE(has_tmp_folder(data()));

  struct Case {
    std::string container, answer;
  };
  const std::string unknown = to_string(ResourceId::new_v4());
  // "/a/../Sample" leads to a container that exists and is refused nevertheless: the ".." itself
  // is the reason, not the place it leads to. The root is refused in both spellings, "/" and "//".
  for (const Case& c : std::vector<Case>{
           {"/mixed",
            R"(reject {"Duplicate":[["$R/p/data/mixed/plain",{"Load":{"properties":{"Io":"NotFound"},"settings":{"Io":"NotFound"}}}]]})"},
           {"/missing", R"(reject {"Move":"NotFound"})"},
           {"/", R"(reject "InvalidPath")"},
           {"//", R"(reject "InvalidPath")"},
           {"/a/../Sample", R"(reject "InvalidPath")"},
       }) {
    SCOPED_TRACE(c.container);
    // No new layout here: the duplicate made above stays in place, and as these calls must change
    // nothing, one row cannot disturb the next.
    const auto before = everything();
    EXPECT_EQ(call("container_duplicate", R"({"project":"$P","container":")" + c.container + "\"}"), expand(c.answer));
    EXPECT_EQ(everything(), before);
  }
  EXPECT_EQ(call("container_duplicate", R"({"project":")" + unknown + R"(","container":"/a"})"),
            R"(reject "ProjectNotFound")");

  // A rename that is always refused: 20 attempts, a pause of 50 ms after
  // each but the last, then the failure; the temporary folder goes.
  static int attempts = 0;
  // The counter is static because the replacement below has to be a plain function pointer, which
  // a lambda with captures cannot become. It therefore keeps its value between runs and is reset
  // here.
  attempts = 0;
  // The pauses are noted instead of slept through, so the 19 pauses of 50 ms, 950 ms together,
  // cost the test no time.
  std::vector<std::chrono::milliseconds> pauses;
  {
    // The replacement lasts until the end of the block. It sets errno as the system call would,
    // because the error in the answer is derived from it: EACCES becomes "PermissionDenied".
    platform::ScopedFileCall refuse(&platform::FileCalls::rename_noreplace, +[](const char*, const char*) {
      ++attempts;
      errno = EACCES;
      return -1;
    });
    // Called directly and not through the harness, since this is where the function that pauses
    // can be handed in. It takes the folder's real path and needs no project id.
    auto duplicated = commands::duplicate_container_folder(data() / "a", [&](auto d) { pauses.push_back(d); });
    ASSERT_FALSE(duplicated.ok());
    EXPECT_EQ(json::to_compact(error_value(duplicated.error()).value()), R"({"Move":"PermissionDenied"})");
  }
  EXPECT_EQ(attempts, 20);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(19, std::chrono::milliseconds(50)));
  // "a (1)" would have been the first free name; it must still be free after the failure.
  EXPECT_FALSE(entry_taken(data() / "a (1)"));
  EXPECT_FALSE(has_tmp_folder(data()));
}

// Where a script lies decides what happens to it. One outside the analysis folder is copied or
// moved in, one already inside is entered in "analyses.json". The two kinds of failure are
// reported apart, under "fs" and "update_analyses".
TEST_F(FileCommandsTest, AddedScriptsAreRegisteredOrBroughtIntoTheAnalysisFolder) {
  // Builds the request from pairs of source path and destination folder; one action applies to the
  // whole list. An empty list gives an empty "resources" array.
  auto add = [](const std::vector<std::pair<std::string, std::string>>& files, const std::string& action = "Copy") {
    std::string list;
    for (const auto& [path, parent] : files)
      list += (list.empty() ? "" : ",") + (R"({"path":")" + path + R"(","parent":")" + parent + R"(","action":")" +
                                           action + R"("})");
    return R"({"project":"$P","resources":[)" + list + "]}";
  };
  const fs::path project = root_ / "p";
  write_file(analysis() / "in.py", "inside");
  struct Case {
    std::string why, args, answer;
    std::map<fs::path, std::string> files;  // "" absent
  };
  // One outside file listed twice under two spellings is brought in twice, as "run.py" and "run
  // (1).py". A missing destination folder is not created, and the file to be moved stays at its
  // source.
  for (const Case& c : std::vector<Case>{
           {"no script beside one", add({{"$R/outside/notes.txt", "/"}, {"$R/outside/run.py", "/"}}),
            R"(reject {"update_analyses":null,"fs":[{"path":"$R/outside/notes.txt","error":"InvalidFilename"}]})",
            {{analysis() / "run.py", "outside run.py"}, {analysis() / "notes.txt", ""}}},
           {"any letter case of the extension", add({{"$R/outside/run.PY", "/"}}), "resolve null",
            {{analysis() / "run.PY", "outside run.PY"}}},
           {"a taken name", add({{"$R/outside/run.py", "/"}, {"$R/outside/../outside/run.py", "/"}}), "resolve null",
            {{analysis() / "run.py", "outside run.py"}, {analysis() / "run (1).py", "outside run.py"}}},
           {"a move into a folder that is not there", add({{"$R/outside/run.py", "/none"}}, "Move"),
            R"(reject {"update_analyses":null,"fs":[{"path":"$R/outside/run.py","error":"NotFound"}]})",
            {{out() / "run.py", "outside run.py"}}},
           {"a move", add({{"$R/outside/run.py", "/"}}, "Move"), "resolve null",
            {{out() / "run.py", ""}, {analysis() / "run.py", "outside run.py"}}},
           {"a reference and a missing file", add({{"$R/outside/run.py", "/"}, {"$R/outside/gone.py", "/"}}, "Reference"),
            R"(reject {"update_analyses":null,"fs":[{"path":"$R/outside/run.py","error":"Unsupported"},{"path":"$R/outside/gone.py","error":"NotFound"}]})",
            {{analysis() / "run.py", ""}}},
           {"a folder named as a script", add({{"$R/outside/folder.py", "/"}}, "Move"),
            R"(reject {"update_analyses":null,"fs":[{"path":"$R/outside/folder.py","error":"Unsupported"}]})",
            {{analysis() / "folder.py", ""}}},
           {"no resources", add({}), "resolve null", {}},
           {"a destination out of the analysis folder", add({{"$R/outside/run.py", "/../data"}}),
            R"(reject "InvalidPath")", {{data() / "run.py", ""}}},
       }) {
    SCOPED_TRACE(c.why);
    lay_out_files();
    EXPECT_EQ(call("project_add_analyses", c.args), expand(c.answer));
    for (const auto& [path, text] : c.files) {
      if (text.empty())
        EXPECT_FALSE(entry_taken(path)) << path;
      else
        EXPECT_EQ(read_text(path), text) << path;
    }
    // The command does not register the files it brings in, and the daemon of this suite runs
    // without writing records, so the list keeps the text the layout gave it.
    EXPECT_EQ(read_text(local::analyses_file_path(project)), "[]");
  }

  // A file inside the analysis folder is registered once, however often it
  // is listed, and never copied.
  lay_out_files();
  // Written after the layout, which empties the analysis folder.
  write_file(analysis() / "in.py", "inside");
  // Both spellings name one file and must give one entry. The destination "/x" does not exist and
  // does no harm, because a file that is already inside stays where it is.
  EXPECT_EQ(call("project_add_analyses", add({{"$R/p/analysis/in.py", "/"}, {"$R/p/analysis/./in.py", "/x"}})),
            "resolve null");
  const json::Value registered = file_value(local::analyses_file_path(project));
  ASSERT_EQ(registered.if_array()->size(), 1u);
  // The record holds the path relative to the analysis folder, not the absolute path that was
  // sent.
  EXPECT_EQ(json::to_compact(*(*registered.if_array())[0].find("path")), R"("in.py")");
  // The whole list is compared afterwards, so an entry that was replaced by a new one with another
  // id would show as well as a second entry.
  EXPECT_EQ(call("project_add_analyses", add({{"$R/p/analysis/in.py", "/"}})), "resolve null");
  EXPECT_EQ(json::to_compact(file_value(local::analyses_file_path(project))), json::to_compact(registered));

  // An "analyses.json" that does not parse: the inside file is reported,
  // the outside one still copied.
  write_file(local::analyses_file_path(project), "[{");
  // Only the inside file needs the list, so the damaged list must not keep the outside one from
  // being copied.
  const std::string answer = call("project_add_analyses", add({{"$R/p/analysis/in.py", "/"}, {"$R/outside/run.py", "/"}}));
  ASSERT_TRUE(answer.starts_with("reject ")) << answer;
  // Skips the seven characters of "reject "; the assertion above makes sure they are there.
  const json::Value error = json::parse(answer.substr(7)).value();
  EXPECT_EQ(json::to_compact(*error.find("fs")), "[]");
  EXPECT_TRUE(error.find("update_analyses")->find("error")->find("Serde")) << answer;
  EXPECT_EQ(json::to_compact(*error.find("update_analyses")->find("resources")), expand(R"(["$R/p/analysis/in.py"])"));
  EXPECT_EQ(read_text(analysis() / "run.py"), "outside run.py");

  const std::string unknown = to_string(ResourceId::new_v4());
  // The project is checked even when there is nothing to add. This differs from
  // add_file_system_resources, which resolves an empty list without asking for a project.
  EXPECT_EQ(call("project_add_analyses", R"({"project":"$N","resources":[]})"), R"(reject "NoAnalysisRoot")");
  EXPECT_EQ(call("project_add_analyses", R"({"project":")" + unknown + R"(","resources":[]})"),
            R"(reject "ProjectNotFound")");
  Harness nowhere;
  ASSERT_TRUE(nowhere.setup().ok());
  EXPECT_EQ(nowhere.invoke_json("project_add_analyses", expand(R"({"project":"$P","resources":[]})")),
            R"(reject "project daemon unavailable")");
}

// The order of the entries in "analyses.json" belongs to the file: adding a script must keep the
// entries it finds in place and put the new one last.
TEST_F(FileCommandsTest, AScriptRegisteredInPlaceIsAppendedToTheListAsItStands) {
  // The listed script's id sorts after any other: a list written in id
  // order would put the new entry first.
  write_file(analysis() / "run.py", "listed");
  write_file(analysis() / "inside.py", "inside");
  Script listed = new_script_for_path("run.py").value();
  listed.rid = parse_resource_id("ffffffff-ffff-4fff-bfff-ffffffffffff").value();
  const fs::path project = root_ / "p";
  // The list is saved before the call, so the command has to read it from disk and write it back
  // with one entry more.
  ASSERT_TRUE(local::save_analysis_list({AnalysisKind{listed}}, project).ok());
  EXPECT_EQ(call("project_add_analyses",
                 R"({"project":"$P","resources":[{"path":"$R/p/analysis/inside.py","parent":"/","action":"Copy"}]})"),
            "resolve null");
  // The paths are gathered in the order of the file and compared as a vector, since a set would
  // hide a changed order.
  std::vector<std::string> paths;
  const json::Value list = file_value(local::analyses_file_path(project));
  for (const json::Value& a : *list.if_array())
    paths.push_back(json::to_compact(*a.find("path")));
  EXPECT_EQ(paths, (std::vector<std::string>{R"("run.py")", R"("inside.py")"}));
}

// These commands need no project, so the test has a folder of its own and no daemon. The dialogs
// are played by the harness, while the real opener runs and meets a fake program.
TEST(SystemCommands, SizesDialogsOpeningAndTheTargetSystem) {
  char tmpl[] = "/tmp/zarp-system-XXXXXX";
  const fs::path dir = fs::canonical(mkdtemp(tmpl));
  write_file(dir / "five.txt", "12345");
  fs::create_directories(dir / "empty");
  write_file(dir / "tree" / "one.txt", "1");
  write_file(dir / "tree" / "d" / "e" / "three.txt", "123");
  fs::create_directories(dir / "tree" / "only" / "folders");
  // The two files in "tree" hold 1 and 3 bytes, which makes 4. If the walk followed this link to
  // the file of 5 bytes, the answer would be 9.
  fs::create_symlink(dir / "five.txt", dir / "tree" / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  ::mkfifo((dir / "pipe").c_str(), 0600);
  // A fake xdg-open first on PATH writes each argument on a line of its own.
  write_file(dir / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + (dir / "opened").string() + "\n");
  ::chmod((dir / "bin" / "xdg-open").c_str(), 0755);
  // Copied into a string before the variable is changed, so that it can be put back at the end. A
  // string must not be built from a null pointer, hence the test for an unset PATH.
  const std::string saved_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", ((dir / "bin").string() + ":" + saved_path).c_str(), 1);

  Harness h(HarnessOptions{{}, {}, nullptr, std::make_shared<shell::XdgOpener>()});
  ASSERT_TRUE(h.setup().ok());
  // One answer for three dialogs: the first row that opens one gets it, and the two later rows
  // resolve to null, as when the user cancels.
  h.dialogs().push_answer(dir / "chosen");
  struct Case {
    std::string command, args, answer;
  };
  const std::string d = dir.string();
  // The rows share one harness and run in this order, on which the queued answer and the list of
  // shown dialogs depend. A rejected file_size names each path that failed and leaves out those
  // that could be measured.
  for (const Case& c : std::vector<Case>{
           {"file_size", R"({"paths":[]})", "resolve []"},
           {"file_size", R"({"paths":["$D/empty"]})", "resolve [0]"},
           // Links inside a folder add nothing; a link given itself is followed.
           {"file_size", R"({"paths":["$D/tree","$D/five.txt","$D/tree/link"]})", "resolve [4,5,5]"},
           {"file_size", R"({"paths":["$D/five.txt","$D/missing","$D/dangling","$D/pipe","$D//empty"]})",
            R"(reject [["$D/missing","NotFound"],["$D/dangling","NotFound"],["$D/pipe","Unsupported"]])"},
           {"pick_folder", R"({"title":"Choose"})", R"(resolve "$D/chosen")"},
           {"pick_folder_with_location", R"({"title":"T","dir":"$D/none"})", "resolve null"},
           {"pick_file_with_location", R"({"title":"F","dir":"$D"})", "resolve null"},
           {"open_file", R"({"path":"$D/tree/../five.txt"})", R"(reject "InvalidInput")"},
           {"open_file", R"({"path":"./five.txt"})", R"(reject "InvalidInput")"},
           {"open_file", R"({"path":".hidden"})", R"(reject "InvalidInput")"},
           {"open_file", R"({"path":"$D/missing"})", R"(reject "NotFound")"},
           {"open_file", R"({"path":"$D//tree/./one.txt"})", "resolve null"},
           {"target_os", "{}", R"(resolve "linux")"},
       }) {
    // The fixture's expand() knows the daemon's folder, not this one, so "$D" is replaced here, in
    // the arguments and the expected answers alike.
    auto expand_d = [&](std::string text) {
      for (size_t at; (at = text.find("$D")) != std::string::npos;) text.replace(at, 2, d);
      return text;
    };
    EXPECT_EQ(h.invoke_json(c.command, expand_d(c.args)), expand_d(c.answer)) << c.command << " " << c.args;
  }
  // The byte FF cannot occur in UTF-8, so this body is no JSON at all. The command takes no
  // arguments and must answer regardless.
  EXPECT_EQ(h.invoke("target_os", shell::RawBody{"\xff\x01"}), R"(resolve "linux")");
  // The opener got the canonical path as its one argument, and only once.
  EXPECT_EQ(read_text(dir / "opened"), (dir / "tree" / "one.txt").string() + "\n");
  const auto shown = h.dialogs().shown();
  // Must hold before the entries are read by index. The three dialogs stand in the order of their
  // rows.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, "Choose");
  EXPECT_FALSE(shown[0].dir);
  // A starting folder that does not exist is passed on to the dialog as it is, not turned into an
  // error.
  EXPECT_EQ(shown[1].dir, dir / "none");
  EXPECT_EQ(shown[2].kind, "file");
  ::setenv("PATH", saved_path.c_str(), 1);
  fs::remove_all(dir);
}

// The waiter of a copied file, with the daemon registering new files itself,
// the real update listener, an active user and an `asset_drag_drop_kind`.
class DropWaiterTest : public ::testing::Test, public DaemonProjects {
 public:
  // The settings are saved inside the preparation, so they are on disk before the daemon starts.
  // The listener comes last, because start() chooses the ports it connects to.
  static void SetUpTestSuite() {
    start(true, [] {
      lay_out_files();
      settings::project::StoredDesktop desktop;
      desktop.asset_drag_drop_kind = "Raw Data";
      ASSERT_TRUE(local::save_project_desktop_settings_file(root_ / "p", desktop).ok());
    });
    {
      // The block ends the lock before the listener is started, so the mutex is not held
      // meanwhile.
      std::lock_guard lock(state_.user->mutex);
      state_.user->value = make_active_user(user_, {root_ / "p"});
    }
    // Two endpoints: the daemon's updates arrive on one, and requests to it go to the other.
    ListenerOptions options;
    options.updates_endpoint = updates_;
    options.requests = client_options();
    ASSERT_TRUE(start_update_listener(state_, std::make_shared<shell::EmissionRecorder>(), options).ok());
  }
  static void TearDownTestSuite() { stop(); }

  // Static, so that the listener started for the suite and the application set up in the test work
  // on the same user and the same waiters.
  static inline State state_ = State::create();
  static inline ResourceId user_ = ResourceId::new_v4();
};

// The command resolves once the file is copied. The rest follows later: the daemon registers the
// file and reports it, and the listener's update lets the waiter write kind and creator into the
// asset's record.
TEST_F(DropWaiterTest, TheNewAssetGetsTheProjectsKindAndTheUserOnceTheDaemonReportsIt) {
  Harness harness(HarnessOptions{{}, client_options(), nullptr, nullptr});
  ASSERT_TRUE(harness
                  .setup([](shell::Application& app) -> Result<void, std::string> {
                    // Without this shared state, the waiter left by the command would be unknown
                    // to the listener, and the asset would stay without its kind.
                    app.managed().manage(state_);
                    return {};
                  })
                  .ok());
  EXPECT_EQ(harness.invoke_json("add_file_system_resources",
                                expand(resources({resource("$R/outside/a.txt", "/a", "Copy")}))),
            "resolve null");
  const fs::path assets = local::assets_file_path(data() / "a");
  // Reads the file anew at each call and returns the asset's kind and creator as one text. While
  // the asset is not registered the result is empty, which differs from the expected text, so the
  // waiting goes on.
  auto stamped = [&](const std::string& name) -> std::optional<std::string> {
    const json::Value list = file_value(assets);
    for (const json::Value& asset : *list.if_array())
      if (json::to_compact(*asset.find("path")) == "\"" + name + "\"")
        return json::to_compact(*asset.find("properties")->find("kind")) + " " +
               json::to_compact(*asset.find("properties")->find("creator"));
    return std::nullopt;
  };
  const std::string expected = R"("Raw Data" {"User":{"Id":")" + to_string(user_) + R"("}})";
  zarp::testing::wait_until([&] { return stamped("a (1).txt") == expected; });
  // Compared once more after the wait, so that a failure prints what the record really held.
  EXPECT_EQ(stamped("a (1).txt"), expected);
  // "a.txt" was an asset before the call; the kind and the user must go to the added file alone,
  // even though both lie in the same container.
  EXPECT_NE(stamped("a.txt"), expected);
  // The waiter ran and is gone.
  std::lock_guard lock(state_.update_waiters->mutex);
  // Read under the mutex, as the listener works on the same state beside the test.
  EXPECT_TRUE(state_.update_waiters->value.empty());
}

}  // namespace
}  // namespace zarp::desktop::testing
