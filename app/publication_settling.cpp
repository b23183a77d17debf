// Settling the review publications whose outcome GitHub did not answer: a publication whose
// receipt is stored is applied, and one GitHub may or may not have created is looked for among
// the pull request's reviews by its content (the signed-in account, the commit, the body and the
// inline comments it sent) and applied with the review found, or ended as failed.
#include "app/publications.h"

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace tamberlow::app {

namespace {

// Whether a review GitHub lists can be what a publication of the event created: a submitted
// review of that kind, or an approval or request for changes dismissed since. A pending review is
// a draft on GitHub, never a publication.
bool reviewOfEvent(std::string_view event, std::string_view state) {
  const std::string s = base::toUpperASCII(state);
  if (event == domain::ReviewEventApprove) return s == "APPROVED" || s == "DISMISSED";
  if (event == domain::ReviewEventRequestChanges) {
    return s == "CHANGES_REQUESTED" || s == "DISMISSED";
  }
  return s == "COMMENTED";
}

// An inline comment of a review as far as telling reviews apart goes: where it is and what it
// says.
struct InlineComment {
  std::string path;
  int64_t line = 0;
  std::string side;
  std::string body;
  auto operator<=>(const InlineComment&) const = default;
};

// The inline comments a publication sent: the request's list as recorded, or, for one recorded
// before that list was kept, its inline drafts with a line as they are stored.
base::Expected<std::vector<InlineComment>> sentComments(const persistence::UnsettledPublication& u,
                                                        const domain::ReviewSession& session) {
  std::vector<InlineComment> out;
  if (!u.Comments) {
    for (const std::string& id : u.DraftIDs) {
      for (const domain::ReviewComment& c : session.Comments) {
        if (c.ID == id && c.Kind != domain::CommentGeneral && c.Line) {
          out.push_back({c.Path, *c.Line, c.Side, c.Body});
        }
      }
    }
    return out;
  }
  base::Expected<base::json::Value> list = base::json::parse(*u.Comments);
  if (!list || !list->is_array()) return base::fail("corrupt review publication comments");
  for (const base::json::Value& c : *list) {
    auto text = [&](const char* key) -> const base::json::Value* {
      auto it = c.find(key);
      return it != c.end() && it->is_string() ? &*it : nullptr;
    };
    auto line = c.is_object() ? c.find("line") : c.end();
    if (!c.is_object() || !text("path") || !text("side") || !text("body") || line == c.end() ||
        !line->is_number_integer()) {
      return base::fail("corrupt review publication comments");
    }
    out.push_back({text("path")->get<std::string>(), line->get<int64_t>(),
                   text("side")->get<std::string>(), text("body")->get<std::string>()});
  }
  return out;
}

// A review's comments as GitHub lists them. The line is the one at the review's own commit,
// which stays when a later push moves or outdates the comment; a reply is never part of a
// publication, so a review holding one cannot be one.
std::optional<std::vector<InlineComment>> listedComments(
    const std::vector<domain::PullRequestReviewComment>& comments) {
  std::vector<InlineComment> out;
  for (const domain::PullRequestReviewComment& c : comments) {
    if (c.ReplyToID > 0) return std::nullopt;
    std::optional<int64_t> line = c.OriginalLine ? c.OriginalLine : c.Line;
    out.push_back({c.Path, line.value_or(0), c.Side, c.Body});
  }
  return out;
}

}  // namespace

base::Status Publications::settlePublications(const base::Context& ctx,
                                              const std::string& sessionID) {
  TAMBERLOW_TRY_ASSIGN(std::vector<persistence::UnsettledPublication> unsettled,
                       store_.ListUnsettledReviewPublications(ctx, sessionID));
  std::optional<base::Error> firstError;
  std::optional<std::string> login;  // asked of GitHub once, when a publication needs it
  for (const persistence::UnsettledPublication& u : unsettled) {
    {
      std::lock_guard lock(confirmingMu_);
      if (confirmingDrafts_.contains(u.Publication.Token)) {
        if (!firstError) firstError = kConfirmationInFlight;
        continue;
      }
    }
    // One whose receipt is stored is finished locally; GitHub is asked about the others.
    base::Status settled;
    if (u.Publication.State == domain::PublicationPublished) {
      if (auto applied = applyPublished(ctx, u.Publication); !applied) {
        settled = base::fail(applied.error());
      }
    } else {
      settled = settleFromGitHub(ctx, u, login);
    }
    if (!settled && !firstError) firstError = settled.error();
  }
  if (firstError) return base::fail(*firstError);
  return {};
}

base::Status Publications::settleFromGitHub(const base::Context& ctx,
                                            const persistence::UnsettledPublication& u,
                                            std::optional<std::string>& login) {
  const domain::ReviewPublication& p = u.Publication;
  TAMBERLOW_TRY_ASSIGN(domain::ReviewSession session, store_.GetSession(ctx, p.SessionID));
  if (!login) {
    TAMBERLOW_TRY_ASSIGN(domain::GitHubUser user, github_.CurrentUser(ctx));
    login = user.Login;
  }
  TAMBERLOW_TRY_ASSIGN(std::optional<domain::PullRequestReview> found,
                       publishedReview(ctx, u, session, *login));
  if (!found) return store_.FailReviewPublication(ctx, p.Token, p.Digest);
  TAMBERLOW_TRY(store_.RecordReviewPublicationReceipt(ctx, p.Token, p.Digest,
                                                      std::to_string(found->ID), found->URL));
  TAMBERLOW_TRY(applyPublished(ctx, p));
  return {};
}

base::Expected<std::optional<domain::PullRequestReview>> Publications::publishedReview(
    const base::Context& ctx, const persistence::UnsettledPublication& u,
    const domain::ReviewSession& session, const std::string& login) {
  using Found = std::optional<domain::PullRequestReview>;
  const domain::PullRequestRef& ref = session.PullRequest.Ref;
  TAMBERLOW_TRY_ASSIGN(std::vector<domain::PullRequestReview> reviews,
                       github_.ListReviews(ctx, ref));
  // Publications recorded before the commit and body were kept were sent on their head,
  // with the general drafts' bodies in draft order.
  const std::string commit = base::toLowerASCII(u.CommitSHA.value_or(u.HeadSHA));
  std::string body;
  if (u.Body) {
    body = *u.Body;
  } else {
    std::vector<std::string_view> bodies;
    for (const std::string& id : u.DraftIDs) {
      for (const domain::ReviewComment& c : session.Comments) {
        if (c.ID == id && c.Kind == domain::CommentGeneral) bodies.push_back(c.Body);
      }
    }
    body = base::join(bodies, "\n\n");
  }
  TAMBERLOW_TRY_ASSIGN(std::vector<InlineComment> sent, sentComments(u, session));
  std::sort(sent.begin(), sent.end());
  const base::Time earliest = u.CreatedAt.add(-kReviewClockSlack);
  for (const domain::PullRequestReview& r : reviews) {
    if (r.ID <= 0 || !base::equalFold(r.Author.Login, login) ||
        base::toLowerASCII(r.CommitSHA) != commit || r.Body != body ||
        !reviewOfEvent(u.Publication.Event, r.State) || r.SubmittedAt.isZero() ||
        r.SubmittedAt < earliest) {
      continue;
    }
    // A review another publication already holds is not this one's.
    TAMBERLOW_TRY_ASSIGN(bool taken, store_.ReviewIDRecorded(ctx, std::to_string(r.ID)));
    if (taken) continue;
    TAMBERLOW_TRY_ASSIGN(std::vector<domain::PullRequestReviewComment> comments,
                         github_.ListReviewComments(ctx, ref, r.ID));
    std::optional<std::vector<InlineComment>> listed = listedComments(comments);
    if (!listed) continue;
    std::sort(listed->begin(), listed->end());
    if (*listed == sent) return Found(r);
  }
  return Found();
}

}  // namespace tamberlow::app
