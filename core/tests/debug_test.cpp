/*
 * Pins the exact text that debug::text produces for ids, results, records, selections and errors.
 * The first tests compare single values with literal text. A template then takes the JSON form of
 * default-built records and looks up each key in the debug text, so the two renderings are tied
 * together. Small local structs show which member names select which shape. The last test checks
 * that describe gives the same kind of text for errors, and that a failed value() call throws with
 * that text after a fixed prefix.
 */
#include "core/src/project/debug.h"

#include <gtest/gtest.h>

#include "core/src/project/model_error.h"

namespace zarp {
namespace {

// Parsed during static initialisation, so the literal has to be a valid id before any test body
// runs.
const ResourceId kDebugId = parse_resource_id("6fa459ea-ee8a-3ca4-894e-db77e160355e").value();
// Spelled out by hand instead of being built from kDebugId, so that a rendering mistake cannot
// hide in both sides of a comparison. The two literals must change together.
const std::string kDebugIdText = "ResourceId(6fa459ea-ee8a-3ca4-894e-db77e160355e)";

TEST(DebugTexts, IdentifiersAndLoadErrors) {
  EXPECT_EQ(debug::text(kDebugId), kDebugIdText);
  EXPECT_EQ(debug::text(UserId::id(kDebugId)), "Id(" + kDebugIdText + ")");
  EXPECT_EQ(debug::text(UserId::email("a@b.c")), "Email(\"a@b.c\")");
  // Optionals keep their own layer in the text: an absent user gives User(None), while a present
  // one gives User(Some(...)) around the inner value.
  EXPECT_EQ(debug::text(Creator::user(std::nullopt)), "User(None)");
  EXPECT_EQ(debug::text(Creator::user(UserId::id(kDebugId))), "User(Some(Id(" + kDebugIdText + ")))");
  EXPECT_EQ(debug::text(Creator::script(kDebugId)), "Script(" + kDebugIdText + ")");

  EXPECT_EQ(debug::text(IoSerde::io(ErrorKind::NotFound)), "Io(NotFound)");
  // Strings are quoted and escaped, so the two plain quotes around x come out as \" in the text.
  EXPECT_EQ(debug::text(IoSerde::serde("invalid type: string \"x\"")), R"(Serde("invalid type: string \"x\""))");
  EXPECT_EQ(debug::text(IoErrorKind{ErrorKind::Uncategorized}), "IoErrorKind(Uncategorized)");

  // A data resource that failed to load.
  Result<Project, IoSerde> resource = Err{IoSerde::io(ErrorKind::NotFound)};
  EXPECT_EQ(debug::text(resource), "Err(Io(NotFound))");
  // The first element holds one backslash and the second a real newline. The raw literal below
  // shows them escaped, as two backslashes and as a backslash followed by n.
  Result<std::vector<std::string>, IoSerde> loaded = std::vector<std::string>{"a\\b", "c\nd"};
  EXPECT_EQ(debug::text(loaded), R"(Ok(["a\\b", "c\nd"]))");
}

TEST(DebugTexts, Records) {
  container::Settings settings;
  settings.created = parse_timestamp("2024-01-02T03:04:05Z").value();
  // An empty map is {} with no inner space, unlike a record, whose braces are padded. The
  // timestamp is not quoted.
  EXPECT_EQ(debug::text(settings), "Settings { creator: None, created: 2024-01-02T03:04:05Z, permissions: {} }");
  settings.permissions[kDebugId] = UserPermissions{true, false, true};
  EXPECT_EQ(debug::text(settings.permissions),
            "{" + kDebugIdText + ": UserPermissions { read: true, write: false, execute: true }}");

  ContainerProperties props = ContainerProperties::named("Trial \"1\"");
  // An empty string is still a present value, so kind must show as Some("") and not as None.
  props.kind = "";
  props.tags = {"x"};
  props.metadata["k"] = MetadataValue::text("v");
  EXPECT_EQ(debug::text(props),
            R"(ContainerProperties { name: "Trial \"1\"", kind: Some(""), description: None, tags: ["x"], )"
            R"(metadata: {"k": String("v")} })");

  Project project{kDebugId, "p", std::nullopt, "data", std::filesystem::path("analysis"), 2};
  EXPECT_EQ(debug::text(project), "Project { rid: " + kDebugIdText +
                                      R"(, name: "p", description: None, data_root: "data", )"
                                      R"(analysis_root: Some("analysis"), meta_level: 2 })");

  EXPECT_EQ(debug::text(UnknownLanguage{std::nullopt}), "UnknownLanguage(None)");
  EXPECT_EQ(debug::text(UnknownLanguage{"txt"}), "UnknownLanguage(Some(\"txt\"))");
  EXPECT_EQ(debug::text(std::pair<std::string, int32_t>{"a", -3}), "(\"a\", -3)");
}

// Every key a record writes to JSON is a field of its debug text, in the
// order it is written, so that a field added to a record cannot be left out.
template <class R>
void expect_every_written_key(const R& record) {
  // Taken before the assertions so that each failure message can show the whole text.
  const std::string text = debug::text(record);
  auto value = json::to_value(record);
  // ASSERT_ macros return from this void function only, so one failing record does not stop the
  // checks on the records after it.
  ASSERT_TRUE(value.ok()) << text;
  const json::Object* members = value.value().if_object();
  ASSERT_NE(members, nullptr) << text;
  // An object without members would let the loop below pass without checking anything.
  ASSERT_FALSE(members->empty()) << text;
  // The JSON object is sorted by key; the debug text keeps the declaration's
  // order, so each key is looked for on its own.
  for (const json::Member& m : *members) {
    // A key counts only with its separators. In "Settings { creator: None, created: ..." the first
    // field is found after " { " and the second after ", ", so a key that is merely the tail of a
    // longer name does not match.
    const bool first = text.find(" { " + m.key + ": ") != std::string::npos;
    const bool later = text.find(", " + m.key + ": ") != std::string::npos;
    EXPECT_TRUE(first || later) << m.key << " missing from " << text;
  }
}

TEST(DebugTexts, EveryDeclaredFieldAppears) {
  // The comma fold calls the template once for each tuple element, in order. A record type is
  // covered by adding a default-built value to the tuple.
  std::apply([](const auto&... r) { (expect_every_written_key(r), ...); },
             std::tuple{User{}, UserPermissions{}, ContainerProperties{}, StoredProperties{}, container::Settings{},
                        project::Settings{}, AnalysisAssociation{}, AssetProperties{}, Asset{}, Project{}, ScriptEnv{},
                        Script{}, Range{}, WorkbookRange{}, TemplateParameters{}, OutputParameters{},
                        StandardSearchFilter{}, InputParameters{}, ExcelTemplate{}});

  // A selection names its variant, not the variant's record.
  DataSelection sheet{Spreadsheet{ColumnsSpec::indices({2, 0}), 1, json::Character{"#"}}};
  EXPECT_EQ(debug::text(sheet), R"(Spreadsheet { columns: Indices([2, 0]), skip_rows: 1, comment: Some("#") })");
  // Header columns are a list of rows, each a list of names, so the single name "a" renders inside
  // two pairs of brackets.
  DataSelection book{ExcelWorkbook{ColumnSelector{std::string("s")}, ColumnsSpec::header({{"a"}}), 0}};
  EXPECT_EQ(debug::text(book), R"(ExcelWorkbook { sheet: Name("s"), columns: Header([["a"]]), skip_rows: 0 })");
}

// Types that follow the shape conventions render without code of their own.
struct Load {
  // A name with no value, values or fields() renders as the bare name.
  static constexpr std::string_view name = "Load";
};
struct Save {
  static constexpr std::string_view name = "Save";
  // A member called value puts its text in parentheses after the name, as in Save(NotFound).
  ErrorKind value;
};
struct InvalidPath {
  static constexpr std::string_view name = "InvalidPath";
  // A tuple called values renders its elements in order, separated by commas, inside one pair of
  // parentheses.
  std::tuple<std::filesystem::path, std::string> values;
};
struct Serde {
  static constexpr std::string_view name = "Serde";
  uint64_t line = 0;
  std::string message;
  // fields() selects the record shape. The order of this tuple is the order in the text, and each
  // label is the string given here.
  static constexpr auto fields() { return std::tuple{json::Field{"line", &Serde::line}, json::Field{"message", &Serde::message}}; }
};
struct BuildError {
  // With no name of its own, this wrapper adds nothing: the text is that of the alternative held.
  std::variant<Load, Save, InvalidPath, Serde> value;
};
struct ContainerBuild {
  static constexpr std::string_view name = "ContainerBuild";
  BuildError value;
};

TEST(DebugTexts, ShapesByConvention) {
  EXPECT_EQ(debug::text(BuildError{Load{}}), "Load");
  // The named outer type gives ContainerBuild(...), BuildError adds no layer, and Save wraps its
  // kind, which makes two pairs of parentheses for three nested types.
  EXPECT_EQ(debug::text(ContainerBuild{BuildError{Save{ErrorKind::NotFound}}}), "ContainerBuild(Save(NotFound))");
  EXPECT_EQ(debug::text(BuildError{InvalidPath{{"/a", "b"}}}), R"(InvalidPath("/a", "b"))");
  EXPECT_EQ(debug::text(BuildError{Serde{7, "m"}}), R"(Serde { line: 7, message: "m" })");
}

// The model's errors: each has one text, its debug text, which a failed
// unwrap reports as well.
TEST(DebugTexts, ModelErrorsAndFailedUnwrap) {
  // The left side is what the code renders and the right side is the literal expected. Wrappers
  // such as ModelError and ResourceError do not appear in the text; only the alternative they hold
  // does.
  const std::pair<std::string, std::string> cases[] = {
      {describe(ResourceError{ResourceError::AlreadyExists{"`Script` with same path is already present"}}),
       R"(AlreadyExists("`Script` with same path is already present"))"},
      {describe(ResourceError{ResourceError::DuplicateId{kDebugId}}), "DuplicateId(" + kDebugIdText + ")"},
      {describe(ResourceError{ResourceError::DoesNotExist{"x"}}), R"(DoesNotExist("x"))"},
      {describe(InvalidGraph{"root `Node` not found"}), R"(InvalidGraph("root `Node` not found"))"},
      {describe(ModelError{ModelError::Asset{{AssetRecordError::NotRegistered{{std::nullopt, std::nullopt}}}}}),
       "Asset(NotRegistered(None, None))"},
      {describe(ModelError{ModelError::Serde{{SerdeCategory::Syntax{}}, 1, 2, "expected value"}}),
       R"(Serde { category: Syntax, line: 1, column: 2, message: "expected value" })"},
      {describe(ModelError{ModelError::Analysis{UnknownLanguage{"txt"}}}), R"(Analysis(UnknownLanguage(Some("txt"))))"},
      {describe(ContainerNotFound{kDebugId}), "ContainerNotFound(" + kDebugIdText + ")"},
      {describe(ProjectNotFound{}), "ProjectNotFound"},
      {describe(FsResource{"/a", IoErrorKind{ErrorKind::NotFound}}),
       R"(FsResource { path: "/a", error: IoErrorKind(NotFound) })"},
      {debug::text(FileResource::Absent), "Absent"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);

  // Builds a failed Result for whatever error type is passed and returns the message of the
  // exception that value() throws.
  auto unwrap_report = [](auto error) {
    Result<int, decltype(error)> failed = Err{error};
    try {
      (void)failed.value();
    } catch (const BrokenInvariant& e) {
      return std::string(e.what());
    }
    // Reached only if value() did not throw. The marker matches no expected text, so a missing
    // exception shows up as a failed comparison.
    return std::string("no throw");
  };
  const std::string prefix = "called `Result::unwrap()` on an `Err` value: ";
  EXPECT_EQ(unwrap_report(ProjectNotFound{}), prefix + "ProjectNotFound");
  EXPECT_EQ(unwrap_report(ContainerNotFound{kDebugId}), prefix + "ContainerNotFound(" + kDebugIdText + ")");
  EXPECT_EQ(unwrap_report(FsResource{"/a", IoErrorKind{ErrorKind::NotFound}}),
            prefix + R"(FsResource { path: "/a", error: IoErrorKind(NotFound) })");
  EXPECT_EQ(unwrap_report(ModelError{ModelError::Value{"v"}}), prefix + R"(Value("v"))");
}

}  // namespace
}  // namespace zarp
