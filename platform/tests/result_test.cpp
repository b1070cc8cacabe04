/*
 * Checks Result on small integer functions: how errors pass through ZARP_TRY, how results compare,
 * and what a broken invariant reports.
 */
#include "platform/src/result.h"

#include <gtest/gtest.h>

#include <string>

namespace zarp {
namespace {

struct Oops {
  std::string why;
};
// Supplies the text for an Oops that unwrap puts at the end of its message.
std::string describe(const Oops& o) { return o.why; }

Result<int, Oops> half(int v) {
  if (v % 2) return Err{Oops{"odd"}};
  return v / 2;
}

Result<int, Oops> quarter(int v) {
  // ZARP_TRY gives the value or returns the error from this function. For 6 the first half gives
  // 3, and halving 3 then fails with "odd".
  int h = ZARP_TRY(half(v));
  return ZARP_TRY(half(h));
}

Result<void, Oops> check_even(int v) {
  // The int is dropped, but its error still passes into a Result that holds no value.
  ZARP_TRY(half(v));
  return {};
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6).ok());
  EXPECT_EQ(quarter(6).error().why, "odd");
  EXPECT_TRUE(check_even(4).ok());
  EXPECT_EQ(check_even(3).error().why, "odd");
}

TEST(Result, ComparesValueAndErrorSides) {
  // Both sides hold a "1", so only the side tells them apart.
  Result<int, std::string> one = 1, err = Err{std::string("1")};
  EXPECT_EQ(one, (Result<int, std::string>(1)));
  EXPECT_NE(one, err);
  EXPECT_EQ(err, (Result<int, std::string>(Err{std::string("1")})));
}

TEST(Result, SameTypeForValueAndError) {
  Result<std::string, std::string> ok = std::string("v");
  // With equal types, the Err wrapper alone selects the error side.
  Result<std::string, std::string> bad = Err{std::string("e")};
  EXPECT_EQ(ok.value(), "v");
  EXPECT_EQ(bad.error(), "e");
}

TEST(Result, UnwrapOfAnErrorIsABrokenInvariantWithTheReportText) {
  try {
    (void)half(3).unwrap();
    FAIL();
  } catch (const BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "called `Result::unwrap()` on an `Err` value: odd");
  }
  try {
    ZARP_ASSERT(1 + 1 == 3);
    FAIL();
  } catch (const BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "assertion failed: 1 + 1 == 3");
  }
}

}  // namespace
}  // namespace zarp
