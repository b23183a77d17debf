/*
 * Answers file reads and text searches at two pinned commits by running git and parsing its output
 * strictly. A one-off read goes through three commands: find the tree entry, measure the blob,
 * fetch it. The batch reader gets the same result from a single child by an "info" request and
 * then a "contents" request, and it drops the child as soon as an answer does not fit. Both ways
 * check the path and revision before git runs, and both end in the same text-or-binary decision.
 */
#include "internal/analysiscontext/git_reader.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/git/path.h"
#include "internal/process/failure.h"
#include "internal/process/stream.h"

namespace tamberlow::analysiscontext {

using base::json::field;

namespace {

// Limits each command started by run, and in the batch reader the whole exchange for one file.
constexpr auto kGitTimeout = std::chrono::seconds(30);
constexpr int64_t kTreeOutputLimit = 1048576;
constexpr int64_t kSizeOutputLimit = 1024;

const auto kSearchMatchFields =
    std::make_tuple(field("path", &SearchMatch::Path), field("line", &SearchMatch::Line),
                    field("content", &SearchMatch::Content));

bool objectID(std::string_view s) { return s.size() == 40 && base::isHex(s); }

// A decimal number made of digits only, without overflow.
std::optional<int64_t> decimal(std::string_view s) {
  // Eighteen digits reach at most 999999999999999999, which fits in int64_t, so the loop below
  // cannot overflow. The empty string is refused because it would otherwise read as 0.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

base::Error runError(std::string_view prefix, const process::Outcome& o) {
  return base::wrap(prefix, process::Failure(o));
}

constexpr std::string_view kLocate = "locate repository file";
constexpr std::string_view kRead = "read repository file";
constexpr std::string_view kNotFile = "path is not a file at the pinned revision";
constexpr std::string_view kTooLarge = "repository file exceeds the bounded object limit";

// The file's text, or only the binary flag when it holds a NUL byte or is not valid UTF-8.
FileText fileText(std::string text) {
  if (text.find('\0') != std::string::npos || !base::validUTF8(text)) {
    return FileText{.Text = {}, .Binary = true};
  }
  return FileText{.Text = std::move(text), .Binary = false};
}

// Room for what git adds to a requested name in an answer line (" missing", " ambiguous"), and
// for an object's name, type and size.
constexpr size_t kAnswerSlack = 64;

}  // namespace

TAMBERLOW_JSON_DEFINE(SearchMatch, kSearchMatchFields)

base::Expected<std::shared_ptr<GitObjectReader>> NewGitObjectReader(
    std::shared_ptr<process::Runner> runner, std::string cache, std::string base,
    std::string head) {
  if (!runner || cache.empty() || !objectID(base) || !objectID(head)) {
    return base::fail("invalid pinned Git object reader configuration");
  }
  return std::make_shared<GitObjectReader>(GitObjectReader::Token(), std::move(runner),
                                           std::move(cache), std::move(base), std::move(head));
}

// The match is exact: "HEAD" or a branch name is refused, so callers cannot reach a revision
// beyond the two pinned ones.
base::Expected<std::string> GitObjectReader::objectFor(const domain::Revision& revision) const {
  if (revision == domain::RevisionBase) return base_;
  if (revision == domain::RevisionHead) return head_;
  return base::fail("revision must be base or head");
}

// Puts the cache folder in front of every argument list, so git uses that repository and does not
// search for one from the working folder.
process::Outcome GitObjectReader::run(const base::Context& ctx, std::vector<std::string> args,
                                      int64_t maxOutput) const {
  process::Command cmd;
  cmd.Tool = std::string(process::ToolGit);
  cmd.Args.reserve(args.size() + 1);
  cmd.Args.push_back("--git-dir=" + cache_);
  for (std::string& a : args) cmd.Args.push_back(std::move(a));
  cmd.Timeout = kGitTimeout;
  cmd.MaxOutput = maxOutput;
  return runner_->Run(ctx, cmd);
}

// Each step relies on the one before it: the tree entry gives the blob ID, and the size of that
// blob decides whether its content is requested at all.
base::Expected<FileText> GitObjectReader::ReadFile(const base::Context& ctx,
                                                   const domain::Revision& revision,
                                                   const std::string& path) const {
  if (!git::ValidatePath(path)) return base::fail(git::ErrUnsafeRepositoryPath);
  base::Expected<std::string> object = objectFor(revision);
  if (!object) return base::fail(object.error());

  // The path is a literal name, never a pattern.
  process::Outcome tree =
      run(ctx, {"--literal-pathspecs", "ls-tree", "-z", *object, "--", path}, kTreeOutputLimit);
  if (!tree.ok()) return base::fail(runError(kLocate, tree));
  std::string_view entry = tree.result.Stdout;
  // With -z the entry ends in a NUL byte, which would otherwise count as part of the name and fail
  // the comparison below.
  if (!entry.empty() && entry.back() == '\0') entry.remove_suffix(1);
  const base::Error notFile{std::string(kNotFile)};
  size_t tab = entry.find('\t');
  // A missing path gives empty output and so no tab. The name must equal the requested path in
  // full.
  if (tab == std::string_view::npos || entry.substr(tab + 1) != path) return base::fail(notFile);
  std::vector<std::string_view> parts = base::fields(entry.substr(0, tab));
  // The part before the tab is mode, type and object ID, as in "100644 blob <id>". A folder has
  // type "tree" and a submodule "commit", so both are refused here.
  if (parts.size() != 3 || parts[1] != "blob" || !objectID(parts[2])) return base::fail(notFile);
  const std::string blob(parts[2]);

  process::Outcome size = run(ctx, {"cat-file", "-s", blob}, kSizeOutputLimit);
  if (!size.ok()) return base::fail(runError("measure repository file", size));
  std::optional<int64_t> bytes = decimal(base::trimSpace(size.result.Stdout));
  // A size that does not parse gets the same refusal as one that is too large, so content is
  // fetched only after a valid measurement.
  if (!bytes || *bytes > kMaxObjectBytes) return base::fail(std::string(kTooLarge));

  process::Outcome content = run(ctx, {"cat-file", "blob", blob}, kMaxObjectBytes + 1);
  if (!content.ok()) return base::fail(runError(kRead, content));
  return fileText(std::move(content.result.Stdout));
}

BatchFileReader::BatchFileReader(std::shared_ptr<const GitObjectReader> pinned)
    : pinned_(std::move(pinned)) {}

BatchFileReader::~BatchFileReader() = default;

// Waits for the mutex, so a call made during a read returns only after that read has finished. A
// child that has become unusable is reported as none.
std::optional<int64_t> BatchFileReader::ChildGroup() const {
  std::lock_guard lock(mu_);
  if (!child_ || !child_->Usable()) return std::nullopt;
  return child_->Group();
}

base::Expected<FileText> BatchFileReader::ReadFile(const base::Context& ctx,
                                                   const domain::Revision& revision,
                                                   const std::string& path) {
  if (!git::ValidatePath(path)) return base::fail(git::ErrUnsafeRepositoryPath);
  base::Expected<std::string> object = pinned_->objectFor(revision);
  if (!object) return base::fail(object.error());
  auto* starter = dynamic_cast<process::StreamStarter*>(pinned_->runner_.get());
  if (starter == nullptr) return pinned_->ReadFile(ctx, revision, path);
  // Checked before the child is touched, so a context that has already ended does not cost a
  // working child.
  if (auto e = ctx.err()) return base::fail(base::wrap(kLocate, *e));

  std::lock_guard lock(mu_);
  // The time limit starts once the mutex is held, so waiting for another task's read does not use
  // it up.
  auto [exchange, release] = base::withTimeout(ctx, kGitTimeout);
  base::Expected<FileText> got = readLocked(exchange, *starter, *object, path);
  release();
  return got;
}

// The caller must hold mu_. One exchange has to consume its answers completely before returning
// with the child kept, because leftover bytes would be taken for the answer to the next request.
base::Expected<FileText> BatchFileReader::readLocked(const base::Context& ctx,
                                                     process::StreamStarter& starter,
                                                     const std::string& object,
                                                     const std::string& path) {
  // A child that failed a call is out of step with its answers, or gone: never asked again.
  if (child_ && !child_->Usable()) child_.reset();
  // Drops the child along with the error. Refusals that leave the child in step, such as a missing
  // path, return through base::fail directly and keep it.
  auto fail = [&](std::string_view prefix, const base::Error& err) {
    child_.reset();
    return base::fail(base::wrap(prefix, err));
  };
  auto outOfStep = [&](std::string_view prefix) {
    return fail(prefix, base::Error("git cat-file answered out of step"));
  };
  if (!child_) {
    process::Command cmd;
    cmd.Tool = std::string(process::ToolGit);
    // Requests end with NUL bytes, so a name is never cut at a blank or a line feed.
    cmd.Args = {"--git-dir=" + pinned_->cache_, "cat-file", "--batch-command", "-z"};
    cmd.MaxOutput = kSizeOutputLimit;
    base::Expected<std::unique_ptr<process::StreamedChild>> started = starter.Start(ctx, cmd);
    if (!started) return fail(kLocate, started.error());
    child_ = std::move(*started);
  }

  // "<commit>:<path>" names the entry at that literal path of the commit's tree: no pathspec,
  // no pattern, no peeling after the colon. ValidatePath has refused names with control
  // characters and the "./" and "../" forms git would take relative to a working folder.
  const std::string name = object + ":" + path;
  if (base::Status sent = child_->Write(ctx, "info " + name + '\0'); !sent) {
    return fail(kLocate, sent.error());
  }
  base::Expected<std::string> info = child_->ReadLine(ctx, name.size() + kAnswerSlack);
  if (!info) return fail(kLocate, info.error());
  // Compared as whole lines before splitting, since a path may contain blanks: "sp ace/x missing"
  // would split into three parts and look like a malformed object line.
  if (*info == name + " missing" || *info == name + " ambiguous") {
    return base::fail(std::string(kNotFile));
  }
  std::vector<std::string_view> parts = base::split(*info, ' ');
  if (parts.size() != 3 || !objectID(parts[0])) return outOfStep(kLocate);
  // A folder, a submodule's commit: not a file.
  if (parts[1] != "blob") return base::fail(std::string(kNotFile));
  std::optional<int64_t> bytes = decimal(parts[2]);
  if (!bytes) return outOfStep(kLocate);
  // Only the info line has been answered at this point, so the refusal leaves no content in the
  // pipe and the child can serve the next read.
  if (*bytes > kMaxObjectBytes) return base::fail(std::string(kTooLarge));

  const std::string blob(parts[0]);
  if (base::Status sent = child_->Write(ctx, "contents " + blob + '\0'); !sent) {
    return fail(kRead, sent.error());
  }
  base::Expected<std::string> header = child_->ReadLine(ctx, kAnswerSlack + blob.size());
  if (!header) return fail(kRead, header.error());
  // The header must repeat both the ID and the size from the info answer, because that size sets
  // how many bytes are read next.
  if (*header != fmt::format("{} blob {}", blob, *bytes)) return outOfStep(kRead);
  // The content and the line feed that ends it.
  base::Expected<std::string> content = child_->Read(ctx, static_cast<size_t>(*bytes) + 1);
  if (!content) return fail(kRead, content.error());
  // At least one byte was requested even for an empty blob, so back() has a byte to look at. Any
  // other last byte means the content and the announced size disagree.
  if (content->back() != '\n') return outOfStep(kRead);
  content->pop_back();
  return fileText(std::move(*content));
}

// Each row has the form "<commit>:<path>", NUL, line number, NUL, text. The NUL separators keep
// paths with colons or blanks unambiguous, and -e makes a query such as "-e" a search text instead
// of an option.
base::Expected<std::vector<SearchMatch>> GitObjectReader::Search(const base::Context& ctx,
                                                                 const domain::Revision& revision,
                                                                 const std::string& query) const {
  TAMBERLOW_TRY_ASSIGN(std::string object, objectFor(revision));

  // Colour and column settings of the user's configuration would change the rows.
  process::Outcome out = run(
      ctx,
      {"grep", "--no-color", "--no-column", "-n", "--null", "-I", "-F", "-e", query, object, "--"},
      maxSearchOutput_);
  if (!out.ok()) {
    const base::Error& e = *out.err;
    // git grep exits with 1 when nothing matches. The limit and context errors are excluded
    // because such an outcome can carry the same exit code, and an aborted search must not pass
    // for an empty one.
    if (out.result.ExitCode == 1 && !base::is(e, process::ErrOutputLimitExceeded) &&
        !base::isContextError(e)) {
      return std::vector<SearchMatch>{};
    }
    return base::fail(runError("search pinned repository snapshot", out));
  }

  std::vector<SearchMatch> matches;
  std::string_view rest = out.result.Stdout;
  const std::string prefix = object + ":";
  while (!rest.empty()) {
    size_t first = rest.find('\0');
    size_t second = first == std::string_view::npos ? first : rest.find('\0', first + 1);
    if (second == std::string_view::npos) {
      return base::fail("pinned Git search returned malformed output");
    }
    std::string_view name = rest.substr(0, first);
    std::string_view number = rest.substr(first + 1, second - first - 1);
    size_t end = rest.find('\n', second + 1);
    // The last row may lack its line feed; its text then runs to the end of the output.
    std::string_view content = end == std::string_view::npos
                                   ? rest.substr(second + 1)
                                   : rest.substr(second + 1, end - second - 1);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);

    if (!name.starts_with(prefix)) {
      return base::fail("pinned Git search result did not match revision");
    }
    std::string_view path = name.substr(prefix.size());
    std::optional<int64_t> line = decimal(number);
    // Skips a single unusable row and keeps the rest. One Latin-1 line, for example, does not hide
    // the valid matches of the same file.
    if (!line || *line < 1 || !git::ValidatePath(path) || !base::validUTF8(content)) continue;
    matches.push_back(
        SearchMatch{.Path = std::string(path), .Line = *line, .Content = std::string(content)});
  }
  // Paths compare byte by byte, so "Src/a.go" comes before "src/a.go". Lines compare as numbers,
  // so 2 comes before 10.
  std::stable_sort(matches.begin(), matches.end(), [](const SearchMatch& a, const SearchMatch& b) {
    if (a.Path != b.Path) return a.Path < b.Path;
    return a.Line < b.Line;
  });
  return matches;
}

}  // namespace tamberlow::analysiscontext
