// The adapter's pure pieces: the catalogue reading and its tool-less copy, the TOML values of the
// command line, the output's progress texts, policy, accounting and structured result, and the
// text a failed run is classified by.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/agent/codex/codex.h"
#include "internal/agent/codex/codex_internal.h"
#include "internal/agent/failure.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/fake_agents/fake_agent.h"

namespace tamberlow::agent::codex::detail {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Json = nlohmann::json;

// Reads in binary mode so that line ends and control bytes reach the parsers as stored. A sample
// that cannot be opened gives an empty string and no error here. The caller's own checks then have
// to notice it, as the size check on the bundled catalogue does.
std::string readSample(const std::string& name) {
  std::ifstream in(testing::fakeAgentSamples() + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// --- The model catalogue ---------------------------------------------------------------------

std::vector<std::string> ids(const std::vector<domain::ModelCapability>& models) {
  // Keeps order and duplicates, so the ElementsAre checks built on it pin the sequence of the
  // models as well as their set.
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.ID);
  return out;
}

TEST(Catalog, SelectableModelsOfTheBundledCatalogue) {
  auto catalog = decodeModelCatalog(readSample("codex-debug-models-bundled.json"));
  ASSERT_TRUE(catalog) << catalog.error().text();
  // Hidden models survive decoding: 15 entries are decoded here and 12 are selectable below. The
  // filter therefore belongs to selectableModels, and this count changes whenever the sample file
  // is replaced.
  EXPECT_EQ(catalog->size(), 15u);
  auto models = selectableModels(*catalog);
  // The three hidden models are left out; the order is the catalogue's.
  EXPECT_THAT(ids(models),
              ElementsAre("gpt-6.3-astra", "gpt-6.2-sol", "gpt-6.2-astra", "gpt-6-astra",
                          "gpt-6.1-sol", "gpt-6.1-terra", "gpt-6-sol", "gpt-6-luna", "gpt-5.6-sol",
                          "gpt-5.6-terra", "gpt-5.6-luna", "gpt-5.5"));
  // The recommendation goes by position in the filtered list: the first model has the flag and the
  // loop below holds every later one to false.
  EXPECT_TRUE(models[0].Recommended);
  EXPECT_EQ(models[0].Name, "GPT-6.3-Astra");
  EXPECT_EQ(models[0].DefaultReasoningLevel, "low");
  EXPECT_THAT(models[0].ReasoningLevels,
              ElementsAre("low", "medium", "high", "xhigh", "max", "ultra", "persistent"));
  for (size_t i = 1; i < models.size(); ++i) EXPECT_FALSE(models[i].Recommended) << models[i].ID;
  // Levels are each model's own, not a shared list: the first model has seven and the last has
  // four.
  EXPECT_THAT(models.back().ReasoningLevels, ElementsAre("low", "medium", "high", "xhigh"));
}

// Small hand-written catalogues, each bending one rule of the reading. Keys match without regard
// to case, but the value of visibility does not: "hide" removes a model while "Hide" leaves it
// selectable.
TEST(Catalog, FilteringAndDefaults) {
  // The two first* fields describe the model at index 0 after filtering, not the first entry of
  // the JSON text. In the first case that is "b", because "a" is hidden.
  struct Case {
    std::string name;
    std::string catalog;
    std::vector<std::string> ids;
    std::string firstName;
    std::vector<std::string> firstLevels;
  };
  // A model without display_name takes its slug as its name, so "b" is expected as both id and
  // name. Its default level "medium" is not added to the levels, which stay empty because the
  // entry lists none.
  const std::vector<Case> cases = {
      {"hidden first, second without display name",
       R"({"models":[{"slug":"a","display_name":"A","visibility":"hide"},
                     {"slug":"b","visibility":"list","default_reasoning_level":"medium"}]})",
       {"b"},
       "b",
       {}},
      {"empty effort left out",
       R"({"models":[{"slug":"m","supported_reasoning_levels":[{"effort":"low"},{"effort":""},
                                                              {"effort":"high"}]}]})",
       {"m"},
       "m",
       {"low", "high"}},
      {"null entry and entry without slug skipped",
       R"({"models":[null,{"display_name":"No slug"},{"slug":"c","display_name":"C"}]})",
       {"c"},
       "C",
       {}},
      {"visibility other than hide is selectable",
       R"({"models":[{"slug":"x","visibility":"Hide"},{"slug":"y","visibility":""}]})",
       {"x", "y"},
       "x",
       {}},
      {"null effort entry counts as empty",
       R"({"models":[{"slug":"n","supported_reasoning_levels":[null,{"effort":"max"}]}]})",
       {"n"},
       "n",
       {"max"}},
      {"keys read without regard to case, other members ignored",
       R"({"Models":[{"Slug":"k","Display_Name":"K","extra":{"deep":[1,2]}}],"other":1})",
       {"k"},
       "K",
       {}},
  };
  for (const Case& c : cases) {
    auto catalog = decodeModelCatalog(c.catalog);
    // A null entry, an entry without a slug and a null effort must not fail the decoding; they are
    // dropped one by one. Compare InvalidCatalogues, where a value of the wrong type fails the
    // whole catalogue.
    ASSERT_TRUE(catalog) << c.name << ": " << catalog.error().text();
    auto models = selectableModels(*catalog);
    EXPECT_EQ(ids(models), c.ids) << c.name;
    // The comparison above does not stop the test when it fails, so this guard keeps models[0]
    // from being read in an empty vector. Each case expects at least one model, so it takes effect
    // only after a failure is already recorded.
    if (models.empty()) continue;
    EXPECT_EQ(models[0].Name, c.firstName) << c.name;
    // Also holds for the case whose first entry is hidden: "b" stands second in the JSON but is
    // recommended, so the flag is given after the filtering.
    EXPECT_TRUE(models[0].Recommended) << c.name;
    // Copied through iterators so that the comparison with c.firstLevels does not depend on which
    // sequence type ReasoningLevels has.
    EXPECT_EQ(std::vector<std::string>(models[0].ReasoningLevels.begin(),
                                       models[0].ReasoningLevels.end()),
              c.firstLevels)
        << c.name;
  }
  // A catalogue whose models are all hidden decodes and gives an empty selection. That differs
  // from an empty "models" array, which InvalidCatalogues expects to be an error.
  auto hidden = decodeModelCatalog(R"({"models":[{"slug":"a","visibility":"hide"}]})");
  ASSERT_TRUE(hidden);
  EXPECT_THAT(selectableModels(*hidden), IsEmpty());
}

// Each text must give the same fixed message, without the JSON parser's own reason. One bad entry
// is enough: a numeric slug or a level that is a plain string refuses the whole catalogue, and so
// does text after the closing brace.
TEST(Catalog, InvalidCatalogues) {
  for (std::string text :
       {"", "not json", "[]", "null", "{}", R"({"models":[]})", R"({"models":null})",
        R"({"models":{}})", R"({"models":["x"]})", R"({"models":[{"slug":5}]})",
        R"({"models":[{"slug":"a","supported_reasoning_levels":"low"}]})",
        R"({"models":[{"slug":"a","supported_reasoning_levels":["low"]}]})",
        R"({"models":[{"slug":"a"}]} trailing)"}) {
    auto catalog = decodeModelCatalog(text);
    // ASSERT rather than EXPECT, because the next line reads error(), which has a meaning only on
    // a failed result.
    ASSERT_FALSE(catalog) << text;
    EXPECT_EQ(catalog.error().text(), "invalid model catalog returned by Codex") << text;
  }
}

// Compares the copy with the bundled catalogue model by model: first the seven members that are
// overwritten, then, with those taken out of both sides, whatever is left.
TEST(ToollessCatalog, SwitchesOffEveryToolAndKeepsTheRest) {
  std::string bundled = readSample("codex-debug-models-bundled.json");
  auto copy = toollessModelCatalog(bundled);
  ASSERT_TRUE(copy) << copy.error().text();
  // Json keeps object keys in a sorted map, so parsing and dumping puts them in byte order. That
  // is what makes the round trip below a check of the copy's key order and of its lack of spaces.
  Json original = Json::parse(bundled);
  Json got = Json::parse(*copy);
  // Compact, keys in byte order: what a dump of the parsed copy gives back.
  EXPECT_EQ(got.dump(), *copy);
  // Integral numbers stay integers (Codex refuses 272000.0 for an integer field).
  EXPECT_THAT(*copy, HasSubstr(R"("context_window":272000,)"));
  // The text has to be searched for this. A float would come out of the round trip as 272000.0
  // again, and Json's == finds 272000 and 272000.0 equal, so neither the dump comparison nor the
  // member comparison below would notice the change of type.
  EXPECT_THAT(*copy, Not(HasSubstr("272000.0")));
  ASSERT_EQ(got["models"].size(), original["models"].size());
  for (size_t i = 0; i < got["models"].size(); ++i) {
    // A copy, so the erasures below do not touch got.
    Json model = got["models"][i];
    EXPECT_EQ(model["shell_type"], "disabled");
    EXPECT_EQ(model["experimental_supported_tools"], Json::array());
    // operator[] gives null for an absent key too. That the key is really written out with a null
    // is pinned by the full text in NumbersAndOtherMembers.
    EXPECT_TRUE(model["apply_patch_tool_type"].is_null());
    EXPECT_EQ(model["input_modalities"], Json::array({"text"}));
    EXPECT_EQ(model["node_repl_disabled"], true);
    EXPECT_EQ(model["tool_mode"], "direct");
    EXPECT_EQ(model["multi_agent_version"], "disabled");
    Json source = original["models"][i];
    // The same seven keys as checked above. A newly overwritten member has to be added here as
    // well, or the comparison of the remaining members fails.
    for (const char* key :
         {"shell_type", "experimental_supported_tools", "apply_patch_tool_type", "input_modalities",
          "node_repl_disabled", "tool_mode", "multi_agent_version"}) {
      model.erase(key);
      // Erasing a key that is not there does nothing, so source models lacking some of these
      // members are compared just as well.
      source.erase(key);
    }
    EXPECT_EQ(model, source) << "every other member kept: " << source["slug"];
  }
}

TEST(ToollessCatalog, NumbersAndOtherMembers) {
  auto copy = toollessModelCatalog(
      R"({"zeta":1,"models":[{"slug":"m","b":0.95,"a":-3,"c":1e2,"n":null,"big":18446744073709551615}]})");
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_EQ(
      *copy,
      R"({"models":[{"a":-3,"apply_patch_tool_type":null,"b":0.95,)"
      R"("big":18446744073709551615,"c":100.0,"experimental_supported_tools":[],)"
      R"("input_modalities":["text"],"multi_agent_version":"disabled","n":null,)"
      R"("node_repl_disabled":true,"shell_type":"disabled","slug":"m","tool_mode":"direct"}]})");
}

// Stricter than decodeModelCatalog in two ways: a null entry refuses the copy instead of being
// skipped, even behind a valid model, and "Models" does not stand for "models". The message is the
// same in both functions.
TEST(ToollessCatalog, RefusesWhatIsNotAModelList) {
  for (std::string text : {"", "[]", "null", R"({"models":[]})", R"({"models":{}})",
                           R"({"models":[null]})", R"({"models":[{"slug":"a"},null]})",
                           R"({"models":["a"]})", R"({"Models":[{"slug":"a"}]})"}) {
    auto copy = toollessModelCatalog(text);
    ASSERT_FALSE(copy) << text;
    EXPECT_EQ(copy.error().text(), "invalid model catalog returned by Codex") << text;
  }
}

// --- The command line ------------------------------------------------------------------------

TEST(Toml, BasicStrings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain/path with spaces", R"("plain/path with spaces")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"tab\tline\nfeed\rback\bform\f", R"("tab\tline\nfeed\rback\bform\f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1b[0m\x7f", R"("\u001B[0m\u007F")"},
      {"C1 \xc2\x85 and \xc2\x9f", R"("C1 \u0085 and \u009F")"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xe2\x80\xa8 \xf0\x9f\x98\x80 \xc2\xa0",
       "\"caf\xc3\xa9 \xe6\x97\xa5 \xe2\x80\xa8 \xf0\x9f\x98\x80 \xc2\xa0\""},
      // Go's %q writes \x01 and \u2028, which TOML does not read.
      {"\x01", R"("\u0001")"},
  };
  for (const Case& c : cases) {
    auto got = tomlString(c.in);
    // The result must hold a value before the next line dereferences it.
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.out);
  }
  // Four ways of not being UTF-8: a byte that occurs in no sequence, a two-byte sequence cut
  // short, an encoded surrogate (U+D800) and an overlong form of "/". Each is refused, not
  // replaced by a substitute character.
  for (std::string bad : {std::string("\xff"), std::string("a\xc3"), std::string("\xed\xa0\x80"),
                          std::string("\xc0\xaf")}) {
    EXPECT_FALSE(tomlString(bad)) << bad;
  }
  // Elements go through the same quoting and are joined with commas and no spaces. An empty
  // element stays in the list as "", and an empty list is written as [].
  auto list = tomlStringList({"a", "b\"", ""});
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, R"(["a","b\"",""])");
  EXPECT_EQ(*tomlStringList({}), "[]");
}

// The common starting point of the two Invocation tests. The golden file spells out these values,
// so a change here needs the same change there. The quote in the data root exercises the escaping,
// and that path must stay at index 2 of ContextServerArgs, where a case below spoils it.
Invocation sampleInvocation() {
  return Invocation{
      .SchemaPath = "/tmp/t/tamberlow-analysis-schema-1.json",
      .CatalogPath = "/tmp/t/tamberlow-codex-models-2.json",
      .Model = "gpt-5.5",
      .Reasoning = "high",
      .ContextServer = "/opt/Tamberlow/tamberlow",
      .ContextServerArgs = {"context-server", "--data-root", "/data/with \"quote\"", "--bundle",
                            "/data/cache/analysis-bundles/bundle-1", "--digest",
                            std::string(64, 'a')},
      .RunFolder = "/data/cache/analysis-bundles/bundle-1/run",
  };
}

TEST(Invocation, GoldenArguments) {
  auto args = invocationArgs(sampleInvocation());
  ASSERT_TRUE(args) << args.error().text();
  auto golden = base::readFile(std::string(TAMBERLOW_CODEX_TESTDATA) + "/invocation-args.json");
  ASSERT_TRUE(golden) << golden.error().text();
  // Compared as JSON arrays: the number and order of the arguments count, the layout of the golden
  // file does not. On a mismatch the actual arguments are printed as JSON, one to a line.
  EXPECT_EQ(Json(*args), Json::parse(*golden)) << Json(*args).dump(1);
  // The edges the command line is known by.
  ASSERT_GE(args->size(), 5u);
  // The size check above keeps end() - 5 inside the vector. The run folder has to follow -C
  // directly, and "-" has to be the last argument.
  EXPECT_THAT(std::vector<std::string>(args->end() - 5, args->end()),
              ElementsAre("-c", "mcp_servers.tamberlow.tool_timeout_sec=30", "-C",
                          "/data/cache/analysis-bundles/bundle-1/run", "-"));
  EXPECT_THAT(*args, ::testing::Contains("model_reasoning_effort=\"high\""));
  // The quote in the data root is escaped once, for TOML; the further backslashes in this literal
  // are those of C++. The whole list is one argument of the command line, its key included.
  EXPECT_THAT(*args,
              ::testing::Contains("mcp_servers.tamberlow.args=[\"context-server\",\"--data-root\","
                                  "\"/data/with \\\"quote\\\"\",\"--bundle\","
                                  "\"/data/cache/analysis-bundles/bundle-1\",\"--digest\",\"" +
                                  std::string(64, 'a') + "\"]"));
}

// A text that TOML cannot carry fails the building of the arguments as a whole, and the message
// names the configuration key, not the field of Invocation. A bad element of the argument list is
// reported under the key of the list, without its index.
TEST(Invocation, ValueThatIsNotUTF8IsRefusedNamingItsKey) {
  struct Case {
    std::function<void(Invocation&)> spoil;
    std::string key;
  };
  const std::vector<Case> cases = {
      {[](Invocation& in) { in.Reasoning = "hi\xff"; }, "model_reasoning_effort"},
      {[](Invocation& in) { in.CatalogPath = "/tmp/\xfe/m.json"; }, "model_catalog_json"},
      {[](Invocation& in) { in.ContextServer = "/opt/\xc3"; }, "mcp_servers.tamberlow.command"},
      {[](Invocation& in) { in.ContextServerArgs[2] = "/data/\x80"; },
       "mcp_servers.tamberlow.args"},
  };
  for (const Case& c : cases) {
    // A fresh sample for each case, so that exactly one value is bad. With a shared one, the bytes
    // spoiled by an earlier case would still be there and could be the ones named.
    Invocation in = sampleInvocation();
    c.spoil(in);
    auto args = invocationArgs(in);
    ASSERT_FALSE(args) << c.key;
    EXPECT_EQ(args.error().text(),
              "Codex configuration value of " + c.key + ": text is not valid UTF-8");
  }
}

// --- The output ------------------------------------------------------------------------------

analysisbundle::Manifest manifest() {
  analysisbundle::Manifest m;
  m.Version = 1;
  m.Revisions = {std::string(40, 'b'), std::string(40, 'h'), std::string(40, 'b')};
  for (auto [id, path, bytes] :
       {std::tuple{"f000001", "src/a.go", 1000}, std::tuple{"f000002", "docs/b.md", 200}}) {
    analysisbundle::Change c;
    c.ID = id;
    c.Path = path;
    c.Status = "modified";
    c.Diff.Path = std::string("diffs/") + id + ".patch";
    c.Diff.Bytes = bytes;
    m.Changes.push_back(c);
  }
  return m;
}

// A document the strict decoder accepts.
std::string document() {
  // Json::array is spelled out wherever a list is meant, because a brace list of string-keyed
  // pairs becomes an object and an empty one becomes null.
  Json evidence = Json::array({{{"id", "ev-1"},
                                {"path", "src/a.go"},
                                {"revision", "head"},
                                {"startLine", 1},
                                {"endLine", 2},
                                {"symbol", ""}}});
  Json doc = {
      {"schemaVersion", 2},
      {"baseSha", std::string(40, 'b')},
      {"headSha", std::string(40, 'h')},
      {"summary", "The change edits a."},
      {"summaryEvidence", evidence},
      {"affectedAreas", Json::array()},
      {"chapters", Json::array({{{"id", "c1"},
                                 {"order", 1},
                                 {"title", "A"},
                                 {"description", "Edits a."},
                                 {"purpose", "Check a."},
                                 {"evidence", evidence},
                                 {"files", Json::array()},
                                 {"symbols", Json::array()},
                                 {"behavioralChanges", Json::array()},
                                 {"risks", Json::array()},
                                 {"facts", Json::array()},
                                 {"inferences", Json::array()},
                                 {"unknowns", Json::array()},
                                 {"relatedTests", Json::array()},
                                 {"suggestedQuestions", Json::array()}}})},
      {"behavioralChanges", Json::array()},
      {"risks", Json::array()},
      {"facts", Json::array()},
      {"inferences", Json::array()},
      {"unknowns", Json::array()},
      {"judgments", Json::array()},
  };
  return doc.dump();
}

// One record to a line. dump() without an indent writes no line breaks, and a newline inside a
// string comes out as \n, so a record cannot spread over two lines and upset the line counts that
// the error texts report.
std::string line(const Json& j) { return j.dump() + "\n"; }

std::string itemLine(std::string_view type, Json item) {
  return line({{"type", type}, {"item", std::move(item)}});
}

// The text is a plain string field, so an analysis passed here is JSON inside JSON. The type is a
// parameter because a message counts as the answer on item.completed but not on item.started or
// item.updated.
std::string agentMessage(std::string text, std::string_view type = "item.completed") {
  return itemLine(type, {{"id", "item_9"}, {"type", "agent_message"}, {"text", std::move(text)}});
}

// The status is separate from the type of the surrounding line: a call can arrive on an
// item.completed line and still have the status "failed", and then it is not accounted.
Json toolCall(std::string tool, Json arguments, Json result, std::string status = "completed",
              std::string server = "tamberlow") {
  return {
      {"id", "item_1"},          {"type", "mcp_tool_call"},           {"server", std::move(server)},
      {"tool", std::move(tool)}, {"arguments", std::move(arguments)}, {"result", std::move(result)},
      {"error", nullptr},        {"status", std::move(status)}};
}

// Carries the same payload twice, as JSON text in content and as structured_content. Its fileId
// stays f000001 whatever the arguments say, so in the cases that ask for f999999 the unknown id
// comes from the arguments alone.
Json diffResult(int64_t bytes) {
  Json inner = {{"fileId", "f000001"}, {"cursor", 0}, {"bytes", bytes}, {"hasMore", true}};
  return {{"content", Json::array({{{"type", "text"}, {"text", inner.dump()}}})},
          {"structured_content", inner}};
}

struct Parsed {
  ParsedOutput out;
  domain::AnalysisCoverage coverage;
};

// A new tracker for each call, so that accesses do not add up between cases. parseJSONL fills the
// tracker while it reads, so Coverage() has to be asked after it has returned.
Parsed parse(const std::string& output) {
  AccessTracker tracker(manifest());
  ParsedOutput out = parseJSONL(output, tracker);
  return Parsed{std::move(out), tracker.Coverage()};
}

TEST(Output, TheRealSuccessfulRunReadsUpToItsMessage) {
  // The captured run returned a message that is not an analysis document.
  analysisbundle::Manifest m;
  // An id outside the manifest makes the accounting fail, as MalformedOutputs shows, so this
  // capture brings its own one-file manifest instead of using manifest().
  analysisbundle::Change c;
  c.ID = "f1";
  c.Path = "src/a.c";
  c.Diff.Bytes = 42;
  m.Changes.push_back(c);
  AccessTracker tracker(m);
  ParsedOutput out = parseJSONL(readSample("codex-e2e.jsonl"), tracker);
  Parsed p{std::move(out), tracker.Coverage()};
  // The accounting made before the failure is kept: the file counts as previewed although the run
  // gives no analysis.
  EXPECT_EQ(p.coverage.DiffFilesPreviewed, 1);
  ASSERT_FALSE(p.out.Analysis);
  EXPECT_THAT(p.out.Analysis.error().text(), HasSubstr("decode Codex structured output: "));
  // Its WebSocket fallback item is the one warning.
  EXPECT_THAT(p.out.Warnings, ElementsAre("The harness reported a recoverable analysis warning."));
}

TEST(Output, AcceptedRunWithAccountingAndBlankLines) {
  // Mixes what a good run may contain: blank lines, one of spaces and one of CR LF, item types
  // that need no action, and an earlier message that is no analysis. The same diff is read three
  // times, but just the completed read of 400 bytes reaches the coverage.
  std::string out =
      line({{"type", "thread.started"}, {"thread_id", "t"}}) + "\n   \n" +
      line({{"type", "turn.started"}}) + "\r\n" +
      itemLine("item.started",
               toolCall("read_diff", {{"fileId", "f000001"}}, nullptr, "in_progress")) +
      itemLine("item.completed", toolCall("read_diff", {{"fileId", "f000001"}}, diffResult(400))) +
      itemLine("item.completed", toolCall("read_diff", {{"fileId", "f000001"}, {"cursor", 400}},
                                          diffResult(100), "failed")) +
      itemLine("item.completed", {{"id", "r"}, {"type", "reasoning"}, {"text", "t"}}) +
      itemLine("item.updated", {{"id", "td"}, {"type", "todo_list"}, {"items", Json::array()}}) +
      agentMessage("not the analysis") + agentMessage(document()) +
      line({{"type", "turn.completed"}, {"usage", Json::object()}});
  Parsed p = parse(out);
  // The last completed agent message is the one decoded. "not the analysis" stands before it and
  // raises no error; MalformedOutputs has the reverse order, where a good message does not make up
  // for a bad last one.
  ASSERT_TRUE(p.out.Analysis) << p.out.Analysis.error().text();
  EXPECT_EQ(p.out.Analysis->Summary, "The change edits a.");
  EXPECT_THAT(p.out.Warnings, IsEmpty());
  // The completed call counts; the started one and the failed one do not.
  EXPECT_EQ(p.coverage.DiffBytesRead, 400);
  ASSERT_EQ(p.coverage.Accesses.size(), 1u);
  EXPECT_EQ(p.coverage.Accesses[0].Kind, "read_diff");
  // 400 of the file's 1000 bytes were read and the result says hasMore, so the file is partly
  // read.
  EXPECT_EQ(p.coverage.DiffFilesPartiallyRead, 1);
}

// Item types are held to a list of permitted ones, so an unknown type is refused like a known
// forbidden one. The check looks at the item itself: neither the type of the line nor a status of
// in_progress excuses it, and an MCP call must match both in its server and in its bare tool name.
TEST(Output, ItemPolicy) {
  struct Case {
    std::string name;
    std::string output;
    std::string error;  // empty: accepted
  };
  // The line type is a parameter because an attempt is enough: a command that was merely started
  // already breaks the policy.
  auto cmd = [](std::string_view lineType) {
    return itemLine(lineType, {{"id", "c"},
                               {"type", "command_execution"},
                               {"command", "cat /etc/passwd"},
                               {"status", "in_progress"}});
  };
  const std::vector<Case> cases = {
      {"command, only started", cmd("item.started"),
       "analysis harness policy violation: attempted command_execution"},
      {"file change", itemLine("item.completed", {{"type", "file_change"}}),
       "analysis harness policy violation: attempted file_change"},
      {"web search", itemLine("item.updated", {{"type", "web_search"}, {"query", "q"}}),
       "analysis harness policy violation: attempted web_search"},
      {"sub-agent", itemLine("item.started", {{"type", "collab_tool_call"}}),
       "analysis harness policy violation: attempted collab_tool_call"},
      {"image view", itemLine("item.completed", {{"type", "image_view"}}),
       "analysis harness policy violation: attempted image_view"},
      {"unknown item type", itemLine("item.completed", {{"type", "future_tool"}}),
       "analysis harness policy violation: attempted future_tool"},
      {"item without type", itemLine("item.completed", Json::object()),
       "analysis harness policy violation: attempted an item without a type"},
      {"forbidden item on a line of any type",
       itemLine("something.else", {{"type", "file_change"}}),
       "analysis harness policy violation: attempted file_change"},
      {"other MCP server",
       itemLine("item.started",
                toolCall("read_file", Json::object(), nullptr, "in_progress", "filesystem")),
       "analysis harness policy violation: unapproved MCP call filesystem/read_file"},
      {"tool outside the six",
       itemLine("item.completed", toolCall("list_mcp_resources", Json::object(), nullptr)),
       "analysis harness policy violation: unapproved MCP call tamberlow/list_mcp_resources"},
      {"prefixed name is not bare",
       itemLine("item.completed", toolCall("mcp__tamberlow__read_diff", Json::object(), nullptr)),
       "analysis harness policy violation: unapproved MCP call "
       "tamberlow/mcp__tamberlow__read_diff"},
      {"name stands in for an empty tool",
       itemLine("item.completed",
                {{"type", "mcp_tool_call"}, {"server", "tamberlow"}, {"name", "write_file"}}),
       "analysis harness policy violation: unapproved MCP call tamberlow/write_file"},
      {"lines without an item pass",
       line({{"type", "error"}, {"message", "Reconnecting... 2/5"}}) +
           line({{"type", "turn.failed"}, {"error", {{"message", "x"}}}}) +
           line({{"type", "item.completed"}, {"item", nullptr}}) + line({{"other", 1}}) + "null\n",
       ""},
  };
  for (const Case& c : cases) {
    // A valid analysis follows the output of each case, so a refusal can come only from the item
    // before it. The last case needs it too, to be accepted at all; its final line, a bare null,
    // counts as a line without an item.
    Parsed p = parse(c.output + agentMessage(document()));
    if (c.error.empty()) {
      EXPECT_TRUE(p.out.Analysis) << c.name << ": " << p.out.Analysis.error().text();
      continue;
    }
    ASSERT_FALSE(p.out.Analysis) << c.name;
    EXPECT_EQ(p.out.Analysis.error().text(), c.error) << c.name;
    // The kind is checked apart from the text: ErrHarnessPolicyViolation must be found in the
    // error itself, so that callers need not compare messages.
    EXPECT_TRUE(base::is(p.out.Analysis.error(), ErrHarnessPolicyViolation)) << c.name;
  }
}

// A forbidden item is the outcome wherever it stands: no other failure before or after it hides
// it, and a run that failed is held to the same policy.
TEST(Output, AViolationOutranksEveryOtherFailure) {
  const std::string command = itemLine(
      "item.started", {{"id", "c"}, {"type", "command_execution"}, {"command", "sh -c x"}});
  const std::string violation = "analysis harness policy violation: attempted command_execution";
  struct Case {
    std::string name;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"a line that does not decode before it", "{\"type\":\n" + command},
      {"an accounting error before it",
       itemLine("item.completed", toolCall("read_diff", {{"fileId", "f999999"}}, diffResult(1))) +
           command},
      {"the provider's failure after it",
       command + line({{"type", "error"}, {"message", "unexpected status 401 Unauthorized"}}) +
           line({{"type", "turn.failed"}, {"error", {{"message", "401 Unauthorized"}}}})},
      {"a last message that is not an analysis after it", command + agentMessage("{}")},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.output);
    ASSERT_FALSE(p.out.Analysis) << c.name;
    EXPECT_EQ(p.out.Analysis.error().text(), violation) << c.name;
    // checkToolPolicy gets the raw output and no tracker, yet must come to the same text. It can
    // therefore judge a run without its accounting or its analysis being read.
    EXPECT_EQ(checkToolPolicy(c.output).error().text(), violation) << c.name;
  }
  // The policy alone passes over lines that do not decode and accepts the captured runs.
  EXPECT_TRUE(checkToolPolicy("{\"type\":\n" + agentMessage(document())));
  // Two of these captures are failed runs. Their error and turn.failed lines must not be taken for
  // forbidden items.
  for (std::string sample : {"codex-e2e.jsonl", "codex-fail-o401.jsonl", "codex-nonet.jsonl"}) {
    EXPECT_TRUE(checkToolPolicy(readSample(sample))) << sample;
  }
}

TEST(Output, Warnings) {
  // Takes Json rather than a string so that a null message can be built as well.
  auto error = [](Json message) {
    return itemLine("item.completed", {{"id", "e"}, {"type", "error"}, {"message", message}});
  };
  // Two reported errors give one warning, and its text is fixed: neither "first" nor "second" is
  // passed on.
  EXPECT_THAT(parse(error("first") + error("second") + agentMessage(document())).out.Warnings,
              ElementsAre("The harness reported a recoverable analysis warning."));
  // A message that is blank after trimming, or null, gives no warning, and the run is still judged
  // by its analysis.
  EXPECT_THAT(parse(error(" \t ") + error(nullptr) + agentMessage(document())).out.Warnings,
              IsEmpty());
  // Noted also when the reading fails afterwards.
  Parsed failed = parse(error("boom") + itemLine("item.started", {{"type", "file_change"}}));
  EXPECT_FALSE(failed.out.Analysis);
  EXPECT_THAT(failed.out.Warnings,
              ElementsAre("The harness reported a recoverable analysis warning."));
}

TEST(Output, MalformedOutputs) {
  struct Case {
    std::string name;
    std::string output;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing at all", "", "structured analysis was not returned by Codex"},
      {"message only on updated lines", agentMessage(document(), "item.updated"),
       "structured analysis was not returned by Codex"},
      {"message only started", agentMessage(document(), "item.started"),
       "structured analysis was not returned by Codex"},
      {"last message not an analysis", agentMessage(document()) + agentMessage("{\"summary\":1}"),
       "decode Codex structured output: "},
      {"a line that is not JSON, counted with blank lines",
       "\n\n" + line({{"type", "turn.started"}}) + "{\"type\":\n", "invalid Codex JSONL line 4: "},
      {"trailing data", "{\"type\":\"turn.started\"} {}\n", "invalid Codex JSONL line 1: "},
      {"a line that is an array", "[1,2]\n", "invalid Codex JSONL line 1: "},
      {"item of the wrong type", "{\"type\":\"item.completed\",\"item\":\"agent_message\"}\n",
       "invalid Codex JSONL line 1: item must be an object, not string"},
      {"item field of the wrong type",
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":7}}\n",
       "invalid Codex JSONL line 1: item.text must be a string, not number"},
      {"type of the wrong type", "{\"type\":1}\n",
       "invalid Codex JSONL line 1: type must be a string, not number"},
      {"accounting refuses an unknown file",
       itemLine("item.completed", toolCall("read_diff", {{"fileId", "f999999"}}, diffResult(1))),
       "record context access: context event referenced an unknown changed file"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.output);
    ASSERT_FALSE(p.out.Analysis) << c.name;
    EXPECT_THAT(p.out.Analysis.error().text(), ::testing::StartsWith(c.error)) << c.name;
    // A malformed output must stay apart from a policy violation, which is a kind of its own for
    // whoever handles the error.
    EXPECT_FALSE(base::is(p.out.Analysis.error(), ErrHarnessPolicyViolation)) << c.name;
  }
}

TEST(Output, KeysWithoutRegardToCaseAndEscapedText) {
  Json inner = Json::parse(document());
  // The message text is escaped by wrapping the dumped document in a Json string and dumping it
  // again. The envelope is written by hand because the odd case of its keys is the point; the keys
  // of the analysis inside keep their usual spelling.
  std::string out = "{\"TYPE\":\"item.completed\",\"Item\":{\"Type\":\"agent_message\",\"TEXT\":" +
                    Json(inner.dump()).dump() + "}}\n";
  Parsed p = parse(out);
  ASSERT_TRUE(p.out.Analysis) << p.out.Analysis.error().text();
  EXPECT_EQ(p.out.Analysis->BaseSHA, std::string(40, 'b'));
}

TEST(Output, RawResultBytesCountAsCodexWroteThem) {
  // list_changes accounts the raw size of the result, spaces and escapes included.
  std::string result =
      R"({"content":[{"type":"text","text":"{\"changes\":[{\"id\":\"f000001\"}]}"}],  "structured_content":null})";
  // Put together as text, not with the helpers: a Json dump would drop the two spaces before
  // "structured_content" and so change the size under test.
  std::string out =
      "{\"type\":\"item.completed\",\"item\":{\"type\":\"mcp_tool_call\","
      "\"server\":\"tamberlow\",\"tool\":\"list_changes\",\"arguments\":{},"
      "\"result\":" +
      result + ",\"status\":\"completed\"}}\n" + agentMessage(document());
  Parsed p = parse(out);
  ASSERT_TRUE(p.out.Analysis) << p.out.Analysis.error().text();
  ASSERT_EQ(p.coverage.Accesses.size(), 1u);
  // The size is that of the result's text between its outer braces, braces included. Parsing the
  // result and dumping it again would come out two bytes short.
  EXPECT_EQ(p.coverage.Accesses[0].Bytes, static_cast<int64_t>(result.size()));
  // structured_content is null here, so the id f000001 can only have come from the JSON inside the
  // text entry.
  EXPECT_EQ(p.coverage.DiffFilesPreviewed, 1);
}

// Progress is a display text and does not judge. A forbidden item or a foreign server gives an
// empty text, not an error, and an unlisted tool on the tamberlow server still gets a general one.
// The policy check is where such items are refused.
TEST(Output, ProgressTexts) {
  analysisbundle::Manifest m = manifest();
  struct Case {
    std::string line;
    std::string text;
  };
  // A known line type wins over the item on it: turn.started with a reasoning item still reads
  // "Planning the review". The path in the diff text is looked up in the manifest by fileId,
  // "name" stands in for an absent "tool", and blanks around the line are ignored.
  const std::vector<Case> cases = {
      {line({{"type", "thread.started"}}), "Planning the review"},
      {line({{"type", "turn.started"}}), "Planning the review"},
      {line({{"type", "turn.completed"}}), "Analysis response received"},
      {itemLine("item.started", {{"type", "reasoning"}}), "Reasoning about the change"},
      {itemLine("item.updated", {{"type", "agent_message"}}), "Composing the structured review"},
      {itemLine("item.started", toolCall("read_diff", {{"fileId", "f000001"}}, nullptr)),
       "Reading diff for src/a.go"},
      {itemLine("item.completed",
                {{"type", "mcp_tool_call"}, {"server", "tamberlow"}, {"name", "list_changes"}}),
       "Listing changed files"},
      {itemLine("item.started", toolCall("list_mcp_resources", Json::object(), nullptr)),
       "Reading the prepared review context"},
      {itemLine("item.started", toolCall("read_file", Json::object(), nullptr, "", "other")), ""},
      {itemLine("item.started", {{"type", "command_execution"}}), ""},
      {itemLine("turn.started", {{"type", "reasoning"}}), "Planning the review"},
      {line({{"type", "error"}, {"message", "Reconnecting..."}}), ""},
      {line({{"type", "item.completed"}}), ""},
      {"not json", ""},
      {"  " + line({{"type", "turn.started"}}) + " \r", "Planning the review"},
  };
  for (const Case& c : cases) EXPECT_EQ(progressMessage(c.line, m), c.text) << c.line;
}

// Lines that are not one JSON object (a banner, an object dumped the way Node prints it, a
// record cut short): every reader of the output answers as for any other line that does not
// decode, and none throws.
TEST(Output, MalformedLinesAreIgnoredOrRefusedByEveryReader) {
  analysisbundle::Manifest m = manifest();
  // The last entry would be a plain turn.started but for its extra brace. Expecting an empty
  // progress text for it shows that trailing characters spoil a line instead of being ignored.
  const std::vector<std::string> lines = {
      "{0",
      "{x}",
      "{ type: 'x' }",
      R"({"\s"})",
      R"({"type":"\s"})",
      R"({"type")",
      R"({"type":"item.completed","item":{"type":"mcp_tool_call","server":"tamberlow","tool":)",
      R"({"type":"turn.started"}})",
  };
  // A lambda returning void, because ASSERT_FALSE leaves the enclosing function with a bare
  // return. A failure thus ends the check of one line and the loop goes on with the next.
  auto everyReader = [&](const std::string& l) {
    EXPECT_EQ(progressMessage(l, m), "");
    EXPECT_FALSE(decodeEnvelope(l));
    EXPECT_TRUE(checkToolPolicy(l + "\n"));
    EXPECT_THAT(failureTexts(l + "\n", ""), IsEmpty());
    // The bad line stands second, between a good line and a valid analysis, so the expected number
    // is 2. The analysis after it must not make up for it: parseJSONL refuses the run, while the
    // policy check and failureTexts pass the line over.
    Parsed p = parse(line({{"type", "turn.started"}}) + l + "\n" + agentMessage(document()));
    ASSERT_FALSE(p.out.Analysis);
    EXPECT_THAT(p.out.Analysis.error().text(),
                ::testing::StartsWith("invalid Codex JSONL line 2: "));
  };
  for (const std::string& l : lines) {
    // Adds the quoted line to any failure raised in the lambda, whose own checks do not say which
    // entry they were given.
    SCOPED_TRACE(base::quote(l));
    EXPECT_NO_THROW(everyReader(l));
  }
}

// --- Failed runs -----------------------------------------------------------------------------

TEST(Failure, TextPrecedence) {
  const base::Error run("exit status 1");
  const std::string stderrLogs = readSample("codex-stderr.txt");
  struct Case {
    std::string name;
    std::string out;
    std::string err;
    std::string text;
  };
  // In the first case turn.failed beats both the other error and standard error. In the "rate
  // limit" case the top-level error, lowest of the three, wins over "turn ended" and the logs
  // because it names a kind. With errors of equal standing the later one counts, so "second" is
  // expected and not "first".
  const std::vector<Case> cases = {
      {"turn.failed wins over standard error",
       line({{"type", "error"}, {"message", "later top-level error"}}) +
           line({{"type", "turn.failed"}, {"error", {{"message", "  the provider said no  "}}}}),
       stderrLogs, "the provider said no"},
      {"the last top-level error without turn.failed or standard error",
       line({{"type", "error"}, {"message", "first"}}) +
           line({{"type", "error"}, {"message", "second"}}) +
           itemLine("item.completed", {{"type", "error"}, {"message", "an item"}}),
       "", "second"},
      {"standard error before the top-level errors", line({{"type", "error"}, {"message", "first"}}),
       "  Error: the real reason\n", "Error: the real reason"},
      {"a reconnect notice is never the text",
       line({{"type", "error"}, {"message", "Reconnecting... 5/5 (stream disconnected)"}}), "",
       "exit status 1"},
      {"any text naming a kind decides",
       line({{"type", "error"}, {"message", "rate limit reached"}}) +
           line({{"type", "turn.failed"}, {"error", {{"message", "turn ended"}}}}),
       stderrLogs, "rate limit reached"},
      {"blank messages pass over",
       line({{"type", "turn.failed"}, {"error", {{"message", " "}}}}) +
           line({{"type", "error"}, {"message", ""}}),
       "  Error: config refused\n", "Error: config refused"},
      {"undecodable lines pass over", "garbage\n{\"type\":\"error\",\"message\":\"kept\"}\n", "",
       "kept"},
      {"standard error trimmed", "", "\n  stderr words \n", "stderr words"},
      {"the run error last", "", " \n", "exit status 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(failureText(c.out, c.err, run), c.text) << c.name;
}

TEST(Failure, TheRealProviderFailuresClassify) {
  const base::Error run("exit status 1");
  process::Result result;
  // The same standard error serves all three captures and just Stdout changes in the loop. In the
  // first two the provider's own message on standard output still has to decide.
  result.Stderr = readSample("codex-stderr.txt");
  result.ExitCode = 1;
  struct Case {
    std::string sample;
    std::string code;
    std::string details;
  };
  // When a kind is recognised, the details are the text that named it, alone. When none is, the
  // code is provider_failed and the details are the run error, a colon and the chosen text.
  const std::vector<Case> cases = {
      {"codex-fail-o401.jsonl", "authentication_required",
       "unexpected status 401 Unauthorized: Incorrect API key provided: sk-fake., url: "
       "https://api.openai.com/v1/responses"},
      {"codex-fail-o400long.jsonl", "input_too_large",
       "Codex ran out of room in the model's context window. Start a new thread or clear earlier "
       "history before retrying."},
      // Only reconnect notices on standard output: the standard error is the details.
      {"codex-nonet.jsonl", "provider_failed",
       "exit status 1: " + std::string(base::trimSpace(result.Stderr))},
  };
  for (const Case& c : cases) {
    result.Stdout = readSample(c.sample);
    Event e = providerFailure(run, result);
    // Failure is read through in the next lines, so it must be set first.
    ASSERT_TRUE(e.Failure) << c.sample;
    EXPECT_EQ(e.Failure->Code, c.code) << c.sample;
    EXPECT_EQ(e.Failure->TechnicalDetails, c.details) << c.sample;
  }
  // Without anything on standard output, standard error decides ("sign in" is Codex's word).
  result.Stdout.clear();
  // Standard output was cleared just above, since the last capture's output would otherwise still
  // be part of the result.
  result.Stderr = "Error: please sign in again\n";
  EXPECT_EQ(providerFailure(run, result).Failure->Code, "authentication_required");
  result.Stderr = "request has 99 max_chars over";
  EXPECT_EQ(providerFailure(run, result).Failure->Code, "input_too_large");
}

// Every failure text of a run classifies it, whichever stream it came on, and the details are
// the text that named the kind, never a reconnect notice.
TEST(Failure, EveryFailureTextClassifiesTheRun) {
  const base::Error run("exit status 1");
  const std::string nonet = readSample("codex-nonet.jsonl");
  // The same words stand in a reconnect notice and in turn.failed. In the case that uses this, the
  // details are expected to be the standard error text, although turn.failed ranks higher when no
  // text names a kind.
  const std::string overflowTurn =
      line({{"type", "turn.started"}}) +
      line({{"type", "error"}, {"message", "Reconnecting... 5/5 (context window exceeded)"}}) +
      line({{"type", "turn.failed"}, {"error", {{"message", "context window exceeded"}}}});
  struct Case {
    std::string name;
    std::string out;
    std::string err;
    std::string code;
    std::string details;
  };
  // In the case with nothing on standard error, the notices are passed over and the run error
  // itself becomes the text. The provider_failed form then puts the run error in front of it,
  // which gives "exit status 1: exit status 1".
  const std::vector<Case> cases = {
      {"reconnect notices, then the real reason on standard error", nonet,
       "Error: stream disconnected: the service is unavailable\n", "provider_unavailable",
       "Error: stream disconnected: the service is unavailable"},
      {"reconnect notices and an unnamed reason", nonet, "Error: the process was stopped\n",
       "provider_failed", "exit status 1: Error: the process was stopped"},
      {"an oversized request named on standard error only", overflowTurn,
       "Error: input exceeds max_chars (1048576)\n", "input_too_large",
       "Error: input exceeds max_chars (1048576)"},
      {"reconnect notices only, and nothing on standard error", nonet, "", "provider_failed",
       "exit status 1: exit status 1"},
      {"an error line among lines that are not JSON",
       "Error: not a JSON line\n" + line({{"type", "error"}, {"message", "Rate limit reached"}}) +
           "{\"type\":\"error\",\n",
       "  \n", "rate_limited", "Rate limit reached"},
      {"the turn's failure names a kind that standard error does not",
       readSample("codex-fail-o401.jsonl"), "Error: exiting\n", "authentication_required",
       "unexpected status 401 Unauthorized: Incorrect API key provided: sk-fake., url: "
       "https://api.openai.com/v1/responses"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so no stream of an earlier run is left behind.
    process::Result result;
    result.Stdout = c.out;
    result.Stderr = c.err;
    result.ExitCode = 1;
    Event e = providerFailure(run, result);
    ASSERT_TRUE(e.Failure) << c.name;
    EXPECT_EQ(e.Failure->Code, c.code) << c.name;
    EXPECT_EQ(e.Failure->TechnicalDetails, c.details) << c.name;
    // Retryable follows from the code alone. Of the codes used here, authentication_required and
    // input_too_large are not retryable, while provider_failed, the code for an unrecognised
    // reason, is.
    EXPECT_EQ(e.Failure->Retryable, c.code == "provider_unavailable" ||
                                        c.code == "provider_failed" || c.code == "rate_limited")
        << c.name;
  }
}

}  // namespace
}  // namespace tamberlow::agent::codex::detail
