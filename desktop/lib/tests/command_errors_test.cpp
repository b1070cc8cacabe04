/*
 * Pins the JSON that command errors become on their way to the front end, and their debug texts.
 * Single errors go through error_value and rejection_value, so one that cannot be built still
 * yields a value, namely its failure text; the bulk functions return a failure instead. The
 * expected strings are compared exactly, so key order, nulls and variant names are all part of
 * what is checked. Two shared error constants appear throughout and differ in form: one is written
 * with an "Io" wrapper, the other as a bare name.
 */
#include "desktop/lib/src/command_errors.h"

#include <gtest/gtest.h>

#include "desktop/lib/src/error_value.h"

namespace zarp::desktop {
namespace {

const ResourceId kAnalysisId = parse_resource_id("6fa459ea-ee8a-3ca4-894e-db77e160355e").value();
// The same id as above in its JSON form, quotes included, for building expected texts.
const std::string kAnalysisIdText = "\"6fa459ea-ee8a-3ca4-894e-db77e160355e\"";
// An IoSerde is written with its kind of failure as a key, {"Io":"NotFound"}, or {"Serde": text}
// for the other kind.
const IoSerde kNotFound = IoSerde::io(ErrorKind::NotFound);
// An IoErrorKind has no such wrapper and is written as the bare name "PermissionDenied". Which of
// the two an error holds therefore decides the JSON nested inside it.
const IoErrorKind kDenied{ErrorKind::PermissionDenied};

// What the front end receives: the value as compact text.
template <class E>
std::string sent(const E& error) {
  // error_value may fail, and rejection_value takes the result either way, so this helper returns
  // text for failures as well.
  return json::to_compact(rejection_value(error_value(error)));
}

TEST(CommandErrorValues, OneGoldenValuePerShape) {
  namespace auth = command::auth::error;
  namespace project = command::project::error;
  using command::container::bulk::error::Rename;
  using store::AddUserError;
  using store::SetActiveUserError;

  // A unit variant.
  EXPECT_EQ(sent(Rename{Rename::ProjectNotFound{}}), R"("ProjectNotFound")");
  // The outer braces build the error type and the inner ones its variant. The variant's name alone
  // reaches the JSON; the type name Trash does not appear.
  EXPECT_EQ(sent(command::error::Trash{command::error::Trash::TargetedRoot{}}), R"("TargetedRoot")");
  // Payloads, nested.
  EXPECT_EQ(sent(auth::Register{auth::Register::AddUser{AddUserError{AddUserError::InvalidEmail{}}}}),
            R"({"AddUser":"InvalidEmail"})");
  // Each variant with a payload adds one level, a map with the variant's name as its single key,
  // down to the message text.
  EXPECT_EQ(sent(auth::Register{auth::Register::AddUser{
                AddUserError{AddUserError::LoadUserManifest{IoSerde::serde("expected value at line 1 column 1")}}}}),
            R"({"AddUser":{"LoadUserManifest":{"Serde":"expected value at line 1 column 1"}}})");
  EXPECT_EQ(sent(auth::Register{
                auth::Register::SetActiveUser{SetActiveUserError{SetActiveUserError::SaveLocalConfig{kDenied}}}}),
            R"({"SetActiveUser":{"SaveLocalConfig":"PermissionDenied"}})");
  EXPECT_EQ(sent(kNotFound), R"({"Io":"NotFound"})");
  // A payload that is a list is written as an array under the variant's name, with the paths in
  // their given order.
  EXPECT_EQ(sent(Rename{Rename::NameCollision{{"/a", "/b/c"}}}), R"({"NameCollision":["/a","/b/c"]})");
  // Named fields: in declaration order, as every record is written.
  EXPECT_EQ(sent(command::error::Trash{command::error::Trash::Os{5, "Access is denied."}}),
            R"({"Os":{"code":5,"description":"Access is denied."}})");
  // This error is a plain record, not a variant, so no name wraps it. The empty optional is
  // written as null and its key is kept.
  command::analyses::error::AddAnalyses add{std::nullopt, {FsResource{"/x/a.py", kDenied}}};
  EXPECT_EQ(sent(add), R"({"update_analyses":null,"fs":[{"path":"/x/a.py","error":"PermissionDenied"}]})");
  // Fills the optional on the same object, so the second check differs from the first in that part
  // alone and the "fs" list must come out unchanged.
  add.update_analyses = command::analyses::error::UpdateAnalyses{kNotFound, {"/x/a.py"}};
  EXPECT_EQ(sent(add), R"({"update_analyses":{"error":{"Io":"NotFound"},"resources":["/x/a.py"]},)"
                       R"("fs":[{"path":"/x/a.py","error":"PermissionDenied"}]})");
  using command::graph::error::duplicate::SaveContainer;
  using DuplicateError = command::graph::error::duplicate::Error;
  using command::graph::error::duplicate::Duplicate;
  // Two types meet here: DuplicateError::Duplicate is the outer variant that holds the list, while
  // plain Duplicate is the error of one path. Each list entry becomes a two-element array of path
  // and error, so the paths are not used as JSON keys. The first entry sets one of three optional
  // members and the other two must appear as null.
  DuplicateError dup{DuplicateError::Duplicate{
      {{"/a", Duplicate{Duplicate::Save{SaveContainer{SaveContainer::SaveFiles{std::nullopt, kDenied, std::nullopt}}}}},
       {"/b", Duplicate{Duplicate::Load{kNotFound, std::nullopt}}}}}};
  EXPECT_EQ(sent(dup), R"({"Duplicate":[["/a",{"Save":{"SaveFiles":{"properties":null,"assets":"PermissionDenied",)"
                       R"("settings":null}}}],["/b",{"Load":{"properties":{"Io":"NotFound"},"settings":null}}]]})");
  // Pairs.
  EXPECT_EQ(sent(PathFailures{{"/in", IoErrorKind{ErrorKind::NotFound}}}), R"([["/in","NotFound"]])");
  using Toggle = command::analyses::error::ToggleSubtreeAssociations;
  // Here the pairs sit inside a variant, so the list is wrapped in its name; the PathFailures
  // above is the bare list.
  EXPECT_EQ(sent(Toggle{Toggle::Container{{{"/c", kNotFound}}}}), R"({"Container":[["/c",{"Io":"NotFound"}]]})");
  // The run errors, inside the run command's error.
  using runner::Evaluation;
  // Three run errors in one list: an exit code of 1, no exit code with an empty message, and a
  // command that could not be started. The missing code must become null and the empty message "",
  // with neither key left out.
  project::TriggerAnalysis run{project::TriggerAnalysis::Analysis{runner::AnalyzerRun{runner::AnalyzerRun::Evaluation{
      {Evaluation{Evaluation::Analysis{kAnalysisId, kAnalysisId, "/c", 1, "boom"}},
       Evaluation{Evaluation::Analysis{kAnalysisId, kAnalysisId, "/c", std::nullopt, ""}},
       Evaluation{Evaluation::Command{kAnalysisId, kAnalysisId, "/d", "python3", IoErrorKind{ErrorKind::NotFound}}}}}}}};
  // The keys follow the order in which the initializers above give the values, and the list keeps
  // the order of its errors.
  EXPECT_EQ(sent(run), R"({"Analysis":{"Evaluation":[)"
                       R"({"Analysis":{"project":)" + kAnalysisIdText + R"(,"analysis":)" + kAnalysisIdText +
                       R"(,"container":"/c","exit_code":1,"err":"boom"}},)"
                       R"({"Analysis":{"project":)" + kAnalysisIdText + R"(,"analysis":)" + kAnalysisIdText +
                       R"(,"container":"/c","exit_code":null,"err":""}},)"
                       R"({"Command":{"project":)" + kAnalysisIdText + R"(,"analysis":)" + kAnalysisIdText +
                       R"(,"container":"/d","cmd":"python3","err":"NotFound"}}]}})");
  // Sent on its own, without the run command's error around it, the runner's error has the same
  // form. Its id and text make a two-element array inside the list.
  EXPECT_EQ(sent(runner::AnalyzerRun{runner::AnalyzerRun::LoadAnalyses{{{kAnalysisId, "gone"}}}}),
            R"({"LoadAnalyses":[[)" + kAnalysisIdText + R"(,"gone"]]})");
  // A unit variant as payload stays a plain string, so the result is a map from one name to
  // another.
  EXPECT_EQ(sent(project::TriggerAnalysis{project::TriggerAnalysis::RunnerCreation{
                project::TriggerAnalysis::From{project::TriggerAnalysis::From::NoAnalysisRoot{}}}}),
            R"({"RunnerCreation":"NoAnalysisRoot"})");
  // The written key is "Duplicate" although the C++ alternative is DuplicateFolder: a nested type
  // cannot bear the name of its own class. Renaming the alternative must not change the key.
  EXPECT_EQ(sent(project::Duplicate{project::Duplicate::DuplicateFolder{store::ProjectDuplicationError{
                store::ProjectDuplicationError::SaveGraph{FsResource{"/g", kDenied}}}}}),
            R"({"Duplicate":{"SaveGraph":{"path":"/g","error":"PermissionDenied"}}})");
  // Every record with named fields of the project copy, field by field.
  using Copy = store::ProjectDuplicationError;
  // The shapes vary with the payload: DuplicateDesktop has its path and error directly under its
  // name, with the wrapped "Io" form, while LoadGraph and DuplicateAnalyses hold arrays of
  // resource records, even for a single entry.
  for (const auto& [error, expected] : std::vector<std::pair<project::Duplicate, std::string>>{
           {project::Duplicate{project::Duplicate::DuplicateDesktop{"/s.json", kNotFound}},
            R"({"DuplicateDesktop":{"path":"/s.json","error":{"Io":"NotFound"}}})"},
           {project::Duplicate{project::Duplicate::DuplicateFolder{
                Copy{Copy::LoadGraph{{FsResource{"/a", kDenied}, FsResource{"/b", kDenied}}}}}},
            R"({"Duplicate":{"LoadGraph":[{"path":"/a","error":"PermissionDenied"},)"
            R"({"path":"/b","error":"PermissionDenied"}]}})"},
           {project::Duplicate{project::Duplicate::DuplicateFolder{
                Copy{Copy::DuplicateAnalyses{{FsResource{"/x.py", kDenied}}}}}},
            R"({"Duplicate":{"DuplicateAnalyses":[{"path":"/x.py","error":"PermissionDenied"}]}})"},
       })
    EXPECT_EQ(sent(error), expected);
}

TEST(CommandErrorValues, BulkResults) {
  using Update = command::asset::bulk::error::Update;
  // A default-constructed result is a success and is written {"Ok":null}. The other three cover
  // the error variants, with a list, a wrapped and a bare payload.
  std::vector<AssetBulkResult> assets = {AssetBulkResult{}, AssetBulkResult{Err{Update{Update::NotFound{{kAnalysisId}}}}},
                                         AssetBulkResult{Err{Update{Update::Load{kNotFound}}}},
                                         AssetBulkResult{Err{Update{Update::Save{kDenied}}}}};
  // Results are written in input order, successes included, so an entry's position tells which
  // resource it belongs to.
  EXPECT_EQ(bulk_results_text(assets).value(),
            R"([{"Ok":null},{"Err":{"NotFound":[)" + kAnalysisIdText +
                R"(]}},{"Err":{"Load":{"Io":"NotFound"}}},{"Err":{"Save":"PermissionDenied"}}])");
  using ContainerUpdate = command::container::bulk::error::Update;
  std::vector<ContainerBulkResult> containers = {ContainerBulkResult{Err{ContainerUpdate{ContainerUpdate::Save{kDenied}}}}};
  // The mixed form is a pair of arrays, containers first and then assets. The empty asset list is
  // still written as [], which keeps the positions fixed.
  EXPECT_EQ(mixed_bulk_results_text(containers, {}).value(),
            R"([[{"Err":{"Save":"PermissionDenied"}}],[]])");
}

TEST(CommandErrorValues, AValueThatCannotBeBuiltIsSentAsItsFailureText) {
  using command::container::bulk::error::Rename;
  // The byte 0xFF cannot occur in UTF-8. One bad path replaces the whole value with the failure
  // text, so the good path "/ok" is not sent either; the extra quotes show that the text is a JSON
  // string.
  EXPECT_EQ(sent(Rename{Rename::NameCollision{{"/ok", std::filesystem::path("/bad\xff")}}}),
            R"("path contains invalid UTF-8 characters")");
  using Import = command::project::error::Import;
  // Uncategorized is an error kind that has no written name, so building fails even though the
  // error itself is well formed.
  EXPECT_EQ(sent(Import{Import::Settings{IoSerde::io(ErrorKind::Uncategorized)}}),
            R"("enum variant cannot be serialized: Uncategorized")");
  using Update = command::asset::bulk::error::Update;
  std::vector<AssetBulkResult> results = {AssetBulkResult{},
                                          AssetBulkResult{Err{Update{Update::Save{IoErrorKind{ErrorKind::Uncategorized}}}}}};
  // In a bulk answer one entry that cannot be built fails the whole list, including the success
  // before it. No failure text is put in its place, so callers must check the result.
  EXPECT_FALSE(bulk_results_text(results).ok());
}

TEST(CommandErrorValues, DebugTextsFollowTheSameShapes) {
  using store::AddUserError;
  namespace auth = command::auth::error;
  // Debug texts use parentheses for payloads where the JSON uses maps, and the outer type name
  // Register is likewise left out.
  EXPECT_EQ(debug::text(auth::Register{auth::Register::AddUser{AddUserError{AddUserError::LoadUserManifest{kNotFound}}}}),
            "AddUser(LoadUserManifest(Io(NotFound)))");
  // A record with named fields does show its type name, and the IoErrorKind wrapper that the JSON
  // omits is visible here.
  EXPECT_EQ(debug::text(FsResource{"/a", kDenied}), R"(FsResource { path: "/a", error: IoErrorKind(PermissionDenied) })");
  // Ids are shown inside ResourceId(...) and without quotes, and the missing exit code is None
  // where the JSON has null.
  EXPECT_EQ(debug::text(runner::Evaluation{runner::Evaluation::Analysis{kAnalysisId, kAnalysisId, "/c", std::nullopt, "x"}}),
            "Analysis { project: ResourceId(6fa459ea-ee8a-3ca4-894e-db77e160355e), analysis: "
            "ResourceId(6fa459ea-ee8a-3ca4-894e-db77e160355e), container: \"/c\", exit_code: None, err: \"x\" }");
}

}  // namespace
}  // namespace zarp::desktop
