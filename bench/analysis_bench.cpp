// Decoding and validating a large analysis document: about 20 MiB of text with 10,000
// evidence references over 500 paths, half of which exist in neither revision. Reports the
// reader calls per run; each (revision, path) may be read at most once.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>

#include "internal/analysis/schema.h"
#include "internal/analysis/validate.h"

namespace {

using namespace tamberlow;

constexpr int kPaths = 500;
constexpr int kChapters = 20;
constexpr int kFactsPerChapter = 100;
constexpr int kEvidencePerFact = 5;   // 20 * 100 * 5 = 10,000 references
constexpr int kFilesPerChapter = 25;  // 20 * 25 = every path once as a chapter file
// A target, not an exact size: the padding is worked out from estimated lengths.
constexpr size_t kTargetBytes = 20u << 20;
// Used both in the document and in the snapshot it is validated against, so the revisions match.
const std::string kBase(40, 'a');
const std::string kHead(40, 'b');

// The document and the reader both name files through this function, so their paths agree; 40
// gives src/pkg3/file40.go.
std::string pathOf(int i) { return fmt::format("src/pkg{}/file{}.go", i % 37, i); }

// Serves files from memory and counts the requests, so that validation is measured without disk or
// git.
class CountingReader : public analysis::FileReader {
 public:
  CountingReader() {
    std::string content;
    // 200 lines cover every range that evidence() produces, whose last line is at most 159.
    for (int l = 1; l <= 200; ++l) content += fmt::format("line {}\n", l);
    // Even paths exist at both revisions; odd paths at neither.
    for (int i = 0; i < kPaths; i += 2) {
      files_["head:" + pathOf(i)] = content;
      files_["base:" + pathOf(i)] = content;
    }
  }
  base::Expected<std::string> ReadFile(const base::Context&, const domain::Revision& revision,
                                       const std::string& path) override {
    // Counted before the lookup, so a request for a missing file counts as well.
    ++calls;
    auto it = files_.find(revision + ":" + path);
    if (it == files_.end()) return base::fail("path is not a file at the pinned revision");
    return it->second;
  }
  int64_t calls = 0;

 private:
  std::map<std::string, std::string> files_;
};

std::string evidence(int n) {
  return fmt::format(
      R"({{"id":"e{}","path":"{}","revision":"{}","startLine":{},"endLine":{},"symbol":""}})", n,
      pathOf(n % kPaths), n % 3 == 0 ? "base" : "head", 1 + n % 50, 10 + n % 150);
}

const std::string& document() {
  static const std::string doc = [] {
    const int facts = kChapters * kFactsPerChapter;
    // Pad the statements so that the whole document reaches the target size.
    const size_t padding = kTargetBytes / facts - kEvidencePerFact * 110 - 60;
    const std::string text(padding, 'x');
    std::string out = fmt::format(
        R"({{"schemaVersion":2,"baseSha":"{}","headSha":"{}","summary":"s","summaryEvidence":[],)"
        R"("affectedAreas":[],"chapters":[)",
        kBase, kHead);
    // Runs on across facts and chapters, which keeps the evidence ids unique, e0 to e9999, while
    // the fact ids start again at f0 in each chapter.
    int n = 0;
    for (int c = 0; c < kChapters; ++c) {
      if (c > 0) out += ",";
      out += fmt::format(
          R"({{"id":"c{}","order":{},"title":"t","description":"d","purpose":"p","evidence":[],)",
          c, c + 1);
      out += R"("files":[)";
      for (int f = 0; f < kFilesPerChapter; ++f) {
        if (f > 0) out += ",";
        // Chapter 1 takes paths 25 to 49, and chapter 19 ends at 499.
        out +=
            fmt::format(R"({{"path":"{}","description":"d"}})", pathOf(c * kFilesPerChapter + f));
      }
      out += R"(],"symbols":[],"behavioralChanges":[],"risks":[],"facts":[)";
      for (int f = 0; f < kFactsPerChapter; ++f) {
        if (f > 0) out += ",";
        out += fmt::format(R"({{"id":"f{}","text":"{}","evidence":[)", f, text);
        for (int e = 0; e < kEvidencePerFact; ++e) {
          if (e > 0) out += ",";
          out += evidence(n++);
        }
        out += "]}";
      }
      out += R"(],"inferences":[],"unknowns":[],"relatedTests":[],"suggestedQuestions":[]})";
    }
    out += R"(],"behavioralChanges":[],"risks":[],"facts":[],"inferences":[],"unknowns":[],)"
           R"("judgments":[]})"
           "\n";
    return out;
  }();
  return doc;
}

void BM_Decode(benchmark::State& state) {
  // Fetched before the loop, so building the document is not timed.
  const std::string& doc = document();
  for (auto _ : state) {
    base::Expected<analysis::rawAnalysis> raw = analysis::Decode(doc);
    if (!raw) {
      state.SkipWithError(raw.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(raw);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_DecodeAndValidate(benchmark::State& state) {
  const std::string& doc = document();
  int64_t calls = 0;
  for (auto _ : state) {
    base::Expected<analysis::rawAnalysis> raw = analysis::Decode(doc);
    if (!raw) {
      state.SkipWithError(raw.error().text().c_str());
      return;
    }
    // A new reader starts the count at zero for each iteration; filling its map is part of the
    // measured time.
    auto reader = std::make_shared<CountingReader>();
    analysis::Snapshot snapshot{.BaseSHA = kBase, .HeadSHA = kHead, .Files = reader};
    base::Expected<domain::ReviewAnalysis> got =
        analysis::Validate(base::Context::background(), snapshot, *raw);
    // Half of the cited paths can't be read, yet the benchmark needs validation to succeed: a
    // missing file must not fail the whole analysis.
    if (!got) {
      state.SkipWithError(got.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(got);
    // Keeps the count of the last iteration only, not a sum.
    calls = reader->calls;
  }
  // Each of the 500 paths at each revision at most once.
  if (calls > 2 * kPaths) state.SkipWithError("a path was read more than once");
  state.counters["reader_calls"] = static_cast<double>(calls);
  state.counters["document_MiB"] = static_cast<double>(doc.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeAndValidate)->Unit(benchmark::kMillisecond);

}  // namespace
