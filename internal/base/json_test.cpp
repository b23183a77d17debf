/*
 * Exercises the field-table JSON binding with small records whose tables between them cover plain,
 * optional, list, map, raw, nested and time fields. Most tests turn text into a record or a
 * document, then check the values, the exact error text or the re-encoded string. Encoded strings
 * are compared byte for byte, so changing the order or the flags of a table changes what the tests
 * expect. The later tests bound the nesting depth, count the bytes of a leading value, and hold
 * decodeDirect to the result of decode over shared lists of texts. The last loops drive the Reader
 * by hand, because decodeDirect falls back to decode on failure.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tamberlow::base::json {
namespace {

// The tests build this with aggregate initialization such as Inner{"b", 2}, so the member order
// matters here, while the order of the JSON keys comes from the table.
struct Inner {
  std::string Name;
  int64_t Count = 0;
};
const auto kInnerFields =
    std::make_tuple(field("name", &Inner::Name), field("count", &Inner::Count, kOmitEmpty));
TAMBERLOW_JSON_DEFINE(Inner, kInnerFields)

struct Outer {
  // The fields differ in how they vanish from the output: a flagged one when empty, an optional
  // when absent, and the rest are written in any state.
  std::string ID;
  std::string Note;
  bool Flag = false;
  // Has no kOmitEmpty, so a list never filled shows as null and a filled but empty one as [],
  // which lets the tests tell the two apart.
  List<std::string> Labels;
  List<Inner> Items;
  std::optional<int64_t> Line;
  std::optional<Inner> Extra;
  // Written even when zero, as 0001-01-01T00:00:00Z, which is why that text appears in encodings
  // of records that never set it.
  Time At;
  std::optional<Time> EndedAt;
};
const auto kOuterFields = std::make_tuple(
    field("id", &Outer::ID), field("note", &Outer::Note, kOmitEmpty),
    field("flag", &Outer::Flag, kOmitEmpty), field("labels", &Outer::Labels),
    field("items", &Outer::Items, kOmitEmpty), field("line", &Outer::Line),
    field("extra", &Outer::Extra), field("at", &Outer::At), field("endedAt", &Outer::EndedAt));
TAMBERLOW_JSON_DEFINE(Outer, kOuterFields)

struct Derived : Inner {
  std::string Body;
};
// Rebasing turns the member pointers of Inner into pointers of Derived, flags included, so a
// single flat table serves both and the inherited keys come first.
const auto kDerivedFields =
    std::tuple_cat(rebase<Derived>(kInnerFields), std::make_tuple(field("body", &Derived::Body)));
TAMBERLOW_JSON_DEFINE(Derived, kDerivedFields)

struct Timed {
  Time At;
};
// The flag makes decodeField and readField bypass the strict time codec: a string goes through
// parseLenient, and a value of another type leaves the member untouched.
const auto kTimedFields = std::make_tuple(field("at", &Timed::At, kLenientTime));
TAMBERLOW_JSON_DEFINE(Timed, kTimedFields)

struct Mixed {
  std::map<std::string, Inner> ByName;
  Value Raw;
  // Elements are checked against the 32-bit range, so 2147483647 is taken and 2147483648 fails the
  // whole list.
  std::vector<int32_t> Small;
  double Ratio = 0;
  std::optional<Timed> When;
  Outer Nested;
};
const auto kMixedFields = std::make_tuple(
    field("byName", &Mixed::ByName), field("raw", &Mixed::Raw), field("small", &Mixed::Small),
    field("ratio", &Mixed::Ratio), field("when", &Mixed::When), field("nested", &Mixed::Nested));
TAMBERLOW_JSON_DEFINE(Mixed, kMixedFields)

TEST(JsonTest, EncodesInTableOrderWithOmitEmptyAndNullLists) {
  Outer o;
  o.ID = "x";
  // Note, Flag and Items are empty and flagged, and the three optionals are absent, so only id,
  // labels and at remain.
  EXPECT_EQ(encode(o), R"({"id":"x","labels":null,"at":"0001-01-01T00:00:00Z"})");

  o.Labels = List<std::string>::filledEmpty();
  o.Note = "n";
  o.Flag = true;
  // A count of 0 is dropped by the flag on Inner, so the element encodes as {"name":"a"}, unlike
  // the optional zero below.
  o.Items.push_back(Inner{"a", 0});
  o.Line = 0;  // a present optional is written even when zero
  o.Extra = Inner{"b", 2};
  // The second argument counts nanoseconds: 500000000 is half a second and prints as .5 without
  // trailing zeros.
  o.EndedAt = Time::fromUnix(0, 500000000);
  EXPECT_EQ(encode(o),
            R"({"id":"x","note":"n","flag":true,"labels":[],"items":[{"name":"a"}],"line":0,)"
            R"("extra":{"name":"b","count":2},"at":"0001-01-01T00:00:00Z",)"
            R"("endedAt":"1970-01-01T00:00:00.5Z"})");
}

TEST(JsonTest, DecodeRoundTripsAndKeepsNullApartFromEmpty) {
  // Null leaves the field as it was, and in a fresh record that is a null list.
  auto a = decode<Outer>(R"({"id":"x","labels":null})");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Labels.isNull());
  auto b = decode<Outer>(R"({"id":"x","labels":[]})");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Labels.isNull());
  EXPECT_TRUE(b->Labels.empty());
  EXPECT_EQ(encode(*b), R"({"id":"x","labels":[],"at":"0001-01-01T00:00:00Z"})");
}

TEST(JsonTest, LenientDecodingRules) {
  // Case-insensitive keys, unknown keys ignored, null leaves the default, exact key preferred.
  auto o = decode<Outer>(
      R"({"ID":"upper","unknown":{"deep":[1,2]},"note":null,"FLAG":true,"Line":7,"line":8})");
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->ID, "upper");
  EXPECT_TRUE(o->Flag);
  // "Line" and "line" are separate members of the document; both bind this field in text order,
  // the first by ignoring case, so 7 is stored and then overwritten by 8.
  EXPECT_EQ(o->Line, 8);  // the last occurrence wins
  EXPECT_EQ(o->Note, "");

  // decode starts from a fresh record, so showing that null preserves an earlier value takes
  // fromValue on a record filled beforehand.
  Outer pre;
  pre.Note = "kept";
  ASSERT_TRUE(fromValue(Value::parse(R"({"note":null})"), pre));
  EXPECT_EQ(pre.Note, "kept");
}

TEST(JsonTest, WrongTypesAndNonIntegersFail) {
  // The large integer is one above INT64_MAX, 2.0 and 1e2 are whole in value but not integer
  // literals, and the last text has an array where the record's object belongs.
  const char* bad[] = {
      R"({"id":5})",
      R"({"line":2.0})",
      R"({"line":1e2})",
      R"({"line":"3"})",
      R"({"line":9223372036854775808})",
      R"({"labels":"x"})",
      R"({"items":[{"count":1.5}]})",
      R"({"at":"yesterday"})",
      R"([1])",
  };
  for (const char* text : bad) EXPECT_FALSE(decode<Outer>(text).has_value()) << text;
  // The record and key in the message come from the DecodeState that decodeObject fills for each
  // member, and int64 from the size of the integer type.
  auto err = decode<Outer>(R"({"line":2.5})");
  EXPECT_EQ(err.error().text(),
            "json: cannot unmarshal number 2.5 into field Outer.line of type int64");
  auto ok = decode<Outer>(R"({"line":-9223372036854775808})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok->Line, INT64_MIN);
}

TEST(JsonTest, StrictDecodingRefusesUnknownKeysButBindsCaseVariantsAndNulls) {
  DecodeOptions strict{.strict = true};
  // Strictness is carried into nested records, and each record checks against its own table:
  // "extra" is a key of Outer but unknown inside an element of items.
  auto unknown = decode<Outer>(R"({"id":"x","items":[{"name":"a","extra":1}]})", strict);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "json: unknown field \"extra\"");
  auto variant = decode<Outer>(R"({"Id":"x","note":null})", strict);
  ASSERT_TRUE(variant);
  EXPECT_EQ(variant->ID, "x");
}

TEST(JsonTest, EmbeddedRecordIsFlattened) {
  Derived d;
  d.Name = "n";
  d.Count = 3;
  d.Body = "b";
  EXPECT_EQ(encode(d), R"({"name":"n","count":3,"body":"b"})");
  auto back = decode<Derived>(R"({"body":"b2","name":"n2"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "n2");
  EXPECT_EQ(back->Body, "b2");
}

TEST(JsonTest, LenientTimeReadsGarbageAsZero) {
  auto t = decode<Timed>(R"({"at":"not a time"})");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->At.isZero());
  auto u = decode<Timed>(R"({"at":"2026-01-02T03:04:05+01:00"})");
  ASSERT_TRUE(u);
  // One hour is 3600 seconds; the offset is kept with the time, so encoding gives back +01:00
  // rather than UTC.
  EXPECT_EQ(u->At.offsetSeconds(), 3600);
  EXPECT_EQ(encode(*u), R"({"at":"2026-01-02T03:04:05+01:00"})");
}

TEST(JsonTest, InvalidUTF8IsReplacedOnOutput) {
  Inner i{"bad\xff", 0};
  EXPECT_EQ(encode(i), "{\"name\":\"bad\xEF\xBF\xBD\"}");
}

TEST(JsonTest, ParseFirstTellsTrailingDataApart) {
  auto one = parseFirst("{\"a\":1}  \n");
  ASSERT_TRUE(one);
  // The seven bytes are the object alone; the two spaces and the newline after it are not counted.
  EXPECT_EQ(one->consumed, 7u);
  auto two = parseFirst("{} {}");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->consumed, 2u);
  auto num = parseFirst("12 x");
  ASSERT_TRUE(num);
  EXPECT_EQ(num->consumed, 2u);
  auto numEnd = parseFirst("12");
  ASSERT_TRUE(numEnd);
  EXPECT_EQ(numEnd->consumed, 2u);
  auto nul = parseFirst(" null}");
  ASSERT_TRUE(nul);
  EXPECT_TRUE(nul->value.is_null());
  // White space before the value does count: one space plus the four letters of null make 5, and
  // the stray brace is left over.
  EXPECT_EQ(nul->consumed, 5u);
  EXPECT_FALSE(parseFirst("").has_value());
  EXPECT_FALSE(parseFirst("  ").has_value());
  EXPECT_FALSE(parseFirst("{\"a\":").has_value());
}

// The reader looks one character past a number to know that it has ended; the count is the
// value's own bytes whatever that character is, even one that could continue a number.
TEST(JsonTest, ParseFirstCountsExactlyTheBytesOfTheValue) {
  struct Case {
    // Zero marks a text that must fail, which cannot clash with a real count since a value takes
    // at least one byte.
    std::string text;
    size_t consumed;
  };
  // A number ends where the grammar can no longer extend it: "00" stops after the first zero and
  // "1e5e" after 1e5. "0." fails instead of yielding 0, because a point must be followed by a
  // digit.
  const Case cases[] = {
      {"00", 1},     {"12+3", 2},  {"1e5e", 3},  {"-0-1", 2},   {"1.5.3", 3},
      {"1E+2+", 4},  {"0x", 1},    {" 7,", 2},   {"12", 2},     {"-12.5e-3 ", 8},
      {"\"a\"1", 3}, {"true1", 4}, {"null-", 4}, {"[1]2", 3},   {"{}0", 2},
      {"\t3\n4", 2}, {"5e0.1", 3}, {"9-", 1},    {"1.0E5E", 5}, {"0.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    Expected<FirstValue> first = parseFirst(c.text);
    if (c.consumed == 0) {
      EXPECT_FALSE(first);
      continue;
    }
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->consumed, c.consumed);
    // The bytes counted are the value, whole.
    Expected<Value> alone = parse(c.text.substr(0, first->consumed));
    ASSERT_TRUE(alone) << alone.error().text();
    EXPECT_EQ(*alone, first->value);
  }
}

TEST(JsonTest, ParseTakesOneValueWithWhiteSpaceOnly) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool ok;
  };
  // The texts holding a raw NUL need the s suffix: from a plain literal the string would end at
  // the NUL, and the object before it would then parse.
  const Case cases[] = {
      {" [1, 2] ", true},
      {"{\"event\":\"COMMENT\"}\n\t \r", true},
      {"\"a\\u0000b\"", true},  // an escaped NUL is a character like any other
      {"{} x", false},
      {"{\"event\":\"COMMENT\"} {}", false},
      {"{\"event\":\"COMMENT\"}\0garbage"s, false},
      {"{\"event\":\"COMMENT\"}\0"s, false},
      {"{\"event\":\"COMM\0ENT\"}"s, false},
      {"\0{}"s, false},
      {"", false},
  };
  for (const Case& c : cases) {
    Expected<Value> v = parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << ::testing::PrintToString(c.text);
    if (!v) {
      // Searching backwards from position 0 can match only at the start, so this tests for the
      // prefix.
      EXPECT_EQ(v.error().text().rfind("parse error", 0), 0u) << v.error().text();
    }
  }
  EXPECT_EQ(parse("\"a\\u0000b\"")->get<std::string>(), "a\0b"s);
  // Every decoder reads through parse.
  EXPECT_FALSE(decode<Inner>("{\"name\":\"x\"}\0{\"name\":\"y\"}"s));
}

// An object member nested deep and followed by a sibling made the library copy it recursively
// while the object grew: thirty thousand levels (some 180 KB of text) overran the stack. Nesting
// is bounded before any of the text is parsed.
TEST(JsonTest, ParseBoundsTheNesting) {
  // Builds depth nested objects inside an outer array and object, depth + 2 levels in all, with a
  // sibling after the deep member so that its object grows.
  auto objects = [](size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
    return "[{\"m\":" + s + "1" + std::string(depth, '}') + ",\"next\":1}]";
  };
  auto arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The outer array and object take two levels.
  EXPECT_TRUE(parse(objects(kMaxParseDepth - 2)));
  EXPECT_TRUE(parse(arrays(kMaxParseDepth)));
  // 100000 levels and 511 levels give the same error, since it names the first bracket past the
  // limit: byte 6 + 5 * 510 + 1 = 2557.
  for (const std::string& deep : {objects(100000), objects(kMaxParseDepth - 1)}) {
    Expected<Value> v = parse(deep);
    ASSERT_FALSE(v);
    // The 513th level opens with the 511th nested object, after the six bytes [{"m":.
    EXPECT_EQ(v.error().text(), fmt::format("parse error at byte {}: nesting deeper than 512 "
                                            "levels",
                                            6 + 5 * (kMaxParseDepth - 2) + 1));
  }
  for (const std::string& deep : {arrays(kMaxParseDepth + 1), arrays(4 << 20)}) {
    Expected<Value> v = parse(deep);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), "parse error at byte 513: nesting deeper than 512 levels");
  }
  // Brackets inside strings, escaped quotes included, are text.
  std::string text = "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
  Expected<Value> v = parse(text);
  ASSERT_TRUE(v) << v.error().text();
  // 1000 brackets, one quote and 1000 braces make 2001 characters, the escape itself not counting.
  // Were the escaped quote taken for the end of the string, the braces after it would count as
  // nesting.
  EXPECT_EQ((*v)[0].get<std::string>().size(), 2001u);
}

// The first value of a text is read within the same nesting bound as a whole text.
TEST(JsonTest, ParseFirstBoundsTheNesting) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
  deep = "{\"m\":" + deep + "1" + std::string(100000, '}') + ",\"next\":1} trailing";
  Expected<FirstValue> v = parseFirst(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().text().find("nesting deeper than 512 levels"), std::string::npos);
  Expected<FirstValue> shallow = parseFirst(R"({"a":[1]} {"b":2})");
  ASSERT_TRUE(shallow) << shallow.error().text();
  EXPECT_EQ(shallow->consumed, 9u);
}

// decodeDirect reads the text without a document; its result, or its error, is decode's.
template <class T>
void expectDirectSameAsDecode(const std::string& text, DecodeOptions opts = {}) {
  // The ASSERT below returns from this helper only, so a caller's loop still goes on to its
  // remaining texts.
  Expected<T> dom = decode<T>(text, opts);
  Expected<T> direct = decodeDirect<T>(text, opts);
  ASSERT_EQ(direct.has_value(), dom.has_value()) << ::testing::PrintToString(text);
  if (dom) {
    // The encodings stand in for comparing the records field by field; a difference that encoding
    // omits, such as a null against an empty Items list, does not show.
    EXPECT_EQ(encode(*direct), encode(*dom)) << ::testing::PrintToString(text);
  } else {
    EXPECT_EQ(direct.error().text(), dom.error().text()) << ::testing::PrintToString(text);
  }
}

TEST(JsonTest, DecodeDirectReadsEveryTextAsDecodeDoes) {
  using namespace std::string_literals;
  // The loop near the end picks texts by position, so add new ones after the existing ones. With
  // "extra" given twice, a document keeps only {"count":2}, while reading both into the same
  // optional would merge in the name "a"; readObject refuses the repeat and decodeDirect then
  // falls back.
  const std::string outer[] = {
      R"({"id":"x","labels":null})",
      R"({"id":"x","labels":[]})",
      R"( {"ID":"upper","unknown":{"deep":[1,2,{"a":null}]},"note":null,"FLAG":true} )",
      R"({"Line":7,"line":8})",                             // two keys, one field
      R"({"labels":["a"],"Labels":["b"],"labels":["c"]})",  // and a key given twice
      R"({"extra":{"name":"a"},"extra":{"count":2}})",      // a record given twice
      R"({"extra":{"name":"a","name":5},"id":"x"})",        // a wrong first value
      R"({"extra":null,"line":null,"at":null,"endedAt":null})",
      R"({"line":-9223372036854775808,"extra":{"count":18446744073709551615}})",
      R"({"line":18446744073709551616})",
      R"({"line":2.0})",
      R"({"line":1e2})",
      R"({"line":-0})",
      R"({"line":"3"})",
      R"({"items":[{"name":"a"},null,{"count":3}],"labels":["x",null]})",
      R"({"items":[{"count":1.5}]})",
      R"({"items":{"name":"a"}})",
      R"({"at":"2026-01-02T03:04:05.123+01:00","endedAt":"2026-01-02T03:04:05Z"})",
      R"({"at":"nope"})",
      R"({"at":5})",
      R"({"flag":"true"})",
      R"({"id":"a\u00e9\ud83d\ude00\n\"\\"})",
      "{\"id\":\"\xff\"}",
      R"({"id":"x",})",
      R"({"id" "x"})",
      R"({,})",
      R"({"labels":["a",]})",
      R"({"labels":["a" "b"]})",
      R"({"id":"x"} x)",
      R"({"id":"x"}{})",
      "{\"id\":\"x\"}\0"s,
      R"({"unknown":[[[{"a":1e400}]]]})",
      R"({"id":tru})",
      R"({"id":"x")",
      R"([])",
      R"("x")",
      R"(null)",
      R"(7)",
      "",
      "  ",
  };
  for (const std::string& text : outer) expectDirectSameAsDecode<Outer>(text);
  expectDirectSameAsDecode<Outer>(R"({"id":"x","bogus":1})", {.strict = true});
  expectDirectSameAsDecode<Outer>(R"({"ID":"x","Extra":{"Name":"y"}})", {.strict = true});
  // "name" and "NAME" bind the same field: the reader refuses the second, and decode, taking over,
  // ends with "m".
  expectDirectSameAsDecode<Derived>(R"({"name":"n","count":2,"body":"b","NAME":"m"})");

  // 300 levels stay below kMaxParseDepth even with the objects wrapped around them, so these texts
  // test deep reading and skipping rather than the limit.
  std::string deep = std::string(300, '[') + std::string(300, ']');
  // Maps accept a repeated key, and the later item replaces the earlier one whole: "a" ends with
  // count 1 and no name. In the second text the reader fails on the first "a", whose name is 5,
  // yet decode sees only the last and succeeds, so the fallback decides.
  const std::string mixed[] = {
      R"({"byName":{"a":{"name":"x"},"b":null,"a":{"count":1}}})",
      R"({"byName":{"a":{"name":5},"a":{"count":1}}})",
      R"({"byName":[]})",
      R"({"raw":{"k":[1,2.5,-3,"s",null,true,{"x":{}}],"k":7,"z":{}}})",
      R"({"raw":null,"ratio":1})",
      R"({"raw":[1e400]})",
      R"({"raw":)" + deep + "}",
      R"({"nested":{"unknown":)" + deep + "}}",
      R"({"small":[1,-2147483648,2147483647]})",
      R"({"small":[1,2147483648]})",
      R"({"small":null,"ratio":-1.5e-3})",
      R"({"ratio":"1"})",
      R"({"when":{"at":"garbage"}})",
      R"({"when":{"at":{"deep":[1]}}})",
      R"({"when":{"at":"2026-01-02T03:04:05Z"},"nested":{"id":"n","items":[{}]}})",
      R"({"when":null,"nested":null})",
  };
  for (const std::string& text : mixed) expectDirectSameAsDecode<Mixed>(text);

  // Texts without a repeated key are read by the reader itself, not handed to decode.
  for (const std::string& text :
       {outer[0], outer[2], outer[7], outer[12], outer[14], outer[17], outer[21]}) {
    // Calling the reader directly matters: through decodeDirect, a reader that failed on each of
    // these texts would go unnoticed, as decode would still supply the right answer.
    Reader in(text);
    Outer o;
    DecodeState st;
    ASSERT_TRUE(readValue(in, o, st)) << text;
    ASSERT_TRUE(in.finish()) << text;
    EXPECT_EQ(encode(o), encode(*decode<Outer>(text))) << text;
  }
  // Two of these put garbage and an object where the lenient time belongs; the reader must consume
  // the whole value in both cases to be in place for what follows.
  for (const std::string& text : {mixed[4], mixed[8], mixed[12], mixed[13], mixed[14]}) {
    Reader in(text);
    Mixed m;
    DecodeState st;
    ASSERT_TRUE(readValue(in, m, st)) << text;
    ASSERT_TRUE(in.finish()) << text;
    EXPECT_EQ(encode(m), encode(*decode<Mixed>(text))) << text;
  }
}

}  // namespace
}  // namespace tamberlow::base::json
