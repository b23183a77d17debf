// Test helpers of the bundle tests: a scripted patch source, a fixed clock and ID, a sample
// build input, and mode helpers that let a test change a finished (read-only) bundle.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/analysisbundle/bundle.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/sha256.h"
#include "internal/base/time.h"
#include "testing/temp_dir.h"

namespace tamberlow::analysisbundle::testutil {

// Answers DiffFile from a table keyed by path; a path missing from the table gets an empty
// text patch. `onCall` runs before each answer (the 1-based call number is passed).
class FakePatchSource : public PatchSource {
 public:
  struct Answer {
    std::string Patch;
    bool Binary = false;
    std::optional<base::Error> Err;
  };

  base::Expected<domain::DiffFile> DiffFile(const base::Context& ctx,
                                            const git::ManagedRepository& repository,
                                            const domain::ChangedFile& file,
                                            int contextLines) override {
    int n;
    {
      std::lock_guard lock(mu);
      // Counting and recording share one lock, so parallel calls get distinct numbers and entry n
      // - 1 of both lists belongs to call n.
      n = ++calls;
      contexts.push_back(contextLines);
      repositories.push_back(repository.ID);
    }
    // Runs after mu is released, so the callback may lock mu itself to look at the records;
    // std::mutex cannot be locked twice by one thread. Parallel calls can therefore be inside
    // onCall together.
    if (onCall) onCall(n, ctx);
    Answer a;
    if (auto it = answers.find(file.Path); it != answers.end()) a = it->second;
    // A scripted failure comes after the recording and onCall, so failed calls are counted as
    // well.
    if (a.Err) return base::fail(*a.Err);
    domain::DiffFile out;
    out.File = file;
    // The table can only turn the binary flag on; a file that arrives as binary stays binary.
    out.File.IsBinary = out.File.IsBinary || a.Binary;
    out.Hunks = base::List<domain::DiffHunk>(std::vector<domain::DiffHunk>{});
    out.Patch = a.Patch;
    return out;
  }

  // DiffFile reads answers and onCall without taking mu, so set both before another thread can
  // call it.
  std::map<std::string, Answer> answers;
  std::function<void(int, const base::Context&)> onCall;
  std::mutex mu;
  int calls = 0;                          // guarded by mu
  std::vector<int> contexts;              // guarded by mu
  std::vector<std::string> repositories;  // guarded by mu
};

// Every reading returns the same time, and t_ does not change after construction, so threads can
// read it without a lock.
class FixedClock : public base::Clock {
 public:
  explicit FixedClock(base::Time t) : t_(t) {}
  base::Time now() const override { return t_; }

 private:
  base::Time t_;
};

// Three different 40-digit values, so a test that compares them notices when one revision is used
// in place of another.
inline const std::string kBase = "1111111111111111111111111111111111111111";
inline const std::string kHead = "2222222222222222222222222222222222222222";
inline const std::string kMergeBase = "3333333333333333333333333333333333333333";

// The ID is in lower case while the owner keeps its capitals. CachePath names a folder that is not
// meant to exist, which works with FakePatchSource because that takes only the ID from the
// repository.
inline git::ManagedRepository sampleRepository() {
  git::ManagedRepository r;
  r.ID = "tamberlow-labs/review.app";
  r.Repository.Host = "github.com";
  r.Repository.Owner = "Tamberlow-Labs";
  r.Repository.Name = "review.app";
  r.Repository.CloneURL = "https://github.com/Tamberlow-Labs/review.app.git";
  r.PullRequest = 42;
  r.CachePath = "/nonexistent/cache.git";
  r.BaseSHA = kBase;
  r.HeadSHA = kHead;
  r.MergeBaseSHA = kMergeBase;
  return r;
}

inline domain::ChangedFile changed(std::string path, std::string status, int64_t additions = 1,
                                   int64_t deletions = 0, std::string previous = "",
                                   bool binary = false) {
  domain::ChangedFile f;
  f.Path = std::move(path);
  f.PreviousPath = std::move(previous);
  f.Status = std::move(status);
  f.Additions = additions;
  f.Deletions = deletions;
  f.IsBinary = binary;
  return f;
}

inline domain::PullRequest samplePullRequest() {
  domain::PullRequest pr;
  pr.Ref.Repository = sampleRepository().Repository;
  pr.Ref.Number = 42;
  pr.Title = "Retry uploads";
  pr.URL = "https://github.com/Tamberlow-Labs/review.app/pull/42";
  pr.Author.Login = "octo";
  pr.UpdatedAt = base::Time::fromCivil(2026, 1, 1, 12, 0, 0);
  pr.BaseSHA = kBase;
  pr.HeadSHA = kHead;
  pr.Body = "Retries failed uploads.";
  pr.BaseRef = "main";
  pr.HeadRef = "retry";
  domain::PullRequestReview review;
  review.ID = 7;
  review.Author.Login = "reviewer";
  review.State = "COMMENTED";
  review.Body = "Looks close.";
  review.CommitSHA = kHead;
  review.SubmittedAt = base::Time::fromCivil(2026, 1, 1, 13, 0, 0);
  pr.Reviews = base::List<domain::PullRequestReview>({review});
  domain::PullRequestReviewComment comment;
  comment.ID = 8;
  // Matches review.ID above, which ties the comment to that review; both also name kHead as their
  // commit.
  comment.ReviewID = 7;
  comment.Author.Login = "reviewer";
  comment.Body = "Why three retries?";
  comment.Path = "src/upload.go";
  comment.Line = 12;
  comment.Side = "RIGHT";
  comment.CommitSHA = kHead;
  comment.CreatedAt = base::Time::fromCivil(2026, 1, 1, 13, 0, 0);
  comment.UpdatedAt = comment.CreatedAt;
  pr.ReviewComments = base::List<domain::PullRequestReviewComment>({comment});
  return pr;
}

inline BuildInput sampleInput(std::vector<domain::ChangedFile> files = {}) {
  BuildInput in;
  in.PullRequest = samplePullRequest();
  in.Repository = sampleRepository();
  in.Files = std::move(files);
  return in;
}

// A builder over a temporary data folder with a fixed time and sequential IDs.
struct Fixture {
  // The builder and the fixture share one patch source, so a test scripts answers through `source`
  // after construction. RandomID captures `this`, so the builder must not be used once the fixture
  // is gone.
  Fixture() {
    source = std::make_shared<FakePatchSource>();
    builder.Root = BundleRoot(data.path());
    builder.Patches = source;
    builder.Clock =
        std::make_shared<FixedClock>(base::Time::fromCivil(2026, 1, 2, 3, 4, 5, 123000000));
    builder.RandomID = [this]() -> base::Expected<std::string> {
      // 28 fixed digits and a four-digit hex counter make 32. The counter rises before use, so the
      // first ID ends in 0001 and the tenth in 000a.
      return fmt::format("0123456789abcdef0123456789ab{:04x}", ++ids);
    };
  }
  // Declared first and so destroyed last, after the builder whose root lies under its path.
  testing::TempDir data;
  std::shared_ptr<FakePatchSource> source;
  Builder builder;
  std::atomic<int> ids{0};
};

inline int modeChanger(const char* path, const struct stat* st, int type, struct FTW*, mode_t dir,
                       mode_t file) {
  // chmod follows symbolic links, so without this test a link in the tree would change the mode of
  // its target, perhaps outside the bundle. Returning 0 tells nftw to go on.
  if (type == FTW_SL || type == FTW_SLN) return 0;
  ::chmod(path, S_ISDIR(st->st_mode) ? dir : file);
  return 0;
}

// Folders 0700 and files 0600 below (and including) the path.
inline void makeTreeWritable(const std::string& path) {
  ::chmod(path.c_str(), 0700);
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat* st, int type, struct FTW* f) {
        // The walk can enter finished folders because 0500 still allows listing and searching.
        // FTW_PHYS keeps it from following links out of the tree.
        return modeChanger(p, st, type, f, 0700, 0600);
      },
      16, FTW_PHYS);
}

// Folders 0500 and files 0400 below (and including) the path.
inline void makeTreeReadOnly(const std::string& path) {
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat* st, int type, struct FTW* f) {
        // With FTW_DEPTH a folder is reported after its contents, so it loses write permission
        // only when everything below it is done.
        return modeChanger(p, st, type, f, 0500, 0400);
      },
      16, FTW_PHYS | FTW_DEPTH);
}

// Runs `change` with the bundle writable, then makes it read-only again.
inline void tamper(const std::string& bundle, const std::function<void()>& change) {
  // A 0400 file refuses to be opened for writing and a 0500 folder refuses new or removed entries
  // for an ordinary user, so the modes must be opened before the change runs.
  makeTreeWritable(bundle);
  change();
  makeTreeReadOnly(bundle);
}

// A file that cannot be read gives the same empty string as an empty file; use exists() where the
// difference matters.
inline std::string readAll(const std::string& path) {
  base::Expected<std::string> s = base::readFile(path);
  return s ? *s : std::string();
}

// Rewrites manifest.json through `edit` (compact, as the build writes it) and returns the new
// digest.
inline std::string editManifest(const std::string& bundle,
                                const std::function<void(base::json::Value&)>& edit) {
  // Reading needs no change of modes, since the owner may still read a 0400 file; only the write
  // below goes through tamper.
  std::string text = readAll(bundle + "/manifest.json");
  base::json::Value v = base::json::Value::parse(text);
  edit(v);
  std::string out = v.dump();
  tamper(bundle, [&] { testing::writeFile(bundle + "/manifest.json", out); });
  // Hashes the same string that was handed to writeFile, not a second serialization of the value.
  return base::sha256Hex(out);
}

// lstat describes a link itself, not its target. The mask drops the file type and keeps the
// permission, set-ID and sticky bits: 0100644 becomes 0644. A result of 0 can also mean that lstat
// failed.
inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Falls back to "/" when getcwd fails, which includes a path that does not fit in 4096 bytes with
// its terminating zero.
inline std::string currentDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string("/");
}

// A dangling link counts as existing because lstat does not follow it.
inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The names in a folder, sorted; empty when it cannot be read.
inline std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order, so sorting is what lets tests compare the result with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tamberlow::analysisbundle::testutil
