// The analysis runs' ends that wait for the store to take writes again.
#include "app/run_ends.h"

#include <algorithm>

namespace tamberlow::app {

namespace {
constexpr std::chrono::milliseconds kFirstRetry{250};
constexpr std::chrono::milliseconds kLongestRetry{8000};
}  // namespace

UnrecordedRunEnds::UnrecordedRunEnds(persistence::Store& store)
    : store_(store), retryDelay_(kFirstRetry) {}

base::Status UnrecordedRunEnds::write(const base::Context& ctx, const std::string& runID,
                                      const End& end) {
  if (end.failure) return store_.FailAnalysisRun(ctx, runID, *end.failure, end.coverage);
  return store_.CancelAnalysisRun(ctx, runID, end.coverage);
}

base::Status UnrecordedRunEnds::record(const base::Context& ctx, const std::string& runID,
                                       const std::string& sessionID,
                                       const std::optional<domain::AnalysisFailure>& failure,
                                       const domain::AnalysisCoverage& coverage) {
  std::lock_guard lock(mu_);
  End end{sessionID, failure, coverage, store_.now()};
  base::Status written = write(ctx, runID, end);
  // A failure without a code is refused whatever the store's state: trying it again would only
  // keep the session's next start refused.
  bool refusedForGood = end.failure && end.failure->Code.empty();
  if (!written && !refusedForGood && !base::is(written.error(), persistence::ErrNotFound)) {
    // The workers' first try comes soon after.
    if (ends_.empty()) {
      nextTry_ = std::chrono::steady_clock::now() + kFirstRetry;
      retryDelay_ = kFirstRetry;
    }
    ends_[runID] = std::move(end);
  } else {
    ends_.erase(runID);
  }
  return written;
}

base::Status UnrecordedRunEnds::settle(const base::Context& ctx, const std::string& sessionID) {
  std::lock_guard lock(mu_);
  return settleLocked(ctx, sessionID);
}

std::optional<std::chrono::milliseconds> UnrecordedRunEnds::settleWhenDue(
    const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (ends_.empty()) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  if (now >= nextTry_) {
    if (settleLocked(ctx, {})) {
      retryDelay_ = kFirstRetry;
      return std::nullopt;
    }
    nextTry_ = std::chrono::steady_clock::now() + retryDelay_;
    retryDelay_ = std::min(retryDelay_ * 2, kLongestRetry);
    now = std::chrono::steady_clock::now();
  }
  return std::chrono::ceil<std::chrono::milliseconds>(nextTry_ - now);
}

base::Status UnrecordedRunEnds::settleLocked(const base::Context& ctx,
                                             const std::string& sessionID) {
  for (auto it = ends_.begin(); it != ends_.end();) {
    if (!sessionID.empty() && it->second.sessionID != sessionID) {
      ++it;
      continue;
    }
    base::Status written = write(ctx, it->first, it->second);
    if (!written && !base::is(written.error(), persistence::ErrNotFound)) return written;
    it = ends_.erase(it);
  }
  return {};
}

bool UnrecordedRunEnds::empty() const {
  std::lock_guard lock(mu_);
  return ends_.empty();
}

bool UnrecordedRunEnds::holds(const std::string& runID) const {
  std::lock_guard lock(mu_);
  return ends_.contains(runID);
}

void UnrecordedRunEnds::apply(domain::ReviewSession& session) const {
  if (!session.LatestAnalysisRun) return;
  domain::AnalysisRun& run = *session.LatestAnalysisRun;
  std::optional<End> end;
  {
    std::lock_guard lock(mu_);
    if (auto it = ends_.find(run.ID); it != ends_.end()) end = it->second;
  }
  if (!end) return;
  run.Status = std::string(end->failure ? domain::AnalysisRunFailed : domain::AnalysisRunCancelled);
  run.Failure = end->failure;
  run.Coverage = end->coverage;
  run.CompletedAt = end->at;
  run.UpdatedAt = end->at;
  if (session.Analysis) {
    session.AnalysisStatus =
        std::string(session.IsStale ? domain::AnalysisStale : domain::AnalysisReady);
  } else {
    session.AnalysisStatus =
        std::string(end->failure ? domain::AnalysisFailed : domain::AnalysisNotStarted);
  }
}

}  // namespace tamberlow::app
