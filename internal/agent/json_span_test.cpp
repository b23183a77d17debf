/*
 * Pins the scanning helpers on small literals: where a value ends, what spans the member and
 * element walks hand out, and how kinds are named. Expected spans are compared as raw text, so a
 * lost quote, escape or inner space would show.
 */
#include "internal/agent/json_span.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tamberlow::agent::jsonspan {
namespace {

TEST(JsonSpan, SkipValueEndsAfterTheValueWhateverItHolds) {
  // In the second pair the first backslash escapes the other, so the quote after them closes the
  // string. The last pair ends in a lone backslash: the scan jumps beyond the text and the result
  // is held at its length, 2.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("a\"b" ,)", R"("a\"b")"},
      {R"("ends in a backslash\\",1)", R"("ends in a backslash\\")"},
      {R"({"k":"}]{[","n":[1,{"x":"\""}]} tail)", R"({"k":"}]{[","n":[1,{"x":"\""}]})"},
      {"[[],[[]]],2", "[[],[[]]]"},
      {"-12.5e3}", "-12.5e3"},
      {"true ,", "true"},
      {R"({"open":"unterminated)", R"({"open":"unterminated)"},  // stops at the end
      {R"("\)", R"("\)"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(text.substr(0, SkipValue(text, 0)), want) << text;
  }
}

TEST(JsonSpan, MembersAndElementsInOrderWithRawSpans) {
  std::vector<std::string> seen;
  std::string_view object = R"({ "a" : {"b":[1, 2]} , "c\"":"x\\" ,"d":null })";
  ASSERT_TRUE(ForEachMember(object, [&](std::string_view k, std::string_view v) -> base::Status {
    seen.push_back(std::string(k) + "=" + std::string(v));
    return {};
  }));
  // Keys keep their quotes and escapes, and the space inside [1, 2] stays, while white space
  // around keys and values is dropped.
  EXPECT_EQ(seen,
            (std::vector<std::string>{R"("a"={"b":[1, 2]})", R"("c\""="x\\")", R"("d"=null)"}));

  seen.clear();
  ASSERT_TRUE(ForEachElement("[ 1 ,\"two\",[3,[4]] , {}]",
                             [&](size_t i, std::string_view v) -> base::Status {
                               seen.push_back(std::to_string(i) + ":" + std::string(v));
                               return {};
                             }));
  EXPECT_EQ(seen, (std::vector<std::string>{"0:1", "1:\"two\"", "2:[3,[4]]", "3:{}"}));

  int calls = 0;
  base::Status st = ForEachElement("[1,2,3]", [&](size_t, std::string_view) -> base::Status {
    ++calls;
    return base::fail(std::string("stop"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "stop");
  // One call for three elements: the walk ended at the first error.
  EXPECT_EQ(calls, 1);
}

TEST(JsonSpan, KindsByTheFirstCharacter) {
  EXPECT_EQ(KindName(KindOf("")), "null");
  EXPECT_EQ(KindName(KindOf("null")), "null");
  EXPECT_EQ(KindName(KindOf("false")), "boolean");
  EXPECT_EQ(KindName(KindOf("-1")), "number");
  EXPECT_EQ(KindName(KindOf("\"s\"")), "string");
  EXPECT_EQ(KindName(KindOf("[]")), "array");
  EXPECT_EQ(KindName(KindOf("{}")), "object");
}

}  // namespace
}  // namespace tamberlow::agent::jsonspan
