// Publishing drafts as one GitHub review and replying to review threads, each in two steps: a
// preview that fixes what will be sent and hands out a one-time token with a digest of it, and a
// confirmation with that token and digest that re-checks the pull request and then sends.
//
// Publications owns the held review and reply previews, the confirmations in flight with their
// drafts, and the settling of publications whose outcome GitHub did not answer (defined in
// publication_settling.cpp). Two locks:
// - mu_ guards the held previews; it is never held across a store or GitHub call.
// - confirmingMu_ guards the drafts of the confirmations in flight; a draft write runs under it
//   (writeDraftUnlessConfirming), so it is taken before the store's connection.
// The two are never held together, and neither is held while App's own locks are taken, except
// App's shell-context lock, which is taken last.
//
// Calls out: the review sessions (normalizeInline) and the archive (archiveSession, after an
// approval), with neither lock held. The archive in turn takes mu_ (dropSessionPreviews) while it
// holds the analysis operations' start lock: so the order is the archive's start lock, then mu_,
// and mu_ is never held while the archive is called.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common.h"
#include "app/review_actions.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/base/time.h"
#include "internal/domain/review.h"
#include "internal/github/client.h"
#include "internal/persistence/store.h"

namespace tamberlow::app {

// At most this many previews of each kind are held, each for kPreviewLifetime.
inline constexpr size_t kMaxPendingPreviews = 8;
inline constexpr std::chrono::seconds kPreviewLifetime{300};
// A review GitHub submitted this long before a publication was recorded can still be that
// publication's: the two clocks need not agree.
inline constexpr std::chrono::minutes kReviewClockSlack{5};

inline constexpr std::string_view kInvalidReviewEvent = "invalid GitHub review event";
inline constexpr std::string_view kDraftsUnavailable = "one or more draft comments are unavailable";
inline constexpr std::string_view kRequestChangesNeedsGeneral =
    "request changes requires a selected general draft explaining the decision";
inline constexpr std::string_view kPublishConfirmationInvalid =
    "publish confirmation is invalid or expired";
inline constexpr std::string_view kPublishHeadMoved =
    "pull request changed; refresh before publishing";
inline constexpr std::string_view kPublishInProgress =
    "one or more drafts already have a publication in progress; try again once it has finished";
inline constexpr std::string_view kMalformedReceipt =
    "GitHub published the review but returned malformed confirmation";
inline constexpr std::string_view kPublicationUncertain =
    "publication outcome on GitHub is not yet known; it will be checked again on the next "
    "confirmation or refresh";
inline constexpr std::string_view kDraftAwaitsGitHub =
    "draft was sent to GitHub in a review whose outcome is not yet known; it will be checked "
    "again on the next save, confirmation or refresh";
inline constexpr std::string_view kPublicationNotCreated =
    "GitHub did not publish the review; its drafts can be published again";
// An earlier confirmation's publication that GitHub has holds part of what a confirmed preview
// would send: the answer goes on with "; not sent: " and what was not sent.
inline constexpr std::string_view kPublishedInPart =
    "an earlier confirmation already published part of this review on GitHub";
// An earlier confirmation's publication that GitHub has holds everything a confirmed preview
// would send, but is not that preview's content (another head, other anchors, more drafts).
inline constexpr std::string_view kPublishedOtherwise =
    "an earlier confirmation already published these drafts on GitHub in a review that differs "
    "from this preview; nothing was sent";
inline constexpr std::string_view kPublishedNotArchived =
    "review published but could not be archived locally";
inline constexpr std::string_view kInvalidReply = "reply must contain 1 to 65,536 characters";
inline constexpr std::string_view kThreadUnavailable = "review thread is no longer available";
inline constexpr std::string_view kThreadRootUnavailable =
    "review thread root is no longer available";
inline constexpr std::string_view kReplyConfirmationInvalid =
    "reply confirmation is invalid or expired";
inline constexpr std::string_view kReplyHeadMoved = "pull request changed; refresh before replying";

// What leaves a publication unsettled while its own confirmation is still in flight.
inline const base::Error kConfirmationInFlight =
    base::Error::sentinel(std::string(kPublishInProgress));

// One selected draft as it will be published; for an inline draft the anchor is the normalised
// one. Optional fields and empty texts are left out of its JSON.
struct PublishItem {
  std::string DraftID;
  domain::CommentKind Kind;
  std::string Body;
  std::string Path;
  std::optional<int64_t> StartLine;
  domain::DiffSide StartSide;
  std::optional<int64_t> Line;
  domain::DiffSide Side;
  bool operator==(const PublishItem&) const = default;
};

// What the page shows before a review is published, and confirms with its token and digest.
struct PublishPreview {
  std::string Token;
  std::string Digest;      // lower-case hexadecimal SHA-256 of the content (publishDigest)
  std::string Repository;  // owner "/" name
  int64_t Number = 0;
  std::string HeadSHA;
  std::vector<PublishItem> Items;  // in the order of the session's comments
  std::string Event;               // "COMMENT", "APPROVE" or "REQUEST_CHANGES"
  base::Time ExpiresAt;
  bool operator==(const PublishPreview&) const = default;
};

// What the page shows before a reply is posted into a review thread.
struct ThreadReplyPreview {
  std::string Token;
  std::string Digest;
  std::string Repository;
  int64_t Number = 0;
  std::string HeadSHA;
  int64_t RootCommentID = 0;  // GitHub's id of the thread's first comment
  std::string RootAuthor;
  std::string Path;
  std::string Body;  // exactly as given
  base::Time ExpiresAt;
  bool operator==(const ThreadReplyPreview&) const = default;
};

TAMBERLOW_JSON_DECLARE(PublishItem);
TAMBERLOW_JSON_DECLARE(PublishPreview);
TAMBERLOW_JSON_DECLARE(ThreadReplyPreview);

// A held review preview: what was shown, where it goes, and each selected draft as it was
// stored when the preview was made (a confirmation refuses drafts changed since).
struct PendingPublish {
  PublishPreview preview;
  domain::PullRequestRef ref;
  std::string sessionID;
  std::vector<domain::ReviewComment> drafts;
  // The head revision the inline anchors were checked against: the analysed head of a stale
  // analysed session, else the session's head. The review is made on it.
  std::string commitSHA;
};

struct PendingThreadReply {
  ThreadReplyPreview preview;
  domain::PullRequestRef ref;
  std::string sessionID;
};

// The digests: SHA-256 of the compact JSON of {"Repository", "Number", "HeadSHA", "Items",
// "Event"} (the items with their own keys), and of {"Repository", "Number", "HeadSHA",
// "RootCommentID", "Body"}, in lower-case hexadecimal.
std::string publishDigest(const PublishPreview& preview);
std::string threadReplyDigest(const ThreadReplyPreview& preview);

// The body of GitHub's create-review request: "commit_id" (the given commit, else the preview's
// head), "body" (reviewBody), "event" (COMMENT when empty) and, unless there are none,
// "comments" (reviewComments). Compact JSON.
std::string buildReviewPayload(const PublishPreview& preview, std::string_view commitSHA = {});
// The request's inline comments as a compact JSON list: one per inline item that has a line.
std::string reviewComments(const PublishPreview& preview);
// The review's own text: the general items' bodies joined by two line feeds.
std::string reviewBody(const PublishPreview& preview);

// GitHub's answer to a created review.
struct ReviewReceipt {
  int64_t ID = 0;
  std::string URL;
};

// Reads the answer as a JSON object whose "id" is a positive integer ("html_url" may be
// missing); anything else gives kMalformedReceipt.
base::Expected<ReviewReceipt> decodeReviewReceipt(std::string_view response);

// Whether a stored draft still equals the one a preview took: same kind, body, path and anchor,
// and still a draft.
bool sameDraft(const domain::ReviewComment& previewed, const domain::ReviewComment& stored);

class Archive;
class ReviewSessions;

class Publications {
 public:
  Publications(persistence::Store& store, github::Client& github,
               std::shared_ptr<base::Clock> clock, ReviewSessions& sessions, AppHooks hooks);
  Publications(const Publications&) = delete;
  Publications& operator=(const Publications&) = delete;

  // The archive that an approval archives its session through. It is made after the
  // publications (it asks them), so NewApp hands it over here once, before any operation runs.
  void setArchive(Archive& archive);

  // --- The page's operations; each runs under the app context. A preview is held in memory for
  // kPreviewLifetime (at most kMaxPendingPreviews of each kind) and its token confirms at most
  // once.

  // PrepareReview with the event "COMMENT".
  base::Expected<PublishPreview> PreparePublish(const std::string& sessionID,
                                                const std::vector<std::string>& draftIDs);
  // The selected drafts of the session as one review with the event (trimmed, upper-cased);
  // each inline draft's anchor is checked against the session's prepared diff.
  base::Expected<PublishPreview> PrepareReview(const std::string& sessionID,
                                               const std::vector<std::string>& draftIDs,
                                               const std::string& event);
  // Forgets a held review preview; never fails.
  base::Status DiscardPublishPreview(const std::string& token);
  // Publishes a held preview after re-checking the pull request, or finishes locally a
  // publication that GitHub already confirmed; the published comments. An approval archives its
  // session (Archive::archiveSession, reason "approved"). A confirmation held back by an earlier
  // publication that GitHub turns out to have is answered with that one's drafts only when it
  // held the same content; otherwise nothing is sent and the error names what was not
  // (answerAfterSettling).
  base::Expected<std::vector<domain::ReviewComment>> ConfirmPublish(const std::string& token,
                                                                    const std::string& digest);
  // A reply into the thread of any of its comments, addressed to the thread's root.
  base::Expected<ThreadReplyPreview> PrepareThreadReply(const std::string& sessionID,
                                                        int64_t commentID, const std::string& body);
  // Forgets a held reply preview; never fails.
  base::Status DiscardThreadReplyPreview(const std::string& token);
  // Posts a held reply after re-checking the pull request and the thread; nothing is stored.
  base::Expected<domain::PullRequestReviewComment> ConfirmThreadReply(const std::string& token,
                                                                      const std::string& digest);

  // --- For App, the review actions and the archive.

  // Drops every held review and reply preview of the session; takes mu_.
  void dropSessionPreviews(const std::string& sessionID);
  // Settles the unresolved publications of a session (of every session for an empty ID), as
  // their confirmation would have finished them: one whose receipt is stored ("published") has
  // its drafts marked published; one whose outcome on GitHub is not known ("publishing") is
  // looked up among the pull request's reviews (publishedReview) and becomes published with
  // that review, or failed when there is none. A settled approval archives its session. A
  // publication whose confirmation runs in this process is left alone. The first error that
  // left a publication unsettled (GitHub unreachable, for one) is returned after every
  // publication was tried.
  base::Status settlePublications(const base::Context& ctx, const std::string& sessionID);
  // Runs the draft's save or delete under confirmingMu_ unless a confirmation in flight
  // publishes the draft, or a publication GitHub has not answered holds it (settled first when
  // GitHub can tell); then the refusal is ErrDraftReserved wrapped in `action`.
  base::Status writeDraftUnlessConfirming(const std::string& draftID, std::string_view action,
                                          const std::function<base::Status()>& write);

 private:
  // Drop expired entries, then the earliest to expire while eight remain, and store the new one;
  // mu_ must be held.
  void rememberPublishLocked(const base::Time& now, PendingPublish pending);
  void rememberThreadReplyLocked(const base::Time& now, PendingThreadReply pending);
  base::Expected<std::vector<domain::ReviewComment>> confirmHeldPublish(
      const base::Context& ctx, const PendingPublish& pending, const std::string& digest);
  base::Expected<std::vector<domain::ReviewComment>> confirmStoredPublish(
      const base::Context& ctx, const std::string& token, const std::string& digest);
  // The answer of a confirmation that an earlier publication held back, once that one was
  // settled (the earlier publications the confirmation found in its way, and the settling's
  // outcome): none when GitHub has none of the preview, so that it can be sent. When one of them
  // that GitHub has holds this preview's content (the same digest), the confirmation is answered
  // with it (publishedEarlier). When GitHub has another, or some drafts are published, what it
  // has is applied and the answer is a failure naming what was not sent (kPublishedInPart).
  // While one of them is still unknown, kPublicationUncertain or kPublishInProgress.
  std::optional<base::Expected<std::vector<domain::ReviewComment>>> answerAfterSettling(
      const base::Context& ctx, const PendingPublish& pending,
      const std::vector<persistence::UnsettledPublication>& earlier, const base::Status& settled);
  // The refusal of a confirmation whose drafts are still held by an unsettled publication:
  // kPublicationUncertain when the settling could not learn its outcome, else
  // kPublishInProgress.
  static std::string_view inProgressText(const base::Status& settled);
  // The earlier publication of the preview's content, as a confirmation answers it
  // (applyPublished); the answer is kept for the token, so that confirming the same preview
  // again answers the same.
  base::Expected<std::vector<domain::ReviewComment>> publishedEarlier(
      const base::Context& ctx, const PendingPublish& pending,
      const domain::ReviewPublication& earlier);
  // The answer publishedEarlier gave the token again; none when it gave none (or the digest
  // differs).
  std::optional<base::Expected<std::vector<domain::ReviewComment>>> answerAgain(
      const base::Context& ctx, const std::string& token, const std::string& digest);
  // Applies a publication GitHub has, from every path that learns of one: its drafts marked
  // published (an applied one answers its comments again) and, after an approval, its session
  // archived with reason "approved" (a failure gives kPublishedNotArchived). The published
  // comments, in draft order.
  base::Expected<std::vector<domain::ReviewComment>> applyPublished(
      const base::Context& ctx, const domain::ReviewPublication& publication);
  // Looks a publication whose outcome is unknown up on GitHub and records what it finds; the
  // signed-in login is asked once per settling and kept in `login`.
  base::Status settleFromGitHub(const base::Context& ctx,
                                const persistence::UnsettledPublication& u,
                                std::optional<std::string>& login);
  // The pull request review that is the publication, none when GitHub has none: a submitted
  // review of the publication's kind by the signed-in account, on its commit, with its body,
  // submitted no earlier than the publication was recorded (less kReviewClockSlack), that no
  // other publication holds, and whose own comments (every page) are exactly the publication's
  // inline comments (path, line, side and body; no reply). An error when GitHub or the store
  // could not tell.
  base::Expected<std::optional<domain::PullRequestReview>> publishedReview(
      const base::Context& ctx, const persistence::UnsettledPublication& u,
      const domain::ReviewSession& session, const std::string& login);
  // The session of the publication GitHub has not answered that holds the draft, if any.
  base::Expected<std::optional<std::string>> unsettledSessionOf(const base::Context& ctx,
                                                                const std::string& draftID);
  // Whether a confirmation in flight publishes the draft; confirmingMu_ must be held.
  bool draftConfirmingLocked(const std::string& draftID) const;
  base::Context appContext() const { return hooks_.appContext(); }

  persistence::Store& store_;
  github::Client& github_;
  std::shared_ptr<base::Clock> clock_;
  // Checks inline anchors against the prepared diff.
  ReviewSessions& sessions_;
  AppHooks hooks_;
  // Set once by setArchive, before any operation runs; archives after an approval.
  Archive* archive_ = nullptr;

  // A confirmation answered with an earlier publication of its content.
  struct EarlierAnswer {
    std::string digest;  // the confirmed preview's
    domain::ReviewPublication publication;
    uint64_t order = 0;  // the answers' count when it was given
  };

  std::mutex mu_;
  std::map<std::string, PendingPublish> publish_;            // guarded by mu_: token -> preview
  std::map<std::string, PendingThreadReply> threadReplies_;  // guarded by mu_
  // The last kMaxPendingPreviews answers of publishedEarlier, by token.
  std::map<std::string, EarlierAnswer> answeredEarlier_;  // guarded by mu_
  uint64_t answers_ = 0;                                  // guarded by mu_
  // The drafts of the review confirmations in flight, by token. A draft save or delete checks
  // them and writes under this lock, and a confirmation registers under it before it records
  // its publication, so a save either lands first (and the confirmation sees the change) or is
  // refused. Taken without mu_ held, before the store.
  std::mutex confirmingMu_;
  std::map<std::string, std::vector<std::string>> confirmingDrafts_;  // guarded by confirmingMu_
};

}  // namespace tamberlow::app
