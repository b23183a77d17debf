// Archiving review sessions: the session event that tells the page of archive changes, the texts
// of the archive operations, and the clean-up job's interval.
#pragma once

#include <chrono>
#include <string_view>

namespace tamberlow::app {

// Reasons of the session event (EventSession) for archive changes.
inline constexpr std::string_view kSessionArchived = "archived";
inline constexpr std::string_view kSessionRestored = "restored";
inline constexpr std::string_view kSessionDeleted = "deleted";

inline constexpr std::string_view kArchiveCancelAnalysis = "archive review: cancel analysis";
inline constexpr std::string_view kAnalysisStillFinishing =
    "analysis cancellation is still finishing; try again shortly";

// The clean-up job (unused bundles, then expired archived sessions) runs at start-up and then
// once a day.
inline constexpr std::chrono::hours kCleanupInterval{24};

}  // namespace tamberlow::app
