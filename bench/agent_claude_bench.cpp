// Reading a synthetic 32 MiB Claude Code stream-json output of the shape the real tool prints:
// for each of 500 changed files a turn with its stream events (200 small text deltas among
// them), the read_diff call and its ~60 KiB result, then the structured output and the result
// line. BM_ParseStream reads it as a run that has exited (policy, accounting of every call,
// structured-result selection and the strict decoding); BM_ProgressLines turns every line into
// its progress text as the live line callback does.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/agent/claude/claude_internal.h"

namespace {

using namespace tamberlow;
using Json = nlohmann::ordered_json;
namespace detail = agent::claude::detail;

constexpr int kFiles = 500;
constexpr int64_t kPatchBytes = 65536;
// Smaller than kPatchBytes, so a first page leaves 5536 bytes unread, which agrees with the
// hasMore and nextCursor that stream() writes.
constexpr int64_t kPageBytes = 60000;
constexpr int kDeltasPerTurn = 200;
constexpr size_t kTargetBytes = 32 * 1024 * 1024;

analysisbundle::Manifest manifest() {
  analysisbundle::Manifest m;
  m.Version = 1;
  // The first two values equal the baseSha and headSha that document() writes; change them
  // together.
  m.Revisions = {std::string(40, 'a'), std::string(40, 'b'), std::string(40, 'a')};
  for (int i = 0; i < kFiles; ++i) {
    analysisbundle::Change c;
    c.ID = fmt::format("f{:06}", i + 1);
    c.Path = fmt::format("src/pkg{}/file{}.go", i % 17, i);
    c.Status = "modified";
    c.Diff.Bytes = kPatchBytes;
    m.Changes.push_back(std::move(c));
  }
  return m;
}

// Wraps one event in the outer object shared by all stream_event lines. Json is the ordered
// variant, so keys are dumped in the order written here, with type first.
Json event(Json e) {
  return Json{{"type", "stream_event"},
              {"event", std::move(e)},
              {"session_id", "s"},
              {"parent_tool_use_id", nullptr},
              {"uuid", "00000000-0000-0000-0000-000000000000"}};
}

// Returns serialized text because stream() needs it in two forms: parsed back into a value for the
// tool input, and pasted verbatim into the result line.
std::string document() {
  return Json{{"schemaVersion", 2},
              {"baseSha", std::string(40, 'a')},
              {"headSha", std::string(40, 'b')},
              {"summary", "s"},
              {"summaryEvidence", Json::array()},
              {"affectedAreas", Json::array()},
              {"chapters", Json::array()},
              {"behavioralChanges", Json::array()},
              {"risks", Json::array()},
              {"facts", Json::array()},
              {"inferences", Json::array()},
              {"unknowns", Json::array()},
              {"judgments", Json::array()}}
      .dump();
}

std::string stream() {
  std::string out;
  // The extra 1 MiB leaves room for the last turn, which may run past the target, and for the
  // closing lines, so the buffer need not be reallocated and copied.
  out.reserve(kTargetBytes + 1024 * 1024);
  out += R"({"type":"system","subtype":"init","tools":["StructuredOutput"],"model":"m"})"
         "\n";
  std::string page;
  // Builds lines of 60 characters plus a newline, cycling through five characters. Quotes and
  // newlines are there to make escaping costly: the page is dumped inside chunk and then again
  // inside the outer line, so one quote grows to four bytes and one newline to three.
  for (int64_t i = 0; i < kPageBytes; ++i) page += (i % 61 == 60) ? '\n' : "+-x\"<"[i % 5];
  int turn = 0;
  // The size is tested only between turns, so a turn is never cut short and each call keeps its
  // result.
  while (out.size() < kTargetBytes) {
    // Same format as the ids in manifest(), and the modulo keeps them within it: turn 0 gives
    // f000001, and turn 500 would wrap back to it.
    std::string id = fmt::format("f{:06}", turn % kFiles + 1);
    std::string tool = fmt::format("toolu_{}", turn);
    Json input = {{"fileId", id}};
    out += event({{"type", "message_start"}}).dump() + "\n";
    for (int d = 0; d < kDeltasPerTurn; ++d) {
      out +=
          event({{"type", "content_block_delta"},
                 {"index", 0},
                 {"delta", {{"type", "thinking_delta"}, {"thinking", "considering the change "}}}})
              .dump() +
          "\n";
    }
    // The block start carries an empty input; the fileId appears only in the complete assistant
    // message that follows. Both use the same tool id.
    out += event({{"type", "content_block_start"},
                  {"index", 1},
                  {"content_block",
                   {{"type", "tool_use"},
                    {"id", tool},
                    {"name", "mcp__tamberlow__read_diff"},
                    {"input", Json::object()}}}})
               .dump() +
           "\n";
    out += Json{{"type", "assistant"},
                {"message",
                 {{"role", "assistant"},
                  {"content", Json::array({{{"type", "thinking"}, {"thinking", "t"}},
                                           {{"type", "tool_use"},
                                            {"id", tool},
                                            {"name", "mcp__tamberlow__read_diff"},
                                            {"input", input}}})}}}}
               .dump() +
           "\n";
    out += event({{"type", "message_stop"}}).dump() + "\n";
    // The page travels as JSON inside a JSON string: chunk is dumped into the text field, so a
    // reader has to decode twice to reach content and bytes.
    Json chunk = {
        {"content", page}, {"nextCursor", kPageBytes}, {"hasMore", true}, {"bytes", kPageBytes}};
    out +=
        Json{{"type", "user"},
             {"message",
              {{"role", "user"},
               {"content", Json::array({{{"tool_use_id", tool},
                                         {"type", "tool_result"},
                                         {"content", Json::array({{{"type", "text"},
                                                                   {"text", chunk.dump()}}})}}})}}}}
            .dump() +
        "\n";
    ++turn;
  }
  // The document is parsed first so that input is an object rather than a string. The id toolu_so
  // cannot collide with the numbered ids of the turns.
  out += Json{{"type", "assistant"},
              {"message",
               {{"content", Json::array({{{"type", "tool_use"},
                                          {"id", "toolu_so"},
                                          {"name", "StructuredOutput"},
                                          {"input", Json::parse(document())}}})}}}}
             .dump() +
         "\n";
  // Joined by hand, since document() is already JSON: the literal opens the object and leaves it
  // at the structured_output key, and the final brace closes it.
  out +=
      R"({"type":"result","subtype":"success","is_error":false,"result":"done","structured_output":)" +
      document() + "}\n";
  return out;
}

const std::string& theStream() {
  // Built on first use and kept for the whole process, so both benchmarks read the same bytes and
  // the returned reference stays valid.
  static const std::string s = stream();
  return s;
}

void BM_ParseStream(benchmark::State& state) {
  const std::string& s = theStream();
  const analysisbundle::Manifest m = manifest();
  for (auto _ : state) {
    // parseStream records into the tracker it is given, so each iteration needs an empty one; its
    // construction is part of the measured time.
    agent::AccessTracker tracker = agent::NewAccessTracker(m);
    auto raw = detail::parseStream(s, tracker);
    if (!raw) state.SkipWithError(raw.error().text().c_str());
    benchmark::DoNotOptimize(raw);
    benchmark::DoNotOptimize(tracker.Coverage());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(s.size()));
  // Reports the real size, which is a little over 32 because of the last turn and the closing
  // lines.
  state.counters["stream_MiB"] = static_cast<double>(s.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ParseStream)->Unit(benchmark::kMillisecond);

void BM_ProgressLines(benchmark::State& state) {
  const std::string& s = theStream();
  const analysisbundle::Manifest m = manifest();
  size_t texts = 0;
  for (auto _ : state) {
    // The reader is used up by one pass, so each iteration starts a new one at the beginning of
    // the stream.
    detail::LineReader lines(s);
    while (auto line = lines.next()) {
      // An empty text means the line has no progress to show; such lines cost time but are not
      // counted.
      if (!detail::progressMessage(*line, m).empty()) ++texts;
    }
  }
  // The total runs across all iterations and is consumed here so that the optimizer cannot drop
  // the work behind it.
  benchmark::DoNotOptimize(texts);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_ProgressLines)->Unit(benchmark::kMillisecond);

}  // namespace
