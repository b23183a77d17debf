// The string vocabularies every component passes around. Each is plain text; the values are
// exact and case-sensitive.
#pragma once

#include <string>
#include <string_view>

namespace tamberlow::domain {

using HarnessID = std::string;
// The aliases in this header are all std::string, so the compiler does not stop a value of one
// vocabulary from being put into another. A default field is empty, which is none of the listed
// values. The constants are string_views: they can be assigned to or compared with a std::string,
// but building one from them needs an explicit conversion.
inline constexpr std::string_view HarnessClaude = "claude";
inline constexpr std::string_view HarnessCodex = "codex";

using HarnessState = std::string;
// Three of these texts are also dependency states; unsupported exists for harnesses only.
inline constexpr std::string_view HarnessAvailable = "available";
inline constexpr std::string_view HarnessMissing = "missing";
inline constexpr std::string_view HarnessBroken = "broken";
inline constexpr std::string_view HarnessUnsupported = "unsupported";

using ContextTransport = std::string;
// HarnessCapabilities holds a list of these, while an AnalysisRun records a single one in a plain
// string field.
inline constexpr std::string_view ContextTransportTamberlowTools = "tamberlowTools";
inline constexpr std::string_view ContextTransportArtifactFiles = "artifactFiles";

using ReasoningLevel = std::string;

using AnalysisRunStatus = std::string;
// Status of one run, not of the session's analysis. The two vocabularies share queued, running and
// failed, but a finished run is completed where a finished analysis is ready, so comparing with
// the wrong set works for some values and fails for others.
inline constexpr std::string_view AnalysisRunQueued = "queued";
inline constexpr std::string_view AnalysisRunPreparing = "preparing";
inline constexpr std::string_view AnalysisRunRunning = "running";
inline constexpr std::string_view AnalysisRunCompleted = "completed";
inline constexpr std::string_view AnalysisRunFailed = "failed";
// Spelled with a double l; the text canceled would not match.
inline constexpr std::string_view AnalysisRunCancelled = "cancelled";

using AnalysisFailureCode = std::string;
// These codes use underscores, while most vocabularies here use camel case. A code travels in
// AnalysisFailure beside a retry action and a separate Retryable flag, so the code alone does not
// carry that advice.
inline constexpr std::string_view FailureInterrupted = "interrupted";
inline constexpr std::string_view FailureConfigurationRequired = "configuration_required";
inline constexpr std::string_view FailureHarnessUnavailable = "harness_unavailable";
inline constexpr std::string_view FailureUnsupportedCapability = "unsupported_capability";
inline constexpr std::string_view FailureInvalidProfile = "invalid_profile";
inline constexpr std::string_view FailureRetryRequiresReplan = "retry_requires_replan";
inline constexpr std::string_view FailureTimeout = "timeout";
inline constexpr std::string_view FailurePolicyViolation = "policy_violation";
inline constexpr std::string_view FailureMalformedStructuredOutput = "malformed_structured_output";
inline constexpr std::string_view FailureEvidenceValidationFailed = "evidence_validation_failed";
inline constexpr std::string_view FailureInputTooLarge = "input_too_large";
inline constexpr std::string_view FailureAuthenticationRequired = "authentication_required";
inline constexpr std::string_view FailureRateLimited = "rate_limited";
inline constexpr std::string_view FailureProviderUnavailable = "provider_unavailable";
inline constexpr std::string_view FailureProviderFailed = "provider_failed";
inline constexpr std::string_view FailureChecksFailed = "checks_failed";
inline constexpr std::string_view FailureChecksPending = "checks_pending";
inline constexpr std::string_view FailureContextAccessFailed = "context_access_failed";
inline constexpr std::string_view FailurePersistenceFailed = "persistence_failed";

using AnalysisRetryAction = std::string;
// What to do about a failure, kept apart from its code. In the tests both timeout and
// provider_failed come with retry, so one action can serve several codes.
inline constexpr std::string_view RetryActionRetry = "retry";
inline constexpr std::string_view RetryActionReplan = "replan";
inline constexpr std::string_view RetryActionChangeProfile = "changeProfile";
inline constexpr std::string_view RetryActionConfigure = "configure";
inline constexpr std::string_view RetryActionAuthenticate = "authenticate";

using Revision = std::string;
// Names the side of the change that an EvidenceReference's line numbers belong to. It is lower
// case and not interchangeable with the LEFT and RIGHT of DiffSide.
inline constexpr std::string_view RevisionBase = "base";
inline constexpr std::string_view RevisionHead = "head";

using SelectionKind = std::string;
inline constexpr std::string_view SelectionOrganization = "organization";
inline constexpr std::string_view SelectionRepository = "repository";

using Relationship = std::string;
// A pull request holds a list of these, so several can apply at once, such as selectedRepo
// together with authored. TestReference has a field named Relationship too, but that one holds a
// ValidationStatus.
inline constexpr std::string_view RelationshipSelectedRepo = "selectedRepo";
inline constexpr std::string_view RelationshipAuthored = "authored";
inline constexpr std::string_view RelationshipAssigned = "assigned";
inline constexpr std::string_view RelationshipReviewRequested = "reviewRequested";

using AnalysisStatus = std::string;
// Names here differ from the run statuses by one word: AnalysisRunning and AnalysisRunRunning hold
// the same text, yet belong to different fields.
inline constexpr std::string_view AnalysisNotStarted = "notStarted";
inline constexpr std::string_view AnalysisQueued = "queued";
inline constexpr std::string_view AnalysisRunning = "running";
inline constexpr std::string_view AnalysisReady = "ready";
inline constexpr std::string_view AnalysisFailed = "failed";
// ReviewSession also has an IsStale flag with its own reason, separate from this status.
inline constexpr std::string_view AnalysisStale = "stale";

using RiskLevel = std::string;
// Comparing these as strings does not order them by severity: alphabetically critical comes first,
// then high, low, medium and unknown. Sorting by risk needs an explicit rank.
inline constexpr std::string_view RiskLow = "low";
inline constexpr std::string_view RiskMedium = "medium";
inline constexpr std::string_view RiskHigh = "high";
inline constexpr std::string_view RiskCritical = "critical";
inline constexpr std::string_view RiskUnknown = "unknown";

using FileStatus = std::string;
inline constexpr std::string_view FileAdded = "added";
inline constexpr std::string_view FileModified = "modified";
inline constexpr std::string_view FileDeleted = "deleted";
inline constexpr std::string_view FileRenamed = "renamed";
inline constexpr std::string_view FileCopied = "copied";
// A single FileStatus holds one value, so binary takes the place of added, modified and the rest
// instead of adding to them.
inline constexpr std::string_view FileBinary = "binary";

using DiffLineKind = std::string;
inline constexpr std::string_view DiffLineContext = "context";
inline constexpr std::string_view DiffLineAdd = "add";
inline constexpr std::string_view DiffLineDelete = "delete";
// Git diffs mark a missing final newline with a line of its own. It is not content of either file,
// so it must not advance the line numbers.
inline constexpr std::string_view DiffLineNoNewline = "noNewline";

using ValidationStatus = std::string;
inline constexpr std::string_view ValidationValid = "valid";
inline constexpr std::string_view ValidationInvalid = "invalid";
// Differs from invalid: unverified does not say that a check failed, so testing for not valid
// lumps the two together.
inline constexpr std::string_view ValidationUnverified = "unverified";

using ClaimKind = std::string;
// A ReviewChapter already sorts claims into Facts, Inferences and Unknowns, and each claim repeats
// its kind here, so moving a claim between lists means changing both.
inline constexpr std::string_view ClaimFact = "fact";
inline constexpr std::string_view ClaimInference = "inference";
inline constexpr std::string_view ClaimUnknown = "unknown";

using ChapterStatus = std::string;
// ComputeProgress has separate counts for reviewed, blocked and needsClarification. This value and
// inProgress have none, so changing between these two leaves the progress as it was.
inline constexpr std::string_view ChapterNotReviewed = "notReviewed";
inline constexpr std::string_view ChapterInProgress = "inProgress";
inline constexpr std::string_view ChapterReviewed = "reviewed";
inline constexpr std::string_view ChapterBlocked = "blocked";
inline constexpr std::string_view ChapterNeedsClarification = "needsClarification";

using SessionStatus = std::string;
// There is no failed state: how the analysis went is kept in the session's AnalysisStatus, which
// also has a value spelled ready.
inline constexpr std::string_view SessionPreparing = "preparing";
inline constexpr std::string_view SessionReady = "ready";

using ArchiveReason = std::string;
// Goes with ArchivedAt in a ReviewSession; a session that is not archived has an empty reason and
// no key for it.
inline constexpr std::string_view ArchiveManual = "manual";
inline constexpr std::string_view ArchiveApproved = "approved";

using CommentKind = std::string;
inline constexpr std::string_view CommentGeneral = "general";
inline constexpr std::string_view CommentInline = "inline";

using CommentStatus = std::string;
inline constexpr std::string_view CommentDraft = "draft";
inline constexpr std::string_view CommentPublished = "published";
inline constexpr std::string_view CommentFailed = "failed";

using DiffSide = std::string;
// Upper case, as GitHub's API spells them: LEFT is the old side of a diff and RIGHT the new one.
inline constexpr std::string_view SideLeft = "LEFT";
inline constexpr std::string_view SideRight = "RIGHT";

using DependencyName = std::string;
inline constexpr std::string_view DependencyGit = "git";
inline constexpr std::string_view DependencyGH = "gh";
// Same text as HarnessCodex, so this tool is both a harness and a dependency; claude has no entry
// here.
inline constexpr std::string_view DependencyCodex = "codex";

using DependencyState = std::string;
inline constexpr std::string_view DependencyAvailable = "available";
inline constexpr std::string_view DependencyMissing = "missing";
inline constexpr std::string_view DependencyBroken = "broken";

// Why a changed file's diff was only previewed.
using DiffOmissionCategory = std::string;
// A ninth category must also be accepted by ValidDiffOmissionCategory below, which otherwise
// rejects it. Matching is exact, so Generated with a capital letter is not valid.
inline constexpr std::string_view OmissionGenerated = "generated";
inline constexpr std::string_view OmissionDocumentation = "documentation";
inline constexpr std::string_view OmissionExampleOrTest = "example_or_test";
inline constexpr std::string_view OmissionMetadata = "metadata";
inline constexpr std::string_view OmissionCoveredElsewhere = "covered_elsewhere";
inline constexpr std::string_view OmissionNotRelevant = "not_relevant";
inline constexpr std::string_view OmissionBudgetLimited = "budget_limited";
inline constexpr std::string_view OmissionOther = "other";

// True exactly when the value is one of the eight categories, byte for byte.
bool ValidDiffOmissionCategory(std::string_view category);

// Closed sets held in plain text fields.
inline constexpr std::string_view DispositionAccepted = "accepted";
inline constexpr std::string_view DispositionConcern = "concern";
inline constexpr std::string_view DispositionNeedsEvidence = "needsEvidence";
// JudgmentDecision names only the three values above for its Disposition; this one is not among
// them.
inline constexpr std::string_view DispositionUnreviewed = "unreviewed";

// Both texts also occur elsewhere: unknown is a risk level, a claim kind and an access state too,
// so a comparison with the wrong constant would still succeed.
inline constexpr std::string_view JudgmentKindRisk = "risk";
inline constexpr std::string_view JudgmentKindUnknown = "unknown";

inline constexpr std::string_view AccessUnknown = "unknown";
inline constexpr std::string_view AccessAvailable = "available";
inline constexpr std::string_view AccessDenied = "denied";
inline constexpr std::string_view AccessSSORequired = "ssoRequired";

// These are the events sent to GitHub with a review, not the states it reports back: an approval
// is sent as APPROVE but read as APPROVED.
inline constexpr std::string_view ReviewEventComment = "COMMENT";
inline constexpr std::string_view ReviewEventApprove = "APPROVE";
inline constexpr std::string_view ReviewEventRequestChanges = "REQUEST_CHANGES";

// Held in ReviewPublication.State. Published and applied are separate values, so code that looks
// for a successful end must consider both.
inline constexpr std::string_view PublicationPublishing = "publishing";
inline constexpr std::string_view PublicationPublished = "published";
inline constexpr std::string_view PublicationApplied = "applied";
inline constexpr std::string_view PublicationFailed = "failed";

// Lower case, like the URL schemes of the same names.
inline constexpr std::string_view GitProtocolSSH = "ssh";
inline constexpr std::string_view GitProtocolHTTPS = "https";

}  // namespace tamberlow::domain
