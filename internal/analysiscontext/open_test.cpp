// Opening the service: the data folder, the bundle, the derived repository cache and the
// reader; and the opened service reading a real pinned repository.
#include "internal/analysiscontext/open.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/context_testing.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/process/runner.h"
#include "testing/context_fixture.h"
#include "testing/temp_dir.h"

namespace tamberlow::analysiscontext {
namespace {

using testutil::BuiltBundle;

const base::Context kCtx = base::Context::background();

// Each caller gets a runner of its own, so no test inherits state from an opening made by another.
std::shared_ptr<process::Runner> runner() { return process::NewExecRunner(); }

// The cache folder the sample bundle's repository (Tamberlow-Labs/review.app) maps to.
std::string sampleCache(const std::string& data) {
  // Owner and host are spelled in lower case by hand although the manifest says Tamberlow-Labs, so
  // these tests would notice if Open stopped lower-casing the path it derives.
  return data + "/repositories/github.com/tamberlow-labs/review.app.git";
}

// Folds both outcomes into one string, so a test can compare "opened" or the exact refusal text
// with a single EXPECT_EQ. The bundle path and digest are the fixture's own and match, which
// leaves the data folder and the cache below it as the only things a caller varies.
std::string openError(std::string_view data, const BuiltBundle& b) {
  auto got = Open(data, b.lease->Path(), b.lease->Digest(), runner());
  return got ? std::string("opened") : got.error().text();
}

TEST(Open, OpensWithTheCacheInPlace) {
  BuiltBundle b({"+a\n"});
  const std::string data = b.fx.data.path();
  ASSERT_TRUE(base::makeDirs(sampleCache(data)).has_value());
  // The digest goes in as upper case on purpose: opening has to accept either spelling of the hex
  // digits.
  auto got = Open(data, b.lease->Path(), base::toUpperASCII(b.lease->Digest()), runner());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Opening charges nothing: both counters start at zero, although the manifest has been read by
  // then.
  EXPECT_EQ((*got)->Calls(), 0);
  EXPECT_EQ((*got)->ServedBytes(), 0);
  EXPECT_EQ((*got)->Bundle().Path(), b.lease->Path());
  // The pointer form of dynamic_cast gives null for another reader type, so the assertion below
  // stops the test before the three accessors are used.
  auto reader = dynamic_cast<const GitObjectReader*>(&(*got)->Reader());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->Cache(), sampleCache(data));
  EXPECT_EQ(reader->Base(), analysisbundle::testutil::kBase);
  EXPECT_EQ(reader->Head(), analysisbundle::testutil::kHead);
}

TEST(Open, RefusesTheDataFolder) {
  BuiltBundle b({"+a\n"});
  ASSERT_TRUE(base::makeDirs(sampleCache(b.fx.data.path())).has_value());
  // All three spellings name the file system root: "//" collapses to "/", and "/tmp/.." climbs
  // back to it. A plain comparison with "/" would let the last two through.
  for (std::string root : {"/", "//", "/tmp/.."}) {
    EXPECT_EQ(openError(root, b), "data root must be an absolute private directory") << root;
  }
  const std::string unavailable = "data root is unavailable or writable by other users";
  testing::TempDir other;
  EXPECT_EQ(openError(other.join("missing"), b), unavailable);
  testing::writeFile(other.join("file"), "x");
  EXPECT_EQ(openError(other.join("file"), b), unavailable);

  const std::string data = b.fx.data.path();
  // Each of these modes has a write bit for group or others: 0770 & 0022 is 0020, 0702 & 0022 is
  // 0002, and 0777 & 0022 is 0022.
  for (mode_t mode : {mode_t{0770}, mode_t{0702}, mode_t{0777}}) {
    ASSERT_EQ(::chmod(data.c_str(), mode), 0);
    EXPECT_EQ(openError(data, b), unavailable) << std::oct << mode;
  }
  // Read and search bits for group and others are accepted, since 0755 & 0022 is 0. The result can
  // be "opened" only because the cache folder was made at the start of the test.
  for (mode_t mode : {mode_t{0700}, mode_t{0750}, mode_t{0755}}) {
    ASSERT_EQ(::chmod(data.c_str(), mode), 0);
    EXPECT_EQ(openError(data, b), "opened") << std::oct << mode;
  }
  ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
}

TEST(Open, PassesTheBundleAndReaderErrorsOn) {
  BuiltBundle b({"+a\n"});
  const std::string data = b.fx.data.path();
  ASSERT_TRUE(base::makeDirs(sampleCache(data)).has_value());
  // Sixty-four times 'a' has the length and alphabet of a SHA-256 in hex, so the refusal comes
  // from the comparison with the manifest and not from the digest's form.
  auto wrongDigest = Open(data, b.lease->Path(), std::string(64, 'a'), runner());
  ASSERT_FALSE(wrongDigest.has_value());
  EXPECT_EQ(wrongDigest.error().text(), "analysis bundle manifest digest does not match");
  // The data folder exists and passes its own checks, but as a bundle path it lies above the place
  // where bundles are kept, so the location is what gets refused.
  auto outside = Open(data, data, b.lease->Digest(), runner());
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().text(), "analysis bundle is outside the private bundle root");
  // Data folder, bundle and cache are all in order here, so the null runner is the one thing left
  // for the reader to refuse.
  auto noRunner = Open(data, b.lease->Path(), b.lease->Digest(), nullptr);
  ASSERT_FALSE(noRunner.has_value());
  EXPECT_EQ(noRunner.error().text(), "invalid pinned Git object reader configuration");
}

TEST(Open, RefusesACacheThatIsMissingALinkOrAFile) {
  BuiltBundle b({"+a\n"});
  const std::string data = b.fx.data.path();
  const std::string cache = sampleCache(data);
  const std::string unsafe = "pinned repository cache is unavailable or unsafe";
  // The fixture makes no cache folder, so the first refusal is for a missing one.
  EXPECT_EQ(openError(data, b), unsafe);

  testing::TempDir elsewhere;
  ASSERT_TRUE(base::makeDirs(base::dirName(cache)).has_value());
  // The link leads to an existing folder, so a check that followed links would accept it; the
  // refusal shows that the last path component itself is examined.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), cache.c_str()), 0);
  EXPECT_EQ(openError(data, b), unsafe);
  // The link has to go before the plain file can take its name; otherwise the write below would
  // land on the link's target folder.
  ASSERT_EQ(::unlink(cache.c_str()), 0);

  testing::writeFile(cache, "not a folder");
  EXPECT_EQ(openError(data, b), unsafe);
}

TEST(RepositoryCachePath, LowerCasedUnderRepositoriesAndNeverOutside) {
  analysisbundle::Manifest m;
  m.Repository = {.Host = "GitHub.com", .Owner = "Octo-Org", .Name = "Widgets.JS"};
  auto path = RepositoryCachePath("/data", m);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, "/data/repositories/github.com/octo-org/widgets.js.git");

  // Names that verification never lets through; the path check stands on its own.
  struct Case {
    std::string owner, name;
    bool safe;
  };
  // Worked out from /data/repositories/github.com: owner ".." gives /data/repositories/x.git,
  // still inside, while "../.." gives /data/x.git, outside. Owner "a" with "../../../x" climbs
  // three levels and also ends at /data/x.git. Empty names give github.com/.git, which stays
  // below.
  for (const Case& c : std::vector<Case>{{"..", "x", true},  // still below repositories
                                         {"../..", "x", false},
                                         {"../../..", "etc/passwd", false},
                                         {"a", "../../../x", false},
                                         {"", "", true}}) {
    m.Repository.Owner = c.owner;
    m.Repository.Name = c.name;
    auto got = RepositoryCachePath("/data", m);
    EXPECT_EQ(got.has_value(), c.safe) << c.owner << "/" << c.name;
    if (!got) {
      EXPECT_EQ(got.error().text(), "derived repository cache path is unsafe");
    }
  }
}

// The opened service over a real pull request: files and searches at the pinned revisions.
TEST(OpenedService, ReadsAndSearchesThePinnedRevisions) {
  testing::TempDir dir;
  testing::ContextFixture fx(dir.path());
  auto svc = Open(fx.dataRoot(), fx.bundle(), fx.digest(), runner());
  ASSERT_TRUE(svc.has_value()) << svc.error().text();
  Service& s = **svc;

  // The range is inclusive at both ends: 19 to 21 returns three lines, without a line feed after
  // the last, and the next line to ask for is 22.
  auto head = s.ReadFile(kCtx, {"src/upload.go", "head", 19, 21});
  ASSERT_TRUE(head.has_value()) << head.error().text();
  EXPECT_EQ(head->Output.Content,
            "line 19 of the upload module\nline 20 of the upload module, now retried twice\n"
            "line 21 of the upload module");
  EXPECT_EQ(head->Output.NextLine, 22);
  auto base = s.ReadFile(kCtx, {"src/upload.go", "base", 20, 20});
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->Output.Content, "line 20 of the upload module");
  // The old name can be read at base and is refused at head in the table below, so the two
  // revisions are really read apart.
  EXPECT_TRUE(s.ReadFile(kCtx, {"src/old_name.go", "base", 1, 1}).has_value());

  struct Refusal {
    ReadFileInput in;
    std::string message;
  };
  // A folder gets the same message as an absent path, and "HEAD" in capitals is refused, so
  // revision names are matched exactly.
  for (const Refusal& r : std::vector<Refusal>{
           {{"src/old_name.go", "head", 1, 1}, "path is not a file at the pinned revision"},
           {{"src", "head", 1, 1}, "path is not a file at the pinned revision"},
           {{"../etc/passwd", "head", 1, 1}, "unsafe repository path"},
           {{"assets/logo.png", "head", 1, 1}, "binary repository file cannot be read as text"},
           {{"README.md", "HEAD", 1, 1}, "invalid or unbounded file range"}}) {
    auto got = s.ReadFile(kCtx, r.in);
    ASSERT_FALSE(got.has_value()) << r.in.Path;
    EXPECT_EQ(got.error().text(), r.message) << r.in.Path;
  }

  auto found = s.SearchSnapshot(kCtx, {.Query = "retried twice", .Revision = "head"});
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_EQ(found->Output.Matches.size(), 15u);
  EXPECT_EQ(found->Output.Matches[0].Path, "src/upload.go");
  EXPECT_EQ(found->Output.Matches[0].Line, 20);
  auto atBase = s.SearchSnapshot(kCtx, {.Query = "retried twice", .Revision = "base"});
  ASSERT_TRUE(atBase.has_value());
  EXPECT_TRUE(atBase->Output.Matches.empty());
  // The cursor counts results: 250 skipped plus the 50 returned make 300 matches in all, which is
  // why nothing more follows.
  auto pages =
      s.SearchSnapshot(kCtx, {.Query = "upload module", .Revision = "base", .Cursor = 250});
  ASSERT_TRUE(pages.has_value());
  EXPECT_EQ(pages->Output.Matches.size(), 50u);
  EXPECT_FALSE(pages->Output.HasMore);
  auto markup = s.SearchSnapshot(kCtx, {.Query = "a < b", .Revision = "head"});
  ASSERT_TRUE(markup.has_value());
  ASSERT_EQ(markup->Output.Matches.size(), 1u);
  // The escapes exist only in the encoded text, so the check looks at JSON and not at Output. The
  // raw string literal keeps each backslash as written.
  EXPECT_NE(markup->JSON.find(R"(a \u003c b \u0026\u0026 c \u003e d)"), std::string::npos);
  auto badRevision = s.SearchSnapshot(kCtx, {.Query = "upload", .Revision = "merge"});
  ASSERT_FALSE(badRevision.has_value());
  EXPECT_EQ(badRevision.error().text(), "invalid fixed-string search query");
}

}  // namespace
}  // namespace tamberlow::analysiscontext
