/*
 * Pins the debug text of nested store errors by building each value directly and rendering it with
 * debug::text. Positional payloads appear in parentheses, named fields in braces, and strings are
 * quoted with inner quotes escaped.
 */
#include "desktop/lib/src/store_errors.h"

#include <gtest/gtest.h>

namespace zarp::desktop {
namespace {

TEST(StoreErrorDebugTexts, RenderByShape) {
  using store::Error;
  EXPECT_EQ(debug::text(Error{Error::Load{}}), "Load");
  EXPECT_EQ(debug::text(Error{Error::ContainerBuild{{store::ContainerBuildError::Save{ErrorKind::NotFound}}}}),
            "ContainerBuild(Save(NotFound))");
  EXPECT_EQ(debug::text(store::AssetError{store::AssetError::InvalidPath{{"/a/\"b\"", "not inside"}}}),
            R"(InvalidPath("/a/\"b\"", "not inside"))");
  // The error is built without a payload, yet its text still names InvalidSetting inside the
  // parentheses.
  EXPECT_EQ(debug::text(Error{Error::SettingsValidationError{}}), "SettingsValidationError(InvalidSetting)");
  EXPECT_EQ(debug::text(Error{Error::IoSerde{IoSerde::io(ErrorKind::NotFound)}}), "IoSerde(Io(NotFound))");

    EXPECT_EQ(debug::text(Error{Error::Core{ModelError{ModelError::Asset{
                {AssetRecordError::NotRegistered{{std::nullopt, std::nullopt}}}}}}}),
            "Core(Asset(NotRegistered(None, None)))");
  EXPECT_EQ(debug::text(ModelError{ModelError::Serde{{SerdeCategory::Syntax{}}, 1, 2, "expected value"}}),
            R"(Serde { category: Syntax, line: 1, column: 2, message: "expected value" })");
  // The language is given as a plain string but renders as Some, whereas the absent values of
  // NotRegistered above render as None.
  EXPECT_EQ(debug::text(ModelError{ModelError::Analysis{UnknownLanguage{"txt"}}}),
            R"(Analysis(UnknownLanguage(Some("txt"))))");
  EXPECT_EQ(debug::text(ProjectNotFound{}), "ProjectNotFound");
}

}  // namespace
}  // namespace zarp::desktop
