/*
 * Passes a returning function and two throwing ones through catchAtEdge, and checks the error's
 * text and that it wraps ErrUncaughtException.
 */
#include "internal/base/thread_edge.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tamberlow::base {
namespace {

TEST(CatchAtEdgeTest, WhatTheWorkLetsOutBecomesAnError) {
  struct Case {
    std::string name;
    std::function<void()> work;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"returns", [] {}, std::nullopt},
      {"a standard exception", [] { throw std::out_of_range("basic_string::substr"); },
       "copy stdout: basic_string::substr"},
      {"something else", [] { throw 7; }, "copy stdout: uncaught exception"},
  };
  for (const Case& c : cases) {
    std::optional<Error> err = catchAtEdge("copy stdout", c.work);
    // This must stop the test on a mismatch: past it, an error implies an expected text, so
    // *c.text below is valid.
    ASSERT_EQ(err.has_value(), c.text.has_value()) << c.name;
    if (!err) continue;
    EXPECT_EQ(err->text(), *c.text) << c.name;
    EXPECT_TRUE(is(*err, ErrUncaughtException)) << c.name;
  }
}

}  // namespace
}  // namespace tamberlow::base
