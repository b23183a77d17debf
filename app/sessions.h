// What every review session passes before it reaches the page.
#pragma once

#include "internal/domain/review.h"

namespace tamberlow::app {

inline constexpr std::string_view kStaleReasonMoved = domain::StaleReasonRevisionsChanged;
inline constexpr std::string_view kSummaryPredatesValidation =
    "summary predates evidence validation";

// The session made safe for the page: every list of the pull request, the session, its analysis
// and the analysis's chapters filled (empty when absent; an analysis's judgments stay left out
// when empty); with an analysis, "notStarted" reads "stale" or "ready" by the session's
// staleness, and a summary without a validation reads "unverified" with the reason.
domain::ReviewSession normalizeSession(domain::ReviewSession session);

}  // namespace tamberlow::app
