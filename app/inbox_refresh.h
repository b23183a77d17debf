// The inbox refresh: the selected repositories as GitHub reports them now, the open pull
// requests of every source, and the local review state of each row.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_fwd.h"
#include "internal/domain/records.h"

namespace tamberlow::app {

struct InboxState {
  std::vector<domain::PullRequestSummary> Items;
  std::map<std::string, std::string> Errors;  // source key -> message
  bool Partial = false;                       // true when any source failed
  bool operator==(const InboxState&) const = default;
};

// host "/" owner "/" name "#" number, lower-cased.
std::string inboxPullRequestKey(std::string_view host, std::string_view owner,
                                std::string_view name, int64_t number);

// The fresh rows whose pull request is among the stored rows, in fresh order.
std::vector<domain::PullRequestSummary> activeRemotePullRequests(
    const std::vector<domain::PullRequestSummary>& fresh,
    const std::vector<domain::PullRequestSummary>& stored);

// A copy of the fresh rows, each taking the analysis status, progress, risk level and session
// ID of its stored row when it has one.
std::vector<domain::PullRequestSummary> mergeInboxReviewState(
    const std::vector<domain::PullRequestSummary>& fresh,
    const std::vector<domain::PullRequestSummary>& stored);

// The stored rows of the sources that failed to refresh, in stored order: an "organization:"
// key stands for the rows of that owner, a "repository:" key (a selected repository whose
// refresh failed) and an owner "/" name key (a repository whose listing failed) for the rows of
// that repository, compared without regard to case. The store's own key, "persistence", and
// any other key stand for no source.
std::vector<domain::PullRequestSummary> failedSourceRows(
    const std::map<std::string, std::string>& errors,
    const std::vector<domain::PullRequestSummary>& stored);

TAMBERLOW_JSON_DECLARE(InboxState);

}  // namespace tamberlow::app
