// Publishing drafts as one GitHub review and replying to review threads, each in two steps: a
// preview that fixes what will be sent and hands out a one-time token with a digest of it, and a
// confirmation with that token and digest that re-checks the pull request and then sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/base/time.h"
#include "internal/domain/review.h"

namespace tamberlow::app {

// At most this many previews of each kind are held, each for kPreviewLifetime.
inline constexpr size_t kMaxPendingPreviews = 8;
inline constexpr std::chrono::seconds kPreviewLifetime{300};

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
inline constexpr std::string_view kPublishedEarlier =
    "an earlier confirmation already published these drafts on GitHub";
inline constexpr std::string_view kPublicationNotCreated =
    "GitHub did not publish the review; its drafts can be published again";
inline constexpr std::string_view kPublishedNotArchived =
    "review published but could not be archived locally";
inline constexpr std::string_view kInvalidReply = "reply must contain 1 to 65,536 characters";
inline constexpr std::string_view kThreadUnavailable = "review thread is no longer available";
inline constexpr std::string_view kThreadRootUnavailable =
    "review thread root is no longer available";
inline constexpr std::string_view kReplyConfirmationInvalid =
    "reply confirmation is invalid or expired";
inline constexpr std::string_view kReplyHeadMoved = "pull request changed; refresh before replying";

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
// "comments": one per inline item that has a line. Compact JSON.
std::string buildReviewPayload(const PublishPreview& preview, std::string_view commitSHA = {});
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

}  // namespace tamberlow::app
