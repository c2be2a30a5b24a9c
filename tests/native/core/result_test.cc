/*
 * Checks, with two small helpers that fail through Err, that a Result holds its value or the exact
 * error text, and that void and move-only values work too.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace corvalin {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Err(std::string("not a digit: ") + c);
  return c - '0';
}

Result<void> check_even(int n) {
  if (n % 2 != 0) return Err("odd");
  return Ok();
}

TEST(ResultTest, CarriesValueOrTheExactErrorText) {
  auto good = parse_digit('7');
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not a digit: x");
  // err() carries the failure of a Result<int> into a Result<void> with its text unchanged.
  Result<void> forwarded = bad.err();
  EXPECT_EQ(forwarded.error(), "not a digit: x");
}

TEST(ResultTest, VoidAndMoveOnlyValues) {
  EXPECT_TRUE(check_even(4).ok());
  EXPECT_EQ(check_even(3).error(), "odd");
  Result<std::unique_ptr<int>> owned(std::make_unique<int>(5));
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 5);
}

}  // namespace
}  // namespace corvalin
