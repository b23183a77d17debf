/*
 * Builds a small origin with a base and a feature commit, prepares its pull request in a
 * repository cache and turns the result into an analysis bundle. The constructor does all of this
 * in one pass, each step feeding the next: commits, pull request, managed repository, changed
 * files, bundle. A step that reports an error ends it with an exception. The lease from the build
 * supplies the bundle's path and digest, and it is held until the destructor closes it.
 */
#include "testing/context_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "internal/analysisbundle/patch_source.h"
#include "internal/base/files.h"
#include "internal/git/manager.h"
#include "testing/bundle_testing.h"
#include "testing/git_fixture.h"

namespace tamberlow::testing {

namespace {

// Throwing from the constructor leaves no half-built fixture: members already made are destroyed,
// but ~ContextFixture does not run.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("context fixture: " + what);
}

std::string moduleText(bool changed) {
  std::string body;
  for (int i = 1; i <= 300; ++i) {
    if (changed && i % 20 == 0) {
      body += "line " + std::to_string(i) + " of the upload module, now retried twice\n";
    } else {
      body += "line " + std::to_string(i) + " of the upload module\n";
    }
  }
  return body;
}

}  // namespace

ContextFixture::ContextFixture(const std::string& root, ContextFixtureOptions options) {
  git_ = std::make_unique<GitFixture>(root + "/git");
  GitOrigin& up = git_->origin("Octo", "Widgets");
  up.write("README.md", "# Widgets\n\nUploads with retries.\n");
  up.write("src/upload.go", moduleText(false));
  up.write("src/old_name.go", "package upload\n\nfunc Helper() int { return 1 }\n");
  up.write("docs/gone.md", "# Gone\n");
  // The length is given because the text holds zero bytes; without it the string would end after 8
  // bytes. Those zero bytes also make git treat the file as binary.
  up.write("assets/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11));
  base_ = up.commit("base");
  up.checkout("feature");
  up.write("src/upload.go", moduleText(true));
  // Moved without an edit, so git can pair the two paths as a rename.
  up.move("src/old_name.go", "src/new_name.go");
  up.remove("docs/gone.md");
  up.write("assets/logo.png", std::string("\x89PNG\r\n\x1a\n\1\1\1", 11));
  up.write("notes/markup.txt",
           "if a < b && c > d {\n\tretry()\n}\nline\u2028separator and caf\u00e9 \u65e5\u672c\n");
  head_ = up.commit("retry uploads");
  FixturePullRequest pr = git_->pullRequest(up, 7, "main", up, "feature");

  dataRoot_ = root + "/data";
  home_ = root + "/home";
  if (auto s = base::makeDirs(dataRoot_, 0700); !s) fail(s.error().text());
  if (auto s = base::makeDirs(home_, 0700); !s) fail(s.error().text());

  auto manager = git::Manager::New(dataRoot_ + "/repositories", dataRoot_ + "/worktrees",
                                   git_->newRunner(), git_->remoteURL(), std::chrono::seconds(60));
  const base::Context ctx = base::Context::background();
  base::Expected<git::ManagedRepository> repo = manager->PreparePR(ctx, pr.ref, pr.revisions);
  if (!repo) fail("prepare: " + repo.error().text());
  cache_ = repo->CachePath;
  base::Expected<std::vector<domain::ChangedFile>> files = manager->ChangedFiles(ctx, *repo);
  if (!files) fail("changed files: " + files.error().text());

  analysisbundle::BuildInput in;
  // The sample supplies the author, review and comment; the fields set below replace its identity
  // and revisions with those of the real repository. The review and comment keep the sample's
  // commit.
  in.PullRequest = analysisbundle::testutil::samplePullRequest();
  in.PullRequest.Ref = pr.ref;
  in.PullRequest.Title = "Retry uploads <safely> & quickly";
  in.PullRequest.URL = "https://github.com/Octo/Widgets/pull/7";
  in.PullRequest.BaseSHA = repo->BaseSHA;
  in.PullRequest.HeadSHA = repo->HeadSHA;
  in.Repository = *repo;
  in.Files = *files;
  in.Limits = options.limits;
  // Only limits that are all zero are replaced. A caller who sets a single limit must set the
  // others too, as they are passed on unchanged.
  if (in.Limits.allZero()) {
    in.Limits = analysisbundle::Limits::defaults();
    in.Limits.PageBytes = 1024;
  }
  analysisbundle::Builder builder;
  builder.Root = analysisbundle::BundleRoot(dataRoot_);
  builder.Patches = std::make_shared<analysisbundle::ManagerPatchSource>(manager);
  builder.Clock = std::make_shared<analysisbundle::testutil::FixedClock>(
      base::Time::fromCivil(2026, 1, 2, 3, 4, 5, 123000000));
  builder.RandomID = []() -> base::Expected<std::string> {
    return std::string("0123456789abcdef0123456789abcdef");
  };
  base::Expected<std::shared_ptr<analysisbundle::Lease>> lease = builder.Build(ctx, in);
  if (!lease) fail("build bundle: " + lease.error().text());
  lease_ = *lease;
}

ContextFixture::~ContextFixture() {
  // The lease is null if it was never set, and a destructor has no way to report a failed close,
  // so the result is dropped.
  if (lease_) (void)lease_->Close();
}

std::vector<std::string> ContextFixture::commandLine() const {
  return {"context-server", "--data-root", dataRoot_, "--bundle", bundle(), "--digest", digest()};
}

std::vector<std::string> ContextFixture::environment() const {
  const char* path = std::getenv("PATH");
  // The child gets just these two variables, with a plain default when PATH is unset.
  return {"HOME=" + home_, std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")};
}

}  // namespace tamberlow::testing
