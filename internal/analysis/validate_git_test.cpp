// Decoding and validation of a whole document against a real bare repository, read the way the
// review application reads it: a blob at one of two pinned commits, binary files refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/analysis/schema.h"
#include "internal/analysis/validate.h"
#include "internal/analysiscontext/git_reader.h"
#include "internal/base/text.h"
#include "testing/git_fixture.h"
#include "testing/temp_dir.h"

namespace tamberlow::analysis {
namespace {

using ::testing::ElementsAre;

// The review application's reader: the pinned git object reader, with a binary file counted
// as an error. Counts the reads.
class PinnedFileReader : public FileReader {
 public:
  explicit PinnedFileReader(std::shared_ptr<analysiscontext::GitObjectReader> reader)
      : reader_(std::move(reader)) {}

  // The call is counted before the read is tried, under a key such as "head:src/upload.go", so a
  // missing file and a refused binary show up in the counts just as a good read does.
  base::Expected<std::string> ReadFile(const base::Context& ctx, const domain::Revision& revision,
                                       const std::string& path) override {
    ++calls[revision + ":" + path];
    base::Expected<analysiscontext::FileText> got = reader_->ReadFile(ctx, revision, path);
    if (!got) return base::fail(got.error());
    // A binary file is read without error, so it has to be turned into a failure here. Validate
    // then treats it like a missing path, which is what the assets/logo.bin reference checks.
    if (got->Binary) return base::fail("binary file");
    return std::move(got->Text);
  }

  std::map<std::string, int> calls;

 private:
  std::shared_ptr<analysiscontext::GitObjectReader> reader_;
};

std::string lines(int n, bool finalNewline = true) {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    s += "line " + std::to_string(i);
    if (i < n || finalNewline) s += "\n";
  }
  return s;
}

// Two commits whose differences tell the revisions apart: src/upload.go grows from 12 to 24 lines,
// src/removed.go exists at base alone and src/upload_test.go at head alone. The readme and the
// logo are the same at both.
class BareRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture = std::make_unique<testing::GitFixture>(tmp.path());
    testing::GitOrigin& up = fixture->origin("Octo", "Widgets");
    up.write("src/upload.go", lines(12));
    up.write("src/removed.go", lines(5));
    up.write("docs/readme.md", lines(3, false));
    // The length of 7 is needed because the literal holds a NUL; without it the string would end
    // after "PNG" and the file would be plain text.
    up.write("assets/logo.bin", std::string("PNG\0\1\2\n", 7));
    baseSHA = up.commit("base");
    up.write("src/upload.go", lines(24));
    up.write("src/upload_test.go", lines(6));
    up.remove("src/removed.go");
    headSHA = up.commit("head");
    // Cloned after the second commit, so both pinned revisions are in the bare repository.
    cache = fixture->bareClone(up, tmp.join("cache.git"));
  }

  // Declared before fixture, which works inside this directory: members are destroyed in reverse
  // order, so the fixture goes first.
  testing::TempDir tmp;
  std::unique_ptr<testing::GitFixture> fixture;
  std::string cache;
  std::string baseSHA;
  std::string headSHA;
};

// Builds one reference as JSON text. The values are put in without escaping, so ids and paths must
// hold no quotes or backslashes.
std::string evidence(const std::string& id, const std::string& path, const std::string& revision,
                     int start, int end) {
  return fmt::format(
      R"({{"id":"{}","path":"{}","revision":"{}","startLine":{},"endLine":{},"symbol":""}})", id,
      path, revision, start, end);
}

TEST_F(BareRepository, DecodesAndValidatesAgainstThePinnedRevisions) {
  // The summary and test references are each inserted twice, and summary supports both the root
  // summary and the fact "f". The reused file must still be read once.
  std::string doc = fmt::format(
      R"({{"schemaVersion":2,"baseSha":"{base}","headSha":"{head}",
  "summary":"Retries uploads.",
  "summaryEvidence":[{summary}],
  "affectedAreas":[{{"name":"Uploads","description":"d","evidence":[{removedHead}]}}],
  "chapters":[{{"id":"upload","order":4,"title":"Upload","description":"d","purpose":"p",
    "evidence":[{readme},{binary},{folder}],
    "files":[{{"path":"src/removed.go","description":"gone at head"}},
             {{"path":"src/nowhere.go","description":"never there"}}],
    "symbols":[{{"path":"src/upload_test.go","name":"TestRetry","evidence":[{test}]}}],
    "behavioralChanges":[],
    "risks":[{{"id":"r","title":"t","description":"d","level":"high","evidence":[{pastEnd}]}}],
    "facts":[{{"id":"f","text":"t","evidence":[{removedBase},{summary}]}}],
    "inferences":[],"unknowns":[],
    "relatedTests":[{{"id":"t","path":"src/upload_test.go","description":"d","evidence":[{test}]}}],
    "suggestedQuestions":[]}}],
  "behavioralChanges":[],"risks":[],"facts":[],"inferences":[],"unknowns":[],"judgments":[]}}
)",
      fmt::arg("base", baseSHA), fmt::arg("head", headSHA),
      fmt::arg("summary", evidence("s", "src/upload.go", "head", 10, 24)),
      fmt::arg("removedHead", evidence("rh", "src/removed.go", "head", 1, 5)),
      fmt::arg("removedBase", evidence("rb", "src/removed.go", "base", 1, 5)),
      fmt::arg("readme", evidence("rd", "docs/readme.md", "base", 3, 3)),
      fmt::arg("binary", evidence("bin", "assets/logo.bin", "head", 1, 1)),
      fmt::arg("folder", evidence("dir", "src", "head", 1, 1)),
      fmt::arg("pastEnd", evidence("pe", "src/upload.go", "base", 1, 13)),
      fmt::arg("test", evidence("te", "src/upload_test.go", "head", 1, 6)));

  base::Expected<rawAnalysis> raw = Decode(doc);
  ASSERT_TRUE(raw.has_value()) << raw.error().text();
  auto objects = analysiscontext::NewGitObjectReader(fixture->newRunner(), cache, baseSHA, headSHA);
  ASSERT_TRUE(objects.has_value()) << objects.error().text();
  // The test keeps its own pointer to the reader, because the read counts are looked at after
  // Validate returns.
  auto reader = std::make_shared<PinnedFileReader>(*objects);
  Snapshot snapshot{.BaseSHA = baseSHA, .HeadSHA = headSHA, .Files = reader};
  base::Expected<domain::ReviewAnalysis> got =
      Validate(base::Context::background(), snapshot, *raw);
  ASSERT_TRUE(got.has_value()) << got.error().text();

  const domain::ReviewAnalysis& a = *got;
  EXPECT_EQ(a.SummaryValidation, "valid");
  EXPECT_EQ(a.AffectedAreas[0].ValidationStatus, "unverified");
  const domain::ReviewChapter& c = a.Chapters[0];
  // The document says 4; the result is numbered by position.
  EXPECT_EQ(c.Order, 1);
  EXPECT_EQ(c.Evidence[0].ValidationStatus, "valid");  // last line without a newline
  EXPECT_EQ(c.Evidence[1].ValidationMessage, "path does not exist at the selected revision");
  // A folder is no file, so "src" gets the same message as a missing path.
  EXPECT_EQ(c.Evidence[2].ValidationMessage, "path does not exist at the selected revision");
  // Gone at head but found at base, which is enough for a chapter file.
  EXPECT_EQ(c.Files[0].ValidationStatus, "valid");
  EXPECT_EQ(c.Files[1].ValidationMessage, "path does not exist at the selected revisions");
  ASSERT_EQ(c.Symbols.size(), 1u);
  EXPECT_EQ(c.RelatedTests[0].Relationship, "valid");
  EXPECT_EQ(c.Risks[0].ValidationStatus, "unverified");
  EXPECT_EQ(c.Risks[0].Evidence[0].ValidationMessage,
            "line range ends at 13 but file has 12 lines");
  EXPECT_EQ(c.Facts[0].Evidence[0].ValidationStatus, "valid");

  std::vector<std::string> codes;
  for (const auto& i : a.ValidationIssues) codes.push_back(i.Code + ":" + i.EvidenceID);
  // The chapter's own references come before its risk, and its file list after that. The last
  // entry carries the chapter's label, as a file has none of its own.
  EXPECT_THAT(codes,
              ElementsAre("invalid_evidence:rh", "unsupported_affected_area:Uploads",
                          "invalid_evidence:bin", "invalid_evidence:dir", "invalid_evidence:pe",
                          "unsupported_risk:r", "invalid_path:upload"));

  // Every (revision, path) was read once, failures included.
  for (const auto& [key, n] : reader->calls) EXPECT_EQ(n, 1) << key;
  // A chapter file missing at head is tried at base as well, so src/nowhere.go costs two reads.
  // For src/removed.go the failed head read made for the affected area is reused.
  EXPECT_EQ(reader->calls.count("head:src/nowhere.go"), 1u);
  EXPECT_EQ(reader->calls.count("base:src/nowhere.go"), 1u);
  EXPECT_EQ(reader->calls.count("head:src/removed.go"), 1u);
}

}  // namespace
}  // namespace tamberlow::analysis
