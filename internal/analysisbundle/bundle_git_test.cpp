// A bundle built from a real pull request: prepared in the repository cache, its changed files
// listed and its patches read by the repository manager, then opened and read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/analysisbundle/bundle.h"
#include "internal/analysisbundle/patch_source.h"
#include "internal/analysisbundle/bundle_internal.h"
#include "testing/bundle_testing.h"
#include "internal/analysisbundle/open.h"
#include "internal/git/manager.h"
#include "testing/git_fixture.h"
#include "testing/temp_dir.h"

namespace tamberlow::analysisbundle {
namespace {

using ::testing::ElementsAre;

TEST(BuildFromRepository, HoldsOnePatchPerChangedFileAsTheManagerReadsIt) {
  testing::TempDir dir;
  testing::GitFixture fx(dir.path() + "/fixture");
  testing::GitOrigin& up = fx.origin("Octo", "Widgets");
  std::string body;
  for (int i = 1; i <= 60; ++i) body += fmt::format("line {} of the upload module\n", i);
  up.write("src/upload.go", body);
  up.write("src/old_name.go", "package upload\n\nfunc Helper() int { return 1 }\n");
  up.write("docs/gone.md", "# Gone\n");
  up.write("assets/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11));
  up.commit("base");
  up.checkout("feature");
  std::string changedBody = body;
  changedBody.replace(changedBody.find("line 30"), 7, "LINE 30");
  up.write("src/upload.go", changedBody + "a new last line\n");
  up.move("src/old_name.go", "src/new_name.go");
  up.remove("docs/gone.md");
  up.write("assets/logo.png", std::string("\x89PNG\r\n\x1a\n\1\1\1", 11));
  up.write("odd dir/caf\u00e9 *.txt", "an odd name\n");
  up.commit("change");
  testing::FixturePullRequest pr = fx.pullRequest(up, 7, "main", up, "feature");

  const std::string data = dir.path() + "/data";
  auto manager = git::Manager::New(data + "/repositories", data + "/worktrees", fx.newRunner(),
                                   fx.remoteURL(), std::chrono::seconds(60));
  base::Context ctx = base::Context::background();
  base::Expected<git::ManagedRepository> repo = manager->PreparePR(ctx, pr.ref, pr.revisions);
  ASSERT_TRUE(repo.has_value()) << repo.error().text();
  base::Expected<std::vector<domain::ChangedFile>> files = manager->ChangedFiles(ctx, *repo);
  ASSERT_TRUE(files.has_value()) << files.error().text();
  ASSERT_EQ(files->size(), 5u);

  BuildInput in = testutil::sampleInput(*files);
  in.Repository = *repo;
  in.PullRequest.Ref = pr.ref;
  Builder builder{.Root = BundleRoot(data), .Patches = std::make_shared<ManagerPatchSource>(manager)};
  base::Expected<std::shared_ptr<Lease>> lease = builder.Build(ctx, in);
  ASSERT_TRUE(lease.has_value()) << lease.error().text();

  base::Expected<Bundle> bundle = Open(data, (*lease)->Path(), (*lease)->Digest());
  ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
  const Manifest& m = bundle->Manifest();
  EXPECT_EQ(
      m.Repository,
      (Repository{.Host = "github.com", .Owner = "Octo", .Name = "Widgets", .PullRequest = 7}));
  EXPECT_EQ(m.Revisions.Base, repo->BaseSHA);
  EXPECT_EQ(m.Revisions.Head, repo->HeadSHA);
  EXPECT_EQ(m.Revisions.MergeBase, repo->MergeBaseSHA);
  ASSERT_EQ(m.Changes.size(), files->size());

  std::vector<std::string> summary;
  for (size_t i = 0; i < m.Changes.size(); ++i) {
    const Change& c = m.Changes[i];
    const domain::ChangedFile& f = (*files)[i];
    EXPECT_EQ(c.Path, f.Path);
    EXPECT_EQ(c.PreviousPath, f.PreviousPath);
    EXPECT_EQ(c.Status, f.Status);
    summary.push_back(fmt::format("{} {} {}", c.ID, c.Status, c.Binary ? "binary" : "text"));

    base::Expected<domain::DiffFile> diff = manager->DiffFile(ctx, *repo, f, 5);
    ASSERT_TRUE(diff.has_value()) << diff.error().text();
    base::Expected<std::string> patch = bundle->ReadArtifact(c.Diff);
    ASSERT_TRUE(patch.has_value()) << patch.error().text();
    EXPECT_EQ(*patch, diff->Patch) << c.Path;
    EXPECT_FALSE(patch->empty()) << c.Path;
    if (!c.Binary) {
      EXPECT_EQ(c.Preview, detail::representativeDiffPreview(*patch).Text);
    }
  }
  // The manager lists files in git's name order.
  EXPECT_THAT(summary,
              ElementsAre("f000001 binary binary", "f000002 deleted text", "f000003 added text",
                          "f000004 renamed text", "f000005 modified text"));
  EXPECT_EQ(m.Changes[2].Path, "odd dir/caf\u00e9 *.txt");
  EXPECT_EQ(m.Changes[3].PreviousPath, "src/old_name.go");

  // Five lines of context around the one changed line in the middle of the module.
  base::Expected<std::string> upload = bundle->ReadArtifact(m.Changes[4].Diff);
  ASSERT_TRUE(upload.has_value());
  EXPECT_NE(upload->find("@@ -25,11 +25,11 @@"), std::string::npos) << *upload;
  EXPECT_TRUE((*lease)->Close().has_value());
  EXPECT_THAT(testutil::listDir(BundleRoot(data)), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tamberlow::analysisbundle
