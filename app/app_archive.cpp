// Archiving review sessions and the session event.
#include "app/app_archive.h"

#include "app/app.h"
#include "internal/base/json.h"

namespace tamberlow::app {

base::Expected<domain::ReviewSession> App::archiveSession(const std::string& sessionID,
                                                          const domain::ArchiveReason& reason) {
  if (sessionID.empty()) return base::fail(std::string(kSessionIDRequired));
  std::optional<std::string> operationID;
  {
    std::shared_lock lock(mu_);
    if (auto it = analysisBySession_.find(sessionID); it != analysisBySession_.end()) {
      operationID = it->second;
    }
  }
  if (operationID) {
    if (base::Status cancelled = cancelSessionAnalysis(*operationID); !cancelled) {
      return base::fail(base::wrap(kArchiveCancelAnalysis, cancelled.error()));
    }
  }
  discardSessionConfirmations(sessionID);
  // The store settles the analysis status and cancels the session's unfinished runs.
  TAMBERLOW_TRY(store_->ArchiveSession(appContext(), sessionID, reason));
  evictPreparedSession(sessionID);
  TAMBERLOW_TRY_ASSIGN(domain::ReviewSession session, GetSession(sessionID));
  emitSessionChange(sessionID, kSessionArchived);
  return session;
}

base::Status App::cancelSessionAnalysis(const std::string& operationID) {
  // A running analysis ends through its own cancellation path once its context is cancelled;
  // an analysis that is only queued has no cancel function here.
  std::unique_lock lock(mu_);
  if (auto it = active_.find(operationID); it != active_.end()) {
    it->second();
    return {};
  }
  return base::fail(std::string(kOperationNotActive));
}

void App::discardSessionConfirmations(const std::string& sessionID) {
  std::unique_lock lock(mu_);
  std::erase_if(publish_, [&](const auto& entry) { return entry.second.sessionID == sessionID; });
  std::erase_if(threadReplies_,
                [&](const auto& entry) { return entry.second.sessionID == sessionID; });
}

void App::emitSessionChange(const std::string& sessionID, std::string_view reason) {
  base::json::Value payload = {{"sessionId", sessionID}, {"reason", std::string(reason)}};
  emit(EventSession, &payload);
}

}  // namespace tamberlow::app
