// Archiving review sessions: the session event that tells the page of archive changes, and the
// texts of the archive routine.
#pragma once

#include <string_view>

namespace tamberlow::app {

// Reasons of the session event (EventSession) for archive changes.
inline constexpr std::string_view kSessionArchived = "archived";
inline constexpr std::string_view kSessionRestored = "restored";
inline constexpr std::string_view kSessionDeleted = "deleted";

inline constexpr std::string_view kSessionIDRequired = "session ID is required";
inline constexpr std::string_view kArchiveCancelAnalysis = "archive review: cancel analysis";
inline constexpr std::string_view kOperationNotActive = "operation is not active";

}  // namespace tamberlow::app
