/*
 * Checks the JSON form of update batches in both directions. Updates built in memory go through
 * write_update_batch and are compared with exact text or read back, while handwritten texts go
 * through read_update_batch and must give an expected batch, count or error. Many texts start with
 * head, which opens one project update and leaves it to the caller to close. Reader errors are
 * matched as substrings, so a case can leave out the position or the rest of a long message. The
 * tests share only constant ids and can run in any order.
 */
#include <gtest/gtest.h>

#include "local/project_daemon/src/state/update.h"
#include "local/project_daemon/tests/fixtures.h"

namespace zarp {
namespace {

using testing::container;
using testing::rid;

// The texts that rid(1) and rid(2) print as. project_update builds its ids from those two calls
// and head writes these strings, so the exact-text tests hold only while both sides agree.
const std::string kId = "00000000-0000-4000-8000-000000000001";
const std::string kParent = "00000000-0000-4000-8000-000000000002";

// Wraps a change in the same envelope that head spells out: ids 1 and 2 and path "/p". Passing
// nullopt for the project gives "project":null in the text, the counterpart of head("null").
Update project_update(update::Project change, std::optional<ResourceId> project = rid(7)) {
  return Update{rid(1), rid(2), UpdateKind{UpdateKind::Project{project, "/p", std::move(change)}}};
}

// The argument is inserted as raw JSON, so an id must bring its own quotes while null goes in
// bare. Three objects stay open (the update, "kind" and "Project"), hence the "}}}" that callers
// append after the change.
std::string head(const std::string& project) {
  return R"({"id":")" + kId + R"(","parent":")" + kParent + R"(","kind":{"Project":{"project":)" + project +
         R"(,"path":"/p","update":)";
}

// Comparing the whole text pins the field order, the absence of spaces and the explicit nulls and
// empty lists, none of which a round trip alone would notice. The round trip at the end then shows
// that the reader takes the same text back to an equal value.
TEST(UpdateTree, NestedContainerUpdateInDeclarationOrder) {
  StoredProperties props{rid(5), ContainerProperties::named("c"), {}};
  update::DataResource<StoredProperties> modified{update::DataResource<StoredProperties>::Modified{props}};
  Update u = project_update(update::Project{update::Project::Container{
      "/", update::Container{update::Container::Properties{modified}}}});
  const std::string text = write_update_batch({u});
  EXPECT_EQ(text, "[" + head(R"(")" + to_string(rid(7)) + R"(")") +
                      R"({"Container":{"path":"/","update":{"Properties":{"Modified":{"rid":")" + to_string(rid(5)) +
                      R"(","properties":{"name":"c","kind":null,"description":null,"tags":[],"metadata":{}},)"
                      R"("analyses":[]}}}}}}}}])");
  EXPECT_EQ(read_update_batch(text).value(), UpdateBatch{u});
}

// Covers how each kind of variant is spelled: one without data is a bare string such as
// "FolderRemoved", one with data an object with a single key. A Created resource wraps its failure
// in "Err", whereas Corrupted holds the error directly.
TEST(UpdateTree, UnitVariantsAndResultsAtEveryDepth) {
  using P = update::Project;
  struct Case {
    update::Project change;
    std::string update;
  };
  // The Subgraph case holds a byte that is not UTF-8: "n\xff" is written as "n" followed by the
  // replacement character, bytes EF BF BD. Its backslash must come out doubled.
  const std::vector<Case> cases = {
      {P{P::FolderRemoved{}}, R"("FolderRemoved")"},
      {P{P::Graph{update::Graph{update::Graph::Removed{}}}}, R"({"Graph":"Removed"})"},
      {P{P::Graph{update::Graph{update::Graph::Created{Graph{{container("d", 3)}, {{}}}}}}},
       R"({"Graph":{"Created":{"nodes":[)" + json::encode_compact(container("d", 3)).value() +
           R"(],"children":[[]]}}})"},
      {P{P::Properties{{update::DataResource<Project>::Removed{}}}}, R"({"Properties":"Removed"})"},
      {P{P::Settings{{update::DataResource<project::Settings>::Created{Err{IoSerde::serde("bad")}}}}},
       R"({"Settings":{"Created":{"Err":{"Serde":"bad"}}}})"},
      {P{P::Analyses{{update::DataResource<update::AnalysisStates>::Corrupted{IoSerde::io(ErrorKind::NotFound)}}}},
       R"({"Analyses":{"Corrupted":{"Io":"NotFound"}}})"},
      {P{P::Asset{"/a", rid(4), update::Asset{update::Asset::FileRemoved{}}}},
       R"({"Asset":{"container":"/a","asset":")" + to_string(rid(4)) + R"(","update":"FileRemoved"}})"},
      {P{P::Subgraph{update::Subgraph{update::Renamed{"/a\\b", OsString{"n\xff"}}}}},
       "{\"Subgraph\":{\"Renamed\":{\"from\":\"/a\\\\b\",\"to\":\"n\xEF\xBF\xBD\"}}}"},
      {P{P::AnalysisFile{update::AnalysisFile{update::AnalysisFile::Moved{rid(6), "s.py"}}}},
       R"({"AnalysisFile":{"Moved":{"analysis":")" + to_string(rid(6)) + R"(","path":"s.py"}}})"},
  };
  for (const Case& c : cases) {
    Update u = project_update(c.change, std::nullopt);
    std::string text = write_update_batch({u});
    EXPECT_EQ(text, "[" + head("null") + c.update + "}}}]");
    auto back = read_update_batch(text);
    // Stops the test before value() is used on a failed result. The streamed message is evaluated
    // only on failure, so error() is not called on a good one.
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().text();
    // Text with the replacement character (first byte EF) has lost the original byte, so it must
    // still read but cannot equal the update it came from.
    if (c.update.find('\xEF') == std::string::npos) {
      EXPECT_EQ(back.value(), UpdateBatch{u});
    }
  }

  // An App update has no project or path level: "kind" leads straight to the App variant, and an
  // empty manifest is written as "Ok":[].
  Update app{rid(1), rid(2), UpdateKind{UpdateKind::App{update::App{update::App::UserManifest{{update::UserManifest::Ok{}}}}}}};
  EXPECT_EQ(write_update_batch({app}),
            R"([{"id":")" + kId + R"(","parent":")" + kParent + R"(","kind":{"App":{"UserManifest":{"Ok":[]}}}}])");
}

// Here the invalid byte sits in a path, which is refused rather than replaced as in the Renamed
// case above. Placing the bad update between two good ones also shows that its removal leaves the
// commas right, since the remaining text must read as two updates.
TEST(UpdateTree, AnUpdateThatCannotBeWrittenIsLeftOutAlone) {
  Update good = project_update(update::Project{update::Project::FolderRemoved{}});
  Update bad = project_update(update::Project{update::Project::Moved{std::string("/q\xff")}});
  std::vector<DroppedUpdate> dropped;
  std::string text = write_update_batch({good, bad, good}, &dropped);
  ASSERT_EQ(dropped.size(), 1u);
  // The index counts positions in the input batch, not in the written one.
  EXPECT_EQ(dropped[0].index, 1u);
  EXPECT_EQ(dropped[0].message, "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_update_batch(text).value(), (UpdateBatch{good, good}));
  EXPECT_EQ(write_update_batch({}), "[]");
}

// One bad element refuses the entire batch: several error cases begin with a good update, yet no
// partial result is expected.
TEST(UpdateBatchReading, WholeOrNothing) {
  const std::string good = head("null") + R"("FolderRemoved"}}})";
  // The same record as an array, its fields matched by position: id, parent, kind.
  const std::string as_array = R"([")" + kId + R"(",")" + kParent + R"(",{"App":{"LocalConfig":"Updated"}}])";
  struct Case {
    std::string text;
    std::string result;  // a count of updates, or the error
  };
  // The accepted cases compare only the count, so equality of such forms is left to
  // OtherFormsOfTheSameBatch. The fourth case leaves out "project", spells a unit variant as
  // {"FolderRemoved":null} and adds an unknown field, and still counts. In "[] x" the x is the
  // fourth character, hence column 4.
  const std::vector<Case> cases = {
      {"[]", "0"},
      {" \n[ ]\t", "0"},
      {"[" + good + "," + as_array + "]", "2"},
      {"[" + good + "," + R"({"id":")" + kId + R"(","parent":")" + kParent +
           R"(","kind":{"Project":{"path":"/p","update":{"FolderRemoved":null}}},"extra":[[1]]})" + "]",
       "2"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"[" + good + R"(,{"id":")" + kId + R"(","kind":{"App":{"LocalConfig":"Error"}}})" + "]", "missing field `parent`"},
      {"[" + good + "," + head("null") + R"("Moved"}}}])", "invalid type: unit variant, expected newtype variant"},
      {"[" + good + "," + head("null") + R"({"FolderRemoved":{}}}}}])", "invalid type: map, expected unit"},
      {"[" + good + "," + head("\"nope\"") + R"("FolderRemoved"}}}])", "UUID parsing failed"},
      {std::string("[") + R"({"id":")" + kId + R"(","parent":")" + kParent + R"(","kind":{"App":{"Users":"Error"}}})" + "]",
       "unknown variant `Users`, expected one of `UserManifest`, `ProjectManifest`, `LocalConfig`"},
      {"[" + head("null") + R"({"Graph":{"Created":{"nodes":[],"children":[]}}}}}}])", "invalid graph: no root node"},
      {"[[\"" + kId + "\",\"" + kParent + "\"]]", "invalid length 2, expected struct Update with 3 elements"},
  };
  for (const Case& c : cases) {
    auto r = read_update_batch(c.text);
    // A leading digit marks an expected count, so an expected error text must not begin with one.
    // The cast is needed because isdigit is undefined for negative char values.
    if (!c.result.empty() && std::isdigit(static_cast<unsigned char>(c.result[0]))) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
      EXPECT_EQ(std::to_string(r.value().size()), c.result);
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().text().find(c.result), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace zarp

namespace zarp {
namespace {

// The forms a reader meets besides the daemon's own compact text: each must
// read as the same batch as the daemon's form, or be refused whole.
TEST(UpdateBatchReading, OtherFormsOfTheSameBatch) {
  // Unlike kId this id contains letters, so the upper-case spellings below really differ from the
  // daemon's form.
  const std::string id = "0189d6e2-7b3a-7c01-8a00-00000000abcd";
  const std::string daemon_form = R"([{"id":")" + id + R"(","parent":")" + kParent +
                                  R"(","kind":{"Project":{"project":null,"path":"/p","update":"FolderRemoved"}}}])";
  const UpdateBatch expected = read_update_batch(daemon_form).value();
  // Begins with the quote that closes the id and ends with the bracket that closes the batch, so a
  // case supplies only the opening and its spelling of the id. It omits "project", which must read
  // like the null in daemon_form.
  const std::string tail = R"(","parent":")" + kParent + R"(","kind":{"Project":{"path":"/p","update":"FolderRemoved"}}}])";
  const std::vector<std::string> same = {
      " [ {\n\t\"kind\" : { \"Project\" : { \"update\" : { \"FolderRemoved\" : null } , \"path\" : \"/p\" } } ,\r\n"
      " \"parent\" : \"" + kParent + "\" , \"id\" : \"" + id + "\" } ]\n",
      R"([{"time":{"a":[1,{"b":null}]},"id":")" + id + tail,
      R"([[")" + id + R"(",")" + kParent + R"(",{"Project":[null,"/p","FolderRemoved"]}]])",
      R"([{"\u0069\u0064":")" + id + tail,
      R"([{"id":"0189D6E27B3A7C018A0000000000ABCD)" + tail,
      R"([{"id":"{0189d6e2-7b3a-7c01-8a00-00000000abcd})" + tail,
      R"([{"id":"urn:uuid:0189d6e2-7b3a-7c01-8a00-00000000ABCD)" + tail,
  };
  for (const std::string& text : same) {
    auto r = read_update_batch(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().text();
    EXPECT_EQ(r.value(), expected) << text;
  }

  // Stops right before the value of "kind"; each case appends that value and then "}]".
  const std::string start = R"([{"id":")" + id + R"(","parent":")" + kParent + R"(","kind":)";
  struct Refused {
    std::string text;
    std::string error;
  };
  // Field names are case-sensitive: "Id" is skipped as unknown, so the error is the missing `id`.
  // The last two daemon_form cases first cut its closing bracket. In the second of them 40
  // characters follow the comma, 7 for {"id":" and 33 of the id's 36, so the added "]" falls
  // inside an unterminated string and the input ends there. The final case has an id one digit
  // short.
  const std::vector<Refused> refused = {
      {"", "EOF while parsing a value"},
      {"null", "invalid type: null, expected a sequence"},
      {start + R"("App"}])", "invalid type: unit variant, expected newtype variant"},
      {start + R"("Project"}])", "invalid type: unit variant, expected struct variant"},
      {start + R"({"App":{"LocalConfig":"Error"},"Project":null}}])", "expected value"},
      {start + R"({}}])", "expected value"},
      {start + R"({"App":{}}}])", "expected value"},
      {R"([{"Id":")" + id + tail, "missing field `id`"},
      {start + R"({"Project":{"project":null,"project":null,"path":"/p","update":"FolderRemoved"}}}])",
       "duplicate field `project`"},
      {start + R"({"Project":{"path":"/p","update":{"FolderRemoved":1}}}}])", "invalid type: integer `1`, expected unit"},
      {start + R"({"Project":{"path":"/p","update":"folderRemoved"}}}])", "unknown variant `folderRemoved`"},
      {R"([[")" + id + R"(",")" + kParent + R"(",{"App":{"LocalConfig":"Error"}},1]])", "trailing characters"},
      {daemon_form.substr(0, daemon_form.size() - 1) + ",]", "trailing comma"},
      {daemon_form.substr(0, daemon_form.size() - 1) + "," + daemon_form.substr(1, 40) + "]", "EOF"},
      {R"([{"id":"0189d6e2-7b3a-7c01-8a00-00000000abc)" + tail, "UUID parsing failed"},
  };
  for (const Refused& c : refused) {
    auto r = read_update_batch(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.text << ": " << r.error().text();
  }
}

// The variants of two enumerations that share a payload name their own
// enumeration: an array of the wrong length, and a payload of another type.
TEST(UpdateBatchReading, SharedVariantsNameTheirEnumeration) {
  struct Case {
    std::string update;
    std::string error;
  };
  // The first four cases give arrays that are too short, which report a length; the other four
  // give scalars, which report a type.
  const std::vector<Case> cases = {
      {R"({"Subgraph":{"Renamed":["/a"]}})", "invalid length 1, expected struct variant Subgraph::Renamed with 2 elements"},
      {R"({"Subgraph":{"Moved":[]}})", "invalid length 0, expected struct variant Subgraph::Moved with 2 elements"},
      {R"({"AssetFile":{"Renamed":["/a"]}})", "invalid length 1, expected struct variant AssetFile::Renamed with 2 elements"},
      {R"({"AssetFile":{"Moved":["/a"]}})", "invalid length 1, expected struct variant AssetFile::Moved with 2 elements"},
      {R"({"Subgraph":{"Renamed":1}})", "invalid type: integer `1`, expected struct variant Subgraph::Renamed"},
      {R"({"Subgraph":{"Moved":"x"}})", "invalid type: string \"x\", expected struct variant Subgraph::Moved"},
      {R"({"AssetFile":{"Renamed":true}})", "invalid type: boolean `true`, expected struct variant AssetFile::Renamed"},
      {R"({"AssetFile":{"Moved":1}})", "invalid type: integer `1`, expected struct variant AssetFile::Moved"},
  };
  for (const Case& c : cases) {
    const std::string text = "[" + head("null") + c.update + "}}}]";
    auto r = read_update_batch(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << text << ": " << r.error().text();
  }
  // The forms that read stay as they were.
  const auto moved = read_update_batch("[" + head("null") + R"({"AssetFile":{"Moved":["/a","/b"]}})" + "}}}]");
  // Guards against the opposite mistake: an array of the right length must still be accepted for
  // such a variant.
  ASSERT_TRUE(moved.ok()) << moved.error().text();
}

// Depth counts every array and object the reader descends into, the batch
// itself included: 127 levels read, the 128th is refused.
TEST(UpdateBatchReading, NestingLimit) {
  // Measures the depth independently of the reader by counting open brackets outside strings and
  // keeping the maximum.
  auto depth_of = [](const std::string& text) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (in_string) {
        // Skips the escaped character, so that \" does not end the string.
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        deepest = std::max(deepest, ++depth);
      } else if (c == ']' || c == '}') {
        --depth;
      }
    }
    return deepest;
  };
  // Puts the extra nesting into a metadata value, where nested lists are accepted. The surrounding
  // text is 11 levels deep at that point, so the total is 11 + lists.
  auto with_lists = [](int lists) {
    return "[" + head("null") + R"({"Container":{"path":"/","update":{"Properties":{"Modified":{"rid":")" +
           kId + R"(","properties":{"name":"c","kind":null,"description":null,"tags":[],"metadata":{"m":)" +
           std::string(lists, '[') + std::string(lists, ']') + R"(}},"analyses":[]}}}}}}}}])";
  };
  // Each list adds exactly one level, so the search cannot step over 127; it ends at 116 lists,
  // and 117 give the refused depth of 128.
  int lists = 1;
  while (depth_of(with_lists(lists)) < 127) ++lists;
  ASSERT_EQ(depth_of(with_lists(lists)), 127);
  auto deepest = read_update_batch(with_lists(lists));
  ASSERT_TRUE(deepest.ok()) << deepest.error().text();
  auto too_deep = read_update_batch(with_lists(lists + 1));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_NE(too_deep.error().text().find("recursion limit exceeded"), std::string::npos) << too_deep.error().text();
}

}  // namespace
}  // namespace zarp
