// Reads files and searches text at exactly two pinned revisions, a pull request's base and
// head, of one bare repository cache by running git against the cache folder without a work
// tree. It never fetches or writes, and reaches only objects below the two pinned commits.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/domain/vocabulary.h"
#include "internal/process/runner.h"

namespace tamberlow::analysiscontext {

// Bound of a file read and of the search output.
inline constexpr int64_t kMaxObjectBytes = 8388608;

// One matching line of a search.
struct SearchMatch {
  std::string Path;     // repository-relative
  int64_t Line = 0;     // 1-based
  std::string Content;  // the line without its line feed
  bool operator==(const SearchMatch&) const = default;
};
TAMBERLOW_JSON_DECLARE(SearchMatch);

// A file at one revision: its text, or only the binary flag (and no text) when it holds a NUL
// byte or is not valid UTF-8.
struct FileText {
  std::string Text;
  bool Binary = false;
  bool operator==(const FileText&) const = default;
};

// What the context server holds to read the pinned revisions.
class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  // revision is "base" or "head" exactly; path is repository-relative.
  virtual base::Expected<FileText> ReadFile(const base::Context& ctx,
                                            const domain::Revision& revision,
                                            const std::string& path) const = 0;
  // Every line of the revision's text files holding the query as a fixed string, ordered by
  // path (byte-wise) and line.
  virtual base::Expected<std::vector<SearchMatch>> Search(const base::Context& ctx,
                                                          const domain::Revision& revision,
                                                          const std::string& query) const = 0;
};

// The reader over git. Immutable; usable from several tasks at once, each call running its
// own git processes through the shared runner.
class GitObjectReader final : public ObjectReader {
 public:
  base::Expected<FileText> ReadFile(const base::Context& ctx, const domain::Revision& revision,
                                    const std::string& path) const override;
  base::Expected<std::vector<SearchMatch>> Search(const base::Context& ctx,
                                                  const domain::Revision& revision,
                                                  const std::string& query) const override;

  const std::string& Cache() const { return cache_; }
  const std::string& Base() const { return base_; }
  const std::string& Head() const { return head_; }

 private:
  struct Token {
    explicit Token() = default;
  };

 public:
  GitObjectReader(Token, std::shared_ptr<process::Runner> runner, std::string cache,
                  std::string base, std::string head)
      : runner_(std::move(runner)),
        cache_(std::move(cache)),
        base_(std::move(base)),
        head_(std::move(head)) {}

 private:
  friend base::Expected<std::shared_ptr<GitObjectReader>> NewGitObjectReader(
      std::shared_ptr<process::Runner>, std::string, std::string, std::string);
  friend class BatchFileReader;

  base::Expected<std::string> objectFor(const domain::Revision& revision) const;
  process::Outcome run(const base::Context& ctx, std::vector<std::string> args,
                       int64_t maxOutput) const;

  const std::shared_ptr<process::Runner> runner_;
  const std::string cache_;  // the bare repository folder
  const std::string base_;   // 40 hexadecimal characters
  const std::string head_;
  const int64_t maxSearchOutput_ = kMaxObjectBytes;
};

// Refuses, with "invalid pinned Git object reader configuration", a missing runner, an empty
// cache folder, or a base or head that is not exactly 40 hexadecimal characters.
base::Expected<std::shared_ptr<GitObjectReader>> NewGitObjectReader(
    std::shared_ptr<process::Runner> runner, std::string cache, std::string base, std::string head);

// Reads files at the two pinned revisions of a GitObjectReader through one long-lived
// `git cat-file --batch-command` child, started at the first read and ended with this reader,
// where ReadFile of the pinned reader runs three git processes per file. The answers and the
// refusals are ReadFile's: an unsafe path or a revision other than base or head before anything
// runs; "path is not a file at the pinned revision" for a missing path, a folder, a submodule;
// "repository file exceeds the bounded object limit" for a blob over kMaxObjectBytes, whose
// content is never read; a binary flag without text. Each read has git's time limit. A read
// whose context ends, or that finds the child gone or answering out of step, ends the child
// (the error says so); the next read starts another. An ended context starts nothing. Over a
// runner that cannot stream children (not a process::StreamStarter) it reads through the pinned
// reader's ReadFile. Reads from several tasks are taken one at a time.
class BatchFileReader {
 public:
  explicit BatchFileReader(std::shared_ptr<const GitObjectReader> pinned);
  ~BatchFileReader();
  BatchFileReader(const BatchFileReader&) = delete;
  BatchFileReader& operator=(const BatchFileReader&) = delete;

  base::Expected<FileText> ReadFile(const base::Context& ctx, const domain::Revision& revision,
                                    const std::string& path);

  // The process group of the child that is running now, if any.
  std::optional<int64_t> ChildGroup() const;

 private:
  base::Expected<FileText> readLocked(const base::Context& ctx, process::StreamStarter& starter,
                                      const std::string& object, const std::string& path);

  const std::shared_ptr<const GitObjectReader> pinned_;
  mutable std::mutex mu_;
  std::unique_ptr<process::StreamedChild> child_;  // guarded by mu_
};

}  // namespace tamberlow::analysiscontext
