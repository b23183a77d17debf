// The normalisation every review session passes before it reaches the page.
#include "app/sessions.h"

namespace tamberlow::app {

namespace {

template <class... L>
void fill(L&... lists) {
  (lists.markFilled(), ...);
}

void normalizeChapter(domain::ReviewChapter& c) {
  fill(c.Evidence, c.Files, c.Symbols, c.BehavioralChanges, c.Risks, c.Facts, c.Inferences,
       c.Unknowns, c.RelatedTests, c.SuggestedQuestions);
}

}  // namespace

domain::ReviewSession normalizeSession(domain::ReviewSession session) {
  domain::PullRequest& pr = session.PullRequest;
  fill(pr.Relationships, pr.Labels, pr.Commits, pr.RequestedReviewers, pr.Assignees, pr.Reviews,
       pr.ReviewComments, pr.CheckRuns);
  fill(session.Chapters, session.Notes, session.Comments, session.Decisions);
  if (session.Analysis) {
    domain::ReviewAnalysis& a = *session.Analysis;
    fill(a.SummaryEvidence, a.AffectedAreas, a.Chapters, a.BehavioralChanges, a.Risks, a.Facts,
         a.Inferences, a.Unknowns, a.ValidationIssues);
    for (domain::ReviewChapter& c : a.Chapters) normalizeChapter(c);
    if (session.AnalysisStatus == domain::AnalysisNotStarted) {
      session.AnalysisStatus =
          std::string(session.IsStale ? domain::AnalysisStale : domain::AnalysisReady);
    }
    if (a.SummaryValidation.empty()) {
      a.SummaryValidation = std::string(domain::ValidationUnverified);
      a.SummaryMessage = std::string(kSummaryPredatesValidation);
    }
  }
  return session;
}

}  // namespace tamberlow::app
