// The container, flag, asset, child-container and trash commands through the
// harness, against the real daemon over the small project of
// commands_fixture.h: their answers and what they leave on disk.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "desktop/app/src/commands/common.h"
#include "desktop/app/src/shell/gio_trash.h"
#include "desktop/app/tests/commands_fixture.h"
#include "platform/src/trash.h"

namespace zarp::desktop::testing {
namespace {

// `text` as a JSON string, for the arguments that carry a record as text.
std::string quoted(const std::string& text) { return json::to_compact(json::Value(text)); }

// The edit travels as a JSON string holding JSON text, so a case splices it straight after
// "update": without adding quotes. "a" stands in both the tag lists and "x" in both "add" and
// "remove", so the outcome shows in which order the two are applied.
const std::string kEdit = quoted(
    R"({"kind":"k","description":null,"tags":{"insert":["a","c"],"remove":["a"]},)"
    R"("metadata":{"add":[["x",3]],"update":[["y",2]],"remove":["x"]}})");
// Meant to run on an asset that kEdit has already changed: the null kind must leave the kind found
// there, and "add" names a key, "m", that the asset already has with another value.
const std::string kAssetEdit = quoted(
    R"({"name":"n","kind":null,"description":"","tags":{"insert":["t"],"remove":[]},)"
    R"("metadata":{"add":[["m","w"]],"update":[],"remove":[]}})");

// A container that fails does not stop the ones after it: "/missing" comes first in the list and
// gets its error, and "/a" is still edited. A project that cannot be found refuses the whole call
// instead.
TEST_F(CommandsTest, BulkContainerUpdatesAnswerOneResultPerContainerInOrder) {
  struct Case {
    std::string command, args, answer;
  };
  // A freshly made id, so no project is registered under it.
  const std::string unknown = to_string(ResourceId::new_v4());
  // The project is looked up even when there is nothing to edit: an empty list answers [] for "$P"
  // but is rejected for the unknown id. The mixed command answers a pair of lists, containers
  // first and assets second, which is why its empty form is [[],[]].
  for (const Case& c : std::vector<Case>{
           {"container_properties_update_bulk", R"({"project":"$P","containers":["/missing","/a"],"update":)" + kEdit + "}",
            R"(resolve [{"Err":{"Load":{"Io":"NotFound"}}},{"Ok":null}])"},
           {"container_properties_update_bulk", R"({"project":")" + unknown + R"(","containers":["/a"],"update":)" + kEdit + "}",
            "reject null"},
           {"container_properties_update_bulk", R"({"project":"$P","containers":[],"update":)" + kEdit + "}", "resolve []"},
           {"container_analysis_associations_update_bulk",
            R"({"project":")" + unknown + R"(","containers":[],"update":{"add":[],"update":[],"remove":[]}})",
            "reject null"},
           {"properties_update_bulk_mixed", R"({"project":"$P","containers":[],"assets":[],"update":)" + kEdit + "}",
            "resolve [[],[]]"},
       }) {
    SCOPED_TRACE(c.command + " " + c.args);
    EXPECT_EQ(call(c.command, c.args), c.answer);
  }
  // The first call edited "/a": remove, then insert what is not there; the
  // metadata's "add" put back the key that "remove" took, "update" made none.
  EXPECT_EQ(property("a", "tags"), R"(["b","a","c"])");
  EXPECT_EQ(property("a", "metadata"), R"({"x":3})");
  EXPECT_EQ(property("a", "kind"), R"("k")");
  // Editing a container that does not exist must not create its folder on the way to the error.
  EXPECT_FALSE(fs::exists(data() / "missing"));
}

// The two commands each own one part of the same file. The associations are written first and the
// properties second, and the file is read again only after both, so the checks show that the
// second write kept what the first one stored.
TEST_F(CommandsTest, SingleContainerUpdatesReplaceTheirPartAndKeepTheRest) {
  const auto before = file_value(container_file("b"));
  const std::string analysis = to_string(ResourceId::new_v4());
  EXPECT_EQ(call("container_analysis_associations_update",
                 R"({"project":"$P","container":"/b","associations":[{"analysis":")" + analysis +
                     R"(","autorun":true,"priority":3}]})"),
            "resolve null");
  EXPECT_EQ(call("container_properties_update",
                 R"({"project":"$P","container":"/b","properties":{"name":"B","kind":null,"description":"d",)"
                 R"("tags":[],"metadata":{}}})"),
            "resolve null");
  const auto after = file_value(container_file("b"));
  // The id must survive both writes, since neither request carries it.
  EXPECT_EQ(json::to_compact(*after.find("rid")), json::to_compact(*before.find("rid")));
  // Checked after the properties update, whose arguments hold no associations: had that command
  // written a fresh record, the list would be gone.
  EXPECT_EQ(json::to_compact(*after.find("analyses")),
            R"([{"analysis":")" + analysis + R"(","autorun":true,"priority":3}])");
  EXPECT_EQ(property("b", "description"), R"("d")");

  // "/plain" is a folder that exists but has no container record, so the load fails just as it
  // does for a missing folder, and no record is made for it.
  EXPECT_EQ(call("container_properties_update",
                 R"({"project":"$P","container":"/plain","properties":{"name":"x","kind":null,"description":null,)"
                 R"("tags":[],"metadata":{}}})"),
            R"(reject {"Load":{"Io":"NotFound"}})");
  // An update that lacks its fields is refused while the arguments are parsed, before any
  // container is touched. Only the start of the message is compared, as rfind with position 0
  // matches nowhere else; the detail after it is left open.
  EXPECT_EQ(call("container_properties_update_bulk", R"({"project":"$P","containers":["/a"],"update":"{}"})")
                .rfind("reject \"invalid args `update`", 0),
            0u);
}

// The target may be taken by a container, by a plain file ("x.txt" in "/a") or by the container
// itself, as when "/a" is renamed to "a"; each is a collision. The bulk form checks every target
// before it renames: "/a/g" could become "/a/b", but because "/a" and "/plain" collide it stays
// too, and the answer lists just the colliding ones.
TEST_F(CommandsTest, RenamesNeverReplaceAnEntry) {
  struct Case {
    std::string command, args, answer;
  };
  for (const Case& c : std::vector<Case>{
           {"container_rename", R"({"project":"$P","container":"/a","name":"b"})", R"(reject "NameCollision")"},
           {"container_rename", R"({"project":"$P","container":"/a","name":"a"})", R"(reject "NameCollision")"},
           {"container_rename", R"({"project":"$P","container":"/a/g","name":"x.txt"})", R"(reject "NameCollision")"},
           {"container_rename", R"({"project":"$P","container":"/missing","name":"m"})",
            R"(reject {"Rename":"NotFound"})"},
           {"container_rename_bulk", R"({"project":"$P","containers":["/a/g","/a","/plain"],"name":"b"})",
            R"(reject {"NameCollision":["/a","/plain"]})"},
       }) {
    SCOPED_TRACE(c.args);
    // Taken anew for each case, so that a change is reported under the case that made it.
    const auto before = snapshot(data());
    EXPECT_EQ(call(c.command, c.args), c.answer);
    EXPECT_EQ(snapshot(data()), before);
  }
  EXPECT_EQ(call("container_rename", R"({"project":"$P","container":"/a/g","name":"h"})"), "resolve null");
  // The record moved along with its folder.
  EXPECT_TRUE(fs::exists(container_file("a/h")));
  // Two containers of one parent pass the check with one target; the second
  // rename finds it taken.
  EXPECT_EQ(call("container_rename_bulk", R"({"project":"$P","containers":["/a","/b"],"name":"c"})"),
            R"(resolve [{"Ok":null},{"Err":"AlreadyExists"}])");
  // "/a" is now "/c" and brought its child "h", renamed above, with it.
  EXPECT_TRUE(fs::exists(container_file("c/h")));
  // The container that lost the target keeps its old name and its record; the rename that
  // succeeded before it is not undone.
  EXPECT_TRUE(fs::exists(container_file("b")));
  EXPECT_EQ(call("container_rename_bulk", R"({"project":"$P","containers":[],"name":"c"})"), "resolve []");
}

// The cases are gathered first and run afterwards against one snapshot. Wherever a request names
// several things, a valid "/b" stands beside the bad one, so a command that worked through its
// list before checking all of it would show up as a change to "/b".
TEST_F(CommandsTest, RefusedPathsAndNamesChangeNothing) {
  struct Case {
    std::string command, args, answer;
  };
  std::vector<Case> cases;
  // Paths are judged by their parts and not by where they lead: "/a/../b" and "/a/." would resolve
  // to folders that exist and are refused all the same. "a" fails for want of the leading slash.
  for (const char* bad : {"a", "/..", "/a/../b", "/.", "/a/."}) {
    const std::string p = quoted(bad);
    cases.push_back({"container_rename", R"({"project":"$P","container":)" + p + R"(,"name":"n"})", "InvalidPath"});
    // A malformed path refuses the whole request, unlike a well-formed path to a missing
    // container, which gets its own entry in the list of results.
    cases.push_back(
        {"container_rename_bulk", R"({"project":"$P","containers":["/b",)" + p + R"(],"name":"n"})", "InvalidPath"});
    cases.push_back({"container_properties_update_bulk",
                     R"({"project":"$P","containers":["/b",)" + p + R"(],"update":)" + kEdit + "}", "InvalidPath"});
    // The bad path is in the asset groups while the container list is valid, so both halves must
    // be checked before the first half is written.
    cases.push_back({"properties_update_bulk_mixed",
                     R"({"project":"$P","containers":["/b"],"assets":[{"container":)" + p +
                         R"(,"assets":[]}],"update":)" + kEdit + "}",
                     "InvalidPath"});
    cases.push_back({"create_child_container", R"({"project":"$P","path":)" + p + "}", "InvalidPath"});
    cases.push_back({"container_trash", R"({"project":"$P","container":)" + p + "}", "InvalidPath"});
    // The flag commands name their project by its folder, hence "$F", where the others take its
    // id.
    cases.push_back({"remove_all_flags", R"({"project":"$F","container":)" + p + R"(,"resource":"r.txt"})",
                     "InvalidPath"});
  }
  // Valid properties, so that the asset path is the one reason left for a refusal.
  const std::string properties = quoted(json::encode_compact(AssetProperties::create()).value());
  // An asset path never names the records or a temporary entry, however
  // it is spelt.
  for (const char* bad : {"../x.txt", "/etc/passwd", "./x.txt", "a/../../x.txt", "", ".zarp", "g/.zarp", "g//.zarp",
                          ".zarp/assets.json", ".~zarptmp.abcdef", "g/.~zarptmp.abcdef/x"}) {
    const std::string p = quoted(bad);
    cases.push_back({"asset_remove_file", R"({"project":"$P","container":"/a","asset":)" + p + "}", "InvalidPath"});
    cases.push_back({"asset_properties_update",
                     R"({"project":"$P","container":"/a","asset":)" + p + R"(,"properties":)" + properties + "}", "InvalidPath"});
  }
  // A hidden name (the records' and temporary entries' among them) would
  // take the container out of the graph.
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("x/y"),
                                std::string("/y"), std::string("x\0y", 3), std::string(".~zarptmp.ABCDEF"),
                                std::string(".hidden"), std::string(".zarp")}) {
    // One of the names holds a NUL and was built with an explicit length of 3; from a plain
    // literal it would end at the NUL and arrive as "x", which is a valid name. Encoding the
    // std::string carries all three characters into the arguments.
    const std::string n = json::to_compact(json::Value(bad));
    cases.push_back({"container_rename", R"({"project":"$P","container":"/b","name":)" + n + "}", "InvalidName"});
    cases.push_back(
        {"container_rename_bulk", R"({"project":"$P","containers":["/b"],"name":)" + n + "}", "InvalidName"});
  }
  // The data folder itself is never renamed or trashed.
  for (const char* root : {"/", "//"}) {
    // "//" has no part below the root either, so it must count as the data folder just as "/"
    // does.
    const std::string p = quoted(root);
    cases.push_back({"container_rename", R"({"project":"$P","container":)" + p + R"(,"name":"n"})", "InvalidPath"});
    cases.push_back(
        {"container_rename_bulk", R"({"project":"$P","containers":["/b",)" + p + R"(],"name":"n"})", "InvalidPath"});
    cases.push_back({"container_trash", R"({"project":"$P","container":)" + p + "}", "InvalidPath"});
  }
  // A stored data root that leads out of its project is refused as well.
  cases.push_back({"container_properties_update_bulk", R"({"project":"$Q","containers":["/a"],"update":)" + kEdit + "}",
                   "InvalidPath"});
  cases.push_back({"container_trash", R"({"project":"$Q","container":"/b"})", "InvalidPath"});
  // Covers the whole test root and not just the data folder, so an entry sent to the trash, which
  // lies under root_ as well, or a write beside the project would be noticed too.
  const auto before = snapshot(root_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    EXPECT_EQ(call(c.command, c.args), "reject \"" + c.answer + "\"");
  }
  EXPECT_EQ(snapshot(root_), before);
}

TEST_F(CommandsTest, AssetUpdates) {
  const std::string unknown = to_string(ResourceId::new_v4());
  const std::string x = to_string(x_.rid);
  // Kept as raw text, since the check below is that the file was not rewritten at all, not merely
  // that it still means the same.
  const std::string a_assets = read_text(assets_file("a"));
  // A group that names an asset the container lacks is not written at all;
  // the others still are.
  EXPECT_EQ(call("asset_properties_update_bulk", R"({"project":"$P","assets":[{"container":"/a","assets":[")" + x +
                                                     R"(",")" + unknown + R"("]},{"container":"/b","assets":[]},)" +
                                                     R"({"container":"/plain","assets":[]}],"update":)" + kAssetEdit + "}"),
            R"(resolve [{"Err":{"NotFound":[")" + unknown + R"("]}},{"Ok":null},{"Err":{"Load":{"Io":"NotFound"}}}])");
  EXPECT_EQ(read_text(assets_file("a")), a_assets);

  // One edit for both kinds of record: it is applied to the container "/b" and to the asset in
  // "/a", and each half answers with its own list.
  EXPECT_EQ(call("properties_update_bulk_mixed", R"({"project":"$P","containers":["/b"],"assets":[{"container":"/a",)"
                                                 R"("assets":[")" + x + R"("]}],"update":)" + kEdit + "}"),
            R"(resolve [[{"Ok":null}],[{"Ok":null}]])");
  EXPECT_EQ(call("asset_properties_update_bulk",
                 R"({"project":"$P","assets":[{"container":"/a","assets":[")" + x + R"("]}],"update":)" + kAssetEdit + "}"),
            R"(resolve [{"Ok":null}])");
  // The asset now carries two edits, one on top of the other. The name "n" comes from the second;
  // the kind "k" from the first, as the second has a null kind; the tags are "a" and "c" from the
  // first followed by "t" from the second.
  const json::Value listed = file_value(assets_file("a"));
  const json::Value& first = listed.if_array()->front();
  EXPECT_EQ(json::to_compact(*first.find("properties")->find("name")), R"("n")");
  EXPECT_EQ(json::to_compact(*first.find("properties")->find("kind")), R"("k")");
  EXPECT_EQ(json::to_compact(*first.find("properties")->find("tags")), R"(["a","c","t"])");
  // The mixed edit's "add" never overwrote "m"; neither did the second one.
  EXPECT_EQ(json::to_compact(*first.find("properties")->find("metadata")), R"({"m":"v","x":3})");

  AssetProperties replaced = AssetProperties::create();
  replaced.name = "whole";
  const std::string text = quoted(json::encode_compact(replaced).value());
  // "gone.txt" is listed although its file is missing: the update needs the record, not the file.
  EXPECT_EQ(call("asset_properties_update",
                 R"({"project":"$P","container":"/a","asset":"gone.txt","properties":)" + text + "}"),
            "resolve null");
  // Index 1 is the entry of "gone.txt". Comparing the encoded forms covers every encoded field, so
  // a merge with the old properties in place of a full replacement would show.
  EXPECT_EQ(json::encode_compact(local::load_container_assets(data() / "a").value()[1].properties).value(),
            json::encode_compact(replaced).value());
  EXPECT_EQ(call("asset_properties_update",
                 R"({"project":"$P","container":"/a","asset":"nothing.txt","properties":)" + text + "}"),
            R"(reject "AssetNotFound")");
  // The text is valid JSON but an array where a record is expected, so it is refused as an
  // argument before the asset is looked up.
  EXPECT_EQ(call("asset_properties_update",
                 R"({"project":"$P","container":"/b","asset":"x.txt","properties":"[1]"})")
                .rfind("reject \"invalid args `properties`", 0),
            0u);
}

// Three states of an asset are tried in turn: the file exists, only the record exists, neither
// exists. All answer null, so the difference lies in what is left on disk.
TEST_F(CommandsTest, RemovingAnAssetFileTrashesItOrDropsAListedAssetWhoseFileIsGone) {
  const fs::path trash = root_ / "share" / "Trash";
  const std::string listed = read_text(assets_file("a"));
  EXPECT_EQ(call("asset_remove_file", R"({"project":"$P","container":"/a","asset":"x.txt"})"), "resolve null");
  EXPECT_FALSE(fs::exists(data() / "a" / "x.txt"));
  EXPECT_TRUE(fs::exists(trash / "files" / "x.txt"));
  // Trashing the file leaves its record in the list; a record is dropped only by a removal that
  // finds no file, as the next call shows.
  EXPECT_EQ(read_text(assets_file("a")), listed);

  EXPECT_EQ(call("asset_remove_file", R"({"project":"$P","container":"/a","asset":"gone.txt"})"), "resolve null");
  auto left = local::load_container_assets(data() / "a").value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rid, x_.rid);

  // Read again here because the call before rewrote the list; removing an asset that is neither
  // listed nor on disk must leave this text as it is.
  const std::string now = read_text(assets_file("a"));
  EXPECT_EQ(call("asset_remove_file", R"({"project":"$P","container":"/a","asset":"never.txt"})"), "resolve null");
  EXPECT_EQ(read_text(assets_file("a")), now);
}

TEST_F(CommandsTest, FlagRemoval) {
  const fs::path flags = local::flags_file_path(data() / "b");
  const std::string other = to_string(ResourceId::new_v4());
  // An id the resource lacks keeps its flag but drops the empty entries.
  EXPECT_EQ(call("remove_flag", R"({"project":"$F","container":"/b","resource":"r.txt","flag":")" + other + R"("})"),
            "resolve null");
  // "e.txt" was not named in the request; its entry goes because it holds no flags and the file is
  // written anew.
  EXPECT_EQ(json::to_compact(file_value(flags)).find("e.txt"), std::string::npos);
  EXPECT_NE(json::to_compact(file_value(flags)).find(to_string(flag_.id)), std::string::npos);
  // A resource without an entry is an error here, while an unknown flag id on a resource that has
  // one is not.
  EXPECT_EQ(call("remove_flag", R"({"project":"$F","container":"/b","resource":"nothing.txt","flag":")" + other +
                                    R"("})"),
            R"(reject {"Io":"NotFound"})");
  EXPECT_EQ(call("remove_flag",
                 R"({"project":"$F","container":"/b","resource":"r.txt","flag":")" + to_string(flag_.id) + R"("})"),
            "resolve null");
  // With its last flag gone the resource loses its entry as well, and the file stays behind as an
  // empty object.
  EXPECT_EQ(json::to_compact(file_value(flags)), "{}");
  // "r.txt" has no entry any more, yet clearing all its flags succeeds, where remove_flag would be
  // rejected. What this command does need is the flags file itself, as the loop below shows.
  EXPECT_EQ(call("remove_all_flags", R"({"project":"$F","container":"/b","resource":"r.txt"})"), "resolve null");
  EXPECT_EQ(json::to_compact(file_value(flags)), "{}");
  // "/a" exists without a flags file and "/missing" does not exist; both give the same answer.
  for (const char* container : {"/a", "/missing"}) {
    SCOPED_TRACE(container);
    EXPECT_EQ(call("remove_all_flags", R"({"project":"$F","container":")" + std::string(container) +
                                           R"(","resource":"r.txt"})"),
              R"(reject {"Io":"NotFound"})");
  }
  // The failed removal did not leave an empty flags file behind.
  EXPECT_FALSE(fs::exists(local::flags_file_path(data() / "a")));
}

TEST_F(CommandsTest, ChildContainersAndTheTrash) {
  EXPECT_EQ(call("create_child_container", R"({"project":"$P","path":"/"})"), R"(reject "AlreadyResource")");
  EXPECT_EQ(call("create_child_container", R"({"project":"$P","path":"/a"})"), R"(reject "AlreadyResource")");
  // Neither "n" nor "m" exists yet. The folders between are made as plain folders, and only the
  // last one becomes a container, named after its own folder.
  const std::string made = call("create_child_container", R"({"project":"$P","path":"/n/m"})");
  ASSERT_TRUE(made.starts_with("resolve \"")) << made;
  EXPECT_EQ(made, "resolve " + json::to_compact(*file_value(container_file("n/m")).find("rid")));
  EXPECT_FALSE(fs::exists(local::app_dir_path(data() / "n")));
  EXPECT_EQ(property("n/m", "name"), R"("m")");
  // An existing folder without a record is turned into a container in place, and the files in it
  // are kept.
  ASSERT_TRUE(call("create_child_container", R"({"project":"$P","path":"/plain"})").starts_with("resolve \""));
  EXPECT_EQ(read_text(data() / "plain" / "keep.txt"), "kept");

  const fs::path trash = root_ / "share" / "Trash";
  EXPECT_EQ(call("container_trash", R"({"project":"$P","container":"/a"})"), "resolve null");
  EXPECT_FALSE(fs::exists(data() / "a"));
  // The container goes as one piece, with its child and that child's record still inside.
  EXPECT_TRUE(fs::exists(local::container_file_path(trash / "files" / "a" / "g")));
  EXPECT_TRUE(platform::is_in_trash(trash / "files" / "a"));
  EXPECT_TRUE(fs::exists(trash / "info" / "a.trashinfo"));
  EXPECT_EQ(call("container_trash", R"({"project":"$P","container":"/a"})"), R"(reject "NotFound")");
}

// The shell's recycle bin, with the entry's parent folder swapped for a link
// to a folder outside the project once the command has looked the entry up.
class SwappingTrash final : public shell::Trash {
 public:
  explicit SwappingTrash(std::function<void()> swap) : swap_(std::move(swap)) {}
  // The swap runs inside the call, so the command has finished its look-up and the real trash has
  // not started. It runs on every call, so a command may reach the trash only once: a second swap
  // would try to rename the link onto the folder already moved aside, and throw.
  Result<void, command::error::Trash> trash(const fs::path& path) override {
    swap_();
    return real_.trash(path);
  }
  // The parent arrives as a folder that is already open, with the entry's name beside it. That is
  // what lets the entry be found after the swap, when the parent's old path leads to the folder
  // outside.
  Result<void, command::error::Trash> trash_entry(const platform::OpenFolder& parent,
                                                  const std::string& name) override {
    swap_();
    return real_.trash_entry(parent, name);
  }

 private:
  std::function<void()> swap_;
  shell::GioTrash real_;
};

TEST_F(CommandsTest, AParentSwappedForALinkAfterTheLookUpSendsNothingOutsideToTheTrash) {
  // Each case names an entry below `swapped`, which is moved aside for a
  // link to `outside` (laid out as `swapped` was) once the command has
  // looked the entry up: the entry goes to the trash from where it was moved,
  // and nothing of the user's folder goes.
  const fs::path outside = root_ / "outside";
  // The trash lies under the test root, so the test can look into it and empty it.
  const fs::path trashed = root_ / "share" / "Trash" / "files";
  // The manifest that delete_project reads (the daemon reads its own).
  const fs::path manifest = local::project_manifest_path().value();
  // The folder may not exist yet, and opening the stream below would then fail without a word.
  fs::create_directories(manifest.parent_path());
  struct Case {
    std::string command, args;
    fs::path swapped, entry;  // the entry relative to `swapped`
  };
  for (const Case& c : std::vector<Case>{
           {"container_trash", R"({"project":"$P","container":"/a/g"})", data() / "a", "g"},
           {"asset_remove_file", R"({"project":"$P","container":"/a","asset":"x.txt"})", data() / "a", "x.txt"},
           {"delete_project", R"({"project":")" + (root_ / "nest" / "d").string() + R"("})", root_ / "nest", "d"},
       }) {
    SCOPED_TRACE(c.command);
    // Both are cleared for each case, so that what is found in them afterwards can only come from
    // this one.
    fs::remove_all(outside);
    fs::remove_all(root_ / "share" / "Trash");
    fs::create_directories(root_ / "nest");
    ASSERT_TRUE(local::LocalProject::create(root_ / "nest" / "d").value().save().ok());
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before the command reads it.
    std::ofstream(manifest) << R"([")" << (root_ / "nest" / "d").string() << R"("])";
    // The copy gives the outside folder an entry of the same name. A command that followed the
    // path again after the swap would therefore succeed, on the wrong entry, and the checks below
    // would catch it.
    fs::copy(c.swapped, outside, fs::copy_options::recursive);
    std::ofstream(outside / "own.txt") << "the user's own";
    const fs::path moved = c.swapped.string() + ".moved";
    // Each case gets a harness of its own, with the swapping trash in place of the shell's. The
    // lambda holds references to the case, `moved` and `outside`, which all outlive the harness.
    Harness swapping(HarnessOptions{{}, options(), std::make_shared<SwappingTrash>([&] {
                                      fs::rename(c.swapped, moved);
                                      fs::create_directory_symlink(outside, c.swapped);
                                    })});
    ASSERT_TRUE(swapping.setup().ok());
    // This harness is called directly and not through the fixture's call(), so the placeholders in
    // the arguments are expanded here.
    EXPECT_EQ(swapping.invoke_json(c.command, expand(c.args)), "resolve null");
    EXPECT_EQ(read_text(outside / "own.txt"), "the user's own");
    // symlink_status looks at the entry itself, so a link whose target is missing would still
    // count as present.
    EXPECT_TRUE(fs::exists(fs::symlink_status(outside / c.entry)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(moved / c.entry)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(trashed / c.entry)));
    // This removes the link and not the folder it leads to. It must go before the rename, since a
    // folder cannot be renamed onto a link, and the next case needs "a" back at its own path.
    fs::remove(c.swapped);
    fs::rename(moved, c.swapped);
  }
  fs::remove_all(outside);
  fs::remove_all(root_ / "nest");
  fs::remove(manifest);
}

TEST_F(CommandsTest, AnUnknownProjectIsRefusedWithTheFixedText) {
  const std::string unknown = to_string(ResourceId::new_v4());
  // The flag commands look a project up by folder, so they get a path that no project has, where
  // the others get an unused id.
  const std::string missing = quoted((root_ / "elsewhere").string());
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"create_child_container", R"({"project":")" + unknown + R"(","path":"/z"})"},
           {"container_trash", R"({"project":")" + unknown + R"(","container":"/a"})"},
           {"asset_remove_file", R"({"project":")" + unknown + R"(","container":"/a","asset":"x.txt"})"},
           {"container_rename", R"({"project":")" + unknown + R"(","container":"/a","name":"z"})"},
           {"container_rename_bulk", R"({"project":")" + unknown + R"(","containers":["/a"],"name":"z"})"},
           {"remove_all_flags", R"({"project":)" + missing + R"(,"container":"/b","resource":"r.txt"})"},
           {"remove_flag", R"({"project":)" + missing + R"(,"container":"/b","resource":"r.txt","flag":")" + unknown +
                               R"("})"},
       }) {
    SCOPED_TRACE(command);
    EXPECT_EQ(call(command, args), R"(reject "ProjectNotFound")");
  }
}

// Two writers of one "container.json" in this program are ordered by its
// lock: every tag that each of them inserted is kept.
TEST_F(CommandsTest, ConcurrentEditsOfOneFileLoseNoUpdate) {
  // The test skips the harness and calls the command's own functions, so that both threads can be
  // inside edit_containers at once.
  daemon_client::Client db(options());
  auto project = commands::find_project(db, parse_resource_id(project_id_).value());
  ASSERT_TRUE(project.ok());
  constexpr int kEach = 40;
  // The prefix keeps the tags of the two writers apart, "p0" to "p39" and "q0" to "q39", so a lost
  // update lowers the final count.
  auto writer = [&](const std::string& prefix) {
    for (int i = 0; i < kEach; ++i) {
      std::string tag = prefix + std::to_string(i);
      // Each edit reads the record, appends one tag and writes the record back. Without an order
      // between the writers, both could read the same list, and the later write would drop the
      // other's tag.
      auto results = commands::edit_containers(project.value(), {"/a"},
                                               [&](ContainerProperties& p) { p.tags.push_back(tag); });
      EXPECT_TRUE(results.at(0).ok());
    }
  };
  std::thread first(writer, "p"), second(writer, "q");
  // Both threads use `project` by reference, and the count is only final once they have ended.
  first.join();
  second.join();
  // "/a" starts with 2 tags and each writer adds 40, so 2 + 2 * 40 = 82 are expected.
  EXPECT_EQ(local::load_container_properties(data() / "a").value().properties.tags.size(), 2u + 2 * kEach);
}

TEST(CommandsWithoutDaemon, EveryLookupAnswersThatTheDaemonIsUnavailable) {
  Harness harness;  // its client asks a port where nothing answers
  ASSERT_TRUE(harness.setup().ok());
  const std::string id = to_string(ResourceId::new_v4());
  // Both ways to name a project are tried, by id and by folder, and also an empty container list:
  // even with nothing to edit, the project must first be found through the daemon.
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"container_rename", R"({"project":")" + id + R"(","container":"/a","name":"z"})"},
           {"container_properties_update_bulk", R"({"project":")" + id + R"(","containers":[],"update":)" + kEdit + "}"},
           {"create_child_container", R"({"project":")" + id + R"(","path":"/z"})"},
           {"remove_flag", R"({"project":"/p","container":"/","resource":"r","flag":")" + id + R"("})"},
       }) {
    SCOPED_TRACE(command);
    // The text differs from the answers for an unknown project, so a daemon that cannot be reached
    // is not mistaken for a project that does not exist.
    EXPECT_EQ(harness.invoke_json(command, args), R"(reject "project daemon unavailable")");
  }
}

}  // namespace
}  // namespace zarp::desktop::testing
