// A bundle built from a real pull request: prepared in the repository cache, its changed files
// listed and its patches read by the repository manager, then opened and read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/analysisbundle/bundle.h"
#include "internal/analysisbundle/bundle_internal.h"
#include "internal/analysisbundle/open.h"
#include "internal/analysisbundle/patch_source.h"
#include "internal/git/diff.h"
#include "internal/git/manager.h"
#include "testing/bundle_testing.h"
#include "testing/git_fixture.h"
#include "testing/manager_test_env.h"
#include "testing/temp_dir.h"

namespace tamberlow::analysisbundle {
namespace {

using ::testing::ElementsAre;

// A fixture's pull request prepared by a repository manager whose commands are recorded, with
// its changed files listed and the build input of them.
struct Prepared {
  // Recording every git command lets a test count what a build runs; see the second test, which
  // clears it just before Build.
  std::shared_ptr<git::RecordingRunner> runner;
  std::shared_ptr<git::Manager> manager;
  // Both results start as errors because an Expected must hold something before prepare fills it,
  // and a test that read them too early would then see a failure and not an empty value.
  base::Expected<git::ManagedRepository> repo = base::fail("not prepared");
  base::Expected<std::vector<domain::ChangedFile>> files = base::fail("not listed");
  BuildInput input;
};

// Returns void and fills an out parameter because the fatal ASSERT macros can only return from a
// void function. A failure ends this function alone, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void prepare(testing::GitFixture& fx, const testing::FixturePullRequest& pr,
             const std::string& data, Prepared& out) {
  out.runner = std::make_shared<git::RecordingRunner>(fx.newRunner());
  out.manager = git::Manager::New(data + "/repositories", data + "/worktrees", out.runner,
                                  fx.remoteURL(), std::chrono::seconds(60));
  base::Context ctx = base::Context::background();
  out.repo = out.manager->PreparePR(ctx, pr.ref, pr.revisions);
  ASSERT_TRUE(out.repo.has_value()) << out.repo.error().text();
  out.files = out.manager->ChangedFiles(ctx, *out.repo);
  ASSERT_TRUE(out.files.has_value()) << out.files.error().text();
  // The sample input supplies the pull request's other fields; the repository and the reference
  // are then replaced with the real ones, so that the manifest's identity and revisions come from
  // the fixture.
  out.input = testutil::sampleInput(*out.files);
  out.input.Repository = *out.repo;
  out.input.PullRequest.Ref = pr.ref;
}

// Five changes, each of a different kind: an edit, a rename, a deletion, a binary edit and an
// addition. The bundle's patches are compared with what the manager answers for each file alone.
TEST(BuildFromRepository, HoldsOnePatchPerChangedFileAsTheManagerReadsIt) {
  testing::TempDir dir;
  testing::GitFixture fx(dir.path() + "/fixture");
  testing::GitOrigin& up = fx.origin("Octo", "Widgets");
  std::string body;
  for (int i = 1; i <= 60; ++i) body += fmt::format("line {} of the upload module\n", i);
  up.write("src/upload.go", body);
  up.write("src/old_name.go", "package upload\n\nfunc Helper() int { return 1 }\n");
  up.write("docs/gone.md", "# Gone\n");
  // The explicit length of 11 is needed because the literal holds NUL bytes, where a plain C
  // string would end. Those NULs also make git treat the file as binary.
  up.write("assets/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11));
  up.commit("base");
  up.checkout("feature");
  std::string changedBody = body;
  changedBody.replace(changedBody.find("line 30"), 7, "LINE 30");
  up.write("src/upload.go", changedBody + "a new last line\n");
  up.move("src/old_name.go", "src/new_name.go");
  up.remove("docs/gone.md");
  up.write("assets/logo.png", std::string("\x89PNG\r\n\x1a\n\1\1\1", 11));
  // A space, a non-ASCII letter and a "*" in one name: git quotes such names in its default output
  // and reads "*" in a pathspec as a wildcard, so the path must survive both.
  up.write("odd dir/caf\u00e9 *.txt", "an odd name\n");
  up.commit("change");
  testing::FixturePullRequest pr = fx.pullRequest(up, 7, "main", up, "feature");

  const std::string data = dir.path() + "/data";
  Prepared p;
  ASSERT_NO_FATAL_FAILURE(prepare(fx, pr, data, p));
  auto& [runner, manager, repo, files, in] = p;
  ASSERT_EQ(files->size(), 5u);
  base::Context ctx = base::Context::background();
  // The builder's root and Open below must be derived from the same data folder.
  Builder builder{.Root = BundleRoot(data),
                  .Patches = std::make_shared<ManagerPatchSource>(manager)};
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

    // The context of 5 must equal kPatchContextLines, which the build asks for; any other number
    // would give different patches and fail the comparison.
    base::Expected<domain::DiffFile> diff = manager->DiffFile(ctx, *repo, f, 5);
    ASSERT_TRUE(diff.has_value()) << diff.error().text();
    base::Expected<std::string> patch = bundle->ReadArtifact(c.Diff);
    ASSERT_TRUE(patch.has_value()) << patch.error().text();
    EXPECT_EQ(*patch, diff->Patch) << c.Path;
    EXPECT_FALSE(patch->empty()) << c.Path;
    // A binary change carries no preview, so only text patches are compared with a preview
    // computed afresh from the stored bytes.
    if (!c.Binary) {
      EXPECT_EQ(c.Preview, detail::representativeDiffPreview(*patch).Text);
    }
  }
  // The manager lists files in git's name order.
  EXPECT_THAT(summary,
              ElementsAre("f000001 binary binary", "f000002 deleted text", "f000003 added text",
                          "f000004 renamed text", "f000005 modified text"));
  // The fixed positions here and below rest on the order just checked: 2 is the added file, 3 the
  // rename and 4 the edit.
  EXPECT_EQ(m.Changes[2].Path, "odd dir/caf\u00e9 *.txt");
  EXPECT_EQ(m.Changes[3].PreviousPath, "src/old_name.go");

  // Five lines of context around the one changed line in the middle of the module.
  base::Expected<std::string> upload = bundle->ReadArtifact(m.Changes[4].Diff);
  ASSERT_TRUE(upload.has_value());
  EXPECT_NE(upload->find("@@ -25,11 +25,11 @@"), std::string::npos) << *upload;
  EXPECT_TRUE((*lease)->Close().has_value());
  EXPECT_THAT(testutil::listDir(BundleRoot(data)), ::testing::IsEmpty());
}

// Checks that patches cut out of a single diff equal those read file by file, for the cases where
// cutting is hard: type changes, files replaced by folders, and text that looks like git's binary
// notice.
TEST(BuildFromRepository, TypeChangesFoldersAndBinaryWordsFromOneDiff) {
  testing::TempDir dir;
  testing::GitFixture fx(dir.path() + "/fixture");
  testing::GitOrigin& up = fx.origin("Octo", "Widgets");
  // Forty hexadecimal digits, the shape of a commit ID, which is all the gitlink below needs.
  const std::string module(40, '5');
  up.write("to-link", "was a file\n");
  up.symlink("to-file", "target");
  up.write("to-module", "was a file too\n");
  up.write("empty-dir", "");
  up.write("full-dir", "a file with some text\nthat has two lines\n");
  up.write("notes.txt", "notes\n");
  up.write("logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11));
  up.commit("base");
  up.checkout("feature");
  up.remove("to-link").symlink("to-link", "somewhere/else");
  up.remove("to-file").write("to-file", "now a file\n");
  up.remove("to-module").addGitlink("to-module", module);
  // Replacing a file with a folder of the same name gives two changes, the deleted "empty-dir" and
  // the added "empty-dir/y". With both such pairs, three type changes, the notes and the logo, the
  // list has nine files.
  up.remove("empty-dir").write("empty-dir/y", "inside\n");
  up.remove("full-dir").write("full-dir/y", "other words entirely\n");
  // The added line copies the wording git prints for binary files, so a classification that merely
  // searched the patch for those words would wrongly call this text file binary.
  up.write("notes.txt", "notes\nBinary files a/notes.txt and b/notes.txt differ\n");
  up.write("logo.png", std::string("\x89PNG\r\n\x1a\n\1\1\1", 11));
  up.commit("change");
  testing::FixturePullRequest pr = fx.pullRequest(up, 8, "main", up, "feature");

  const std::string data = dir.path() + "/data";
  Prepared p;
  ASSERT_NO_FATAL_FAILURE(prepare(fx, pr, data, p));
  auto& [runner, manager, repo, files, in] = p;
  ASSERT_EQ(files->size(), 9u);
  base::Context ctx = base::Context::background();
  Builder builder{.Root = BundleRoot(data),
                  .Patches = std::make_shared<ManagerPatchSource>(manager)};
  // Drops the commands recorded by prepare, so that the list read below holds only what Build ran.
  runner->clear();
  base::Expected<std::shared_ptr<Lease>> lease = builder.Build(ctx, in);
  ASSERT_TRUE(lease.has_value()) << lease.error().text();
  // One diff of the range; the two files replaced by folders are read alone.
  std::vector<std::string> diffs;
  for (const auto& c : runner->subcommands()) {
    // The size check keeps c[2] in range. The last argument tells the two kinds apart: "--" when
    // no path follows, else the one path asked for.
    if (c.size() > 3 && c[2] == "diff") diffs.push_back(c.back());
  }
  EXPECT_THAT(diffs, ElementsAre("--", "empty-dir", "full-dir"));

  base::Expected<Bundle> bundle = Open(data, (*lease)->Path(), (*lease)->Digest());
  ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
  const Manifest& m = bundle->Manifest();
  ASSERT_EQ(m.Changes.size(), files->size());
  std::map<std::string, const Change*> byPath;
  for (size_t i = 0; i < m.Changes.size(); ++i) {
    const Change& c = m.Changes[i];
    SCOPED_TRACE(c.Path);
    byPath[c.Path] = &c;
    // These single reads are recorded too, but the diff commands were collected above and are not
    // affected.
    base::Expected<domain::DiffFile> diff = manager->DiffFile(ctx, *repo, (*files)[i], 5);
    ASSERT_TRUE(diff.has_value()) << diff.error().text();
    base::Expected<std::string> patch = bundle->ReadArtifact(c.Diff);
    ASSERT_TRUE(patch.has_value()) << patch.error().text();
    EXPECT_EQ(*patch, diff->Patch);
    // Every section of a change's patch is its own path's.
    std::vector<git::PatchSection> sections = git::SplitPatch(*patch);
    EXPECT_FALSE(sections.empty());
    for (const git::PatchSection& s : sections) {
      EXPECT_TRUE(s.Known && s.OldPath == c.Path && s.NewPath == c.Path) << *patch;
    }
    // Git shows a type change as a deletion followed by a creation, so "to-link" has two sections.
    // "notes.txt" is modified as well but lacks the "to-" prefix and has one, as has the deleted
    // "empty-dir".
    EXPECT_EQ(sections.size(), c.Status == "modified" && c.Path.starts_with("to-") ? 2u : 1u);
  }
  EXPECT_EQ(byPath["empty-dir"]->Status, "deleted");
  // A pathspec naming a folder also matches what lies inside it, so reading "empty-dir" alone
  // could bring in the patch of "empty-dir/y"; three lines show that it did not.
  EXPECT_EQ(byPath["empty-dir"]->Diff.Lines, 3);  // header only, no hunk of empty-dir/y
  EXPECT_FALSE(byPath["notes.txt"]->Binary);
  EXPECT_NE(byPath["notes.txt"]->Preview.find("+Binary files a/notes.txt"), std::string::npos);
  EXPECT_TRUE(byPath["logo.png"]->Binary);
  EXPECT_TRUE(byPath["logo.png"]->Preview.empty());
  EXPECT_TRUE((*lease)->Close().has_value());
}

}  // namespace
}  // namespace tamberlow::analysisbundle
