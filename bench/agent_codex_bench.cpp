// Reading a 32 MiB Codex output stream, the adapter's output limit: a session over a bundle of
// 2,000 changed files whose context-tool calls (inventory pages and diff pages of 16 KiB, each
// result as Codex prints it: the text and the structured content) come with reasoning items,
// WebSocket retries and blank lines, and end in the structured analysis. Measured: the whole
// reading after the run (policy, accounting, decoding the analysis), and the live progress text
// of every line as the runner hands the lines over while Codex runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/agent/access.h"
#include "internal/agent/codex/codex_internal.h"

namespace {

using namespace tamberlow;
using Json = nlohmann::json;

// The page size must divide the number of changes: the inventory loop runs kChanges / kPage = 20
// times, and a remainder would leave the last changes out of the stream.
constexpr int kChanges = 2000;
constexpr int kPage = 100;
constexpr int64_t kPageBytes = 16384;
constexpr int64_t kPatchBytes = 40 * kPageBytes;
constexpr size_t kStreamBytes = 32u << 20;

// Builds the bundle's manifest in memory. The stream's tool calls take their ids, paths and
// statuses from it, and both benchmarks pass it to the code they measure, so the stream and the
// manifest agree on every change.
analysisbundle::Manifest manifest() {
  analysisbundle::Manifest m;
  m.Version = 1;
  // The analysis document repeats the first two values as its baseSha and headSha; change them
  // together.
  m.Revisions = {std::string(40, 'b'), std::string(40, 'h'), std::string(40, 'b')};
  for (int i = 0; i < kChanges; ++i) {
    analysisbundle::Change c;
    // Ids start at one: index 0 becomes f000001 and index 1999 becomes f002000.
    c.ID = fmt::format("f{:06}", i + 1);
    c.Path = fmt::format("src/pkg{}/file{}.go", i % 97, i);
    c.Status = "modified";
    c.Diff.Bytes = kPatchBytes;
    m.Changes.push_back(std::move(c));
  }
  return m;
}

// Holds the same output twice, once dumped into a string and once as a JSON object. A 16,384-byte
// page therefore takes more than 32 KiB of the stream, and the quotes of the dumped copy are
// escaped again when the whole line is dumped.
Json result(const Json& output) {
  return {{"content", Json::array({{{"type", "text"}, {"text", output.dump()}}})},
          {"structured_content", output}};
}

// Returns two lines for one tool call, both with the same item id: a start with a null result and
// error, then the completion with the result.
std::string call(int n, const std::string& tool, const Json& arguments, const Json& output) {
  Json item = {{"id", fmt::format("item_{}", n)},
               {"type", "mcp_tool_call"},
               {"server", "tamberlow"},
               {"tool", tool},
               {"arguments", arguments},
               {"result", nullptr},
               {"error", nullptr},
               {"status", "in_progress"}};
  // The start line has to be dumped before the item is changed below, as the completion reuses the
  // same object.
  std::string lines = Json{{"type", "item.started"}, {"item", item}}.dump() + "\n";
  item["result"] = result(output);
  item["status"] = "completed";
  return lines + Json{{"type", "item.completed"}, {"item", item}}.dump() + "\n";
}

std::string analysisDocument() {
  // The one reference that the summary and all the chapters share. Its path is that of the
  // manifest's first change.
  Json evidence = Json::array({{{"id", "ev-1"},
                                {"path", "src/pkg0/file0.go"},
                                {"revision", "head"},
                                {"startLine", 1},
                                {"endLine", 2},
                                {"symbol", ""}}});
  Json chapter = {{"id", "c"},
                  {"order", 1},
                  {"title", "T"},
                  {"description", "D"},
                  {"purpose", "P"},
                  {"evidence", evidence},
                  {"files", Json::array()},
                  {"symbols", Json::array()},
                  {"behavioralChanges", Json::array()},
                  {"risks", Json::array()},
                  {"facts", Json::array()},
                  {"inferences", Json::array()},
                  {"unknowns", Json::array()},
                  {"relatedTests", Json::array()},
                  {"suggestedQuestions", Json::array()}};
  Json chapters = Json::array();
  // Only the id and the order differ between chapters: chapter-0 has order 1, chapter-49 has order
  // 50.
  for (int i = 0; i < 50; ++i) {
    chapter["id"] = fmt::format("chapter-{}", i);
    chapter["order"] = i + 1;
    chapters.push_back(chapter);
  }
  return Json{{"schemaVersion", 2},
              {"baseSha", std::string(40, 'b')},
              {"headSha", std::string(40, 'h')},
              {"summary", "S"},
              {"summaryEvidence", evidence},
              {"affectedAreas", Json::array()},
              {"chapters", chapters},
              {"behavioralChanges", Json::array()},
              {"risks", Json::array()},
              {"facts", Json::array()},
              {"inferences", Json::array()},
              {"unknowns", Json::array()},
              {"judgments", Json::array()}}
      .dump();
}

// Builds the session's text once, then cuts it into lines, so that one benchmark reads it whole
// and the other line by line. The lines are copies, which about doubles the memory held.
struct Stream {
  Stream() : m(manifest()) {
    std::string& s = text;
    s += R"({"type":"thread.started","thread_id":"t"})" "\n" R"({"type":"turn.started"})" "\n";
    for (int n = 2; n < 6; ++n) {
      // The delimiter x is needed because the message itself contains a parenthesis followed by a
      // quote, which would end a plain raw string.
      s += fmt::format(R"x({{"type":"error","message":"Reconnecting... {}/5 (unexpected status 404)"}})x",
                       n);
      s += "\n";
    }
    int n = 0;
    for (int page = 0; page < kChanges / kPage; ++page) {
      Json changes = Json::array();
      for (int i = page * kPage; i < (page + 1) * kPage; ++i) {
        const auto& c = m.Changes[static_cast<size_t>(i)];
        changes.push_back({{"id", c.ID},
                           {"path", c.Path},
                           {"status", c.Status},
                           {"diff", {{"path", ""}, {"sha256", ""}, {"bytes", kPatchBytes}}},
                           {"preview", std::string(700, 'p')}});
      }
      // The cursor is the index of the page's first change, 0, 100 and so on to 1900; only the
      // last page says that nothing more follows.
      s += call(++n, "list_changes", {{"cursor", page * kPage}},
                {{"changes", changes}, {"hasMore", page + 1 < kChanges / kPage}});
    }
    const std::string content(kPageBytes, 'x');
    int64_t read = 0;
    // Stops 98,304 bytes short of 32 MiB. The last read may pass this mark by one call of a little
    // over 32 KiB, and the rest leaves room for the analysis message and the closing line, so the
    // stream stays within the limit.
    while (s.size() < kStreamBytes - 2 * kPageBytes * 3) {
      const auto& c = m.Changes[static_cast<size_t>(read % kChanges)];
      int64_t cursor = (read / kChanges) * kPageBytes % kPatchBytes;
      // Reads 0, 7, 14 and so on are preceded by a reasoning item. Its second newline makes the
      // blank line, which becomes an empty string in the split below.
      if (read % 7 == 0) {
        s += Json{{"type", "item.completed"},
                  {"item", {{"id", fmt::format("item_r{}", read)},
                            {"type", "reasoning"},
                            {"text", "Reading the next page of the patch."}}}}
                 .dump() +
             "\n\n";
      }
      s += call(++n, "read_diff", {{"fileId", c.ID}, {"cursor", cursor}},
                {{"fileId", c.ID},
                 {"cursor", cursor},
                 {"bytes", kPageBytes},
                 {"content", content},
                 {"hasMore", true}});
      ++read;
    }
    // The analysis travels as a string inside the message, so it is JSON escaped within JSON, and
    // a reader has to decode twice.
    s += Json{{"type", "item.completed"},
              {"item", {{"id", "final"}, {"type", "agent_message"}, {"text", analysisDocument()}}}}
             .dump() +
         "\n";
    s += R"({"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":1}})" "\n";
    // Relies on the text ending in a newline, as each append above ensures. Without it, find would
    // return npos, pos would wrap to 0 and the loop would start over without end.
    size_t pos = 0;
    while (pos < s.size()) {
      size_t nl = s.find('\n', pos);
      lines.push_back(s.substr(pos, nl - pos));
      pos = nl + 1;
    }
  }
  analysisbundle::Manifest m;
  std::string text;
  std::vector<std::string> lines;
};

// Built on the first call and kept for the process. Both benchmarks call it before their timed
// loop, so the building is not measured.
const Stream& stream() {
  static const Stream s;
  return s;
}

void BM_ReadWholeOutput(benchmark::State& state) {
  const Stream& s = stream();
  for (auto _ : state) {
    // Each iteration gets a tracker of its own; making it from the manifest is part of the
    // measured time.
    agent::AccessTracker tracker(s.m);
    agent::codex::detail::ParsedOutput out = agent::codex::detail::parseJSONL(s.text, tracker);
    if (!out.Analysis) state.SkipWithError(out.Analysis.error().text().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(s.text.size()));
  // Counts the blank lines too.
  state.counters["lines"] = static_cast<double>(s.lines.size());
}
BENCHMARK(BM_ReadWholeOutput)->Unit(benchmark::kMillisecond);

void BM_LiveProgressTexts(benchmark::State& state) {
  const Stream& s = stream();
  for (auto _ : state) {
    size_t texts = 0;
    for (const std::string& line : s.lines) {
      // Adding up the lines that give a text makes use of each result, so the calls can't be
      // optimized away.
      texts += agent::codex::detail::progressMessage(line, s.m).empty() ? 0 : 1;
    }
    benchmark::DoNotOptimize(texts);
  }
  // The size of the whole text, newlines included, as in the other benchmark, so the two rates can
  // be compared.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(s.text.size()));
}
BENCHMARK(BM_LiveProgressTexts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
