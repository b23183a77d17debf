// Publishing and thread replies: the previews held in memory, the review payload GitHub is
// sent, and the confirmations that re-check the pull request before anything is posted.
#include "app/publications.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/archive.h"
#include "app/review_sessions.h"
#include "internal/base/json.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"

namespace tamberlow::app {

namespace {

using base::json::field;
using base::json::kOmitEmpty;

// The digest depends on this table as well as the JSON shown to callers: publishDigest serialises
// the items through it, so renaming a key or changing which fields are left out when empty gives
// the same content another digest. Publications stored under the old digest would then no longer
// match in answerAfterSettling.
const auto kPublishItem = std::make_tuple(
    field("draftId", &PublishItem::DraftID), field("kind", &PublishItem::Kind),
    field("body", &PublishItem::Body), field("path", &PublishItem::Path, kOmitEmpty),
    field("startLine", &PublishItem::StartLine),
    field("startSide", &PublishItem::StartSide, kOmitEmpty), field("line", &PublishItem::Line),
    field("side", &PublishItem::Side, kOmitEmpty));

const auto kPublishPreview = std::make_tuple(
    field("token", &PublishPreview::Token), field("digest", &PublishPreview::Digest),
    field("repository", &PublishPreview::Repository), field("number", &PublishPreview::Number),
    field("headSha", &PublishPreview::HeadSHA), field("items", &PublishPreview::Items),
    field("event", &PublishPreview::Event), field("expiresAt", &PublishPreview::ExpiresAt));

const auto kThreadReplyPreview = std::make_tuple(
    field("token", &ThreadReplyPreview::Token), field("digest", &ThreadReplyPreview::Digest),
    field("repository", &ThreadReplyPreview::Repository),
    field("number", &ThreadReplyPreview::Number), field("headSha", &ThreadReplyPreview::HeadSHA),
    field("rootCommentId", &ThreadReplyPreview::RootCommentID),
    field("rootAuthor", &ThreadReplyPreview::RootAuthor), field("path", &ThreadReplyPreview::Path),
    field("body", &ThreadReplyPreview::Body), field("expiresAt", &ThreadReplyPreview::ExpiresAt));

// GitHub's receipt as read: an absent or null "id" stays absent.
struct ReceiptJSON {
  std::optional<int64_t> ID;
  std::string URL;
};
const auto kReceiptJSON =
    std::make_tuple(field("id", &ReceiptJSON::ID), field("html_url", &ReceiptJSON::URL));
base::Status decodeValue(const base::json::Value& in, ReceiptJSON& out,
                         base::json::DecodeState& state) {
  return base::json::decodeObject(in, out, state, kReceiptJSON, "ReceiptJSON");
}

// Compares exactly, so the caller has to trim and upper-case the event first, as PrepareReview
// does.
bool validEvent(std::string_view event) {
  return event == domain::ReviewEventComment || event == domain::ReviewEventApprove ||
         event == domain::ReviewEventRequestChanges;
}

std::string repositoryName(const domain::PullRequestRef& ref) {
  return ref.Repository.Owner + "/" + ref.Repository.Name;
}

// The held previews of one kind: expired ones go, then the earliest to expire while the map is
// full, and the new one is stored under its token.
template <class Pending>
void remember(std::map<std::string, Pending>& held, const base::Time& now, Pending pending) {
  // Written as a negation so that a preview expiring exactly at now goes too.
  std::erase_if(held, [&](const auto& entry) { return !(entry.second.preview.ExpiresAt > now); });
  // Runs until one place is free, so the map holds at most kMaxPendingPreviews once the new entry
  // is in. With a limit of 3 and 3 entries held, one is erased and the insert brings the count
  // back to 3. The limit must be at least 1, or this would look for the earliest entry of an empty
  // map.
  while (held.size() >= kMaxPendingPreviews) {
    auto earliest = std::min_element(held.begin(), held.end(), [](const auto& a, const auto& b) {
      return a.second.preview.ExpiresAt < b.second.preview.ExpiresAt;
    });
    held.erase(earliest);
  }
  // The key is copied out first because the preview that holds it is moved into the map by the
  // next statement.
  std::string token = pending.preview.Token;
  held.insert_or_assign(std::move(token), std::move(pending));
}

// Takes the held entry out in one step, so that a token confirms at most once.
template <class Pending>
std::optional<Pending> take(std::map<std::string, Pending>& held, const std::string& token) {
  // The caller holds mu_. Since the entry is gone whatever happens next, a confirmation that then
  // fails, on a wrong digest or a moved head for instance, has used its preview up.
  auto it = held.find(token);
  if (it == held.end()) return std::nullopt;
  Pending pending = std::move(it->second);
  held.erase(it);
  return pending;
}

// Registers a confirmation's drafts for as long as it lives.
class DraftRegistration {
 public:
  // The mutex is held while the entry is added and again while it is removed, not in between, so a
  // confirmation can wait for GitHub without blocking draft writes or other confirmations. Those
  // see the registry entry instead.
  DraftRegistration(std::mutex& mu, std::map<std::string, std::vector<std::string>>& registry,
                    std::string token, std::vector<std::string> draftIDs)
      : mu_(mu), registry_(registry), token_(std::move(token)) {
    std::lock_guard lock(mu_);
    registry_[token_] = std::move(draftIDs);
  }
  ~DraftRegistration() {
    std::lock_guard lock(mu_);
    // Runs on every way out of the confirmation, early error returns included, so drafts do not
    // stay locked after it ends.
    registry_.erase(token_);
  }
  // A copy would erase the token when it was destroyed and open the drafts to edits while the
  // original confirmation was still running.
  DraftRegistration(const DraftRegistration&) = delete;
  DraftRegistration& operator=(const DraftRegistration&) = delete;

 private:
  std::mutex& mu_;
  std::map<std::string, std::vector<std::string>>& registry_;
  std::string token_;
};

}  // namespace

TAMBERLOW_JSON_DEFINE(PublishItem, kPublishItem)
TAMBERLOW_JSON_DEFINE(PublishPreview, kPublishPreview)
TAMBERLOW_JSON_DEFINE(ThreadReplyPreview, kThreadReplyPreview)

std::string publishDigest(const PublishPreview& preview) {
  // Token, ExpiresAt and the digest itself are left out, so two previews of the same content have
  // the same digest. answerAfterSettling relies on that to recognise an earlier publication as
  // this very content. The order of the items does count.
  base::json::Value record = base::json::Value::object();
  record["Repository"] = preview.Repository;
  record["Number"] = preview.Number;
  record["HeadSHA"] = preview.HeadSHA;
  record["Items"] = base::json::toValue(preview.Items);
  record["Event"] = preview.Event;
  return base::sha256Hex(base::json::dump(record));
}

// RootAuthor and Path are left out as well as the token and expiry: PrepareThreadReply takes both
// from the root comment, which RootCommentID already identifies.
std::string threadReplyDigest(const ThreadReplyPreview& preview) {
  base::json::Value record = base::json::Value::object();
  record["Repository"] = preview.Repository;
  record["Number"] = preview.Number;
  record["HeadSHA"] = preview.HeadSHA;
  record["RootCommentID"] = preview.RootCommentID;
  record["Body"] = preview.Body;
  return base::sha256Hex(base::json::dump(record));
}

// Joins the general drafts in item order with a blank line between them: "First" and "Second" give
// "First\n\nSecond". The same text is recorded by StartReviewPublication and sent to GitHub, and
// settling later looks for a review with exactly this body, so both uses must go through this
// function. Without general drafts it is empty.
std::string reviewBody(const PublishPreview& preview) {
  std::vector<std::string_view> bodies;
  for (const PublishItem& item : preview.Items) {
    if (item.Kind == domain::CommentGeneral) bodies.push_back(item.Body);
  }
  return base::join(bodies, "\n\n");
}

namespace {

// Builds the list both for the payload and for the record kept in the store. Settling compares
// that record with what GitHub lists, so the two must not be built separately.
base::json::Value payloadComments(const PublishPreview& preview) {
  base::json::Value comments = base::json::Value::array();
  for (const PublishItem& item : preview.Items) {
    // General drafts travel in the review body instead, and an item without a line has no place in
    // the diff to attach to.
    if (item.Kind == domain::CommentGeneral || !item.Line) continue;
    base::json::Value c = base::json::Value::object();
    c["path"] = item.Path;
    if (item.StartLine) c["start_line"] = *item.StartLine;
    if (!item.StartSide.empty()) c["start_side"] = item.StartSide;
    c["line"] = *item.Line;
    c["side"] = item.Side;
    c["body"] = item.Body;
    comments.push_back(std::move(c));
  }
  return comments;
}

}  // namespace

// With no inline comments this is an empty JSON array rather than an empty string, which
// sentComments reads as a publication known to have sent none.
std::string reviewComments(const PublishPreview& preview) {
  return base::json::dump(payloadComments(preview));
}

std::string buildReviewPayload(const PublishPreview& preview, std::string_view commitSHA) {
  base::json::Value comments = payloadComments(preview);
  base::json::Value payload = base::json::Value::object();
  payload["commit_id"] = commitSHA.empty() ? preview.HeadSHA : std::string(commitSHA);
  payload["body"] = reviewBody(preview);
  // GitHub keeps a review sent without an event as a pending draft, so an empty one is sent as a
  // plain comment review.
  payload["event"] =
      preview.Event.empty() ? std::string(domain::ReviewEventComment) : preview.Event;
  if (!comments.empty()) payload["comments"] = std::move(comments);
  return base::json::dump(payload);
}

base::Expected<ReviewReceipt> decodeReviewReceipt(std::string_view response) {
  base::Expected<base::json::Value> value = base::json::parse(response);
  ReceiptJSON receipt;
  // A receipt without a usable id would mark the drafts published under an id GitHub never gave.
  if (!value || !value->is_object() || !base::json::fromValue(*value, receipt) || !receipt.ID ||
      *receipt.ID <= 0) {
    return base::fail(std::string(kMalformedReceipt));
  }
  return ReviewReceipt{*receipt.ID, receipt.URL};
}

// Compares the draft as it was stored when previewed, not the preview's item, whose anchor may
// have been normalised. A draft published or otherwise no longer in draft status fails even when
// its text is unchanged.
bool sameDraft(const domain::ReviewComment& previewed, const domain::ReviewComment& stored) {
  return stored.Status == domain::CommentDraft && stored.Kind == previewed.Kind &&
         stored.Body == previewed.Body && stored.Path == previewed.Path &&
         stored.StartLine == previewed.StartLine && stored.StartSide == previewed.StartSide &&
         stored.Line == previewed.Line && stored.Side == previewed.Side;
}

// --- Review previews ---------------------------------------------------------------------------

Publications::Publications(persistence::Store& store, github::Client& github,
                           std::shared_ptr<base::Clock> clock, ReviewSessions& sessions,
                           AppHooks hooks)
    : store_(store),
      github_(github),
      clock_(std::move(clock)),
      sessions_(sessions),
      hooks_(std::move(hooks)) {}

// Must be called before an approval can be applied, since applyPublished uses the pointer without
// a check. The archive stays owned by the caller and has to outlive its use here.
void Publications::setArchive(Archive& archive) { archive_ = &archive; }

base::Expected<PublishPreview> Publications::PreparePublish(
    const std::string& sessionID, const std::vector<std::string>& draftIDs) {
  return PrepareReview(sessionID, draftIDs, std::string(domain::ReviewEventComment));
}

base::Expected<PublishPreview> Publications::PrepareReview(const std::string& sessionID,
                                                           const std::vector<std::string>& draftIDs,
                                                           const std::string& event) {
  std::string normalized = base::toUpperASCII(base::trimSpace(event));
  if (!validEvent(normalized)) return base::fail(std::string(kInvalidReviewEvent));
  TAMBERLOW_TRY_ASSIGN(domain::ReviewSession session, store_.GetSession(appContext(), sessionID));

  // A set, so an ID given twice counts once when the number of items found is compared with the
  // number wanted.
  const std::set<std::string> wanted(draftIDs.begin(), draftIDs.end());
  std::vector<PublishItem> items;
  std::vector<domain::ReviewComment> drafts;
  // Items follow the order of the session's comments, not of draftIDs. That order decides the
  // review body and the digest, so asking for the same drafts in another order gives the same
  // content.
  for (const domain::ReviewComment& c : session.Comments) {
    if (!wanted.contains(c.ID) || c.Status != domain::CommentDraft) continue;
    PublishItem item{c.ID, c.Kind, c.Body, c.Path, c.StartLine, c.StartSide, c.Line, c.Side};
    if (c.Kind == domain::CommentInline) {
      TAMBERLOW_TRY_ASSIGN(
          InlineAnchor anchor,
          sessions_.normalizeInline(sessionID, c.Path,
                                    InlineAnchor{c.StartLine, c.StartSide, c.Line, c.Side}));
      // The item carries the normalised anchor, which is what the user is shown and what GitHub is
      // sent.
      item.StartLine = anchor.StartLine;
      item.StartSide = anchor.StartSide;
      item.Line = anchor.Line;
      item.Side = anchor.Side;
    }
    items.push_back(std::move(item));
    // Kept as stored, without the normalised anchor, because confirmHeldPublish compares it field
    // by field with the stored draft.
    drafts.push_back(c);
  }
  // Drafts skipped above show up here as a shortfall: of two wanted drafts with one already
  // published, one item remains and 1 != 2 refuses the whole preview instead of quietly publishing
  // less. An approval may go out with no drafts at all, but a comment review needs at least one.
  if (items.size() != wanted.size() ||
      (normalized == domain::ReviewEventComment && items.empty())) {
    return base::fail(std::string(kDraftsUnavailable));
  }
  // GitHub wants a body with a request for changes, and the body is made of general drafts alone;
  // inline comments do not count towards it.
  if (normalized == domain::ReviewEventRequestChanges &&
      std::none_of(items.begin(), items.end(), [](const PublishItem& item) {
        return item.Kind == domain::CommentGeneral && !base::isBlank(item.Body);
      })) {
    return base::fail(std::string(kRequestChangesNeedsGeneral));
  }

  PublishPreview preview;
  TAMBERLOW_TRY_ASSIGN(preview.Token, newID());
  preview.Repository = repositoryName(session.PullRequest.Ref);
  preview.Number = session.PullRequest.Ref.Number;
  preview.HeadSHA = session.HeadSHA;
  preview.Items = std::move(items);
  preview.Event = std::move(normalized);
  base::Time now = clock_->now().utc();
  preview.ExpiresAt = now.add(kPreviewLifetime);
  // Computed last, after each field it covers has been set.
  preview.Digest = publishDigest(preview);

  // Taken only now, so the session read and the anchor checks above do not hold up other callers.
  std::unique_lock lock(mu_);
  rememberPublishLocked(now, {preview, session.PullRequest.Ref, session.ID, std::move(drafts),
                              shownHeadSHA(session)});
  return preview;
}

// The caller holds mu_.
void Publications::rememberPublishLocked(const base::Time& now, PendingPublish pending) {
  remember(publish_, now, std::move(pending));
}

base::Status Publications::DiscardPublishPreview(const std::string& token) {
  std::unique_lock lock(mu_);
  // An unknown token is no error. A confirmation that has already taken the preview out is not
  // stopped by this.
  publish_.erase(token);
  return {};
}

// --- Review confirmation -----------------------------------------------------------------------

base::Expected<std::vector<domain::ReviewComment>> Publications::ConfirmPublish(
    const std::string& token, const std::string& digest) {
  base::Context ctx = appContext();
  std::optional<PendingPublish> pending;
  {
    // Held just for the removal: the confirmation goes on to ask GitHub and must not block the
    // other previews meanwhile. Of two confirmations of one token at the same time, one gets the
    // preview and the other takes the path below.
    std::unique_lock lock(mu_);
    pending = take(publish_, token);
  }
  // The preview may have been confirmed before, dropped, or lost with a restart. Answers
  // remembered from an earlier publication are tried first, because no publication was started in
  // the store under such a token; then the store is asked.
  if (!pending) {
    if (auto again = answerAgain(ctx, token, digest)) return std::move(*again);
    return confirmStoredPublish(ctx, token, digest);
  }
  return confirmHeldPublish(ctx, *pending, digest);
}

// The caller holds confirmingMu_ and must keep it for as long as it relies on the answer.
bool Publications::draftConfirmingLocked(const std::string& draftID) const {
  return std::any_of(confirmingDrafts_.begin(), confirmingDrafts_.end(), [&](const auto& entry) {
    return std::find(entry.second.begin(), entry.second.end(), draftID) != entry.second.end();
  });
}

base::Expected<std::optional<std::string>> Publications::unsettledSessionOf(
    const base::Context& ctx, const std::string& draftID) {
  TAMBERLOW_TRY_ASSIGN(std::vector<persistence::UnsettledPublication> unsettled,
                       store_.ListUnsettledReviewPublications(ctx, ""));
  for (const persistence::UnsettledPublication& u : unsettled) {
    if (std::find(u.DraftIDs.begin(), u.DraftIDs.end(), draftID) != u.DraftIDs.end()) {
      return std::optional<std::string>(u.Publication.SessionID);
    }
  }
  return std::optional<std::string>();
}

base::Status Publications::writeDraftUnlessConfirming(const std::string& draftID,
                                                      std::string_view action,
                                                      const std::function<base::Status()>& write) {
  base::Context ctx = appContext();
  auto refused = [&] {
    return base::fail(base::wrap(std::string(action), persistence::ErrDraftReserved));
  };
  // A draft of a publication GitHub did not answer may be on GitHub already: GitHub is asked
  // first, and while it cannot tell, the draft keeps the text that was sent.
  TAMBERLOW_TRY_ASSIGN(std::optional<std::string> held, unsettledSessionOf(ctx, draftID));
  // Done before confirmingMu_ is taken, since settlePublications locks that mutex itself and would
  // deadlock. Its result can be ignored: the second look below shows whether the draft is still
  // held.
  if (held) (void)settlePublications(ctx, *held);
  // Held through the write. A confirmation registers its drafts under the same mutex before it
  // reads them, so it either makes this write refuse or sees the text written here. The write
  // callback must not lock confirmingMu_ again.
  std::lock_guard guard(confirmingMu_);
  if (draftConfirmingLocked(draftID)) return refused();
  // Asked again because the settling may have closed the publication, or another may have been
  // started since the first look.
  TAMBERLOW_TRY_ASSIGN(held, unsettledSessionOf(ctx, draftID));
  if (held) {
    return base::fail(base::wrap(
        std::string(action),
        base::Error::withCause(std::string(kDraftAwaitsGitHub), persistence::ErrDraftReserved)));
  }
  return write();
}

base::Expected<std::vector<domain::ReviewComment>> Publications::confirmHeldPublish(
    const base::Context& ctx, const PendingPublish& pending, const std::string& digest) {
  const PublishPreview& preview = pending.preview;
  // A confirmation exactly at the expiry time still passes. The digest ties it to the content the
  // user saw, not just to the token.
  if (digest != preview.Digest || clock_->now() > preview.ExpiresAt) {
    return base::fail(std::string(kPublishConfirmationInvalid));
  }
  TAMBERLOW_TRY_ASSIGN(github::PullRequestDetail fresh, github_.GetPullRequest(ctx, pending.ref));
  if (fresh.PullRequest.HeadSHA != preview.HeadSHA) {
    return base::fail(std::string(kPublishHeadMoved));
  }

  std::vector<std::string> draftIDs;
  for (const PublishItem& item : preview.Items) draftIDs.push_back(item.DraftID);
  // From here until the drafts are marked published, this process neither edits nor deletes
  // them; a change that landed before is caught by the comparison with what was previewed.
  DraftRegistration registration(confirmingMu_, confirmingDrafts_, preview.Token, draftIDs);
  // Read after the registration above. Read before it, a draft could be edited between the
  // comparison and the registration, and GitHub would be sent the old text.
  TAMBERLOW_TRY_ASSIGN(std::vector<domain::ReviewComment> stored,
                       store_.ListComments(ctx, pending.sessionID));
  for (const domain::ReviewComment& previewed : pending.drafts) {
    auto now = std::find_if(stored.begin(), stored.end(),
                            [&](const domain::ReviewComment& c) { return c.ID == previewed.ID; });
    if (now == stored.end() || !sameDraft(previewed, *now)) {
      return base::fail(std::string(kDraftsUnavailable));
    }
  }

  const std::string commitSHA = pending.commitSHA.empty() ? preview.HeadSHA : pending.commitSHA;
  // Records the commit, body and inline comments before anything is sent, so that a publication
  // left without an answer can be looked for on GitHub by its content. It is a lambda because a
  // start refused for an earlier publication is tried once more after settling.
  auto start = [&] {
    return store_.StartReviewPublication(ctx, preview.Token, preview.Digest, pending.sessionID,
                                         pending.ref, preview.HeadSHA, preview.Event, draftIDs,
                                         commitSHA, reviewBody(preview), reviewComments(preview));
  };
  // The session's unsettled publications that stand in this one's way.
  auto earlier =
      [&](auto&& inTheWay) -> base::Expected<std::vector<persistence::UnsettledPublication>> {
    TAMBERLOW_TRY_ASSIGN(std::vector<persistence::UnsettledPublication> unsettled,
                         store_.ListUnsettledReviewPublications(ctx, pending.sessionID));
    std::erase_if(unsettled,
                  [&](const persistence::UnsettledPublication& u) { return !inTheWay(u); });
    return unsettled;
  };
  if (preview.Event == domain::ReviewEventApprove) {
    // An approval may hold no drafts, so the store cannot tell it from an earlier approval
    // GitHub did not answer: that one is settled first, and while its outcome cannot be
    // learnt, no second approval is sent.
    TAMBERLOW_TRY_ASSIGN(std::vector<persistence::UnsettledPublication> approvals,
                         earlier([](const persistence::UnsettledPublication& u) {
                           return u.Publication.Event == domain::ReviewEventApprove;
                         }));
    // The list was taken before settling on purpose: a settled publication is no longer unsettled,
    // so its outcome has to be looked up by the token and digest kept here.
    if (!approvals.empty()) {
      base::Status settled = settlePublications(ctx, pending.sessionID);
      if (auto answer = answerAfterSettling(ctx, pending, approvals, settled)) {
        return std::move(*answer);
      }
    }
  }
  base::Status started = start();
  if (!started && base::is(started.error(), persistence::ErrPublicationInProgress)) {
    // An earlier publication of these drafts that GitHub did not settle is settled first;
    // while its outcome cannot be learnt, nothing is sent again.
    TAMBERLOW_TRY_ASSIGN(
        std::vector<persistence::UnsettledPublication> holding,
        earlier([&](const persistence::UnsettledPublication& u) {
          return std::any_of(u.DraftIDs.begin(), u.DraftIDs.end(), [&](const std::string& id) {
            return std::find(draftIDs.begin(), draftIDs.end(), id) != draftIDs.end();
          });
        }));
    base::Status settled = settlePublications(ctx, pending.sessionID);
    if (auto answer = answerAfterSettling(ctx, pending, holding, settled)) {
      return std::move(*answer);
    }
    // Reached when settling showed that nothing of this preview is on GitHub, so the drafts may be
    // free again. Another publication can still have claimed them meanwhile, hence the second
    // check.
    started = start();
    if (!started && base::is(started.error(), persistence::ErrPublicationInProgress)) {
      return base::fail(std::string(inProgressText(settled)));
    }
  }
  // Nothing may be sent unless the start was recorded; without the record a lost answer from
  // GitHub could not be settled.
  TAMBERLOW_TRY(started);
  // A write GitHub refused, or one that never left, ends the publication as failed and frees
  // its drafts; any other failure leaves it "publishing", to be settled from GitHub later.
  base::Expected<std::string> posted =
      github_.PublishReview(ctx, pending.ref, buildReviewPayload(preview, commitSHA));
  if (!posted) {
    if (github::FindWriteRefused(posted.error())) {
      (void)store_.FailReviewPublication(ctx, preview.Token, preview.Digest);
    }
    return base::fail(posted.error());
  }
  const std::string& response = *posted;
  // GitHub has accepted the review by now. If its receipt cannot be read, the publication is not
  // marked failed but stays open, and settling can find the review by its content.
  TAMBERLOW_TRY_ASSIGN(ReviewReceipt receipt, decodeReviewReceipt(response));
  // Stored before the drafts are marked. If applying then fails, a later settling or a repeated
  // confirmation can finish from the receipt without sending the review again.
  TAMBERLOW_TRY(store_.RecordReviewPublicationReceipt(ctx, preview.Token, preview.Digest,
                                                      std::to_string(receipt.ID), receipt.URL));
  // Fills just the fields applyPublished reads.
  return applyPublished(ctx, domain::ReviewPublication{.Token = preview.Token,
                                                       .Digest = preview.Digest,
                                                       .SessionID = pending.sessionID,
                                                       .Event = preview.Event});
}

std::string_view Publications::inProgressText(const base::Status& settled) {
  // A settling that failed for any other reason than this process's own confirmation in flight
  // could not learn the outcome from GitHub.
  bool unknown = !settled && !base::is(settled.error(), kConfirmationInFlight);
  return unknown ? kPublicationUncertain : kPublishInProgress;
}

base::Expected<std::vector<domain::ReviewComment>> Publications::confirmStoredPublish(
    const base::Context& ctx, const std::string& token, const std::string& digest) {
  // Read first for the session and the event; without it the publication is still finished,
  // but not archived.
  base::Expected<domain::ReviewPublication> publication =
      store_.GetReviewPublication(ctx, token, digest);
  if (publication && publication->State == domain::PublicationPublishing) {
    // GitHub is asked what became of it; found, it is applied by the settling. Whether it was
    // settled shows in its state: another publication of the session may have stayed open.
    (void)settlePublications(ctx, publication->SessionID);
    // The state read before settling is out of date, and both the apply and the failed case below
    // depend on it.
    publication = store_.GetReviewPublication(ctx, token, digest);
  }
  base::Expected<std::vector<domain::ReviewComment>> applied =
      publication ? applyPublished(ctx, *publication)
                  : store_.ApplyReviewPublication(ctx, token, digest);
  if (!applied) {
    // An unknown token gets the same message as an expired or altered preview.
    if (base::is(applied.error(), persistence::ErrNotFound)) {
      return base::fail(std::string(kPublishConfirmationInvalid));
    }
    if (base::is(applied.error(), persistence::ErrPublicationNeedsReconciliation)) {
      return base::fail(std::string(kPublicationUncertain));
    }
    if (publication && publication->State == domain::PublicationFailed) {
      return base::fail(std::string(kPublicationNotCreated));
    }
    return base::fail(applied.error());
  }
  return applied;
}

// --- Publications GitHub has ---------------------------------------------------------------------

base::Expected<std::vector<domain::ReviewComment>> Publications::applyPublished(
    const base::Context& ctx, const domain::ReviewPublication& publication) {
  // The drafts are marked before the archive is tried, and a failed archive does not undo that.
  // The error then says the review is published, and confirming the same token again comes back
  // through here to retry the archiving.
  TAMBERLOW_TRY_ASSIGN(std::vector<domain::ReviewComment> published,
                       store_.ApplyReviewPublication(ctx, publication.Token, publication.Digest));
  // An approval on GitHub archives its session. Archiving again also repairs a local archive
  // that failed or was cut short the first time.
  if (publication.Event == domain::ReviewEventApprove) {
    if (auto archived =
            archive_->archiveSession(publication.SessionID, std::string(domain::ArchiveApproved));
        !archived) {
      return base::fail(base::wrap(kPublishedNotArchived, archived.error()));
    }
  }
  return published;
}

namespace {

// For example, 1 and "general" give "1 general comment", 3 and "inline" give "3 inline comments".
std::string counted(size_t n, std::string_view kind) {
  return fmt::format("{} {} {}", n, kind, n == 1 ? "comment" : "comments");
}

}  // namespace

// Decides whether the caller may still send. An empty optional means nothing of the preview is on
// GitHub and sending can go ahead; any value, success or error, is the final answer and nothing is
// sent. The earlier list must come from before the settling, and settled is that settling's
// result.
std::optional<base::Expected<std::vector<domain::ReviewComment>>> Publications::answerAfterSettling(
    const base::Context& ctx, const PendingPublish& pending,
    const std::vector<persistence::UnsettledPublication>& earlier, const base::Status& settled) {
  using Answer = base::Expected<std::vector<domain::ReviewComment>>;
  const PublishPreview& preview = pending.preview;
  bool unknown = false;
  std::set<std::string> eventsOnGitHub;
  for (const persistence::UnsettledPublication& u : earlier) {
    base::Expected<domain::ReviewPublication> now =
        store_.GetReviewPublication(ctx, u.Publication.Token, u.Publication.Digest);
    if (!now) return Answer(base::fail(now.error()));
    // A failed publication left no review on GitHub, so it does not stand in the way.
    if (now->State == domain::PublicationFailed) continue;
    if (now->State == domain::PublicationPublishing) {
      unknown = true;
      continue;
    }
    // Only a publication of this very content answers the confirmation as published.
    if (now->Digest == preview.Digest) return publishedEarlier(ctx, pending, *now);
    eventsOnGitHub.insert(now->Event);
  }
  // Checked after the loop, so a publication of this same content further down the list still
  // answers even when another one's outcome is unknown.
  if (unknown) return Answer(base::fail(std::string(inProgressText(settled))));

  // What GitHub has of the preview, whichever publication put it there, is applied already; the
  // rest was not sent.
  base::Expected<std::vector<domain::ReviewComment>> stored =
      store_.ListComments(ctx, pending.sessionID);
  if (!stored) return Answer(base::fail(stored.error()));
  size_t general = 0;
  size_t inlineComments = 0;
  for (const PublishItem& item : preview.Items) {
    bool published =
        std::any_of(stored->begin(), stored->end(), [&](const domain::ReviewComment& c) {
          return c.ID == item.DraftID && c.Status == domain::CommentPublished;
        });
    if (published) continue;
    ++(item.Kind == domain::CommentGeneral ? general : inlineComments);
  }
  // Both tests are needed. An approval without drafts has 0 unsent of 0 items, so the count alone
  // would let a second approval through when an earlier one with other content is on GitHub; the
  // set of events stops it. If 2 of 3 items remain, the count stops it.
  if (eventsOnGitHub.empty() && general + inlineComments == preview.Items.size()) {
    return std::nullopt;  // none of it is on GitHub: it can be sent
  }
  std::vector<std::string> notSent;
  // A plain comment review has no verdict of its own to miss; its comments are counted separately
  // below.
  if (preview.Event != domain::ReviewEventComment && !eventsOnGitHub.contains(preview.Event)) {
    notSent.push_back(preview.Event == domain::ReviewEventApprove ? "the approval"
                                                                  : "the request for changes");
  }
  if (general > 0) notSent.push_back(counted(general, "general"));
  if (inlineComments > 0) notSent.push_back(counted(inlineComments, "inline"));
  // All of it reached GitHub, but through publications with other content, so it cannot be
  // reported as this confirmation's success.
  if (notSent.empty()) return Answer(base::fail(std::string(kPublishedOtherwise)));
  // The last part is set aside to be joined with "and". An approval with one general and two
  // inline comments unsent reads "the approval, 1 general comment and 2 inline comments"; a single
  // part stands alone.
  std::string parts = notSent.back();
  if (notSent.size() > 1) {
    notSent.pop_back();
    parts = base::join(notSent, ", ") + " and " + parts;
  }
  return Answer(base::fail(fmt::format("{}; not sent: {}; make a new preview to send the rest",
                                       kPublishedInPart, parts)));
}

base::Expected<std::vector<domain::ReviewComment>> Publications::publishedEarlier(
    const base::Context& ctx, const PendingPublish& pending,
    const domain::ReviewPublication& earlier) {
  const PublishPreview& preview = pending.preview;
  {
    std::unique_lock lock(mu_);
    // Remembers the earlier publication under the new preview's token. The preview has been taken
    // out and nothing was started in the store under its token, so without this entry a repeated
    // confirmation would be called invalid.
    answeredEarlier_.insert_or_assign(preview.Token,
                                      EarlierAnswer{preview.Digest, earlier, ++answers_});
    // The map is ordered by token, so the running number tells which answer is oldest. The check
    // comes after the insert, hence > and not >=.
    while (answeredEarlier_.size() > kMaxPendingPreviews) {
      answeredEarlier_.erase(std::min_element(
          answeredEarlier_.begin(), answeredEarlier_.end(),
          [](const auto& a, const auto& b) { return a.second.order < b.second.order; }));
    }
  }
  std::optional<base::Expected<std::vector<domain::ReviewComment>>> answered =
      answerAgain(ctx, preview.Token, preview.Digest);
  // mu_ was released in between, so other confirmations may have pushed this entry out already.
  if (!answered) return base::fail(std::string(kPublishConfirmationInvalid));
  return std::move(*answered);
}

std::optional<base::Expected<std::vector<domain::ReviewComment>>> Publications::answerAgain(
    const base::Context& ctx, const std::string& token, const std::string& digest) {
  std::optional<EarlierAnswer> answer;
  {
    std::unique_lock lock(mu_);
    if (auto it = answeredEarlier_.find(token);
        it != answeredEarlier_.end() && it->second.digest == digest) {
      // Copied out so that the apply and any archiving below run without mu_.
      answer = it->second;
    }
  }
  // Also the case of a known token with another digest; ConfirmPublish then asks the store.
  if (!answer) return std::nullopt;
  base::Expected<std::vector<domain::ReviewComment>> published =
      applyPublished(ctx, answer->publication);
  if (!published && base::is(published.error(), persistence::ErrNotFound)) {
    return base::fail(std::string(kPublishConfirmationInvalid));
  }
  return published;
}

// Drops the previews still waiting for confirmation. One already being confirmed has left the map
// and goes on, and the remembered answers stay, as they concern publications GitHub already has.
void Publications::dropSessionPreviews(const std::string& sessionID) {
  std::unique_lock lock(mu_);
  std::erase_if(publish_, [&](const auto& entry) { return entry.second.sessionID == sessionID; });
  std::erase_if(threadReplies_,
                [&](const auto& entry) { return entry.second.sessionID == sessionID; });
}

// --- Thread replies ----------------------------------------------------------------------------

base::Expected<ThreadReplyPreview> Publications::PrepareThreadReply(const std::string& sessionID,
                                                                    int64_t commentID,
                                                                    const std::string& body) {
  // The limit is in bytes, so text outside ASCII reaches it with fewer characters. The body is
  // checked for being blank but kept as typed, without trimming.
  if (commentID <= 0 || base::isBlank(body) || body.size() > github::kMaxReplyBytes) {
    return base::fail(std::string(kInvalidReply));
  }
  TAMBERLOW_TRY_ASSIGN(domain::ReviewSession session, store_.GetSession(appContext(), sessionID));
  const base::List<domain::PullRequestReviewComment>& comments = session.PullRequest.ReviewComments;
  auto byID = [&](int64_t id) {
    return std::find_if(comments.begin(), comments.end(),
                        [&](const domain::PullRequestReviewComment& c) { return c.ID == id; });
  };
  auto found = byID(commentID);
  if (found == comments.end()) return base::fail(std::string(kThreadUnavailable));
  // GitHub takes replies on the first comment of a thread, not on another reply. Asked to reply to
  // comment 42, itself a reply to 40, this uses 40; asked about 40, it uses 40 itself.
  auto root = byID(found->ReplyToID > 0 ? found->ReplyToID : found->ID);
  // The root may be absent from the session's stored comments, or be marked as a reply itself; in
  // both cases there is no thread start to answer.
  if (root == comments.end() || root->ReplyToID != 0) {
    return base::fail(std::string(kThreadRootUnavailable));
  }

  ThreadReplyPreview preview;
  TAMBERLOW_TRY_ASSIGN(preview.Token, newID());
  preview.Repository = repositoryName(session.PullRequest.Ref);
  preview.Number = session.PullRequest.Ref.Number;
  preview.HeadSHA = session.HeadSHA;
  preview.RootCommentID = root->ID;
  preview.RootAuthor = root->Author.Login;
  preview.Path = root->Path;
  preview.Body = body;
  base::Time now = clock_->now().utc();
  preview.ExpiresAt = now.add(kPreviewLifetime);
  preview.Digest = threadReplyDigest(preview);

  std::unique_lock lock(mu_);
  rememberThreadReplyLocked(now, {preview, session.PullRequest.Ref, session.ID});
  return preview;
}

void Publications::rememberThreadReplyLocked(const base::Time& now, PendingThreadReply pending) {
  remember(threadReplies_, now, std::move(pending));
}

base::Status Publications::DiscardThreadReplyPreview(const std::string& token) {
  std::unique_lock lock(mu_);
  threadReplies_.erase(token);
  return {};
}

base::Expected<domain::PullRequestReviewComment> Publications::ConfirmThreadReply(
    const std::string& token, const std::string& digest) {
  base::Context ctx = appContext();
  std::optional<PendingThreadReply> pending;
  {
    std::unique_lock lock(mu_);
    pending = take(threadReplies_, token);
  }
  // The preview is used up even when this fails. Replies have no stored record to fall back on, so
  // a second confirmation of the same token ends here and does not post the reply twice.
  if (!pending || digest != pending->preview.Digest || clock_->now() > pending->preview.ExpiresAt) {
    return base::fail(std::string(kReplyConfirmationInvalid));
  }
  const ThreadReplyPreview& preview = pending->preview;
  TAMBERLOW_TRY_ASSIGN(github::PullRequestDetail fresh, github_.GetPullRequest(ctx, pending->ref));
  if (fresh.PullRequest.HeadSHA != preview.HeadSHA) return base::fail(std::string(kReplyHeadMoved));
  const auto& comments = fresh.PullRequest.ReviewComments;
  // The preview was made from the session's stored comments; the root may have been deleted on
  // GitHub since, so it is looked for again in the fresh pull request.
  if (std::none_of(comments.begin(), comments.end(),
                   [&](const domain::PullRequestReviewComment& c) {
                     return c.ID == preview.RootCommentID && c.ReplyToID == 0;
                   })) {
    return base::fail(std::string(kThreadUnavailable));
  }
  return github_.ReplyToReviewComment(ctx, pending->ref, preview.RootCommentID, preview.Body);
}

}  // namespace tamberlow::app
