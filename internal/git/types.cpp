/*
 * Gives ManagedRepository its JSON form. A member is serialised only through an entry in this
 * table, and CachePath and Generation have none, which keeps them out.
 */
#include "internal/git/types.h"

#include "internal/base/json.h"

namespace tamberlow::git {

namespace {
using base::json::field;
const auto kManagedRepository = std::make_tuple(
    field("id", &ManagedRepository::ID), field("repository", &ManagedRepository::Repository),
    field("pullRequest", &ManagedRepository::PullRequest),
    field("baseSha", &ManagedRepository::BaseSHA), field("headSha", &ManagedRepository::HeadSHA),
    field("mergeBaseSha", &ManagedRepository::MergeBaseSHA));
}  // namespace

TAMBERLOW_JSON_DEFINE(ManagedRepository, kManagedRepository)

}  // namespace tamberlow::git
