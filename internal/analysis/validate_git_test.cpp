// Decoding and validation of a whole document against a real bare repository, read the way the
// review application reads it: a blob at one of two pinned commits, binary files refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/analysis/schema.h"
#include "internal/analysis/validate.h"
#include "internal/base/text.h"
#include "testing/temp_dir.h"

namespace tamberlow::analysis {
namespace {

using ::testing::ElementsAre;

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct GitRun {
  int status = -1;
  std::string out;
};

// Runs git with the arguments and collects its standard output.
GitRun git(const std::vector<std::string>& args) {
  std::string cmd = "git";
  for (const std::string& a : args) cmd += " " + shellQuote(a);
  cmd += " 2>/dev/null";
  GitRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

void mustGit(const std::vector<std::string>& args) {
  GitRun r = git(args);
  ASSERT_EQ(r.status, 0) << "git " << base::join(args, " ");
}

// Reads a file at one of the two pinned commits of a bare repository: the tree entry must be a
// blob, and binary content counts as an error.
class BareRepositoryReader : public FileReader {
 public:
  BareRepositoryReader(std::string gitDir, std::string base, std::string head)
      : gitDir_(std::move(gitDir)), base_(std::move(base)), head_(std::move(head)) {}

  base::Expected<std::string> ReadFile(const base::Context& ctx, const domain::Revision& revision,
                                       const std::string& path) override {
    ++calls[revision + ":" + path];
    if (auto e = ctx.err()) return base::fail(*e);
    std::string commit;
    if (revision == "base") {
      commit = base_;
    } else if (revision == "head") {
      commit = head_;
    } else {
      return base::fail("revision must be base or head");
    }
    GitRun tree =
        git({"--git-dir=" + gitDir_, "--literal-pathspecs", "ls-tree", "-z", commit, "--", path});
    if (tree.status != 0) return base::fail("locate repository file: git failed");
    std::string entry = tree.out;
    if (!entry.empty() && entry.back() == '\0') entry.pop_back();
    size_t tab = entry.find('\t');
    if (tab == std::string::npos || entry.substr(tab + 1) != path) {
      return base::fail("path is not a file at the pinned revision");
    }
    std::vector<std::string_view> parts = base::fields(std::string_view(entry).substr(0, tab));
    if (parts.size() != 3 || parts[1] != "blob") {
      return base::fail("path is not a file at the pinned revision");
    }
    GitRun blob = git({"--git-dir=" + gitDir_, "cat-file", "blob", std::string(parts[2])});
    if (blob.status != 0) return base::fail("read repository file: git failed");
    if (blob.out.find('\0') != std::string::npos || !base::validUTF8(blob.out)) {
      return base::fail("binary file");
    }
    return blob.out;
  }

  std::map<std::string, int> calls;

 private:
  std::string gitDir_;
  std::string base_;
  std::string head_;
};

std::string lines(int n, bool finalNewline = true) {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    s += "line " + std::to_string(i);
    if (i < n || finalNewline) s += "\n";
  }
  return s;
}

class BareRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", tmp.path().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_AUTHOR_NAME", "Test", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "test@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Test", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "test@example.com", 1);
    ::setenv("GIT_AUTHOR_DATE", "2026-01-02T03:04:05Z", 1);
    ::setenv("GIT_COMMITTER_DATE", "2026-01-02T03:04:05Z", 1);
    std::string work = tmp.join("work");
    mustGit({"init", "-q", "-b", "main", work});
    testing::writeFile(work + "/src/upload.go", lines(12));
    testing::writeFile(work + "/src/removed.go", lines(5));
    testing::writeFile(work + "/docs/readme.md", lines(3, false));
    testing::writeFile(work + "/assets/logo.bin", std::string("PNG\0\1\2\n", 7));
    mustGit({"-C", work, "add", "-A"});
    mustGit({"-C", work, "commit", "-q", "-m", "base"});
    testing::writeFile(work + "/src/upload.go", lines(24));
    testing::writeFile(work + "/src/upload_test.go", lines(6));
    mustGit({"-C", work, "rm", "-q", "src/removed.go"});
    mustGit({"-C", work, "add", "-A"});
    mustGit({"-C", work, "commit", "-q", "-m", "head"});
    cache = tmp.join("cache.git");
    mustGit({"clone", "-q", "--bare", work, cache});
    GitRun b = git({"--git-dir=" + cache, "rev-parse", "main~1"});
    GitRun h = git({"--git-dir=" + cache, "rev-parse", "main"});
    ASSERT_EQ(b.status, 0);
    ASSERT_EQ(h.status, 0);
    baseSHA = std::string(base::trimSpace(b.out));
    headSHA = std::string(base::trimSpace(h.out));
    ASSERT_EQ(baseSHA.size(), 40u);
    ASSERT_EQ(headSHA.size(), 40u);
  }

  testing::TempDir tmp;
  std::string cache;
  std::string baseSHA;
  std::string headSHA;
};

std::string evidence(const std::string& id, const std::string& path, const std::string& revision,
                     int start, int end) {
  return fmt::format(
      R"({{"id":"{}","path":"{}","revision":"{}","startLine":{},"endLine":{},"symbol":""}})", id,
      path, revision, start, end);
}

TEST_F(BareRepository, DecodesAndValidatesAgainstThePinnedRevisions) {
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
  auto reader = std::make_shared<BareRepositoryReader>(cache, baseSHA, headSHA);
  Snapshot snapshot{.BaseSHA = baseSHA, .HeadSHA = headSHA, .Files = reader};
  base::Expected<domain::ReviewAnalysis> got =
      Validate(base::Context::background(), snapshot, *raw);
  ASSERT_TRUE(got.has_value()) << got.error().text();

  const domain::ReviewAnalysis& a = *got;
  EXPECT_EQ(a.SummaryValidation, "valid");
  EXPECT_EQ(a.AffectedAreas[0].ValidationStatus, "unverified");
  const domain::ReviewChapter& c = a.Chapters[0];
  EXPECT_EQ(c.Order, 1);
  EXPECT_EQ(c.Evidence[0].ValidationStatus, "valid");  // last line without a newline
  EXPECT_EQ(c.Evidence[1].ValidationMessage, "path does not exist at the selected revision");
  EXPECT_EQ(c.Evidence[2].ValidationMessage, "path does not exist at the selected revision");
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
  EXPECT_THAT(codes,
              ElementsAre("invalid_evidence:rh", "unsupported_affected_area:Uploads",
                          "invalid_evidence:bin", "invalid_evidence:dir", "invalid_evidence:pe",
                          "unsupported_risk:r", "invalid_path:upload"));

  // Every (revision, path) was read once, failures included.
  for (const auto& [key, n] : reader->calls) EXPECT_EQ(n, 1) << key;
  EXPECT_EQ(reader->calls.count("head:src/nowhere.go"), 1u);
  EXPECT_EQ(reader->calls.count("base:src/nowhere.go"), 1u);
  EXPECT_EQ(reader->calls.count("head:src/removed.go"), 1u);
}

}  // namespace
}  // namespace tamberlow::analysis
