/*
 * Checks the JSON forms of ids, users, creators, plain enumerations and results. Variants that
 * carry content are written as an object with exactly one key naming the variant, while variants
 * without content are written as a bare string. The tables run each input through the reading
 * paths, whose messages can differ because text reading stops at a position and value reading sees
 * a finished value. The remaining checks compare encoded text with exact literals.
 */
#include "core/tests/fixture_ids.h"
#include "core/src/project/identifiers.h"

#include <gtest/gtest.h>

#include "core/src/project/io_serde.h"
#include "core/tests/record_test_support.h"

namespace zarp {
namespace {

using fixture::kId;

using json::testing::expect_on_every_path;
using json::testing::via_text;


TEST(Identifiers, ResourceIdFormsAndErrors) {
  // The 31-digit id fails at column 33, which is its digits plus two quotes: the position is the
  // end of the string and not the spot of a missing digit.
  expect_on_every_path<ResourceId>({
      {"\"ABCDEF00-0000-4000-8000-000000000000\"", "ok", "ok"},
      {"\"abcdef0000004000800000000000000\"",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 31 at line 1 column 33",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 31"},
      {"7", "invalid type: integer `7`, expected a UUID string at line 1 column 1",
       "invalid type: integer `7`, expected a UUID string"},
  });
  // Four accepted spellings of one id: without hyphens, in braces, as a URN and in upper case.
  // Whatever was read, the id is written back in lower case with hyphens.
  for (std::string form : {"abcdef00000040008000000000000000", "{abcdef00-0000-4000-8000-000000000000}",
                           "urn:uuid:abcdef00-0000-4000-8000-000000000000", "ABCDEF00-0000-4000-8000-000000000000"}) {
    auto id = json::decode<ResourceId>("\"" + form + "\"");
    ASSERT_TRUE(id.ok()) << form;
    EXPECT_EQ(json::encode_compact(*id).value(), "\"" + kId + "\"") << form;
  }
}

TEST(Identifiers, UserIdAndCreator) {
  // With two keys, the text path stops at the comma in column 14, where it needs the closing
  // brace. The value path has the whole map by then and reports that it lacks a single key. A bare
  // "Email" names a known variant but brings no content, so it is refused too.
  expect_on_every_path<UserId>({
      {R"({"Email": "a@b.c"})", "ok", "ok"},
      {"{\"Id\": \"" + kId + "\"}", "ok", "ok"},
      {R"("Email")", "invalid type: unit variant, expected newtype variant at line 1 column 7",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"Mail": "x"})", "unknown variant `Mail`, expected `Email` or `Id` at line 1 column 7",
       "unknown variant `Mail`, expected `Email` or `Id`"},
      {R"({"Email": "x", "Id": "y"})", "expected value at line 1 column 14",
       "invalid value: map, expected map with a single key"},
      {"{}", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
      {"5", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map"},
      {R"({"Id": "abc"})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 3 at line 1 column 12",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
      {R"({"Id": 7})", "invalid type: integer `7`, expected a UUID string at line 1 column 9",
       "invalid type: integer `7`, expected a UUID string"},
  });
  expect_on_every_path<Creator>({
      {R"({"User": null})", "ok", "ok"},
      {R"({"User": {"Email": "e"}})", "ok", "ok"},
      {R"("Script")", "invalid type: unit variant, expected newtype variant at line 1 column 8",
       "invalid type: unit variant, expected newtype variant"},
  });
  // The null must be written here, unlike an absent flag source, because the key "User" is what
  // names the variant.
  EXPECT_EQ(json::encode_compact(Creator::user(std::nullopt)).value(), R"({"User":null})");
  auto rid = json::decode<ResourceId>("\"" + kId + "\"").value();
  EXPECT_EQ(json::encode_compact(Creator::user(UserId::id(rid))).value(), "{\"User\":{\"Id\":\"" + kId + "\"}}");
  EXPECT_EQ(json::encode_pretty(UserId::email("a@b")).value(), "{\n  \"Email\": \"a@b\"\n}");
  EXPECT_EQ(json::encode_compact(Creator::script(rid)).value(), "{\"Script\":\"" + kId + "\"}");
}

TEST(Identifiers, UnitEnumerationsAndResults) {
  // A variant without content may also be written as an object with a null value. Any other
  // content is an error, and letter case matters.
  expect_on_every_path<Severity>({
      {R"("Warning")", "ok", "ok"},
      {R"({"Warning": null})", "ok", "ok"},
      {R"({"Warning": 1})", "invalid type: integer `1`, expected unit at line 1 column 14",
       "invalid type: integer `1`, expected unit"},
      {R"("warning")", "unknown variant `warning`, expected one of `Info`, `Warning`, `Error` at line 1 column 9",
       "unknown variant `warning`, expected one of `Info`, `Warning`, `Error`"},
  });
  EXPECT_EQ(via_text<FileResource>(R"("Present")"), "ok");
  // Present carries a value in a folder resource, so the bare string accepted for a file resource
  // just above is refused. Absent carries nothing and stays a bare string.
  EXPECT_EQ(via_text<FolderResource<uint32_t>>(R"("Present")"),
            "invalid type: unit variant, expected newtype variant at line 1 column 9");
  EXPECT_EQ(via_text<FolderResource<uint32_t>>(R"("Absent")"), "ok");
  EXPECT_EQ(json::encode_compact(FolderResource<uint32_t>{3}).value(), R"({"Present":3})");
  // The written name is lower case, so it cannot be derived from the enumerator's spelling.
  EXPECT_EQ(json::encode_compact(UpdateChannel::None).value(), R"("none")");
  EXPECT_EQ(json::decode<DisableAnalysisAfter>(R"("SuccessNoFlags")").value(), DisableAnalysisAfter::SuccessNoFlags);

  using DataResource = Result<uint32_t, IoSerde>;
  // The numeric key separates the paths: reading text directly reports a key of the wrong type,
  // while building a value first already fails in the parser, hence the "parse:" prefix.
  expect_on_every_path<DataResource>({
      {R"({"Ok": 1})", "ok", "ok"},
      {R"({"Err": {"Io": "NotFound"}})", "ok", "ok"},
      {R"({"ok": 1})", "unknown variant `ok`, expected `Ok` or `Err` at line 1 column 5",
       "unknown variant `ok`, expected `Ok` or `Err`"},
      {R"({1: 1})", "invalid type: integer `1`, expected `Ok` or `Err` at line 1 column 3", "parse: key must be a string at line 1 column 2",
       "parse: key must be a string at line 1 column 2"},
      {R"("Ok")", "invalid type: unit variant, expected newtype variant at line 1 column 4",
       "invalid type: unit variant, expected newtype variant"},
  });
  EXPECT_EQ(json::encode_compact(DataResource(Err{IoSerde::io(ErrorKind::NotFound)})).value(),
            R"({"Err":{"Io":"NotFound"}})");
}

}  // namespace
}  // namespace zarp
