/*
 * Checks how user records, the config and permission maps are read from JSON and written back. The
 * inputs are built around a shared id, and many expected messages contain exact columns, so a
 * change to the length of that id shifts them. Records are accepted as objects or arrays, and
 * times and ids come out in one normal form whatever spelling was read.
 */
#include "core/tests/fixture_ids.h"
#include "core/src/project/user.h"

#include <gtest/gtest.h>

#include "core/tests/record_test_support.h"

namespace zarp {
namespace {

using fixture::kRid;

using json::testing::expect_on_every_path;


TEST(UserRecords, ReadingUsers) {
  // kRid brings its own JSON quotes, which is why none are placed around it. The name may be left
  // out of an object, but the array form needs all four places, with null for no name. If several
  // fields are missing, the first in field order is named: with only created present the message
  // is about rid, not email.
  expect_on_every_path<User>({
      {"{\"rid\": " + kRid + ", \"created\": \"2024-05-01 12:00:00+02:00\", \"email\": \"a@b\"}", "ok", "ok"},
      {"[" + kRid + ", \"2024-05-01T10:00:00Z\", \"a@b\", null]", "ok", "ok"},
      {"[" + kRid + ", \"2024-05-01T10:00:00Z\", \"a@b\"]",
       "invalid length 3, expected struct User with 4 elements at line 1 column 71",
       "invalid length 3, expected struct User with 4 elements"},
      {"{\"rid\": " + kRid + ", \"email\": \"a@b\"}", "missing field `created` at line 1 column 63",
       "missing field `created`"},
      {"{\"created\": \"2024-05-01T10:00:00Z\"}", "missing field `rid` at line 1 column 35", "missing field `rid`"},
      {"{\"rid\": " + kRid + ", \"created\": \"yesterday\", \"email\": \"a@b\"}",
       "input contains invalid characters at line 1 column 70", "input contains invalid characters"},
  });
  auto user = json::decode<User>("{\"rid\": " + kRid +
                                 ", \"created\": \"2024-05-01 12:00:00.5+02:00\", \"email\": \"a@b\", \"name\": null}")
                  .value();
  // The time is written in UTC and not as it was read: 12:00:00.5 at +02:00 becomes 10:00:00.500Z.
  // A missing name is written as null.
  EXPECT_EQ(json::encode_compact(user).value(), "{\"rid\":" + kRid +
                                                    ",\"created\":\"2024-05-01T10:00:00.500Z\",\"email\":\"a@b\","
                                                    "\"name\":null}");
}

TEST(UserRecords, ConfigAndPermissionMaps) {
  // A repeated key is an error in the first and last outcome but passes in the second, so that way
  // of reading does not notice it.
  expect_on_every_path<Config>({
      {"{}", "ok", "ok"},
      {"[null]", "ok", "ok"},
      {"[]", "invalid length 0, expected struct Config with 1 element at line 1 column 2",
       "invalid length 0, expected struct Config with 1 element"},
      {"{\"user\": null, \"user\": null}", "duplicate field `user` at line 1 column 21", "ok",
       "duplicate field `user`"},
  });
  EXPECT_EQ(json::encode_pretty(Config{}).value(), "{\n  \"user\": null\n}");

  // The same user's id twice, in two letter cases: the later entry wins.
  auto perms = json::decode<PermissionsMap>(
      R"({"6f1c2b8e-1d3a-4c5b-9e7f-0a1b2c3d4e5f": [true, true, true],
          "6F1C2B8E-1D3A-4C5B-9E7F-0A1B2C3D4E5F": {"read": true, "write": false, "execute": false, "x": 1}})");
  // Keys are compared as parsed ids and not as text, which makes the two spellings one entry. The
  // entry that wins is written back with a lower-case key and without the unknown "x".
  ASSERT_TRUE(perms.ok()) << perms.error().text();
  ASSERT_EQ(perms->size(), 1u);
  EXPECT_EQ(perms->begin()->second, (UserPermissions{true, false, false}));
  EXPECT_EQ(json::encode_compact(*perms).value(),
            R"({"6f1c2b8e-1d3a-4c5b-9e7f-0a1b2c3d4e5f":{"read":true,"write":false,"execute":false}})");
  // The inner position 2 counts within the key, where @ is the second character; column 8 is the
  // key's closing quote in the whole text.
  EXPECT_EQ(json::testing::via_text<PermissionsMap>(R"({"a@b.c": [true, true, true]})"),
            "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
            "[0-9a-fA-F-], found `@` at 2 at line 1 column 8");
}

}  // namespace
}  // namespace zarp
