/*
 * Checks how user, project and app settings pass between JSON and records, and how file errors
 * show up in replies. A reply function takes the outcome of reading two files, desktop first and
 * runner second, and yields three sections that each hold Ok or Err; the desktop file feeds both
 * the desktop and the analysis section. The tables for expect_on_every_path give an input and its
 * expected outcomes: the first message carries a line and column, the later ones do not. The exact
 * wording and column numbers are part of what is checked.
 */
#include "core/src/project/settings.h"

#include <gtest/gtest.h>

#include "core/tests/record_test_support.h"

namespace zarp {
namespace {

using json::testing::expect_on_every_path;

// The one error that a reply turns into default values; other kinds come out as Err in the
// sections their file feeds.
const IoSerde kMissing = IoSerde::io(ErrorKind::NotFound);

TEST(UserSettingsReply, DefaultsWhenNoFileExists) {
  auto reply = settings::user::reply(Err{kMissing}, Err{kMissing});
  // User sections come back filled in, with 250 ms and false for continue_on_error, while the
  // paths and max_tasks have no default and stay null. The analysis setting is written as the
  // string "False", not as a JSON boolean, because it is an enum with four variants.
  EXPECT_EQ(json::encode_compact(reply).value(),
            R"({"desktop":{"Ok":{"input_debounce_ms":250}},"runner":{"Ok":{"python_path":null,"r_path":null,)"
            R"("continue_on_error":false,"max_tasks":null}},"analysis":{"Ok":{"disable_analysis_after":"False"}}})");
}

// One bad desktop file must not hide the runner settings, which come from the other file. The same
// error is therefore repeated under desktop and analysis, while runner stays Ok.
TEST(UserSettingsReply, DesktopFileErrorShowsInTwoSections) {
  auto broken = IoSerde::serde("expected value at line 2 column 29");
  auto reply = settings::user::reply(
      Err{broken}, runner::UserSettings{std::filesystem::path("C:\\py\\python.exe"), std::nullopt, true,
                                        json::NonZeroUsize{4}});
  EXPECT_EQ(json::encode_compact(reply).value(),
            R"({"desktop":{"Err":{"Serde":"expected value at line 2 column 29"}},)"
            R"("runner":{"Ok":{"python_path":"C:\\py\\python.exe","r_path":null,"continue_on_error":true,"max_tasks":4}},)"
            R"("analysis":{"Err":{"Serde":"expected value at line 2 column 29"}}})");
  // Only a missing file stands for the defaults.
  auto denied = settings::user::reply(settings::user::StoredDesktop{100, DisableAnalysisAfter::Success},
                                      Err{IoSerde::io(ErrorKind::PermissionDenied)});
  // The reverse split: the desktop file was read, so its two sections are Ok, and only runner
  // carries the error.
  EXPECT_EQ(json::encode_compact(denied).value(),
            R"({"desktop":{"Ok":{"input_debounce_ms":100}},"runner":{"Err":{"Io":"PermissionDenied"}},)"
            R"("analysis":{"Ok":{"disable_analysis_after":"Success"}}})");
}

// A project differs from the user here: with no file its values are null rather than defaults, so
// a reader of the reply can tell "not set" from a chosen value. Compare continue_on_error, which
// is null here and false in the user reply.
TEST(ProjectSettingsReply, NothingSetWhenNoFileExists) {
  auto reply = settings::project::reply(Err{kMissing}, Err{kMissing});
  EXPECT_EQ(json::encode_compact(reply).value(),
            R"({"desktop":{"Ok":{"asset_drag_drop_kind":null}},"runner":{"Ok":{"python_path":null,"r_path":null,)"
            R"("continue_on_error":null,"max_tasks":null}},"analysis":{"Ok":{"disable_analysis_after":null}}})");
  // An empty string is a set value and must stay apart from null.
  auto split = settings::project::reply(settings::project::StoredDesktop{"", DisableAnalysisAfter::True},
                                        Err{IoSerde::io(ErrorKind::IsADirectory)});
  EXPECT_EQ(json::encode_compact(split).value(),
            R"({"desktop":{"Ok":{"asset_drag_drop_kind":""}},"runner":{"Err":{"Io":"IsADirectory"}},)"
            R"("analysis":{"Ok":{"disable_analysis_after":"True"}}})");
}

TEST(UserSettingsFiles, ReadingOnEveryPath) {
  using settings::user::StoredDesktop;
  expect_on_every_path<StoredDesktop>({
      {R"({"input_debounce_ms": 100})", "ok", "ok"},
      {"[100]", "ok", "ok"},
      {R"([100, "SuccessNoFlags"])", "ok", "ok"},
      {"[]", "invalid length 0, expected struct Desktop with 2 elements at line 1 column 2",
       "invalid length 0, expected struct Desktop with 2 elements"},
      {"{\n  \"input_debounce_ms\": 1,\n  \"disable_analysis_after\": null\n}", "expected value at line 3 column 29",
       "invalid type: null, expected string or map"},
      {"{\n  \"disable_analysis_after\": \"True\"\n}", "missing field `input_debounce_ms` at line 3 column 1",
       "missing field `input_debounce_ms`"},
      {R"({"input_debounce_ms": -1})", "invalid value: integer `-1`, expected usize at line 1 column 25",
       "invalid value: integer `-1`, expected usize"},
      {R"({"input_debounce_ms": null})", "invalid type: null, expected usize at line 1 column 26",
       "invalid type: null, expected usize"},
  });
  // Pins the value behind the plain "ok" in the table: the element that was left out becomes
  // False.
  EXPECT_EQ(json::decode<StoredDesktop>("[100]").value(), (StoredDesktop{100, DisableAnalysisAfter::False}));

  // Object and array form follow different rules here. An object may omit the nullable fields and
  // needs only continue_on_error, whereas an array must have all four places, so three elements
  // fail even though the last could be null. Zero for max_tasks is refused because the type holds
  // nonzero counts; having no limit set is expressed by null.
  expect_on_every_path<runner::UserSettings>({
      {R"({"continue_on_error": false})", "ok", "ok"},
      {"[null, null, true, null]", "ok", "ok"},
      {"{}", "missing field `continue_on_error` at line 1 column 2", "missing field `continue_on_error`"},
      {R"({"continue_on_error": null})", "invalid type: null, expected a boolean at line 1 column 26",
       "invalid type: null, expected a boolean"},
      {R"({"continue_on_error": true, "max_tasks": 0})",
       "invalid value: integer `0`, expected a nonzero usize at line 1 column 43",
       "invalid value: integer `0`, expected a nonzero usize"},
      {R"({"continue_on_error": true, "python_path": 3})", "invalid type: integer `3`, expected path string at line 1 column 45",
       "invalid type: integer `3`, expected path string"},
      {"[null, null, true]", "invalid length 3, expected struct Settings with 4 elements at line 1 column 18",
       "invalid length 3, expected struct Settings with 4 elements"},
  });
}

TEST(UserSettingsFiles, PrettyTextReadsBack) {
  settings::user::StoredDesktop desktop;
  // Fixes the file layout: two spaces of indent, fields in this order and no newline after the
  // closing brace.
  EXPECT_EQ(json::encode_pretty(desktop).value(),
            "{\n  \"input_debounce_ms\": 250,\n  \"disable_analysis_after\": \"False\"\n}");
  runner::UserSettings runner{std::filesystem::path("C:\\tools\\R.exe"), std::nullopt, true, std::nullopt};
  // Each backslash of the path is doubled by JSON and once more by the C++ literal, so one
  // separator shows up as four below. Decoding must undo exactly one of these layers to get the
  // same record back.
  std::string text = json::encode_pretty(runner).value();
  EXPECT_EQ(text,
            "{\n  \"python_path\": \"C:\\\\tools\\\\R.exe\",\n  \"r_path\": null,\n  \"continue_on_error\": true,\n"
            "  \"max_tasks\": null\n}");
  EXPECT_EQ(json::decode<runner::UserSettings>(text).value(), runner);
}

TEST(UserSettingsSections, ReadFromValues) {
  // Sections are separate types from the stored records: this one has a single element where
  // StoredDesktop has two. Unknown keys such as "other" are skipped. For a number the reported
  // column is that of the character after it, because only that character ends the number: in the
  // -1 case the digit is at column 24 and the brace at 25.
  expect_on_every_path<settings::user::Desktop>({
      {R"({"input_debounce_ms": 5, "other": true})", "ok", "ok"},
      {R"({"input_debounce_ms": -1})", "invalid value: integer `-1`, expected usize at line 1 column 25",
       "invalid value: integer `-1`, expected usize"},
      {"[]", "invalid length 0, expected struct Desktop with 1 element at line 1 column 2",
       "invalid length 0, expected struct Desktop with 1 element"},
      {"true", "invalid type: boolean `true`, expected struct Desktop at line 1 column 4",
       "invalid type: boolean `true`, expected struct Desktop"},
  });
  // Surplus elements are the case where three messages differ. With text, reading stops at the
  // fifth element, column 27, as trailing characters; the other two outcomes both count five
  // elements but word the expectation differently.
  expect_on_every_path<settings::user::Runner>({
      {R"({"continue_on_error": true, "max_tasks": 3})", "ok", "ok"},
      {"[null, null, false, null, 1]", "trailing characters at line 1 column 27",
       "invalid length 5, expected fewer elements in array", "invalid length 5, expected 4 elements in sequence"},
      {"[null, null, false]", "invalid length 3, expected struct Runner with 4 elements at line 1 column 19",
       "invalid length 3, expected struct Runner with 4 elements"},
      {R"({"max_tasks": 0, "continue_on_error": true})",
       "invalid value: integer `0`, expected a nonzero usize at line 1 column 16",
       "invalid value: integer `0`, expected a nonzero usize"},
      {R"({"continue_on_error": true, "max_tasks": 1.5})",
       "invalid type: floating point `1.5`, expected a nonzero usize at line 1 column 45",
       "invalid type: floating point `1.5`, expected a nonzero usize"},
  });
  // A variant may be written as a bare string or as an object with the variant as its one key and
  // null as its value. Names are case-sensitive, so "false" is unknown. With a second key the text
  // error points at the comma, column 44, where the closing brace had to be. A null is refused at
  // its first letter, column 28.
  expect_on_every_path<settings::user::Analysis>({
      {R"({"disable_analysis_after": {"Success": null}})", "ok", "ok"},
      {R"({"disable_analysis_after": "false"})",
       "unknown variant `false`, expected one of `False`, `SuccessNoFlags`, `Success`, `True` at line 1 column 34",
       "unknown variant `false`, expected one of `False`, `SuccessNoFlags`, `Success`, `True`"},
      {R"({"disable_analysis_after": {"Success": true}})",
       "invalid type: boolean `true`, expected unit at line 1 column 43", "invalid type: boolean `true`, expected unit"},
      {R"({"disable_analysis_after": {"Success": null, "True": null}})", "expected value at line 1 column 44",
       "invalid value: map, expected map with a single key"},
      {R"({"disable_analysis_after": null})", "expected value at line 1 column 28",
       "invalid type: null, expected string or map"},
  });
  // The object form must give the same variant as the bare string, which "ok" in the table does
  // not show.
  EXPECT_EQ(json::from_value<DisableAnalysisAfter>(json::parse(R"({"Success": null})").value()).value(),
            DisableAnalysisAfter::Success);
}

TEST(ProjectSettingsFiles, ReadingOnEveryPath) {
  using settings::project::StoredDesktop;
  // Both fields are optional in this record, so the empty array and the empty object are accepted,
  // unlike for the user's stored desktop record. A null for disable_analysis_after is accepted
  // too, because here the enum is wrapped in an optional.
  expect_on_every_path<StoredDesktop>({
      {"[]", "ok", "ok"},
      {"{}", "ok", "ok"},
      {"[null]", "ok", "ok"},
      {R"(["Raw"])", "ok", "ok"},
      {R"({"disable_analysis_after": null, "asset_drag_drop_kind": ""})", "ok", "ok"},
      {R"(["a", "True", 1])", "trailing characters at line 1 column 15",
       "invalid length 3, expected fewer elements in array", "invalid length 3, expected 2 elements in sequence"},
      {R"({"asset_drag_drop_kind": 5})", "invalid type: integer `5`, expected a string at line 1 column 27",
       "invalid type: integer `5`, expected a string"},
  });
  // These three show where the values land: array elements fill the fields from the front, the
  // rest stay unset, and object keys may name the second field alone.
  EXPECT_EQ(json::decode<StoredDesktop>("[]").value(), StoredDesktop{});
  EXPECT_EQ(json::decode<StoredDesktop>(R"(["Raw"])").value(), (StoredDesktop{"Raw", std::nullopt}));
  EXPECT_EQ(json::decode<StoredDesktop>(R"({"disable_analysis_after": "True"})").value(),
            (StoredDesktop{std::nullopt, DisableAnalysisAfter::True}));

  // The project's runner record lets continue_on_error be null or absent, which the user's record
  // refuses. The array form is as strict as there: four places, even if all of them are null.
  expect_on_every_path<runner::Settings>({
      {"{}", "ok", "ok"},
      {R"({"continue_on_error": null})", "ok", "ok"},
      {"[null, null, null, null]", "ok", "ok"},
      {R"({"max_tasks": 0})", "invalid value: integer `0`, expected a nonzero usize at line 1 column 16",
       "invalid value: integer `0`, expected a nonzero usize"},
      {R"({"continue_on_error": "yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 27",
       "invalid type: string \"yes\", expected a boolean"},
      {"[null, null, true]", "invalid length 3, expected struct Settings with 4 elements at line 1 column 18",
       "invalid length 3, expected struct Settings with 4 elements"},
  });
  // An explicit null and an absent key give the same record.
  EXPECT_EQ(json::decode<runner::Settings>(R"({"continue_on_error": null})").value(), runner::Settings{});

  // Absent values are written as null, never left out.
  EXPECT_EQ(json::encode_pretty(StoredDesktop{}).value(),
            "{\n  \"asset_drag_drop_kind\": null,\n  \"disable_analysis_after\": null\n}");
  EXPECT_EQ(json::encode_compact(runner::Settings{std::nullopt, "/usr/bin/R", false, json::NonZeroUsize{2}}).value(),
            R"({"python_path":null,"r_path":"/usr/bin/R","continue_on_error":false,"max_tasks":2})");
}

TEST(ProjectSettingsSections, ReadFromValues) {
  // The section accepts {} but not [], since an absent key counts as null while an absent array
  // place is an error. StoredDesktop for projects accepts both, so the two types can't be swapped
  // for each other.
  expect_on_every_path<settings::project::Analysis>({
      {"[null]", "ok", "ok"},
      {"{}", "ok", "ok"},
      {"[]", "invalid length 0, expected struct Analysis with 1 element at line 1 column 2",
       "invalid length 0, expected struct Analysis with 1 element"},
      {"[null, null]", "trailing characters at line 1 column 8", "invalid length 2, expected fewer elements in array",
       "invalid length 2, expected 1 element in sequence"},
  });
  expect_on_every_path<settings::project::Desktop>({
      {R"({"asset_drag_drop_kind": ""})", "ok", "ok"},
      {R"({"asset_drag_drop_kind": 5})", "invalid type: integer `5`, expected a string at line 1 column 27",
       "invalid type: integer `5`, expected a string"},
      {"[]", "invalid length 0, expected struct Desktop with 1 element at line 1 column 2",
       "invalid length 0, expected struct Desktop with 1 element"},
  });
  // With a bare 5 the input ends right after the number, so the column stays at 1 instead of
  // moving to a following character.
  expect_on_every_path<settings::project::Runner>({
      {R"({"python_path": "p"})", "ok", "ok"},
      {"[null, null, null]", "invalid length 3, expected struct Runner with 4 elements at line 1 column 18",
       "invalid length 3, expected struct Runner with 4 elements"},
      {"5", "invalid type: integer `5`, expected struct Runner at line 1 column 1",
       "invalid type: integer `5`, expected struct Runner"},
  });
}

TEST(AppSettings, ChannelAndRecord) {
  using settings::app::Settings;
  // The default channel is stable, and channel names are written in lower case, unlike the
  // variants of DisableAnalysisAfter.
  EXPECT_EQ(json::encode_compact(Settings{}).value(), R"({"update_channel":"stable"})");
  EXPECT_EQ(json::to_compact(json::to_value(UpdateChannel::None).value()), R"("none")");
  // The single field is required in every form, although Settings has a default in code: an empty
  // object is an error, not the stable channel. The object form of the channel and unknown keys
  // are accepted.
  expect_on_every_path<Settings>({
      {R"(["debug"])", "ok", "ok"},
      {R"({"update_channel": {"debug": null}, "x": 1})", "ok", "ok"},
      {"{}", "missing field `update_channel` at line 1 column 2", "missing field `update_channel`"},
      {"[]", "invalid length 0, expected struct Settings with 1 element at line 1 column 2",
       "invalid length 0, expected struct Settings with 1 element"},
      {R"(["none", "none"])", "trailing characters at line 1 column 10",
       "invalid length 2, expected fewer elements in array", "invalid length 2, expected 1 element in sequence"},
      {"null", "invalid type: null, expected struct Settings at line 1 column 4",
       "invalid type: null, expected struct Settings"},
  });
  // Null fails at column 1 here but at column 4 for Settings above: the record reads the whole
  // word before refusing its type, while the enum stops at the first letter.
  expect_on_every_path<UpdateChannel>({
      {R"("Stable")", "unknown variant `Stable`, expected one of `stable`, `debug`, `none` at line 1 column 8",
       "unknown variant `Stable`, expected one of `stable`, `debug`, `none`"},
      {R"({"debug": null, "none": null})", "expected value at line 1 column 15",
       "invalid value: map, expected map with a single key"},
      {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
  });
  EXPECT_EQ(json::decode<Settings>(R"(["debug"])").value().update_channel, UpdateChannel::Debug);
}

}  // namespace
}  // namespace zarp
