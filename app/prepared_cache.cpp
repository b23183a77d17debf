// The prepared-review cache, and how App prepares a session's repository and reads from it.
#include "app/prepared_cache.h"

#include "app/app.h"
#include "internal/base/text.h"

namespace tamberlow::app {

namespace {
constexpr int kDiffContextLines = 5;
// The longest path a file or diff read takes (the system's own path limit).
constexpr size_t kMaxReadPathBytes = 4096;

base::Status checkReadPath(const std::string& path) {
  if (path.size() > kMaxReadPathBytes) return base::fail("file path is longer than 4096 bytes");
  return {};
}
}  // namespace

// ---- the cache ----

PreparedReviewCache::PreparedReviewCache(size_t maxEntries, size_t maxFiles,
                                         std::chrono::nanoseconds idleTTL,
                                         std::shared_ptr<base::Clock> clock)
    : maxEntries_(maxEntries), maxFiles_(maxFiles), idleTTL_(idleTTL), clock_(std::move(clock)) {}

std::shared_ptr<const PreparedState> PreparedReviewCache::Get(const std::string& sessionID) {
  std::lock_guard lock(mu_);
  base::Time now = clock_->now();
  purgeExpiredLocked(now);
  auto it = entries_.find(sessionID);
  if (it == entries_.end()) return nullptr;
  it->second.lastUsed = now;
  return it->second.state;
}

void PreparedReviewCache::Put(const std::string& sessionID,
                              std::shared_ptr<const PreparedState> state) {
  std::lock_guard lock(mu_);
  base::Time now = clock_->now();
  purgeExpiredLocked(now);
  if (auto it = entries_.find(sessionID); it != entries_.end()) eraseLocked(it);
  if (!state || state->Files.size() > maxFiles_) return;
  totalFiles_ += state->Files.size();
  entries_[sessionID] = Entry{std::move(state), now};
  while (entries_.size() > maxEntries_ || totalFiles_ > maxFiles_) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == sessionID) continue;
      if (oldest == entries_.end() || it->second.lastUsed < oldest->second.lastUsed) oldest = it;
    }
    if (oldest == entries_.end()) break;  // only the new entry is left, and it fits
    eraseLocked(oldest);
  }
}

void PreparedReviewCache::Delete(const std::string& sessionID) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(sessionID); it != entries_.end()) eraseLocked(it);
}

size_t PreparedReviewCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

size_t PreparedReviewCache::totalFiles() const {
  std::lock_guard lock(mu_);
  return totalFiles_;
}

void PreparedReviewCache::purgeExpiredLocked(const base::Time& now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->second.lastUsed.add(idleTTL_) <= now) eraseLocked(it);
    it = next;
  }
}

void PreparedReviewCache::eraseLocked(std::map<std::string, Entry>::iterator it) {
  totalFiles_ -= it->second.state->Files.size();
  entries_.erase(it);
}

// ---- preparing a session ----

base::Expected<PreparedState> App::prepare(const base::Context& ctx,
                                           const domain::ReviewSession& session) {
  domain::RevisionSpec revisions;
  revisions.BaseSHA = session.BaseSHA;
  revisions.HeadSHA = session.HeadSHA;
  revisions.BaseRef = session.PullRequest.BaseRef;
  revisions.HeadRef = session.PullRequest.HeadRef;
  revisions.HeadRepository = session.PullRequest.HeadRepository;
  PreparedState state;
  TAMBERLOW_TRY_ASSIGN(state.Repository,
                       repos_->PreparePR(ctx, session.PullRequest.Ref, revisions));
  TAMBERLOW_TRY_ASSIGN(state.Files, repos_->ChangedFiles(ctx, state.Repository));
  return state;
}

base::Expected<std::shared_ptr<const PreparedState>> App::ensurePrepared(
    const std::string& sessionID) {
  return ensurePreparedContext(appContext(), sessionID);
}

base::Expected<std::shared_ptr<const PreparedState>> App::ensurePreparedContext(
    const base::Context& ctx, const std::string& sessionID) {
  {
    std::shared_lock lock(mu_);
    if (std::shared_ptr<const PreparedState> hit = prepared_->Get(sessionID)) return hit;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    TAMBERLOW_TRY_ASSIGN(domain::ReviewSession session, store_->GetSession(ctx, sessionID));
    // The fetch runs outside every lock of App.
    TAMBERLOW_TRY_ASSIGN(PreparedState state, prepare(ctx, session));

    // OpenPullRequest saves moved revisions and drops the cache entry under the same write
    // lock, so a preparation either lands before a move (and its entry is dropped) or sees it.
    std::unique_lock lock(mu_);
    TAMBERLOW_TRY_ASSIGN(domain::ReviewSession again, store_->GetSession(ctx, sessionID));
    if (again.BaseSHA != session.BaseSHA || again.HeadSHA != session.HeadSHA) continue;
    // Only the status and update time are written, and only while the session still pins
    // the prepared revisions: a whole-row save would put back what it read over an analysis
    // that completed, or a staleness marked, since the read above.
    TAMBERLOW_TRY_ASSIGN(bool saved, store_->SetSessionStatus(
                                         ctx, sessionID, std::string(domain::SessionReady),
                                         session.BaseSHA, session.HeadSHA, clock_->now().utc()));
    if (!saved) continue;
    auto shared = std::make_shared<const PreparedState>(std::move(state));
    prepared_->Put(sessionID, shared);
    return shared;
  }
  return base::fail("pull request revision changed while preparing the managed repository");
}

void App::evictPreparedSession(const std::string& sessionID) { prepared_->Delete(sessionID); }

// ---- what the session shows ----

std::string shownHeadSHA(const domain::ReviewSession& session) {
  if (!session.IsStale || !session.Analysis || session.Analysis->HeadSHA.empty()) {
    return session.HeadSHA;
  }
  return base::toLowerASCII(session.Analysis->HeadSHA);
}

base::Expected<DisplayRepository> App::preparedReviewRepository(const std::string& sessionID) {
  DisplayRepository display;
  TAMBERLOW_TRY_ASSIGN(display.prepared, ensurePrepared(sessionID));
  TAMBERLOW_TRY_ASSIGN(domain::ReviewSession session, store_->GetSession(appContext(), sessionID));
  display.repository = display.prepared->Repository;
  if (!session.IsStale || !session.Analysis) return display;

  // A stale analysed session is shown as it was analysed: its base, its head and the merge
  // base of the two. Keeping the current merge base would list the changes of a base the head
  // merged since as the pull request's own.
  git::ManagedRepository& repo = display.repository;
  if (!session.Analysis->BaseSHA.empty())
    repo.BaseSHA = base::toLowerASCII(session.Analysis->BaseSHA);
  if (!session.Analysis->HeadSHA.empty()) repo.HeadSHA = shownHeadSHA(session);
  display.rePinned = repo.BaseSHA != display.prepared->Repository.BaseSHA ||
                     repo.HeadSHA != display.prepared->Repository.HeadSHA;
  if (display.rePinned) {
    TAMBERLOW_TRY_ASSIGN(repo.MergeBaseSHA,
                         repos_->MergeBase(appContext(), repo, repo.BaseSHA, repo.HeadSHA));
  }
  return display;
}

base::Expected<DisplayRepository> App::preparedReviewState(const std::string& sessionID) {
  TAMBERLOW_TRY_ASSIGN(DisplayRepository display, preparedReviewRepository(sessionID));
  if (display.rePinned) {
    TAMBERLOW_TRY_ASSIGN(display.rePinnedFiles,
                         repos_->ChangedFiles(appContext(), display.repository));
  }
  return display;
}

base::Expected<std::vector<domain::ChangedFile>> App::GetChangedFiles(
    const std::string& sessionID) {
  TAMBERLOW_TRY_ASSIGN(DisplayRepository display, preparedReviewState(sessionID));
  if (display.rePinned) return std::move(display.rePinnedFiles);
  return display.prepared->Files;
}

base::Expected<domain::DiffFile> App::GetDiff(const std::string& sessionID,
                                              const std::string& path) {
  TAMBERLOW_TRY(checkReadPath(path));
  TAMBERLOW_TRY_ASSIGN(DisplayRepository display, preparedReviewState(sessionID));
  for (const domain::ChangedFile& file : display.files()) {
    // Only the current path names a file; a renamed file's old path does not.
    if (file.Path == path) {
      return repos_->DiffFile(appContext(), display.repository, file, kDiffContextLines);
    }
  }
  return base::fail("file is not part of this pull request");
}

base::Expected<domain::FileContent> App::GetFile(const std::string& sessionID,
                                                 const std::string& path,
                                                 const std::string& revision) {
  TAMBERLOW_TRY(checkReadPath(path));
  TAMBERLOW_TRY_ASSIGN(DisplayRepository display, preparedReviewRepository(sessionID));
  return repos_->ReadFile(appContext(), display.repository, revision, path);
}

}  // namespace tamberlow::app
