/*
 * Checks that loading a JSON file reports each failure as one of two kinds: Io with an error kind
 * when the file cannot be opened or read, and Serde with a message and position when its content
 * does not fit. The fixture's temporary folder holds the files, and UserPermissions serves as a
 * small record with required fields. The last test covers the error type itself, in its JSON and
 * debug forms.
 */
#include "core/src/project/io_serde.h"

#include <gtest/gtest.h>

#include "platform/tests/temp_dir.h"

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/src/project/user.h"
#include "core/tests/record_test_support.h"

namespace zarp {
namespace {

namespace fs = std::filesystem;

class LoadJsonFile : public zarp::testing::TempDirTest {};

TEST_F(LoadJsonFile, FailuresBecomeIoOrSerde) {
  struct Case {
    fs::path path;
    IoSerde expected;
  };
  // A regular file, so that using it as a folder in "plain/below.json" gives NotADirectory instead
  // of NotFound.
  write("plain", "x");
  fs::create_directory(dir_ / "folder");
  // The files are written while this array is built, so all of them exist before the loop loads
  // the first. An empty file is reported at column 0, a byte order mark is not skipped, and a
  // missing field is reported at the closing brace.
  const Case cases[] = {
      {dir_ / "missing.json", IoSerde::io(ErrorKind::NotFound)},
      {dir_ / "folder", IoSerde::io(ErrorKind::IsADirectory)},
      {dir_ / "plain" / "below.json", IoSerde::io(ErrorKind::NotADirectory)},
      {write("empty.json", ""), IoSerde::serde("EOF while parsing a value at line 1 column 0")},
      {write("bom.json", "\xEF\xBB\xBF{\"user\": null}"), IoSerde::serde("expected value at line 1 column 1")},
      {write("short.json", "{\n  \"read\": true,\n  \"write\": true\n}"),
       IoSerde::serde("missing field `execute` at line 4 column 1")},
      {write("trailing.json", "{\"read\": true, \"write\": true, \"execute\": true}\n x"),
       IoSerde::serde("trailing characters at line 2 column 2")},
  };
  for (const auto& c : cases) {
    auto r = load_json_file<UserPermissions>(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.expected) << c.path << ": " << describe(r.error());
  }
  // Whitespace after the value is accepted, in contrast to the stray x in trailing.json.
  auto ok = load_json_file<UserPermissions>(write("ok.json", "{\"read\": true, \"write\": false, \"execute\": true}\n  "));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (UserPermissions{true, false, true}));
}

TEST_F(LoadJsonFile, AReadFailureIsIo) {
  // The content is valid, so the failure below can come only from the replaced read call.
  fs::path p = write("perm.json", "{\"read\": true, \"write\": false, \"execute\": true}");
  // The unary plus turns the captureless lambda into a plain function pointer. It follows the
  // contract of read: set errno, then return -1.
  platform::ScopedFileCall guard(&platform::FileCalls::read, +[](int, void*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  });
  auto r = load_json_file<UserPermissions>(p);
  ASSERT_FALSE(r.ok());
  // EIO has no kind of its own here and is reported as Other.
  EXPECT_EQ(r.error(), IoSerde::io(ErrorKind::Other));
}

TEST(IoSerdeForms, TextValueAndDebugForms) {
  using json::testing::expect_on_every_path;
  expect_on_every_path<IoSerde>({
      {R"({"Io": "NotFound"})", "ok", "ok"},
      {R"({"Io": {"NotFound": null}})", "ok", "ok"},
      {R"({"Serde": "expected value at line 1 column 1"})", "ok", "ok"},
      {R"({"Serde": 5})", "invalid type: integer `5`, expected a string at line 1 column 12",
       "invalid type: integer `5`, expected a string"},
      {R"("Io")", "invalid type: unit variant, expected newtype variant at line 1 column 4",
       "invalid type: unit variant, expected newtype variant"},
  });
  auto gone = json::decode<IoSerde>(R"({"Io": "Gone"})");
  ASSERT_FALSE(gone.ok());
  // Only the start and end of the message are compared, which leaves the long list of names
  // between them free to grow.
  EXPECT_TRUE(gone.error().message.starts_with("unknown variant `Gone`, expected one of `NotFound`, "));
  EXPECT_TRUE(gone.error().message.ends_with(", `InProgress`, `Other`"));
  // Uncategorized can be neither read nor written as JSON: decoding refuses the name, and encoding
  // below returns an error instead of text.
  EXPECT_FALSE(json::decode<IoSerde>(R"({"Io": "Uncategorized"})").ok());

  EXPECT_EQ(json::encode_compact(IoSerde::io(ErrorKind::NotFound)).value(), R"({"Io":"NotFound"})");
  EXPECT_EQ(json::encode_compact(IoSerde::serde("a \"b\"\n")).value(), R"({"Serde":"a \"b\"\n"})");
  EXPECT_EQ(json::encode_compact(IoSerde::io(ErrorKind::Uncategorized)).error().message,
            "enum variant cannot be serialized: Uncategorized");
  EXPECT_EQ(json::encode_compact(IoSerde::serde("")).value(), R"({"Serde":""})");
  EXPECT_EQ(json::encode_compact(IoErrorKind{ErrorKind::AlreadyExists}).value(), R"("AlreadyExists")");
  // Two variant keys at once are ambiguous, so both the text path and the value path must refuse
  // them rather than pick one.
  EXPECT_FALSE(json::decode<IoSerde>(R"({"Io":"NotFound","Serde":"x"})").ok());
  EXPECT_FALSE(json::from_value<IoSerde>(json::parse(R"({"Io":"NotFound","Serde":"x"})").value()).ok());
  EXPECT_EQ(describe(IoSerde::io(ErrorKind::NotFound)), "Io(NotFound)");
  EXPECT_EQ(describe(IoSerde::serde("a \"b\"\n")), R"(Serde("a \"b\"\n"))");
}

}  // namespace
}  // namespace zarp
