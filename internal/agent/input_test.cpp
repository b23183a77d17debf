/*
 * Exercises the input check, the context server's arguments and the private temporary files
 * against real bundles and real folders. The check's tests start from one complete input, spoil a
 * copy of it and compare the exact message, so that both the wording and the precedence of the
 * refusals are pinned. The temporary file tests look at the file system itself for the mode, the
 * content and the removal.
 */
#include "internal/agent/input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/executable.h"
#include "internal/base/files.h"
#include "testing/bundle_testing.h"
#include "testing/temp_dir.h"

namespace tamberlow::agent {
namespace {

using analysisbundle::testutil::changed;

// CheckInput only asks whether a reader is present, so one that fails on each read is enough to
// pass.
class NoFiles : public analysis::FileReader {
 public:
  base::Expected<std::string> ReadFile(const base::Context&, const domain::Revision&,
                                       const std::string&) override {
    return base::fail("no files here");
  }
};

// A freshly built bundle and a complete input for a harness named "claude".
struct Input {
  // Builds the bundle first and then copies its reference, data root and revisions into the input,
  // so that the untouched input passes each step of the check. A failed build throws because
  // gtest's ASSERT macros cannot be used in a constructor.
  Input() {
    fx.source->answers["src/upload.go"].Patch = "+retry\n";
    auto built = fx.builder.Build(
        base::Context::background(),
        analysisbundle::testutil::sampleInput({changed("src/upload.go", "modified")}));
    if (!built) throw std::runtime_error(built.error().text());
    lease = *built;
    in.Bundle = lease->Reference();
    in.DataRoot = fx.data.path();
    in.Profile = {"claude", "opus", "high"};
    in.ContextTransport = "tamberlowTools";
    in.Snapshot.BaseSHA = analysisbundle::testutil::kBase;
    in.Snapshot.HeadSHA = analysisbundle::testutil::kHead;
    in.Snapshot.Files = std::make_shared<NoFiles>();
  }
  // Declared before the lease and therefore destroyed after it, since the lease comes from this
  // fixture's builder.
  analysisbundle::testutil::Fixture fx;
  std::shared_ptr<analysisbundle::Lease> lease;
  AnalyzeInput in;
};

const HarnessNames kClaude{"claude", "Claude Code"};
const HarnessNames kCodex{"codex", "Codex"};

TEST(CheckInput, AcceptsACompleteInput) {
  Input x;
  // The configured path does not have to exist here: the check looks only at its leading slash.
  auto checked = CheckInput(kClaude, x.in, "/opt/tamberlow/bin/tamberlow");
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ(checked->ContextServer, "/opt/tamberlow/bin/tamberlow");
  EXPECT_EQ(checked->Bundle.Path(), x.lease->Path());
  EXPECT_EQ(checked->Bundle.Manifest().Changes.size(), 1u);

  // Without a configured executable: the running one, which is absolute.
  auto running = CheckInput(kClaude, x.in, "");
  ASSERT_TRUE(running) << running.error().text();
  EXPECT_EQ(running->ContextServer.front(), '/');
  EXPECT_EQ(running->ContextServer, *base::RunningExecutable());
}

// Several cases break two things at once; the expected message then shows which check comes first.
TEST(CheckInput, RefusalsInOrder) {
  struct Case {
    std::string name;
    HarnessNames names;
    std::function<void(AnalyzeInput&)> change;
    std::string executable;
    std::string message;
  };
  // "wrong base" passes no executable and "no file reader" a relative one, yet both expect the
  // snapshot message, because the executable is looked at last.
  std::vector<Case> cases = {
      {"another harness", kClaude, [](auto& in) { in.Profile.Harness = "codex"; }, "/x",
       "claude: complete Claude Code profile is required"},
      {"blank model", kCodex,
       [](auto& in) {
         // The model is a space followed by a no-break space, so trimming has to treat U+00A0 as
         // white space for this to count as blank. The transport is wrong too, but the profile is
         // refused first.
         in.Profile = {"codex", " \u00a0", "high"};
         in.ContextTransport = "artifactFiles";
       },
       "/x", "codex: complete Codex profile is required"},
      {"empty reasoning", kClaude, [](auto& in) { in.Profile.Reasoning = ""; }, "/x",
       "claude: complete Claude Code profile is required"},
      {"other transport", kClaude,
       [](auto& in) {
         in.ContextTransport = "artifactFiles";
         // With the digest changed as well, the transport message shows that the bundle has not
         // been opened yet.
         in.Bundle.Digest = "00";
       },
       "/x", "claude: Tamberlow controlled context tools are required"},
      {"transport is exact", kClaude, [](auto& in) { in.ContextTransport = "tamberlowTools "; },
       "/x", "claude: Tamberlow controlled context tools are required"},
      {"wrong base", kClaude,
       [](auto& in) { in.Snapshot.BaseSHA = analysisbundle::testutil::kHead; }, "",
       "claude: validation snapshot does not match the analysis bundle"},
      {"head differs in case", kClaude, [](auto& in) { in.Snapshot.HeadSHA[0] = 'A'; }, "/x",
       "claude: validation snapshot does not match the analysis bundle"},
      {"no file reader", kClaude, [](auto& in) { in.Snapshot.Files = nullptr; }, "relative",
       "claude: validation snapshot does not match the analysis bundle"},
      {"relative executable", kClaude, [](auto&) {}, "bin/tamberlow",
       "claude: context server executable is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh input for each case, so that one case's change cannot leak into the next.
    Input x;
    c.change(x.in);
    // The harness has to match the names, or the refusal would come from the harness and not from
    // the field under test.
    if (c.names.ID == "codex") x.in.Profile.Harness = "codex";
    auto checked = CheckInput(c.names, x.in, c.executable);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), c.message);
  }
}

// The message names the harness and the failed step, while the bundle's own error stays attached
// as the single cause.
TEST(CheckInput, WrapsTheBundleError) {
  Input x;
  x.in.Bundle.Digest = std::string(64, '0');
  x.in.Snapshot.Files = nullptr;  // the bundle is checked first
  auto checked = CheckInput(
      kCodex,
      [&] {
        AnalyzeInput in = x.in;
        // The fixture's profile says "claude"; without this the profile check would refuse before
        // the bundle is reached.
        in.Profile.Harness = "codex";
        return in;
      }(),
      "/x");
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().text().starts_with("codex: open analysis bundle: "))
      << checked.error().text();
  ASSERT_EQ(checked.error().causes().size(), 1u);
}

TEST(ContextServerArgs, TheServersCommandLine) {
  AnalyzeInput in;
  // The space and the quotes come through unescaped in one element, because the result is an
  // argument vector and not a shell line.
  in.DataRoot = "/data/Tamberlow \"x\"";
  in.Bundle = {"/data/cache/analysis-bundles/bundle-1", "abc", "1"};
  EXPECT_EQ(ContextServerArgs(in),
            (std::vector<std::string>{"context-server", "--data-root", "/data/Tamberlow \"x\"",
                                      "--bundle", "/data/cache/analysis-bundles/bundle-1",
                                      "--digest", "abc"}));
}

TEST(PrivateTempFile, PrivateUniqueAndRemoved) {
  testing::TempDir dir;
  std::string first;
  {
    auto a = PrivateTempFile::Create("tamberlow-claude-mcp-*.json", "{\"a\":1}", dir.path());
    ASSERT_TRUE(a) << a.error().text();
    // Same pattern and folder while the first file still exists, so the two names have to differ
    // in their number. The empty content is valid too.
    auto b = PrivateTempFile::Create("tamberlow-claude-mcp-*.json", "", dir.path());
    ASSERT_TRUE(b) << b.error().text();
    first = a->Path();
    EXPECT_NE(a->Path(), b->Path());
    std::string name = base::baseName(a->Path());
    EXPECT_TRUE(name.starts_with("tamberlow-claude-mcp-")) << name;
    EXPECT_TRUE(name.ends_with(".json")) << name;
    // 21 is the length of "tamberlow-claude-mcp-" and 5 that of ".json"; what is left between them
    // is the random number.
    std::string middle = name.substr(21, name.size() - 21 - 5);
    EXPECT_FALSE(middle.empty());
    EXPECT_EQ(middle.find_first_not_of("0123456789"), std::string::npos) << name;
    struct stat st {};
    ASSERT_EQ(::stat(a->Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*base::readFile(a->Path()), "{\"a\":1}");

    // From here two objects will be destroyed, but only the new one still holds the path.
    PrivateTempFile moved = std::move(*a);
    EXPECT_EQ(moved.Path(), first);
  }
  // The scope has ended, so the file must be gone although it changed owner in between.
  EXPECT_NE(::access(first.c_str(), F_OK), 0);

  // A missing folder is not a name collision, so Create gives up at the first attempt instead of
  // drawing further numbers.
  auto missing = PrivateTempFile::Create("x-*.json", "", dir.join("no/such/folder"));
  ASSERT_FALSE(missing);
}

TEST(PrivateTempFile, DefaultsToTheTemporaryFolder) {
  testing::TempDir dir;
  const char* old = std::getenv("TMPDIR");
  // Copied before the first setenv, which may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  EXPECT_EQ(TemporaryFolder(), dir.path());
  {
    // The inner scope removes the file while the folder around it still exists.
    auto f = PrivateTempFile::Create("tamberlow-codex-models-*.json", "{}");
    ASSERT_TRUE(f);
    EXPECT_EQ(base::dirName(f->Path()), dir.path());
  }
  ::setenv("TMPDIR", "", 1);
  // A variable that is set but empty counts as not set.
  EXPECT_EQ(TemporaryFolder(), "/tmp");
  // The pointer serves only as a flag here: it tells a variable that was set, even to nothing,
  // from one that was absent, and the value comes from the copy.
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace tamberlow::agent
