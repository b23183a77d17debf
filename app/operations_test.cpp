/*
 * Calls the functions bindOperation returns directly with parsed JSON, so no window shell is
 * involved. Each test binds a small lambda, passes it argument arrays and compares the JSON answer
 * or the exact error text, which makes the refusal wording of operations.h part of what is
 * checked.
 */
#include "app/operations.h"

#include <gtest/gtest.h>

namespace tamberlow::app {
namespace {

using base::json::Value;

// Dereferences the parse result without a check, so the literal must be valid JSON.
Value args(std::string_view json) { return *base::json::parse(json); }

TEST(BindOperation, DecodesArgumentsInOrderAndAnswersJson) {
  auto concat = bindOperation<std::string, int64_t>(
      "Concat", [](std::string s, int64_t n) -> base::Expected<std::string> {
        return s + ":" + std::to_string(n);
      });
  auto r = concat(args(R"(["a", 7])"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, Value("a:7"));
  // An operation's own arguments are required: null is refused, not read as the default.
  auto null = concat(args(R"([null, 0])"));
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().text(), "Concat: argument 1 must be a string");
}

TEST(BindOperation, RefusesWrongCountsAndTypes) {
  auto one = bindOperation<std::string>("GetSession", [](std::string s) { return s; });
  EXPECT_EQ(one(args("[]")).error().text(), "GetSession takes 1 argument, got 0");
  EXPECT_EQ(one(args(R"(["a","b"])")).error().text(), "GetSession takes 1 argument, got 2");
  // The count matches here, so the refusal comes from the kind check, before any decoding.
  auto typed = one(args("[5]"));
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().text(), "GetSession: argument 1 must be a string");
  auto none = bindOperation<>("Bootstrap", [] { return 1; });
  EXPECT_EQ(none(args("[1]")).error().text(), "Bootstrap takes 0 arguments, got 1");
}

TEST(BindOperation, StatusAnswersNullOrTheErrorText) {
  // Captured by reference, so flipping it later changes what the already bound operation answers.
  bool fail = false;
  auto op = bindOperation<>("DeleteNote", [&]() -> base::Status {
    if (fail) return base::fail("note not found");
    return {};
  });
  EXPECT_EQ(*op(args("[]")), Value(nullptr));
  fail = true;
  EXPECT_EQ(op(args("[]")).error().text(), "note not found");
}

}  // namespace
}  // namespace tamberlow::app
