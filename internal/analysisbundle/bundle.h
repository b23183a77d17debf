// The analysis bundle: a private, read-only snapshot of one pull request's change on disk —
// its metadata, its discussion and one patch per changed file — described by a manifest whose
// SHA-256 digest pins the whole. One bundle is built per analysis run; the agent reads it only
// through the context server and works in its empty "run" folder.
//
// Layout of a finished bundle "bundle-<id>" in the bundle root (folders 0500, files 0400):
//   manifest.json    the manifest, compact JSON without a trailing line feed
//   pr.json          the pull request record
//   discussion.json  {"reviews": [...], "comments": [...]}
//   diffs/f000001.patch …  one unified patch per changed file, in input order
//   run/             empty; the agent's working directory
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/base/time.h"
#include "internal/domain/records.h"
#include "internal/git/types.h"

namespace tamberlow::analysisbundle {

// Bounds of the bundle's files.
inline constexpr int64_t kMaxManifestBytes = 8388608;
inline constexpr int64_t kMaxArtifactBytes = 67108864;
// Lines of context every patch of a bundle is asked for.
inline constexpr int kPatchContextLines = 5;
// A diff preview is the whole patch up to this size, else three windows joined by a separator.
inline constexpr size_t kPreviewBytes = 768;
inline constexpr size_t kPreviewWindowBytes = 252;

// The context server's budgets for one run, written into the manifest.
struct Limits {
  int64_t PageBytes = 0;       // page size of every paged read
  int64_t FileRangeLines = 0;  // most lines one file read may ask for
  int64_t MaxCalls = 0;        // context-tool calls the agent may make
  int64_t MaxServedBytes = 0;  // bytes of tool results served in all

  bool allZero() const {
    return PageBytes == 0 && FileRangeLines == 0 && MaxCalls == 0 && MaxServedBytes == 0;
  }
  // Every field within its range (an all-zero record is not).
  bool valid() const;
  static Limits defaults() {
    return Limits{
        .PageBytes = 65536, .FileRangeLines = 400, .MaxCalls = 128, .MaxServedBytes = 4194304};
  }
  bool operator==(const Limits&) const = default;
};

// One file of the bundle as the manifest records it.
struct Artifact {
  std::string Path;    // relative to the bundle folder, "/"-separated
  std::string SHA256;  // lower-case hexadecimal
  int64_t Bytes = 0;
  int64_t Lines = 0;  // line feeds, plus one for an unterminated last line; omitted when 0
  int64_t Pages = 0;  // Bytes / PageBytes rounded up; omitted when 0
  bool operator==(const Artifact&) const = default;
};

// One changed file of the bundle.
struct Change {
  std::string ID;  // "f" + six digits, the patch's name without extension
  std::string Path;
  std::string PreviousPath;  // omitted when empty
  domain::FileStatus Status;
  int64_t Additions = 0;
  int64_t Deletions = 0;
  bool Binary = false;
  Artifact Diff;
  std::string Preview;            // omitted when empty; never for a binary change
  bool PreviewTruncated = false;  // omitted when false
  bool operator==(const Change&) const = default;
};

struct Repository {
  std::string Host;
  std::string Owner;
  std::string Name;
  int64_t PullRequest = 0;
  bool operator==(const Repository&) const = default;
};

struct Revisions {
  std::string Base;
  std::string Head;
  std::string MergeBase;
  bool operator==(const Revisions&) const = default;
};

// manifest.json.
struct Manifest {
  int64_t Version = 0;  // always 1
  std::string BundleID;
  base::Time CreatedAt;
  analysisbundle::Repository Repository;
  analysisbundle::Revisions Revisions;
  Artifact Metadata;    // pr.json
  Artifact Discussion;  // discussion.json
  std::vector<Change> Changes;
  analysisbundle::Limits Limits;
  bool operator==(const Manifest&) const = default;
};

TAMBERLOW_JSON_DECLARE(Limits);
TAMBERLOW_JSON_DECLARE(Artifact);
TAMBERLOW_JSON_DECLARE(Change);
TAMBERLOW_JSON_DECLARE(Repository);
TAMBERLOW_JSON_DECLARE(Revisions);
TAMBERLOW_JSON_DECLARE(Manifest);

// What the rest of the system passes around for a finished bundle.
struct Reference {
  std::string Path;    // absolute path of the bundle folder
  std::string Digest;  // lower-case hexadecimal SHA-256 of manifest.json
  std::string BundleID;
  bool operator==(const Reference&) const = default;
};

// Ownership of a built bundle for the length of a run. Closing it removes the bundle; the
// removal runs once, whoever calls first, and every call returns its result. Destroying an
// unclosed lease closes it.
class Lease {
 public:
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  const analysisbundle::Reference& Reference() const { return ref_; }
  const std::string& Path() const { return ref_.Path; }
  const std::string& Digest() const { return ref_.Digest; }
  const std::string& BundleID() const { return ref_.BundleID; }

  // Makes the bundle's folders writable by their owner again and removes the bundle. A bundle
  // already gone counts as removed. Safe from any number of threads.
  base::Status Close();

 private:
  struct Token {
    explicit Token() = default;
  };

 public:
  Lease(Token, analysisbundle::Reference ref) : ref_(std::move(ref)) {}

 private:
  friend class Builder;
  const analysisbundle::Reference ref_;
  std::once_flag once_;
  base::Status result_;  // written once under once_
};

// How the builder reads the changed files' patches; the repository cache implements it.
class PatchSource {
 public:
  // Gets one file's position in the list and its patch (or the error of reading it).
  using Visitor = std::function<base::Status(size_t, base::Expected<domain::DiffFile>)>;

  virtual ~PatchSource() = default;
  // One changed file's patch.
  virtual base::Expected<domain::DiffFile> DiffFile(const base::Context& ctx,
                                                    const git::ManagedRepository& repository,
                                                    const domain::ChangedFile& file,
                                                    int contextLines) = 0;
  // Every file's patch, as DiffFile answers it, handed to `visit` in the order of `files`; the
  // visitor's error ends the walk and is returned, and so is the context's once it has ended
  // (checked before each file). By default DiffFile is asked file by file; a source may read
  // them all at once.
  virtual base::Status EachDiffFile(const base::Context& ctx,
                                    const git::ManagedRepository& repository,
                                    const std::vector<domain::ChangedFile>& files, int contextLines,
                                    const Visitor& visit);
};

struct BuildInput {
  domain::PullRequest PullRequest;  // with its reviews and review comments loaded
  git::ManagedRepository Repository;
  std::vector<domain::ChangedFile> Files;
  analysisbundle::Limits Limits;  // all zero: the defaults
};

// Builds bundles in one bundle root.
class Builder {
 public:
  std::string Root;
  std::shared_ptr<PatchSource> Patches;
  // Where the build's time and the bundle ID come from; null means the system clock and the
  // secure random source.
  std::shared_ptr<base::Clock> Clock;
  std::function<base::Expected<std::string>()> RandomID;

  // Writes the bundle in a private staging folder, renames it into place and makes it
  // read-only. Every failure leaves nothing behind; a cancelled context stops the build before
  // the next changed file and returns the context's own error.
  base::Expected<std::shared_ptr<Lease>> Build(const base::Context& ctx,
                                               const BuildInput& input) const;
};

// The folder of the data folder that holds every bundle: "cache/analysis-bundles".
std::string BundleRoot(std::string_view dataFolder);

// The one-line prompt the agent is started with, naming the bundle and its digest.
std::string LaunchPrompt(const Reference& ref);

}  // namespace tamberlow::analysisbundle
