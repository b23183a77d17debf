/*
 * Tests the embedded schema, the strict decoder and the compile-once behaviour behind it. The
 * schema tests pin its size, keywords, key order and guidance texts. The decoder tests start from
 * one full sample document, change it at a JSON pointer, and compare the start of the error
 * message, which shows the step that refused it. Sample files come from a directory given at build
 * time, and their names state the expected outcome. The last group races threads on a
 * CompiledSchema and reads its compilation counter.
 */
#include "internal/analysis/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/analysis/schema_internal.h"
#include "internal/base/files.h"
#include "internal/base/json.h"

namespace tamberlow::analysis {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = base::json::Value;

// SharedSchemaCases walks this whole directory, so a .json file added here must be named valid-...
// or invalid-....
const std::string kCases = std::string(TAMBERLOW_ANALYSIS_TESTDATA) + "/schema-cases";

// These three prefixes repeat the decoder's wording, including the final space, so a message
// longer than its prefix has a cause after it. Changing the wording in the decoder means changing
// it here.
constexpr std::string_view kInvalid = "structured output is invalid: ";
constexpr std::string_view kTrailing = "structured output has invalid trailing data: ";
constexpr std::string_view kMismatch = "structured output does not match Tamberlow's schema: ";

// Records a failure and returns an empty string instead of stopping, because the ASSERT macros
// work only in functions that return void.
std::string readCase(const std::string& name) {
  base::Expected<std::string> text = base::readFile(kCases + "/" + name);
  if (!text) ADD_FAILURE() << "read " << name << ": " << text.error().text();
  return text ? *text : std::string();
}

// Reads and parses the file anew on each call, so one test's changes cannot reach another.
Json fullDocument() { return Json::parse(readCase("valid-full.json")); }

// --- The schema itself ----------------------------------------------------------------------

TEST(Schema, IsOneObjectAndANewlineOfTheStoredSize) {
  std::string s = Schema();
  // Any edit to the schema that changes its length must update this number, here and in the next
  // test.
  EXPECT_EQ(s.size(), 8932u);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), '\n');
  // With the line above this means exactly one closing newline. The ASSERT on emptiness comes
  // first because back() needs at least one character.
  EXPECT_NE(s[s.size() - 2], '\n');
  base::Expected<base::json::FirstValue> first = base::json::parseFirst(s);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->value.is_object());
  // The parser must stop right after the closing brace, leaving just the newline unread.
  EXPECT_EQ(s.substr(first->consumed), "\n");
}

TEST(Schema, EachCallReturnsAFreshCopy) {
  std::string a = Schema();
  // Spoils the first copy in place and by growing it; the second copy must still start with a
  // brace and have the stored length.
  a[0] = 'X';
  a += "tail";
  std::string b = Schema();
  EXPECT_EQ(b.front(), '{');
  EXPECT_EQ(b.size(), 8932u);
}

// Checks which draft the schema declares, and only that its identifier is a non-empty string, so
// the identifier may change freely.
TEST(Schema, NamesDraft2020AndAnIdentifier) {
  Json s = Json::parse(Schema());
  EXPECT_EQ(s["$schema"], "https://json-schema.org/draft/2020-12/schema");
  ASSERT_TRUE(s["$id"].is_string());
  EXPECT_FALSE(s["$id"].get<std::string>().empty());
}

// Gives the keys in iteration order. The lists compared with it are not alphabetical
// (schemaVersion comes before baseSha), so those tests also rely on Json keeping the document's
// order.
std::vector<std::string> keysOf(const Json& properties) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : properties.items()) keys.push_back(k);
  return keys;
}

// Walks every schema object: only the keywords the validator implements the 2020-12 way, every
// object closed and fully required, nothing asserted beside a $ref, every $ref into $defs.
void checkSubschema(const Json& node, const Json& defs, const std::string& where, bool root) {
  static const std::set<std::string> allowed = {
      "type", "properties", "required", "additionalProperties", "items",
      "enum", "const",      "$ref",     "description"};
  // A failed ASSERT leaves only this call; the caller goes on with the next subschema, so one run
  // can report several places.
  ASSERT_TRUE(node.is_object()) << where;
  for (const auto& [k, v] : node.items()) {
    // The three extra keywords are accepted at the top level only, which is why the root flag is
    // false in the recursive calls.
    bool ok = allowed.contains(k) || (root && (k == "$schema" || k == "$id" || k == "$defs"));
    EXPECT_TRUE(ok) << where << " uses keyword " << k;
  }
  // Draft 7 ignores what stands beside a $ref while 2020-12 applies it, so a constraint there
  // would mean different things to different validators. A description asserts nothing and may
  // stay.
  if (node.contains("$ref")) {
    for (const auto& [k, v] : node.items()) {
      EXPECT_TRUE(k == "$ref" || k == "description") << where << " has " << k << " beside $ref";
    }
    std::string ref = node["$ref"];
    ASSERT_THAT(ref, StartsWith("#/$defs/")) << where;
    // The prefix "#/$defs/" is 8 characters long, so "#/$defs/claim" leaves "claim" to look up.
    EXPECT_TRUE(defs.contains(ref.substr(8))) << where << " refers to " << ref;
    // The target is not followed, since the test walks the definitions itself. This also keeps the
    // walk finite if definitions refer to each other.
    return;
  }
  ASSERT_TRUE(node.contains("type")) << where;
  if (node["type"] == "object") {
    EXPECT_EQ(node["additionalProperties"], false) << where;
    ASSERT_TRUE(node["properties"].is_object()) << where;
    // Vectors compare in order, so required must name every property, once, in the order in which
    // properties lists them.
    EXPECT_EQ(node["required"].get<std::vector<std::string>>(), keysOf(node["properties"]))
        << where;
    // The path grows with each level, so a failure names its place, such as
    // "#/$defs/risk/properties/level".
    for (const auto& [k, v] : node["properties"].items()) {
      checkSubschema(v, defs, where + "/properties/" + k, false);
    }
  } else if (node["type"] == "array") {
    ASSERT_TRUE(node.contains("items")) << where;
    checkSubschema(node["items"], defs, where + "/items", false);
  } else {
    // What is neither object nor array must be a string or an integer, the two scalar kinds the
    // raw records hold.
    EXPECT_TRUE(node["type"] == "string" || node["type"] == "integer") << where;
    EXPECT_FALSE(node.contains("properties")) << where;
    EXPECT_FALSE(node.contains("items")) << where;
  }
}

TEST(Schema, UsesOnlyKeywordsTheValidatorImplementsAndClosesEveryObject) {
  Json s = Json::parse(Schema());
  const Json& defs = s["$defs"];
  checkSubschema(s, defs, "#", true);
  // Definitions are visited one by one as non-root nodes, so $defs nested in a definition would be
  // reported.
  for (const auto& [name, def] : defs.items()) checkSubschema(def, defs, "#/$defs/" + name, false);
}

TEST(Schema, HasTheRecordsAndKeysInOrder) {
  Json s = Json::parse(Schema());
  EXPECT_EQ(
      keysOf(s["properties"]),
      (std::vector<std::string>{"schemaVersion", "baseSha", "headSha", "summary", "summaryEvidence",
                                "affectedAreas", "chapters", "behavioralChanges", "risks", "facts",
                                "inferences", "unknowns", "judgments"}));
  EXPECT_EQ(
      keysOf(s["$defs"]),
      (std::vector<std::string>{"evidence", "claim", "behavior", "risk", "observation", "judgment",
                                "affectedArea", "file", "symbol", "test", "question", "chapter"}));
  using Keys = std::vector<std::string>;
  // One row for each name in $defs above, with its keys in schema order. A key added to a record
  // needs an entry here, in the schema, and in the record's struct and field table.
  const std::vector<std::pair<std::string, Keys>> records = {
      {"evidence", {"id", "path", "revision", "startLine", "endLine", "symbol"}},
      {"claim", {"id", "text", "evidence"}},
      {"behavior", {"id", "summary", "before", "after", "evidence"}},
      {"risk", {"id", "title", "description", "level", "evidence"}},
      {"observation", {"id", "title", "description", "evidence"}},
      {"judgment",
       {"id", "title", "description", "kind", "level", "groupingRationale", "observations"}},
      {"affectedArea", {"name", "description", "evidence"}},
      {"file", {"path", "description"}},
      {"symbol", {"path", "name", "evidence"}},
      {"test", {"id", "path", "description", "evidence"}},
      {"question", {"id", "text", "rationale", "evidence"}},
      {"chapter",
       {"id", "order", "title", "description", "purpose", "evidence", "files", "symbols",
        "behavioralChanges", "risks", "facts", "inferences", "unknowns", "relatedTests",
        "suggestedQuestions"}},
  };
  for (const auto& [name, keys] : records) {
    EXPECT_EQ(keysOf(s["$defs"][name]["properties"]), keys) << name;
  }
  // Where a record refers to another, it refers to the right one.
  const Json& ch = s["$defs"]["chapter"]["properties"];
  // The key lists cannot show a list that points at the wrong record, for example symbols holding
  // files, so the targets are checked separately.
  EXPECT_EQ(ch["files"]["items"]["$ref"], "#/$defs/file");
  EXPECT_EQ(ch["symbols"]["items"]["$ref"], "#/$defs/symbol");
  EXPECT_EQ(ch["behavioralChanges"]["items"]["$ref"], "#/$defs/behavior");
  EXPECT_EQ(ch["relatedTests"]["items"]["$ref"], "#/$defs/test");
  EXPECT_EQ(ch["suggestedQuestions"]["items"]["$ref"], "#/$defs/question");
  EXPECT_EQ(ch["unknowns"]["items"]["$ref"], "#/$defs/claim");
  EXPECT_EQ(s["properties"]["judgments"]["items"]["$ref"], "#/$defs/judgment");
  EXPECT_EQ(s["$defs"]["judgment"]["properties"]["observations"]["items"]["$ref"],
            "#/$defs/observation");
  // The same number as kSchemaVersion in the header; the two have to change together.
  EXPECT_EQ(s["properties"]["schemaVersion"]["const"], 2);
  // Arrays compare element by element, so this fixes the order of the allowed values as well as
  // their spelling.
  EXPECT_EQ(s["$defs"]["evidence"]["properties"]["revision"]["enum"], Json({"base", "head"}));
  Json levels = Json({"low", "medium", "high", "critical", "unknown"});
  EXPECT_EQ(s["$defs"]["risk"]["properties"]["level"]["enum"], levels);
  // Risks and judgments must share one scale, so both are compared with the same list.
  EXPECT_EQ(s["$defs"]["judgment"]["properties"]["level"]["enum"], levels);
  EXPECT_EQ(s["$defs"]["judgment"]["properties"]["kind"]["enum"], Json({"risk", "unknown"}));
}

TEST(Schema, DescriptionsCarryTheGuidance) {
  Json s = Json::parse(Schema());
  // Looks up the description of the subschema at a JSON pointer; the empty pointer means the root.
  // A missing description is not a string, so get throws and the test fails.
  auto desc = [&](const std::string& pointer) {
    return s[Json::json_pointer(pointer)]["description"].get<std::string>();
  };
  EXPECT_THAT(desc(""), HasSubstr("A complete Tamberlow guided review"));
  EXPECT_THAT(desc(""),
              HasSubstr("Opaque IDs are local labels; Tamberlow repairs empty or repeated "
                        "labels."));
  EXPECT_THAT(desc(""), HasSubstr("repository-relative canonical paths"));
  EXPECT_THAT(desc(""), HasSubstr("base or head evidence"));
  EXPECT_THAT(desc(""), HasSubstr("non-empty human-readable text"));
  // Texts compared with EXPECT_EQ are fixed word for word; those matched by beginning or substring
  // may be reworded around the quoted part.
  EXPECT_EQ(desc("/properties/summary"), "A non-empty concise summary of the reviewed change.");
  EXPECT_THAT(desc("/properties/chapters"), StartsWith("At least one review chapter."));
  EXPECT_THAT(desc("/properties/chapters"), HasSubstr("after generation"));
  EXPECT_THAT(desc("/properties/risks"),
              StartsWith("Independent, consequential risks that could change the approval "
                         "decision."));
  EXPECT_THAT(desc("/properties/unknowns"), StartsWith("Material approval uncertainties"));
  EXPECT_THAT(desc("/properties/judgments"), StartsWith("The approval decision layer."));
  EXPECT_THAT(desc("/properties/judgments"), HasSubstr("shared root cause and disposition"));
  EXPECT_EQ(desc("/$defs/evidence/properties/id"),
            "An opaque local label for this evidence reference.");
  EXPECT_THAT(desc("/$defs/evidence/properties/path"), HasSubstr("forward slashes"));
  EXPECT_THAT(desc("/$defs/evidence/properties/endLine"), HasSubstr("startLine"));
  EXPECT_EQ(desc("/$defs/claim/properties/id"), "An opaque local label.");
  EXPECT_EQ(desc("/$defs/claim/properties/text"), "A non-empty review statement.");
  EXPECT_THAT(desc("/$defs/risk/properties/title"), HasSubstr("not a category or vague concern"));
  EXPECT_EQ(desc("/$defs/risk/properties/level"),
            "Severity calibrated to realistic impact and likelihood.");
  EXPECT_EQ(desc("/$defs/judgment/properties/title"),
            "The single decision the reviewer must make.");
  EXPECT_THAT(desc("/$defs/judgment/properties/groupingRationale"),
              HasSubstr("Use an empty string for a single observation."));
  EXPECT_EQ(desc("/$defs/chapter/properties/id"), "An opaque chapter label.");
  EXPECT_THAT(desc("/$defs/chapter/properties/order"), StartsWith("A positive display order."));
  EXPECT_THAT(desc("/$defs/chapter/properties/order"), HasSubstr("renumbers"));
  EXPECT_THAT(desc("/$defs/chapter/properties/purpose"),
              HasSubstr("what the reviewer should verify"));
}

// --- Decoding -----------------------------------------------------------------------------

std::string dump(const Json& v) { return base::json::dump(v); }

// The full document with one change at a JSON pointer.
std::string with(const std::string& pointer, const std::function<void(Json&)>& change) {
  // The change works on a reference into a fresh document, and an empty pointer hands it the whole
  // document. The result is serialised again, so the input reaches Decode as text.
  Json doc = fullDocument();
  change(doc[Json::json_pointer(pointer)]);
  return dump(doc);
}

// Renames one key of the object at the pointer, keeping its value.
std::string renamed(const std::string& pointer, const std::string& from, const std::string& to) {
  return with(pointer, [&](Json& obj) {
    Json copy = Json::object();
    // The object is rebuilt rather than edited, so the renamed key keeps its place among the
    // others. A name that is not present leaves the content as it was.
    for (auto& [k, v] : obj.items()) copy[k == from ? to : k] = v;
    obj = copy;
  });
}

// Writes a number literally (the JSON library would normalise it).
std::string withNumber(const std::string& pointer, const std::string& key,
                       const std::string& literal) {
  // Puts a marker string where the number belongs, then swaps it in the finished text. For order
  // and 1.5, "order":"@@NUMBER@@" becomes "order":1.5.
  std::string text = with(pointer, [&](Json& obj) { obj[key] = "@@NUMBER@@"; });
  size_t at = text.find("\"@@NUMBER@@\"");
  // The 12 characters are the marker's 10 and its two quotes; leaving the quotes behind would turn
  // the number into a string.
  return text.replace(at, 12, literal);
}

// One row of the decoder table. The detail defaults to empty, so rows that need only the prefix
// can leave it out.
struct DecodeCase {
  std::string name;
  std::string input;
  // Empty when the document decodes; else the message's beginning.
  std::string error;
  // Further text the message must hold.
  std::string detail = {};
};

// The record locations of the full document, one of each record.
const std::vector<std::pair<std::string, std::string>> kRecords = {
    {"root", ""},
    {"evidence", "/summaryEvidence/0"},
    {"affectedArea", "/affectedAreas/0"},
    {"chapter", "/chapters/0"},
    {"file", "/chapters/0/files/0"},
    {"symbol", "/chapters/0/symbols/0"},
    {"behavior", "/chapters/0/behavioralChanges/0"},
    {"risk", "/risks/0"},
    {"claim", "/facts/0"},
    {"test", "/chapters/0/relatedTests/0"},
    {"question", "/chapters/0/suggestedQuestions/0"},
    {"judgment", "/judgments/0"},
    {"observation", "/judgments/0/observations/0"},
};

// The expected prefix records which step must refuse the input. A fraction such as 2.0 cannot go
// into an integer field, so step 1 stops it, whereas "HEAD" is an ordinary string to the decoder
// and only the schema's list of values refuses it. At the integer edge, 9223372036854775807 still
// decodes and one more does not.
std::vector<DecodeCase> decodeCases() {
  std::string doc = dump(fullDocument());
  std::vector<DecodeCase> cases = {
      {"full document", doc, ""},
      {"empty input", "", std::string(kInvalid)},
      {"white space only", " \n\t\r ", std::string(kInvalid)},
      {"trailing white space and newline", doc + " \n\t\r\n", ""},
      {"leading white space", "\n  " + doc, ""},
      {"second value", doc + "\n{}", "structured output contains more than one JSON value"},
      {"second value without space", doc + "[]",
       "structured output contains more than one JSON value"},
      {"second number", doc + " 7", "structured output contains more than one JSON value"},
      {"stray closing brace", doc + "}", std::string(kTrailing)},
      {"stray text", doc + " x", std::string(kTrailing)},
      {"unfinished second value", doc + " {\"a\":", std::string(kTrailing)},
      {"bare null", "null", std::string(kMismatch)},
      {"array instead of object", "[]", std::string(kInvalid), "rawAnalysis"},
      {"string instead of object", "\"text\"", std::string(kInvalid)},
      {"bad syntax", "{\"schemaVersion\": 2,", std::string(kInvalid)},
      {"a banner", "{0", std::string(kInvalid)},
      {"an object as Node prints it", "{ summary: 'x' }", std::string(kInvalid)},
      {"an escape JSON has not", R"({"summ\ary":"x"})", std::string(kInvalid)},
      {"two numbers run together", "00", std::string(kInvalid)},
      {"a number and a sign", doc + " 12+3", "structured output contains more than one JSON value"},
      {"schemaVersion with a fraction", withNumber("", "schemaVersion", "2.0"),
       std::string(kInvalid), "2.0"},
      {"startLine with a fraction", withNumber("/summaryEvidence/0", "startLine", "3.0"),
       std::string(kInvalid)},
      {"order with a fraction", withNumber("/chapters/0", "order", "1.5"), std::string(kInvalid)},
      {"startLine with an exponent", withNumber("/summaryEvidence/0", "startLine", "1e0"),
       std::string(kInvalid)},
      {"endLine past int64", withNumber("/chapters/0/evidence/0", "endLine", "9223372036854775808"),
       std::string(kInvalid)},
      {"startLine below int64",
       withNumber("/facts/0/evidence/0", "startLine", "-9223372036854775809"),
       std::string(kInvalid)},
      {"int64 maximum", withNumber("/chapters/0/evidence/0", "endLine", "9223372036854775807"), ""},
      {"string for an integer", with("", [](Json& d) { d["schemaVersion"] = "2"; }),
       std::string(kInvalid)},
      {"number for a string", with("", [](Json& d) { d["summary"] = 1; }), std::string(kInvalid)},
      {"object for a list", with("", [](Json& d) { d["risks"] = Json::object(); }),
       std::string(kInvalid)},
      {"schemaVersion 3", with("", [](Json& d) { d["schemaVersion"] = 3; }),
       std::string(kMismatch)},
      {"revision in capitals", with("/summaryEvidence/0", [](Json& e) { e["revision"] = "HEAD"; }),
       std::string(kMismatch)},
      {"revision with blanks", with("/summaryEvidence/0", [](Json& e) { e["revision"] = " head"; }),
       std::string(kMismatch)},
      {"risk level outside its values", with("/risks/0", [](Json& r) { r["level"] = "severe"; }),
       std::string(kMismatch)},
      {"risk level in capitals", with("/risks/0", [](Json& r) { r["level"] = "High"; }),
       std::string(kMismatch)},
      {"judgment kind outside its values",
       with("/judgments/0", [](Json& j) { j["kind"] = "question"; }), std::string(kMismatch)},
      {"null for a string", with("", [](Json& d) { d["summary"] = nullptr; }),
       std::string(kMismatch)},
      {"null for a list", with("", [](Json& d) { d["risks"] = nullptr; }), std::string(kMismatch)},
      {"null for a nested string",
       with("/chapters/0/symbols/0/evidence/0", [](Json& e) { e["path"] = nullptr; }),
       std::string(kMismatch)},
      {"null for an integer", with("/chapters/0", [](Json& c) { c["order"] = nullptr; }),
       std::string(kMismatch)},
      {"null list item", with("/chapters", [](Json& c) { c.push_back(nullptr); }),
       std::string(kMismatch)},
      {"missing judgments", with("", [](Json& d) { d.erase("judgments"); }),
       std::string(kMismatch)},
      {"missing symbol", with("/chapters/0/evidence/0", [](Json& e) { e.erase("symbol"); }),
       std::string(kMismatch)},
      {"all-empty document", readCase("valid-all-empty.json"), ""},
      {"no minimums", readCase("valid-no-minimums.json"), ""},
  };
  for (const auto& [record, pointer] : kRecords) {
    // Adds an unknown key to each kind of record in turn. Strict decoding must refuse it in step 1
    // at any depth, before the schema's own ban on additional properties is reached.
    cases.push_back({"extra key in " + record, with(pointer, [](Json& obj) { obj["extra"] = "x"; }),
                     std::string(kInvalid), "unknown field \"extra\""});
  }
  // A key in other capitals reaches its field in the decoder; only the schema check refuses it.
  const std::vector<std::pair<std::string, std::string>> variantKeys = {
      {"summary", "Summary"},
      {"startLine", "StartLine"},
      {"name", "NAME"},
      {"purpose", "Purpose"},
      {"path", "Path"},
      {"name", "Name"},
      {"before", "BEFORE"},
      {"level", "Level"},
      {"text", "Text"},
      {"id", "ID"},
      {"rationale", "Rationale"},
      {"groupingRationale", "groupingrationale"},
      {"id", "Id"},
  };
  // The two tables are matched by position: index 6 pairs the behavior record with before and
  // BEFORE. A record added to kRecords needs an entry at the same position in variantKeys, or this
  // loop reads past its end.
  for (size_t i = 0; i < kRecords.size(); ++i) {
    const auto& [record, pointer] = kRecords[i];
    const auto& [from, to] = variantKeys[i];
    cases.push_back(
        {"case-variant key in " + record, renamed(pointer, from, to), std::string(kMismatch)});
  }
  return cases;
}

TEST(Decode, Cases) {
  for (const DecodeCase& c : decodeCases()) {
    SCOPED_TRACE(c.name);
    base::Expected<rawAnalysis> got = Decode(c.input);
    if (c.error.empty()) {
      // The error text is read only when the expectation fails, which matters because a successful
      // result holds no error.
      EXPECT_TRUE(got.has_value()) << got.error().text();
      continue;
    }
    // Stops the whole table at the first input wrongly accepted, since the lines below need an
    // error to look at.
    ASSERT_FALSE(got.has_value());
    const std::string& msg = got.error().text();
    if (c.error == "structured output contains more than one JSON value") {
      // This message is complete in itself and wraps no cause, so it is compared whole and skips
      // the checks on causes.
      EXPECT_EQ(msg, c.error);
    } else {
      EXPECT_THAT(msg, StartsWith(c.error));
      // Every prefix ends in a wrapped cause.
      EXPECT_GT(msg.size(), c.error.size());
      // The wrapper holds one direct cause, the error whose text follows the prefix.
      EXPECT_EQ(got.error().causes().size(), 1u);
    }
    if (!c.detail.empty()) {
      // A few rows also name what was found, such as the literal 2.0 or the extra key.
      EXPECT_THAT(msg, HasSubstr(c.detail));
    }
  }
}

TEST(Decode, FillsTheRawRecords) {
  base::Expected<rawAnalysis> got = Decode(readCase("valid-full.json"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const rawAnalysis& a = *got;
  EXPECT_EQ(a.SchemaVersion, 2);
  EXPECT_EQ(a.BaseSHA, "1111111111111111111111111111111111111111");
  EXPECT_EQ(a.HeadSHA, "2222222222222222222222222222222222222222");
  ASSERT_EQ(a.SummaryEvidence.size(), 1u);
  // Compares a whole record at once through its defaulted equality, so a value bound to the wrong
  // member shows up.
  EXPECT_EQ(a.SummaryEvidence[0], (rawEvidence{.ID = "e1",
                                               .Path = "src/upload.go",
                                               .Revision = "head",
                                               .StartLine = 10,
                                               .EndLine = 24,
                                               .Symbol = "Upload"}));
  // Sizes are asserted before indexing, so a missing element ends the test instead of reading out
  // of range.
  ASSERT_EQ(a.Chapters.size(), 1u);
  const rawChapter& c = a.Chapters[0];
  EXPECT_EQ(c.ID, "retries");
  EXPECT_EQ(c.Order, 1);
  EXPECT_EQ(c.Purpose, "Check that retries stop on permanent errors.");
  ASSERT_EQ(c.Files.size(), 1u);
  EXPECT_EQ(c.Files[0].Path, "src/upload.go");
  ASSERT_EQ(c.Symbols.size(), 1u);
  EXPECT_EQ(c.Symbols[0].Name, "Upload");
  ASSERT_EQ(c.RelatedTests.size(), 1u);
  EXPECT_EQ(c.RelatedTests[0].Evidence[0].Symbol, "TestRetry");
  ASSERT_EQ(c.SuggestedQuestions.size(), 1u);
  EXPECT_EQ(c.SuggestedQuestions[0].Rationale, "Decides whether retries are safe.");
  // The chapter's risk is medium and the root's risk further down is high, so mixing up the two
  // lists would be noticed.
  EXPECT_EQ(c.Risks[0].Level, "medium");
  EXPECT_EQ(c.BehavioralChanges[0].After, "Up to three attempts.");
  EXPECT_EQ(c.Unknowns[0].ID, "u1");
  ASSERT_EQ(a.Judgments.size(), 1u);
  EXPECT_EQ(a.Judgments[0].Kind, "risk");
  // An empty rationale is a legal value here; the schema text asks for one when a judgment has a
  // single observation.
  EXPECT_EQ(a.Judgments[0].GroupingRationale, "");
  ASSERT_EQ(a.Judgments[0].Observations.size(), 1u);
  EXPECT_EQ(a.Judgments[0].Observations[0].Evidence[0].StartLine, 16);
  EXPECT_EQ(a.AffectedAreas[0].Name, "Upload client");
  EXPECT_EQ(a.Risks[0].Level, "high");
  EXPECT_EQ(a.Inferences[0].Text, "Latency grows on failure.");
}

TEST(Decode, KeysInOtherCapitalsBindToTheirFields) {
  // The decoder alone (step 1) binds them; Decode then refuses them at the schema check.
  base::Expected<rawAnalysis> got = base::json::decode<rawAnalysis>(
      R"({"SUMMARY":"s","chapters":[{"ID":"c","order":3,"Files":[{"PATH":"a"}]}]})",
      {.strict = true});
  // The sample also lacks most keys. The decoder accepts that and leaves those members at their
  // defaults, because only the schema check requires them.
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Summary, "s");
  ASSERT_EQ(got->Chapters.size(), 1u);
  EXPECT_EQ(got->Chapters[0].ID, "c");
  EXPECT_EQ(got->Chapters[0].Order, 3);
  // PATH sits three levels down, which shows that the loose matching of capitals also holds in
  // nested records.
  EXPECT_EQ(got->Chapters[0].Files[0].Path, "a");
}

TEST(Decode, SchemaViolationNamesThePlace) {
  // A null path leaves the member empty in step 1, so the document gets as far as the schema
  // check, whose message carries the place.
  base::Expected<rawAnalysis> got =
      Decode(with("/chapters/0/files/0", [](Json& f) { f["path"] = nullptr; }));
  ASSERT_FALSE(got.has_value());
  // Only the middle of the place is compared, so the validator may put its root marker before it
  // and more detail after it.
  EXPECT_THAT(got.error().text(), HasSubstr("[chapters][0][files][0]"));
}

// The documents the schema cross-check shares with the second validator: each passes the
// decoder's first step, and its file name says whether the schema accepts it.
TEST(Decode, SharedSchemaCases) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kCases)) {
    std::string name = entry.path().filename().string();
    // Files with another extension are passed over and not counted.
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(name);
    ++count;
    std::string text = readCase(name);
    base::Expected<rawAnalysis> got = Decode(text);
    if (name.starts_with("valid-")) {
      EXPECT_TRUE(got.has_value()) << got.error().text();
    } else {
      // A name with neither prefix fails here, so a misnamed sample cannot slip by unnoticed.
      ASSERT_TRUE(name.starts_with("invalid-"));
      ASSERT_FALSE(got.has_value());
      // Invalid samples must get through steps 1 and 2 and fail at the schema; one that fails
      // earlier does not belong in this directory.
      EXPECT_THAT(got.error().text(), StartsWith(kMismatch));
    }
  }
  // Guards against a wrong or nearly empty directory, where the loop would have little or nothing
  // to check and the test would still pass.
  EXPECT_GE(count, 20);
}

// Output the agent nested far deeper than the schema allows is invalid output, read within the
// shared nesting bound rather than by a parser that runs out of stack.
TEST(Decode, DeeplyNestedOutputIsInvalid) {
  std::string deep;
  // Each round adds one object level of 5 characters, so the opening part alone is 500,000
  // characters long.
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  // Closes as many braces as were opened, so the text is well-formed JSON and a syntax error
  // cannot be the reason for the refusal.
  deep = R"({"summary":)" + deep + "1" + std::string(100000, '}') + R"(,"chapters":[]})";
  base::Expected<rawAnalysis> got = Decode(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().text(), StartsWith("structured output is invalid: "));
}

// --- Compilation ----------------------------------------------------------------------------

TEST(CompiledSchema, CompilesOnceForTwoThreadsAtOnce) {
  // Only the first use of an object can race on compilation, so each round starts with a new one;
  // twenty rounds give the threads more chances to overlap.
  for (int round = 0; round < 20; ++round) {
    CompiledSchema schema{Schema()};
    std::string good = readCase("valid-full.json");
    std::string bad = with("", [](Json& d) { d["schemaVersion"] = 3; });
    // Holds both threads until the second arrives, so that their validate calls start close
    // together.
    std::latch start(2);
    // Each thread writes its own result and the main thread reads them after the joins, so they
    // need no lock.
    base::Status a, b;
    std::thread t1([&] {
      start.arrive_and_wait();
      a = schema.validate(good);
    });
    std::thread t2([&] {
      start.arrive_and_wait();
      b = schema.validate(bad);
    });
    t1.join();
    t2.join();
    EXPECT_TRUE(a.has_value()) << a.error().text();
    // The two inputs have different outcomes, so this also shows that neither thread receives the
    // other's errors.
    ASSERT_FALSE(b.has_value());
    EXPECT_THAT(b.error().text(), StartsWith(kMismatch));
    // Exactly 1: both calls needed the schema, and the later one must have used the first one's
    // result.
    EXPECT_EQ(schema.compilations(), 1);
  }
}

TEST(CompiledSchema, NotCompiledUntilNeeded) {
  CompiledSchema schema{Schema()};
  // Construction alone must not compile anything.
  EXPECT_EQ(schema.compilations(), 0);
  // Input that does not parse never reaches the schema.
  base::Status s = schema.validate("{");
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().text(), StartsWith(kInvalid));
  // Still 0, because validate parses its input before it asks for the schema.
  EXPECT_EQ(schema.compilations(), 0);
  EXPECT_TRUE(schema.validate(readCase("valid-full.json")).has_value());
  EXPECT_EQ(schema.compilations(), 1);
}

TEST(CompiledSchema, KeepsAFailedCompilation) {
  struct Case {
    std::string name;
    std::string text;
  };
  // The first text fails while being read as JSON and the other two while a schema is built from
  // it, so both places that store an error are covered.
  const std::vector<Case> cases = {
      {"text that does not parse", "{\"type\":"},
      {"reference to nothing", R"({"type":"object","properties":{"a":{"$ref":"#/$defs/none"}}})"},
      {"keyword of the wrong type", R"({"type":"object","required":7})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompiledSchema schema{c.text};
    // The first call compiles and keeps the error; the next two must get it back with the same
    // prefix and one cause.
    for (int i = 0; i < 3; ++i) {
      base::Status s = schema.validate("{}");
      ASSERT_FALSE(s.has_value());
      EXPECT_THAT(s.error().text(), StartsWith("resolve structured-output schema: "));
      ASSERT_EQ(s.error().causes().size(), 1u);
    }
    // Three calls and one compilation show that a failure is remembered, not tried again.
    EXPECT_EQ(schema.compilations(), 1);
  }
}

// Unlike the tests above, this goes through Decode and so through the schema shared by the whole
// process, which an earlier test may already have compiled.
TEST(Decode, RunsOnSeveralThreadsAtOnce) {
  std::string good = readCase("valid-full.json");
  std::latch start(4);
  std::vector<std::thread> threads;
  // One int per thread, so the threads write to separate memory locations; a vector of bool would
  // pack them together and make those writes race.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, and stays alive until the joins below.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 25; ++i) ok[t] += Decode(good).has_value() ? 1 : 0;
    });
  }
  // Joining comes before the counts are read, which makes the threads' writes visible here.
  for (std::thread& t : threads) t.join();
  // Each thread must succeed 25 times out of 25, which makes 100 decodes of the same text.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(ok[t], 25);
}

}  // namespace
}  // namespace tamberlow::analysis
