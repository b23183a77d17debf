// Publishing and thread replies: the previews held in memory, the review payload GitHub is
// sent, and the confirmations that re-check the pull request before anything is posted.
#include "app/publications.h"

#include <algorithm>
#include <set>

#include "app/archive.h"
#include "app/review_sessions.h"
#include "internal/base/json.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"

namespace tamberlow::app {

namespace {

using base::json::field;
using base::json::kOmitEmpty;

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
  std::erase_if(held, [&](const auto& entry) { return !(entry.second.preview.ExpiresAt > now); });
  while (held.size() >= kMaxPendingPreviews) {
    auto earliest = std::min_element(held.begin(), held.end(), [](const auto& a, const auto& b) {
      return a.second.preview.ExpiresAt < b.second.preview.ExpiresAt;
    });
    held.erase(earliest);
  }
  std::string token = pending.preview.Token;
  held.insert_or_assign(std::move(token), std::move(pending));
}

// Takes the held entry out in one step, so that a token confirms at most once.
template <class Pending>
std::optional<Pending> take(std::map<std::string, Pending>& held, const std::string& token) {
  auto it = held.find(token);
  if (it == held.end()) return std::nullopt;
  Pending pending = std::move(it->second);
  held.erase(it);
  return pending;
}

// What leaves a publication unsettled while its own confirmation is still in flight.
const base::Error kConfirmationInFlight = base::Error::sentinel(std::string(kPublishInProgress));

// Registers a confirmation's drafts for as long as it lives.
class DraftRegistration {
 public:
  DraftRegistration(std::mutex& mu, std::map<std::string, std::vector<std::string>>& registry,
                    std::string token, std::vector<std::string> draftIDs)
      : mu_(mu), registry_(registry), token_(std::move(token)) {
    std::lock_guard lock(mu_);
    registry_[token_] = std::move(draftIDs);
  }
  ~DraftRegistration() {
    std::lock_guard lock(mu_);
    registry_.erase(token_);
  }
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
  base::json::Value record = base::json::Value::object();
  record["Repository"] = preview.Repository;
  record["Number"] = preview.Number;
  record["HeadSHA"] = preview.HeadSHA;
  record["Items"] = base::json::toValue(preview.Items);
  record["Event"] = preview.Event;
  return base::sha256Hex(base::json::dump(record));
}

std::string threadReplyDigest(const ThreadReplyPreview& preview) {
  base::json::Value record = base::json::Value::object();
  record["Repository"] = preview.Repository;
  record["Number"] = preview.Number;
  record["HeadSHA"] = preview.HeadSHA;
  record["RootCommentID"] = preview.RootCommentID;
  record["Body"] = preview.Body;
  return base::sha256Hex(base::json::dump(record));
}

std::string reviewBody(const PublishPreview& preview) {
  std::vector<std::string_view> bodies;
  for (const PublishItem& item : preview.Items) {
    if (item.Kind == domain::CommentGeneral) bodies.push_back(item.Body);
  }
  return base::join(bodies, "\n\n");
}

namespace {

base::json::Value payloadComments(const PublishPreview& preview) {
  base::json::Value comments = base::json::Value::array();
  for (const PublishItem& item : preview.Items) {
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

std::string reviewComments(const PublishPreview& preview) {
  return base::json::dump(payloadComments(preview));
}

std::string buildReviewPayload(const PublishPreview& preview, std::string_view commitSHA) {
  base::json::Value comments = payloadComments(preview);
  base::json::Value payload = base::json::Value::object();
  payload["commit_id"] = commitSHA.empty() ? preview.HeadSHA : std::string(commitSHA);
  payload["body"] = reviewBody(preview);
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

  const std::set<std::string> wanted(draftIDs.begin(), draftIDs.end());
  std::vector<PublishItem> items;
  std::vector<domain::ReviewComment> drafts;
  for (const domain::ReviewComment& c : session.Comments) {
    if (!wanted.contains(c.ID) || c.Status != domain::CommentDraft) continue;
    PublishItem item{c.ID, c.Kind, c.Body, c.Path, c.StartLine, c.StartSide, c.Line, c.Side};
    if (c.Kind == domain::CommentInline) {
      TAMBERLOW_TRY_ASSIGN(
          InlineAnchor anchor,
          sessions_.normalizeInline(sessionID, c.Path,
                                    InlineAnchor{c.StartLine, c.StartSide, c.Line, c.Side}));
      item.StartLine = anchor.StartLine;
      item.StartSide = anchor.StartSide;
      item.Line = anchor.Line;
      item.Side = anchor.Side;
    }
    items.push_back(std::move(item));
    drafts.push_back(c);
  }
  if (items.size() != wanted.size() ||
      (normalized == domain::ReviewEventComment && items.empty())) {
    return base::fail(std::string(kDraftsUnavailable));
  }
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
  preview.Digest = publishDigest(preview);

  std::unique_lock lock(mu_);
  rememberPublishLocked(now, {preview, session.PullRequest.Ref, session.ID, std::move(drafts),
                              shownHeadSHA(session)});
  return preview;
}

void Publications::rememberPublishLocked(const base::Time& now, PendingPublish pending) {
  remember(publish_, now, std::move(pending));
}

base::Status Publications::DiscardPublishPreview(const std::string& token) {
  std::unique_lock lock(mu_);
  publish_.erase(token);
  return {};
}

// --- Review confirmation -----------------------------------------------------------------------

base::Expected<std::vector<domain::ReviewComment>> Publications::ConfirmPublish(
    const std::string& token, const std::string& digest) {
  base::Context ctx = appContext();
  std::optional<PendingPublish> pending;
  {
    std::unique_lock lock(mu_);
    pending = take(publish_, token);
  }
  if (!pending) {
    if (auto again = answerAgain(ctx, token, digest)) return std::move(*again);
    return confirmStoredPublish(ctx, token, digest);
  }
  return confirmHeldPublish(ctx, *pending, digest);
}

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
  if (held) (void)settlePublications(ctx, *held);
  std::lock_guard guard(confirmingMu_);
  if (draftConfirmingLocked(draftID)) return refused();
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
  if (digest != preview.Digest || clock_->now() > preview.ExpiresAt) {
    return base::fail(std::string(kPublishConfirmationInvalid));
  }
  TAMBERLOW_TRY_ASSIGN(github::PullRequestDetail fresh, github_.GetPullRequest(ctx, pending.ref));
  if (fresh.PullRequest.HeadSHA != preview.HeadSHA) {
    return base::fail(std::string(kPublishHeadMoved));
  }

  std::vector<std::string> draftIDs;
  for (const PublishItem& item : preview.Items) draftIDs.push_back(item.DraftID);
  std::vector<domain::ReviewComment> published;
  {
    // From here until the drafts are marked published, this process neither edits nor deletes
    // them; a change that landed before is caught by the comparison with what was previewed.
    DraftRegistration registration(confirmingMu_, confirmingDrafts_, preview.Token, draftIDs);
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
    auto start = [&] {
      return store_.StartReviewPublication(ctx, preview.Token, preview.Digest, pending.sessionID,
                                           pending.ref, preview.HeadSHA, preview.Event, draftIDs,
                                           commitSHA, reviewBody(preview), reviewComments(preview));
    };
    base::Status settled;
    if (preview.Event == domain::ReviewEventApprove) {
      // An approval may hold no drafts, so the store cannot tell it from an earlier approval
      // GitHub did not answer: that one is settled first, and while its outcome cannot be
      // learnt, no second approval is sent.
      TAMBERLOW_TRY_ASSIGN(std::vector<persistence::UnsettledPublication> unsettled,
                           store_.ListUnsettledReviewPublications(ctx, pending.sessionID));
      std::erase_if(unsettled, [](const persistence::UnsettledPublication& u) {
        return u.Publication.Event != domain::ReviewEventApprove;
      });
      if (!unsettled.empty()) settled = settlePublications(ctx, pending.sessionID);
      for (const persistence::UnsettledPublication& u : unsettled) {
        TAMBERLOW_TRY_ASSIGN(
            domain::ReviewPublication now,
            store_.GetReviewPublication(ctx, u.Publication.Token, u.Publication.Digest));
        if (now.State == domain::PublicationFailed) continue;
        if (now.State != domain::PublicationPublishing) return publishedEarlier(ctx, pending);
        bool unknown = !settled && !base::is(settled.error(), kConfirmationInFlight);
        return base::fail(std::string(unknown ? kPublicationUncertain : kPublishInProgress));
      }
    }
    base::Status started = start();
    if (!started && base::is(started.error(), persistence::ErrPublicationInProgress)) {
      // An earlier publication of these drafts that GitHub did not settle is settled first;
      // while its outcome cannot be learnt, nothing is sent again.
      settled = settlePublications(ctx, pending.sessionID);
      TAMBERLOW_TRY_ASSIGN(std::vector<domain::ReviewComment> now,
                           store_.ListComments(ctx, pending.sessionID));
      if (std::any_of(now.begin(), now.end(), [&](const domain::ReviewComment& c) {
            return c.Status == domain::CommentPublished &&
                   std::find(draftIDs.begin(), draftIDs.end(), c.ID) != draftIDs.end();
          })) {
        return publishedEarlier(ctx, pending);
      }
      started = start();
    }
    if (!started) {
      if (base::is(started.error(), persistence::ErrPublicationInProgress)) {
        bool unknown = !settled && !base::is(settled.error(), kConfirmationInFlight);
        return base::fail(std::string(unknown ? kPublicationUncertain : kPublishInProgress));
      }
      return base::fail(started.error());
    }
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
    TAMBERLOW_TRY_ASSIGN(ReviewReceipt receipt, decodeReviewReceipt(response));
    TAMBERLOW_TRY(store_.RecordReviewPublicationReceipt(ctx, preview.Token, preview.Digest,
                                                        std::to_string(receipt.ID), receipt.URL));
    TAMBERLOW_TRY_ASSIGN(published,
                         store_.ApplyReviewPublication(ctx, preview.Token, preview.Digest));
  }

  if (preview.Event == domain::ReviewEventApprove) {
    if (auto archived =
            archive_->archiveSession(pending.sessionID, std::string(domain::ArchiveApproved));
        !archived) {
      return base::fail(base::wrap(kPublishedNotArchived, archived.error()));
    }
  }
  return published;
}

base::Expected<std::vector<domain::ReviewComment>> Publications::confirmStoredPublish(
    const base::Context& ctx, const std::string& token, const std::string& digest) {
  // Read first for the session and the event; without it the publication is still finished,
  // but not archived.
  base::Expected<domain::ReviewPublication> publication =
      store_.GetReviewPublication(ctx, token, digest);
  base::Expected<std::vector<domain::ReviewComment>> applied =
      store_.ApplyReviewPublication(ctx, token, digest);
  if (!applied && publication &&
      base::is(applied.error(), persistence::ErrPublicationNeedsReconciliation)) {
    // GitHub is asked what became of it; found, it is applied by the settling. Whether it was
    // settled shows in its state: another publication of the session may have stayed open.
    (void)settlePublications(ctx, publication->SessionID);
    publication = store_.GetReviewPublication(ctx, token, digest);
    applied = store_.ApplyReviewPublication(ctx, token, digest);
  }
  if (!applied) {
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
  // Archiving again also repairs a local archive that failed or was cut short the first time.
  if (publication && publication->Event == domain::ReviewEventApprove) {
    if (auto archived =
            archive_->archiveSession(publication->SessionID, std::string(domain::ArchiveApproved));
        !archived) {
      return base::fail(base::wrap(kPublishedNotArchived, archived.error()));
    }
  }
  return std::move(*applied);
}

// --- Earlier confirmations ----------------------------------------------------------------------

base::Expected<std::vector<domain::ReviewComment>> Publications::publishedDrafts(
    const base::Context& ctx, const std::string& sessionID,
    const std::vector<std::string>& draftIDs) {
  TAMBERLOW_TRY_ASSIGN(domain::ReviewSession session, store_.GetSession(ctx, sessionID));
  std::vector<domain::ReviewComment> published;
  for (const std::string& id : draftIDs) {
    for (const domain::ReviewComment& c : session.Comments) {
      if (c.ID == id && c.Status == domain::CommentPublished) published.push_back(c);
    }
  }
  return published;
}

base::Expected<std::vector<domain::ReviewComment>> Publications::publishedEarlier(
    const base::Context& ctx, const PendingPublish& pending) {
  const PublishPreview& preview = pending.preview;
  EarlierAnswer answer{preview.Digest, pending.sessionID, preview.Event, {}, 0};
  for (const PublishItem& item : preview.Items) answer.draftIDs.push_back(item.DraftID);
  {
    std::unique_lock lock(mu_);
    answer.order = ++answers_;
    answeredEarlier_.insert_or_assign(preview.Token, answer);
    while (answeredEarlier_.size() > kMaxPendingPreviews) {
      answeredEarlier_.erase(std::min_element(
          answeredEarlier_.begin(), answeredEarlier_.end(),
          [](const auto& a, const auto& b) { return a.second.order < b.second.order; }));
    }
  }
  std::optional<base::Expected<std::vector<domain::ReviewComment>>> answered =
      answerAgain(ctx, preview.Token, preview.Digest);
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
      answer = it->second;
    }
  }
  if (!answer) return std::nullopt;
  base::Expected<std::vector<domain::ReviewComment>> published =
      publishedDrafts(ctx, answer->sessionID, answer->draftIDs);
  if (!published) {
    if (base::is(published.error(), persistence::ErrNotFound)) {
      return base::fail(std::string(kPublishConfirmationInvalid));
    }
    return base::fail(published.error());
  }
  // An approval is on GitHub: the session goes to the archive, as after any approval.
  if (answer->event == domain::ReviewEventApprove) {
    if (auto archived =
            archive_->archiveSession(answer->sessionID, std::string(domain::ArchiveApproved));
        !archived) {
      return base::fail(base::wrap(kPublishedNotArchived, archived.error()));
    }
  }
  return published;
}

// --- Settling unresolved publications ---------------------------------------------------------

namespace {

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
    base::Status settled = u.Publication.State == domain::PublicationPublished
                               ? finishReceived(ctx, u)
                               : settleFromGitHub(ctx, u, login);
    if (!settled && !firstError) firstError = settled.error();
  }
  if (firstError) return base::fail(*firstError);
  return {};
}

base::Status Publications::finishReceived(const base::Context& ctx,
                                          const persistence::UnsettledPublication& u) {
  const domain::ReviewPublication& p = u.Publication;
  TAMBERLOW_TRY(store_.ApplyReviewPublication(ctx, p.Token, p.Digest));
  if (p.Event == domain::ReviewEventApprove) {
    if (auto archived = archive_->archiveSession(p.SessionID, std::string(domain::ArchiveApproved));
        !archived) {
      return base::fail(base::wrap(kPublishedNotArchived, archived.error()));
    }
  }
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
  persistence::UnsettledPublication received = u;
  received.Publication.State = std::string(domain::PublicationPublished);
  return finishReceived(ctx, received);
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
  auto root = byID(found->ReplyToID > 0 ? found->ReplyToID : found->ID);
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
  if (!pending || digest != pending->preview.Digest || clock_->now() > pending->preview.ExpiresAt) {
    return base::fail(std::string(kReplyConfirmationInvalid));
  }
  const ThreadReplyPreview& preview = pending->preview;
  TAMBERLOW_TRY_ASSIGN(github::PullRequestDetail fresh, github_.GetPullRequest(ctx, pending->ref));
  if (fresh.PullRequest.HeadSHA != preview.HeadSHA) return base::fail(std::string(kReplyHeadMoved));
  const auto& comments = fresh.PullRequest.ReviewComments;
  if (std::none_of(comments.begin(), comments.end(),
                   [&](const domain::PullRequestReviewComment& c) {
                     return c.ID == preview.RootCommentID && c.ReplyToID == 0;
                   })) {
    return base::fail(std::string(kThreadUnavailable));
  }
  return github_.ReplyToReviewComment(ctx, pending->ref, preview.RootCommentID, preview.Body);
}

}  // namespace tamberlow::app
