// The local store: one SQLite database opened with one connection, brought to the current
// schema by the embedded migrations, with settings, profile and the operations log. Every
// method but Open and Close takes a context that bounds the statements it runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/base/time.h"
#include "internal/domain/review.h"

struct sqlite3;

namespace tamberlow::persistence {

namespace sql {
class Conn;
}

// The process group an active analysis run's agent leads.
struct RunProcess {
  std::string RunID;
  int64_t Group = 0;
  int64_t StartTicks = 0;
};

inline const base::Error ErrNotFound = base::Error::sentinel("persistence: not found");
// A write that names a review session the store does not hold.
inline const base::Error ErrSessionNotFound = base::Error::sentinel("session not found");
// Starting an analysis run for a session that already has one queued, preparing or running.
inline const base::Error ErrAnalysisRunActive =
    base::Error::sentinel("analysis is already queued or running for this session");
inline const base::Error ErrSessionHasUnfinishedWork =
    base::Error::sentinel("review session has unfinished local work");
inline const base::Error ErrSessionNotArchived =
    base::Error::sentinel("review session is not archived");
// Starting an analysis run of a session that is archived.
inline const base::Error ErrSessionArchived = base::Error::sentinel("review session is archived");
inline const base::Error ErrPublicationInProgress =
    base::Error::sentinel("publication already in progress for one or more drafts");
inline const base::Error ErrPublicationNeedsReconciliation =
    base::Error::sentinel("publication outcome requires reconciliation");

// An unresolved publication as it was recorded before GitHub's call, for settling it: one
// whose outcome is not known ("publishing") is looked for on GitHub, one whose receipt is
// stored ("published") is finished locally. The commit, body and inline comments GitHub was
// sent are absent for publications recorded by earlier versions.
struct UnsettledPublication {
  domain::ReviewPublication Publication;
  std::string HeadSHA;
  std::optional<std::string> CommitSHA;
  std::optional<std::string> Body;
  // The "comments" list of the request, as JSON.
  std::optional<std::string> Comments;
  std::vector<std::string> DraftIDs;
  base::Time CreatedAt;
};
// Saving a comment under the ID of a comment that is no longer a draft, or that belongs to
// another session.
inline const base::Error ErrCommentNotEditable =
    base::Error::sentinel("comment is not an editable draft");
// Editing or deleting a draft that a "published" publication is waiting to mark published.
inline const base::Error ErrDraftReserved =
    base::Error::sentinel("draft is reserved by a published review");
// Saving a note under the ID of a note of another session.
inline const base::Error ErrNoteInOtherSession =
    base::Error::sentinel("note belongs to another review session");

// The store's connection waited out its busy time-out behind another program's lock on the
// database file, and the disk that holds the database has no room for a write. Every statement
// that fails so carries one of them (compared by identity), with SQLite's own words after it.
inline const base::Error ErrDatabaseBusy =
    base::Error::sentinel("another program is using Tamberlow's database");
inline const base::Error ErrDatabaseFull =
    base::Error::sentinel("the disk that holds Tamberlow's database is full");

// Open refuses, before it writes anything, a file that is not an SQLite database and a database
// that a newer version has migrated (it holds migrations this build does not know); the file is
// left exactly as it was.
inline const base::Error ErrNotADatabase =
    base::Error::sentinel("persistence: the file is not a database");
inline const base::Error ErrNewerDatabase =
    base::Error::sentinel("persistence: the database was written by a newer version of Tamberlow");

// The GitHub host: the host the GitHub client writes into every RepositoryRef, and so the first
// part of every repository key the store looks up from an owner or a selection.
inline constexpr std::string_view GitHubHost = domain::GitHubHost;

inline constexpr std::string_view SettingAnalysisProfile = "analysis_profile_v1";
inline constexpr std::string_view SettingArchiveRetention = "archive_retention_days_v1";
// The longest archive retention in days (about a hundred years); 0 keeps archived sessions.
inline constexpr int64_t MaxArchiveRetentionDays = 36500;
inline constexpr std::string_view SettingEnvironmentSnapshot = "environment_snapshot_v1";
inline constexpr std::string_view SettingAccessibleCatalogPrefix =
    "accessible_repository_catalog_v1:";
inline constexpr std::string_view SettingUpdateChannel = "softwareUpdate.channel";

// One row of the operations log.
struct Operation {
  std::string ID;
  std::string Kind;
  std::string Subject;
  std::string Status;
  std::string Detail;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

// The result of the inbox refresh write.
struct InboxRefreshStats {
  int64_t PullRequests = 0;   // summaries processed
  int64_t StaleSessions = 0;  // session rows marked stale
};

// One page of a catalogue search and the number of matches in all. Archived repositories are
// left out of the page but counted in the total.
struct AccessibleRepositorySearch {
  std::vector<domain::Repository> Repositories;
  int64_t Total = 0;
};

// Writes a consistent copy of the database file `path` to `to` (which must not exist), as it
// stands, without migrating or otherwise writing to it; another connection's writes wait up to
// five seconds.
base::Status CopyDatabaseFile(const std::string& path, const std::string& to);

class Store {
 public:
  // Opens (creating its folder, mode 0700, unless the path is ":memory:") and migrates the
  // database. Configuring the connection is bounded by ten seconds; the migrations are not,
  // since one that works over the stored data takes as long as there is data.
  static base::Expected<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database handle; later calls fail. Safe to call more than once.
  base::Status Close();

  // Settings: the value is stored as its JSON text.
  base::Status SetSettingJSON(const base::Context& ctx, std::string_view key,
                              const base::json::Value& value);
  // The stored JSON text of a setting; ErrNotFound (wrapped with "load setting") when missing.
  base::Expected<std::string> GetSettingText(const base::Context& ctx, std::string_view key);
  template <class T>
  base::Status SetSetting(const base::Context& ctx, std::string_view key, const T& value);
  template <class T>
  base::Status GetSetting(const base::Context& ctx, std::string_view key, T& destination);

  base::Status SaveAnalysisProfile(const base::Context& ctx, const domain::AnalysisProfile& p);
  base::Expected<domain::AnalysisProfile> GetAnalysisProfile(const base::Context& ctx);

  base::Status SaveOperation(const base::Context& ctx, Operation op);
  // The newest rows, at most `limit` (100 when limit <= 0).
  base::Expected<std::vector<Operation>> ListOperations(const base::Context& ctx, int64_t limit);

  // --- Review sessions ----------------------------------------------------------------------

  // Upserts the session's own columns (never its archive state); unset times become now.
  base::Status SaveSession(const base::Context& ctx, const domain::ReviewSession& session);
  // The session with its analysis, newest run, chapter progress, notes, comments, decisions and
  // progress. A missing session gives ErrNotFound inside the error; an analysis that no longer
  // reads is left out and the analysis status reads "failed".
  base::Expected<domain::ReviewSession> GetSession(const base::Context& ctx, const std::string& id);
  // The pull request's most recently updated session (ties: created later, then greater ID),
  // only while it is active; else ErrNotFound inside the error.
  base::Expected<domain::ReviewSession> LatestSessionForPullRequest(
      const base::Context& ctx, const domain::PullRequestRef& ref);
  // The active sessions, most recently updated first.
  base::Expected<std::vector<domain::ReviewSession>> ListSessions(const base::Context& ctx);
  // Marks stale (and brings back out of the archive) every session of the pull request pinned
  // to other revisions that is not yet stale or is archived; whether any changed.
  base::Expected<bool> MarkStaleIfChanged(const base::Context& ctx,
                                          const domain::PullRequestRef& ref,
                                          const std::string& baseSHA, const std::string& headSHA);
  // Writes only the session's pull request and update time, and only while the session still
  // pins these revisions; false (nothing written) when it pins others, ErrNotFound inside the
  // error when there is no such session. Statuses and staleness stay as they are.
  base::Expected<bool> SaveSessionPullRequest(const base::Context& ctx,
                                              const std::string& sessionID,
                                              const domain::PullRequest& pullRequest,
                                              const std::string& baseSHA,
                                              const std::string& headSHA,
                                              const base::Time& updatedAt);
  // Writes only the session's status and update time, on the same terms.
  base::Expected<bool> SetSessionStatus(const base::Context& ctx, const std::string& sessionID,
                                        const domain::SessionStatus& status,
                                        const std::string& baseSHA, const std::string& headSHA,
                                        const base::Time& updatedAt);

  // --- Archive and retention ----------------------------------------------------------------

  // 30 days when unset; a negative value or one above MaxArchiveRetentionDays is refused, when
  // saved and when read.
  base::Expected<domain::ArchiveRetention> GetArchiveRetention(const base::Context& ctx);
  base::Status SaveArchiveRetention(const base::Context& ctx,
                                    const domain::ArchiveRetention& retention);
  // Archives with reason "manual" or "approved" (an archived session keeps its first time and
  // reason), settles a queued or running analysis status and cancels the active runs.
  base::Status ArchiveSession(const base::Context& ctx, const std::string& sessionID,
                              const domain::ArchiveReason& reason);
  // An archived session becomes active again; ErrNotFound inside the error otherwise.
  base::Status RestoreSession(const base::Context& ctx, const std::string& sessionID);
  // Most recently archived first (ties: greater ID first).
  base::Expected<std::vector<domain::ReviewSession>> ListArchivedSessions(const base::Context& ctx);
  // The sessions archived at or before `at` less the retention in calendar days, oldest archive
  // first; none (and no query) with a retention of 0.
  base::Expected<std::vector<domain::ReviewSession>> ListArchivePurgeCandidates(
      const base::Context& ctx, const base::Time& at);
  // The same candidates' IDs alone, in the same order: the purge needs no more, and loading
  // every candidate's analysis would hold the connection for as long as that takes.
  base::Expected<std::vector<std::string>> ListArchivePurgeCandidateIDs(const base::Context& ctx,
                                                                        const base::Time& at);
  // Deletes an archived session with all its rows; refuses an active one
  // (ErrSessionNotArchived) and one with an active run or an unresolved publication
  // (ErrSessionHasUnfinishedWork).
  base::Status DeleteSession(const base::Context& ctx, const std::string& sessionID);

  // --- Reviewer work ------------------------------------------------------------------------

  base::Status SetChapterStatus(const base::Context& ctx, const std::string& sessionID,
                                const std::string& chapterID, const domain::ChapterStatus& status);
  // Rebuilds the session's progress for the given chapters: statuses kept by chapter ID, new
  // chapters "notReviewed", chapters gone lose theirs.
  base::Status ReconcileChapterProgress(const base::Context& ctx, const std::string& sessionID,
                                        const base::List<domain::ReviewChapter>& chapters);

  // Upserts; an update changes only the chapter, body and update time.
  base::Status SaveNote(const base::Context& ctx, const domain::ReviewNote& note);
  // The same, but an existing note of another session is refused with ErrNoteInOtherSession
  // inside the error and left unchanged.
  base::Status SaveNoteInSession(const base::Context& ctx, const domain::ReviewNote& note);
  base::Status DeleteNote(const base::Context& ctx, const std::string& noteID);
  // Oldest first.
  base::Expected<std::vector<domain::ReviewNote>> ListNotes(const base::Context& ctx,
                                                            const std::string& sessionID);

  // Inserts a new comment, or replaces a draft of the same session; any other existing comment
  // is refused with ErrCommentNotEditable inside the error, and a draft that a "published"
  // publication reserves with ErrDraftReserved.
  base::Status SaveComment(const base::Context& ctx, const domain::ReviewComment& comment);
  // Deletes a draft; a published, failed or missing comment is left alone without error. A draft
  // that a "published" publication reserves is refused with ErrDraftReserved inside the error.
  base::Status DeleteComment(const base::Context& ctx, const std::string& commentID);
  // Oldest first.
  base::Expected<std::vector<domain::ReviewComment>> ListComments(const base::Context& ctx,
                                                                  const std::string& sessionID);

  // "unreviewed" removes the decision; anything else is upserted.
  base::Status SaveJudgmentDecision(const base::Context& ctx,
                                    const domain::JudgmentDecision& decision);
  // Ordered by finding ID.
  base::Expected<std::vector<domain::JudgmentDecision>> ListJudgmentDecisions(
      const base::Context& ctx, const std::string& sessionID);

  // --- Analysis runs ------------------------------------------------------------------------

  // Inserts a run ("queued", "preparing" (the default) or "running") and sets the session's
  // analysis status; a second active run of the session fails in the database.
  base::Status StartAnalysisRun(const base::Context& ctx, const domain::AnalysisRun& run);
  // The oldest queued run (ties: smaller ID), now "preparing"; absent when there is none or
  // another caller took it first.
  base::Expected<std::optional<domain::AnalysisRun>> ClaimNextQueuedAnalysisRun(
      const base::Context& ctx);
  base::Status MarkAnalysisRunRunning(const base::Context& ctx, const std::string& runID);
  // Saves the analysis and completes the preparing or running run in one transaction. When the
  // analysed base or head is not what the session pins, or not what the stored pull request now
  // knows (compared without regard to case), the session is saved "stale" instead of "ready",
  // keeping its stale reason (StaleReasonRevisionsChanged when it has none).
  base::Status CompleteAnalysisRun(const base::Context& ctx, const std::string& runID,
                                   const domain::ReviewAnalysis& analysis,
                                   const domain::AnalysisCoverage& coverage);
  // Ends an active run as failed; the technical details are trimmed and cut to their last
  // 16384 bytes.
  base::Status FailAnalysisRun(const base::Context& ctx, const std::string& runID,
                               const domain::AnalysisFailure& failure,
                               const domain::AnalysisCoverage& coverage);
  base::Status CancelAnalysisRun(const base::Context& ctx, const std::string& runID,
                                 const domain::AnalysisCoverage& coverage);
  // Cancels the run only while it is still queued, in one conditional update, and settles its
  // session's analysis status as any cancellation does; whether it did (false, changing
  // nothing, when the run is unknown, was claimed meanwhile or has ended).
  base::Expected<bool> CancelQueuedAnalysisRun(const base::Context& ctx, const std::string& runID,
                                               const domain::AnalysisCoverage& coverage);
  // The session's newest run; absent when it has none.
  base::Expected<std::optional<domain::AnalysisRun>> LatestAnalysisRun(
      const base::Context& ctx, const std::string& sessionID);
  // A missing run gives ErrNotFound itself, unwrapped.
  base::Expected<domain::AnalysisRun> GetAnalysisRun(const base::Context& ctx,
                                                     const std::string& runID);
  // Newest first.
  base::Expected<std::vector<domain::AnalysisRun>> ListAnalysisRuns(const base::Context& ctx,
                                                                    const std::string& sessionID);
  // Records the process group that the run's agent leads and the leader's start time; kept
  // while the run is active.
  base::Status RecordAnalysisRunProcess(const base::Context& ctx, const std::string& runID,
                                        int64_t group, int64_t startTicks);
  // The recorded process groups of runs still preparing or running, oldest run first.
  base::Expected<std::vector<RunProcess>> ListActiveRunProcesses(const base::Context& ctx);
  // Fails the runs a previous process left preparing or running as "interrupted" and the
  // sessions that showed them running; the number of sessions changed. Queued runs stay.
  base::Expected<int64_t> RecoverInterruptedAnalyses(const base::Context& ctx);
  // Save an analysis outside a run: SaveCompletedAnalysis also rebuilds the chapter progress
  // and requires the session to exist.
  base::Status SaveAnalysis(const base::Context& ctx, const std::string& sessionID,
                            const domain::ReviewAnalysis& analysis);
  base::Status SaveCompletedAnalysis(const base::Context& ctx, const std::string& sessionID,
                                     const domain::ReviewAnalysis& analysis);

  // --- Sources and repositories -------------------------------------------------------------

  // Replaces every selection with the given ones, in one transaction.
  base::Status ReplaceSelections(const base::Context& ctx,
                                 const std::vector<domain::SourceSelection>& selections);
  // Ordered by kind, then key.
  base::Expected<std::vector<domain::SourceSelection>> ListSelections(const base::Context& ctx);
  // Drops the repository selections whose key ("owner/name") equals one given, ignoring case.
  base::Status RemoveRepositorySelections(const base::Context& ctx,
                                          const std::vector<std::string>& keys);

  base::Status UpsertRepositories(const base::Context& ctx,
                                  const std::vector<domain::Repository>& repositories);
  base::Status UpsertRepository(const base::Context& ctx, const domain::Repository& repository);
  // Every stored repository, by key.
  base::Expected<std::vector<domain::Repository>> ListRepositories(const base::Context& ctx);
  // The stored repositories that have a repository selection, enabled or not, by key.
  base::Expected<std::vector<domain::Repository>> ListSelectedRepositories(
      const base::Context& ctx);
  // At most `limit` (1 to 100, else 50) stored repositories of the owner that are not archived,
  // by key.
  base::Expected<std::vector<domain::Repository>> ListRepositoriesByOwner(const base::Context& ctx,
                                                                          const std::string& owner,
                                                                          int64_t limit);

  // Writes one page of a catalogue sync for the account (trimmed, lower-cased).
  base::Status UpsertAccessibleRepositories(const base::Context& ctx,
                                            const std::vector<domain::Repository>& repositories,
                                            const std::string& account, const std::string& syncID);
  // Removes the account's catalogue rows that the finished sync did not write.
  base::Status CompleteAccessibleRepositorySync(const base::Context& ctx,
                                                const std::string& account,
                                                const std::string& syncID);
  // The account's catalogue rows whose "owner/name description" holds the query (ASCII case
  // folded on both sides, wildcards taken literally), ordered by owner and name.
  base::Expected<AccessibleRepositorySearch> SearchAccessibleRepositories(
      const base::Context& ctx, const std::string& account, const std::string& query,
      int64_t offset, int64_t limit);

  // --- Pull requests and the inbox ----------------------------------------------------------

  base::Status UpsertPullRequest(const base::Context& ctx, const domain::PullRequest& pr);
  // Every stored pull request that decodes, the most recently written first (ties: GitHub's
  // update time, newest first, then repository key and number).
  base::Expected<std::vector<domain::PullRequest>> ListPullRequests(const base::Context& ctx);
  base::Expected<domain::PullRequest> GetPullRequest(const base::Context& ctx,
                                                     const domain::PullRequestRef& ref);
  // Stores the listed summaries (as summary-only pull requests) and marks stale every session
  // whose pull request now has other known revisions, in one transaction.
  base::Expected<InboxRefreshStats> RefreshInboxPullRequests(
      const base::Context& ctx, const std::vector<domain::PullRequestSummary>& summaries);
  // The inbox: every stored pull request whose latest session is not archived, with that
  // session's analysis status, progress, risk level and ID, in the order of ListPullRequests.
  base::Expected<std::vector<domain::PullRequestSummary>> ListPullRequestSummaries(
      const base::Context& ctx);
  // The session's risk level as its inbox row shows it: the highest among its analysis's risks
  // ("unknown" when it names none); absent without an analysis, or with one that does not read.
  base::Expected<std::optional<domain::RiskLevel>> SessionRiskLevel(const base::Context& ctx,
                                                                    const std::string& sessionID);

  // --- Review publications ------------------------------------------------------------------

  // Records a publication in "publishing", reserving its drafts; ErrPublicationInProgress
  // itself when a draft is reserved by another unresolved publication of the session. The
  // commit, body and inline comments (JSON) GitHub is sent are kept when given, for finding the
  // review again.
  base::Status StartReviewPublication(const base::Context& ctx, const std::string& token,
                                      const std::string& digest, const std::string& sessionID,
                                      const domain::PullRequestRef& ref, const std::string& headSHA,
                                      const std::string& event,
                                      const std::vector<std::string>& draftIDs,
                                      const std::optional<std::string>& commitSHA = std::nullopt,
                                      const std::optional<std::string>& body = std::nullopt,
                                      const std::optional<std::string>& comments = std::nullopt);
  // Ends a "publishing" publication that GitHub did not create as "failed", which frees its
  // drafts; ErrNotFound inside the error when no such publication is "publishing".
  base::Status FailReviewPublication(const base::Context& ctx, const std::string& token,
                                     const std::string& digest);
  // The unresolved publications: those whose outcome on GitHub is not known ("publishing") and
  // those whose receipt is stored but whose drafts are not yet marked ("published"), of one
  // session or of every session when the ID is empty, oldest first.
  base::Expected<std::vector<UnsettledPublication>> ListUnsettledReviewPublications(
      const base::Context& ctx, const std::string& sessionID);
  // Whether some publication already holds this GitHub review ID.
  base::Expected<bool> ReviewIDRecorded(const base::Context& ctx, const std::string& githubID);
  // Records GitHub's answer; the same receipt again succeeds, another one gives ErrNotFound
  // inside the error.
  base::Status RecordReviewPublicationReceipt(const base::Context& ctx, const std::string& token,
                                              const std::string& digest,
                                              const std::string& githubID,
                                              const std::string& githubURL);
  // Marks the drafts of a "published" publication published and moves it to "applied"; on an
  // applied one changes nothing. Returns the published comments in draft order.
  // ErrPublicationNeedsReconciliation itself while the outcome is unknown ("publishing").
  base::Expected<std::vector<domain::ReviewComment>> ApplyReviewPublication(
      const base::Context& ctx, const std::string& token, const std::string& digest);
  base::Expected<domain::ReviewPublication> GetReviewPublication(const base::Context& ctx,
                                                                 const std::string& token,
                                                                 const std::string& digest);
  // Sets a comment's status ("published" or "failed") and GitHub identity, whatever it was.
  base::Status SetCommentPublication(const base::Context& ctx, const std::string& commentID,
                                     const domain::CommentStatus& status,
                                     const std::string& githubID, const std::string& githubURL);

  // For tests: runs statements on the store's own connection (the pragmas that build a fault
  // of the store's own writes).
  base::Status execForTest(const base::Context& ctx, std::string_view sql);

  // The clock the store stamps rows with (tests replace it).
  void setClock(std::shared_ptr<base::Clock> clock) { clock_ = std::move(clock); }
  base::Time now() const { return clock_->now(); }

 protected:
  explicit Store(sqlite3* db);

  // Runs fn with the one connection held and bound to ctx. Callers wait their turn; a wait that
  // outlives the context gives up with the context's error.
  template <class F>
  auto withConn(const base::Context& ctx, F&& fn) -> decltype(fn(std::declval<sql::Conn&>()));

  base::Status acquire(const base::Context& ctx);
  void release();

  base::Status decodeSetting(std::string_view key, const std::string& text, base::json::Value& out);

 private:
  base::Status initialize(const base::Context& ctx);
  // The archive time (as stored text) at or before which a session is purged at `at`; none
  // with a retention of 0.
  base::Expected<std::optional<std::string>> purgeCutoff(const base::Context& ctx,
                                                         const base::Time& at);
  // Ends an active run as failed (with a failure) or cancelled (without).
  base::Status finishAnalysisRun(const base::Context& ctx, const std::string& runID,
                                 const std::optional<domain::AnalysisFailure>& failure,
                                 const domain::AnalysisCoverage& coverage);

  sqlite3* db_;
  std::unique_ptr<sql::Conn> conn_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ = false;    // guarded by mu_: a caller holds the connection
  bool closed_ = false;  // guarded by mu_
  std::shared_ptr<base::Clock> clock_;
};

// "name: err" (no error stays no error).
base::Error wrapErr(std::string_view name, const base::Error& err);
// The "no rows" of a single-row query becomes "name: persistence: not found"; anything else is
// wrapped with the name.
base::Error queryErr(std::string_view name, const base::Error& err);

// A LIKE pattern's literal text: backslash, "%" and "_" escaped with a backslash, for patterns
// that name the backslash as their escape character.
std::string escapeLike(std::string_view text);

// The store's column form of a time: UTC, nine fraction digits, "Z".
std::string encodeTime(const base::Time& t);
// Any RFC 3339 text; the zero time when it cannot be read.
base::Time decodeTime(std::string_view text);

}  // namespace tamberlow::persistence

#include "internal/persistence/store_inl.h"
