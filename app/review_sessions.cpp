// The review sessions: opening a pull request, reloading its discussion and checks, and the
// session's prepared repository with the reads the page makes of it.
#include "app/review_sessions.h"

#include "app/sessions.h"
#include "internal/base/text.h"

namespace tamberlow::app {

namespace {

bool samePullRequest(const domain::PullRequestRef& a, const domain::PullRequestRef& b) {
  return base::equalFold(a.Repository.Host, b.Repository.Host) &&
         base::equalFold(a.Repository.Owner, b.Repository.Owner) &&
         base::equalFold(a.Repository.Name, b.Repository.Name) && a.Number == b.Number;
}

// The stored row's local knowledge, carried over to the pull request GitHub just gave.
void carryOver(domain::PullRequest& fresh, const domain::PullRequest& stored) {
  fresh.Relationships = stored.Relationships;
  if (fresh.Labels.empty()) fresh.Labels = stored.Labels;
  if (fresh.ReviewState.empty()) {
    fresh.ReviewState = !stored.ReviewState.empty() ? stored.ReviewState : stored.ReviewDecision;
  }
}

constexpr int kDiffContextLines = 5;
// The longest path a file or diff read takes (the system's own path limit).
constexpr size_t kMaxReadPathBytes = 4096;

base::Status checkReadPath(const std::string& path) {
  if (path.size() > kMaxReadPathBytes) return base::fail("file path is longer than 4096 bytes");
  return {};
}

// A read that found its repository's cache damaged runs once more: the cache was moved aside,
// so the session is prepared again, in a cache made anew.
template <class Read>
auto onceMoreIfRemade(const Read& read) -> decltype(read()) {
  auto result = read();
  if (!result && git::IsCacheRemade(result.error())) return read();
  return result;
}
}  // namespace

ReviewSessions::ReviewSessions(persistence::Store& store, github::Client& github,
                               std::shared_ptr<git::Manager> repos,
                               std::shared_ptr<base::Clock> clock, const UnrecordedRunEnds& runEnds,
                               AppHooks hooks)
    : store_(store),
      github_(github),
      repos_(std::move(repos)),
      clock_(clock),
      runEnds_(runEnds),
      hooks_(std::move(hooks)),
      prepared_(kPreparedMaxEntries, kPreparedMaxFiles, kPreparedIdleTTL, std::move(clock)) {}

// ---- sessions ----

base::Expected<domain::ReviewSession> ReviewSessions::GetSession(const std::string& sessionID) {
  base::Context ctx = appContext();
  TAMBERLOW_TRY_ASSIGN(domain::ReviewSession session, store_.GetSession(ctx, sessionID));
  // The pull request carries the risk its analysis found, as the session's inbox row does: the
  // page updates the row from the session once an analysis completes.
  TAMBERLOW_TRY_ASSIGN(std::optional<domain::RiskLevel> risk,
                       store_.SessionRiskLevel(ctx, sessionID));
  if (risk) session.PullRequest.RiskLevel = std::move(*risk);
  runEnds_.apply(session);
  return normalizeSession(std::move(session));
}

base::Expected<domain::ReviewSession> ReviewSessions::OpenPullRequest(
    const domain::PullRequestRef& ref) {
  base::Context ctx = appContext();

  // 1-4. The pull request as GitHub has it now, with what the inbox row knows locally, stored.
  // The stored row is looked up by its lower-cased key; any failure counts as no row.
  base::Expected<domain::PullRequest> stored = store_.GetPullRequest(ctx, ref);
  TAMBERLOW_TRY_ASSIGN(github::PullRequestDetail detail, github_.GetPullRequestCore(ctx, ref));
  domain::PullRequest pr = std::move(detail.PullRequest);
  if (stored) carryOver(pr, *stored);
  TAMBERLOW_TRY(store_.UpsertPullRequest(ctx, pr));

  // 5. Sessions pinned elsewhere go stale (an archived one comes back); best effort.
  (void)store_.MarkStaleIfChanged(ctx, pr.Ref, pr.BaseSHA, pr.HeadSHA);

  // 6. The current session, or a new one when there is none. Any other failure is returned:
  // making a new session over a store error would hide the reviewer's work behind an empty one.
  base::Expected<domain::ReviewSession> latest = store_.LatestSessionForPullRequest(ctx, pr.Ref);
  if (!latest && !base::is(latest.error(), persistence::ErrNotFound)) {
    return base::fail(latest.error());
  }
  domain::ReviewSession session;
  bool moved = false;
  if (!latest) {
    TAMBERLOW_TRY_ASSIGN(session.ID, newID());
    session.PullRequest = pr;
    session.BaseSHA = pr.BaseSHA;
    session.HeadSHA = pr.HeadSHA;
    session.Status = std::string(domain::SessionPreparing);
    session.AnalysisStatus = std::string(domain::AnalysisNotStarted);
    session.CreatedAt = clock_->now().utc();
    session.UpdatedAt = session.CreatedAt;
    TAMBERLOW_TRY(store_.SaveSession(ctx, session));
  } else {
    session = std::move(*latest);
    // 7. Moved revisions: the fresh pins, stale and preparing; the reviewer's work and the old
    // analysis stay.
    moved = session.BaseSHA != pr.BaseSHA || session.HeadSHA != pr.HeadSHA;
    if (moved) {
      session.PullRequest = pr;
      session.BaseSHA = pr.BaseSHA;
      session.HeadSHA = pr.HeadSHA;
      session.IsStale = true;
      session.AnalysisStatus = std::string(domain::AnalysisStale);
      session.Status = std::string(domain::SessionPreparing);
      session.StaleReason = std::string(kStaleReasonMoved);
      session.UpdatedAt = clock_->now().utc();
      TAMBERLOW_TRY(store_.SaveSession(ctx, session));
    }
  }

  // 8-9. The fresh pull request goes in.
  session.PullRequest = pr;
  session = normalizeSession(std::move(session));
  session.UpdatedAt = clock_->now().utc();
  if (moved) {
    // Under the barrier under which a preparation re-checks the revisions before caching:
    // once this save lands, no preparation of the old revisions can still be cached.
    std::unique_lock barrier(moveBarrier_);
    TAMBERLOW_TRY(store_.SaveSession(ctx, session));
    prepared_.Delete(session.ID);
  } else {
    // Only the pull request and the update time: a whole-row save would put back the statuses
    // read in step 6 over a preparation or an analysis that finished since. When the session
    // moved meanwhile (another open), that newer save stands.
    TAMBERLOW_TRY(store_.SaveSessionPullRequest(
        ctx, session.ID, session.PullRequest, session.BaseSHA, session.HeadSHA, session.UpdatedAt));
  }

  // 10.
  return GetSession(session.ID);
}

base::Expected<domain::ReviewSession> ReviewSessions::RefreshPullRequestContext(
    const base::Context& ctx, const std::string& sessionID) {
  TAMBERLOW_TRY_ASSIGN(domain::ReviewSession first, store_.GetSession(ctx, sessionID));
  TAMBERLOW_TRY_ASSIGN(
      github::PullRequestContext context,
      github_.GetPullRequestContext(ctx, first.PullRequest.Ref, first.PullRequest.HeadSHA));
  TAMBERLOW_TRY_ASSIGN(domain::ReviewSession session, store_.GetSession(ctx, sessionID));
  constexpr std::string_view kMoved =
      "pull request revision changed while loading discussion and checks";
  if (!samePullRequest(first.PullRequest.Ref, session.PullRequest.Ref) ||
      first.PullRequest.HeadSHA != session.PullRequest.HeadSHA) {
    return base::fail(std::string(kMoved));
  }
  session.PullRequest.Reviews = std::move(context.Reviews);
  session.PullRequest.ReviewComments = std::move(context.ReviewComments);
  session.PullRequest.CheckRuns = std::move(context.CheckRuns);
  session.UpdatedAt = clock_->now().utc();
  // Only the pull request and the update time, and only while the session keeps its pins.
  TAMBERLOW_TRY_ASSIGN(bool saved, store_.SaveSessionPullRequest(
                                       ctx, sessionID, session.PullRequest, session.BaseSHA,
                                       session.HeadSHA, session.UpdatedAt));
  if (!saved) return base::fail(std::string(kMoved));
  return normalizeSession(std::move(session));
}

// ---- preparing a session ----

base::Expected<PreparedState> ReviewSessions::prepare(const base::Context& ctx,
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

base::Expected<std::shared_ptr<const PreparedState>> ReviewSessions::ensurePrepared(
    const base::Context& ctx, const std::string& sessionID) {
  {
    std::shared_lock barrier(moveBarrier_);
    if (std::shared_ptr<const PreparedState> hit = prepared_.Get(sessionID)) {
      if (repos_->Current(hit->Repository)) return hit;
      // Its cache was found damaged and moved aside since: it is prepared again.
      prepared_.Delete(sessionID);
    }
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    TAMBERLOW_TRY_ASSIGN(domain::ReviewSession session, store_.GetSession(ctx, sessionID));
    // The fetch runs outside moveBarrier_.
    TAMBERLOW_TRY_ASSIGN(PreparedState state, prepare(ctx, session));

    // OpenPullRequest saves moved revisions and drops the cache entry under the barrier held
    // exclusively, so a preparation either lands before a move (and its entry is dropped) or
    // sees it.
    std::unique_lock barrier(moveBarrier_);
    TAMBERLOW_TRY_ASSIGN(domain::ReviewSession again, store_.GetSession(ctx, sessionID));
    if (again.BaseSHA != session.BaseSHA || again.HeadSHA != session.HeadSHA) continue;
    // Only the status and update time are written, and only while the session still pins
    // the prepared revisions: a whole-row save would put back what it read over an analysis
    // that completed, or a staleness marked, since the read above.
    TAMBERLOW_TRY_ASSIGN(
        bool saved, store_.SetSessionStatus(ctx, sessionID, std::string(domain::SessionReady),
                                            session.BaseSHA, session.HeadSHA, clock_->now().utc()));
    if (!saved) continue;
    auto shared = std::make_shared<const PreparedState>(std::move(state));
    prepared_.Put(sessionID, shared);
    return shared;
  }
  return base::fail("pull request revision changed while preparing the managed repository");
}

void ReviewSessions::evictPrepared(const std::string& sessionID) { prepared_.Delete(sessionID); }

// ---- what the session shows ----

base::Expected<DisplayRepository> ReviewSessions::preparedReviewRepository(
    const std::string& sessionID) {
  DisplayRepository display;
  TAMBERLOW_TRY_ASSIGN(display.prepared, ensurePrepared(appContext(), sessionID));
  TAMBERLOW_TRY_ASSIGN(domain::ReviewSession session, store_.GetSession(appContext(), sessionID));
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

base::Expected<DisplayRepository> ReviewSessions::preparedReviewState(
    const std::string& sessionID) {
  TAMBERLOW_TRY_ASSIGN(DisplayRepository display, preparedReviewRepository(sessionID));
  if (display.rePinned) {
    TAMBERLOW_TRY_ASSIGN(display.rePinnedFiles,
                         repos_->ChangedFiles(appContext(), display.repository));
  }
  return display;
}

base::Expected<std::vector<domain::ChangedFile>> ReviewSessions::GetChangedFiles(
    const std::string& sessionID) {
  return onceMoreIfRemade([&]() -> base::Expected<std::vector<domain::ChangedFile>> {
    TAMBERLOW_TRY_ASSIGN(DisplayRepository display, preparedReviewState(sessionID));
    if (display.rePinned) return std::move(display.rePinnedFiles);
    return display.prepared->Files;
  });
}

base::Expected<domain::DiffFile> ReviewSessions::GetDiff(const std::string& sessionID,
                                                         const std::string& path) {
  TAMBERLOW_TRY(checkReadPath(path));
  return onceMoreIfRemade([&]() -> base::Expected<domain::DiffFile> {
    TAMBERLOW_TRY_ASSIGN(DisplayRepository display, preparedReviewState(sessionID));
    for (const domain::ChangedFile& file : display.files()) {
      // Only the current path names a file; a renamed file's old path does not.
      if (file.Path == path) {
        return repos_->DiffFile(appContext(), display.repository, file, kDiffContextLines);
      }
    }
    return base::fail("file is not part of this pull request");
  });
}

base::Expected<domain::FileContent> ReviewSessions::GetFile(const std::string& sessionID,
                                                            const std::string& path,
                                                            const std::string& revision) {
  TAMBERLOW_TRY(checkReadPath(path));
  return onceMoreIfRemade([&]() -> base::Expected<domain::FileContent> {
    TAMBERLOW_TRY_ASSIGN(DisplayRepository display, preparedReviewRepository(sessionID));
    return repos_->ReadFile(appContext(), display.repository, revision, path);
  });
}

base::Expected<InlineAnchor> ReviewSessions::normalizeInline(const std::string& sessionID,
                                                             const std::string& path,
                                                             const InlineAnchor& anchor) {
  TAMBERLOW_TRY_ASSIGN(domain::DiffFile diff, GetDiff(sessionID, path));
  return normalizeInlineDiff(anchor, diff);
}

}  // namespace tamberlow::app
