// Records of one review: the session and the reviewer's own work, the guided review that an
// analysis produces, analysis runs, failures, coverage and harness capabilities.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/domain/records.h"

namespace tamberlow::domain {

struct ChapterProgress {
  std::string ChapterID;
  ChapterStatus Status;
  Time UpdatedAt;
  bool operator==(const ChapterProgress&) const = default;
};

struct ReviewNote {
  std::string ID;
  std::string SessionID;
  std::string ChapterID;  // omitted when empty
  std::string Body;
  Time CreatedAt;
  Time UpdatedAt;
  bool operator==(const ReviewNote&) const = default;
};

struct ReviewComment {
  std::string ID;
  std::string SessionID;
  std::string ChapterID;  // omitted when empty
  CommentKind Kind;
  std::string Body;
  std::string Path;  // omitted when empty
  std::optional<int64_t> StartLine;
  DiffSide StartSide;  // omitted when empty
  std::optional<int64_t> Line;
  DiffSide Side;  // omitted when empty
  CommentStatus Status;
  std::string GitHubID;   // omitted when empty
  std::string GitHubURL;  // omitted when empty
  Time CreatedAt;
  Time UpdatedAt;
  bool operator==(const ReviewComment&) const = default;
};

struct JudgmentDecision {
  std::string SessionID;
  std::string FindingID;
  std::string Disposition;  // "accepted", "concern" or "needsEvidence"
  std::string Note;         // omitted when empty
  Time UpdatedAt;
  bool operator==(const JudgmentDecision&) const = default;
};

// One review publication as the store records it; its JSON keys are the field names.
struct ReviewPublication {
  std::string Token;
  std::string Digest;
  std::string SessionID;
  std::string Event;  // "COMMENT", "APPROVE" or "REQUEST_CHANGES"
  std::string State;  // "publishing", "published", "applied" or "failed"
  std::string GitHubID;
  std::string GitHubURL;
  bool operator==(const ReviewPublication&) const = default;
};

// --- The analysis document ---------------------------------------------------------------

struct EvidenceReference {
  std::string ID;
  std::string Path;
  std::string Revision;  // "base" or "head"
  int64_t StartLine = 0;
  int64_t EndLine = 0;
  std::string Symbol;  // omitted when empty
  std::string ValidationStatus;
  std::string ValidationMessage;  // omitted when empty
  bool operator==(const EvidenceReference&) const = default;
};

struct AffectedArea {
  std::string Name;
  std::string Description;
  List<EvidenceReference> Evidence;
  std::string ValidationStatus;
  std::string ValidationMessage;  // omitted when empty
  bool operator==(const AffectedArea&) const = default;
};

struct BehavioralChange {
  std::string ID;
  std::string Summary;
  std::string Before;
  std::string After;
  List<EvidenceReference> Evidence;
  std::string ValidationStatus;
  std::string ValidationMessage;  // omitted when empty
  bool operator==(const BehavioralChange&) const = default;
};

struct ReviewRisk {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string Level;  // RiskLevel
  List<EvidenceReference> Evidence;
  std::string ValidationStatus;
  std::string ValidationMessage;  // omitted when empty
  bool operator==(const ReviewRisk&) const = default;
};

struct Claim {
  std::string ID;
  std::string Kind;  // ClaimKind
  std::string Text;
  List<EvidenceReference> Evidence;
  std::string ValidationStatus;
  std::string ValidationMessage;  // omitted when empty
  bool operator==(const Claim&) const = default;
};

struct FileReference {
  std::string Path;
  std::string Description;
  std::string ValidationStatus;
  std::string ValidationMessage;  // omitted when empty
  bool operator==(const FileReference&) const = default;
};

struct SymbolReference {
  std::string Path;
  std::string Name;
  List<EvidenceReference> Evidence;
  bool operator==(const SymbolReference&) const = default;
};

struct TestReference {
  std::string ID;
  std::string Path;
  std::string Description;
  List<EvidenceReference> Evidence;
  std::string Relationship;  // ValidationStatus of the test reference
  bool operator==(const TestReference&) const = default;
};

struct SuggestedQuestion {
  std::string ID;
  std::string Text;
  std::string Rationale;
  List<EvidenceReference> Evidence;
  bool operator==(const SuggestedQuestion&) const = default;
};

struct ReviewObservation {
  std::string ID;
  std::string Title;
  std::string Description;
  List<EvidenceReference> Evidence;
  bool operator==(const ReviewObservation&) const = default;
};

struct ReviewJudgment {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string Kind;   // "risk" or "unknown"
  std::string Level;  // RiskLevel
  std::string GroupingRationale;
  List<ReviewObservation> Observations;
  bool operator==(const ReviewJudgment&) const = default;
};

struct ReviewChapter {
  std::string ID;
  int64_t Order = 0;
  std::string Title;
  std::string Description;
  std::string Purpose;
  std::string Status;  // ChapterStatus
  List<EvidenceReference> Evidence;
  List<FileReference> Files;
  List<SymbolReference> Symbols;
  List<BehavioralChange> BehavioralChanges;
  List<ReviewRisk> Risks;
  List<Claim> Facts;
  List<Claim> Inferences;
  List<Claim> Unknowns;
  List<TestReference> RelatedTests;
  List<SuggestedQuestion> SuggestedQuestions;
  bool operator==(const ReviewChapter&) const = default;
};

struct ValidationIssue {
  std::string Code;
  std::string Message;
  std::string EvidenceID;  // omitted when empty
  bool operator==(const ValidationIssue&) const = default;
};

struct ReviewAnalysis {
  int64_t SchemaVersion = 0;
  std::string BaseSHA;
  std::string HeadSHA;
  std::string Summary;
  List<EvidenceReference> SummaryEvidence;
  std::string SummaryValidation;  // ValidationStatus
  std::string SummaryMessage;     // omitted when empty
  List<AffectedArea> AffectedAreas;
  List<ReviewChapter> Chapters;
  List<BehavioralChange> BehavioralChanges;
  List<ReviewRisk> Risks;
  List<Claim> Facts;
  List<Claim> Inferences;
  List<Claim> Unknowns;
  List<ReviewJudgment> Judgments;  // omitted when empty
  Time CreatedAt;
  List<ValidationIssue> ValidationIssues;
  bool operator==(const ReviewAnalysis&) const = default;
};

// --- Analysis runs and harnesses -----------------------------------------------------------

struct AnalysisProfile {
  HarnessID Harness;
  std::string Model;
  ReasoningLevel Reasoning;
  bool operator==(const AnalysisProfile&) const = default;
};

struct AnalysisFailure {
  AnalysisFailureCode Code;
  std::string Title;
  std::string Message;
  AnalysisRetryAction Action;
  bool Retryable = false;
  std::string TechnicalDetails;  // omitted when empty
  bool operator==(const AnalysisFailure&) const = default;
};

struct DiffOmissionDecision {
  std::string Path;
  DiffOmissionCategory Category;
  std::string Reason;
  bool operator==(const DiffOmissionDecision&) const = default;
};

struct ContextAccess {
  std::string Kind;
  std::string Path;      // omitted when empty
  std::string Revision;  // omitted when empty
  int64_t StartLine = 0;  // omitted when empty
  int64_t EndLine = 0;    // omitted when empty
  int64_t Bytes = 0;      // omitted when empty
  Time At;
  bool operator==(const ContextAccess&) const = default;
};

struct AnalysisCoverage {
  int64_t ChangedFilesTotal = 0;
  int64_t DiffFilesFullyRead = 0;
  int64_t DiffFilesPartiallyRead = 0;
  int64_t DiffFilesPreviewed = 0;
  int64_t DiffFilesUnseen = 0;
  int64_t DiffFilesUnread = 0;
  int64_t DiffBytesTotal = 0;
  int64_t DiffBytesRead = 0;
  int64_t Segments = 0;
  List<std::string> OmittedPaths;
  List<std::string> PreviewedPaths;
  List<std::string> UnseenPaths;
  List<DiffOmissionDecision> PreviewDecisions;  // omitted when empty
  List<ContextAccess> Accesses;
  bool operator==(const AnalysisCoverage&) const = default;
};

struct AnalysisRun {
  std::string ID;
  std::string SessionID;
  AnalysisProfile Profile;
  std::string HarnessVersion;  // omitted when empty
  std::string ContextTransport;
  int64_t SchemaVersion = 0;
  std::string InputFingerprint;
  AnalysisCoverage Coverage;
  AnalysisRunStatus Status;
  std::optional<AnalysisFailure> Failure;
  Time StartedAt;
  std::optional<Time> CompletedAt;
  Time UpdatedAt;
  bool operator==(const AnalysisRun&) const = default;
};

struct ModelCapability {
  std::string ID;
  std::string Name;
  List<ReasoningLevel> ReasoningLevels;
  ReasoningLevel DefaultReasoningLevel;  // omitted when empty
  bool Recommended = false;
  bool operator==(const ModelCapability&) const = default;
};

struct HarnessLimits {
  int64_t MaxInputBytes = 0;   // omitted when empty
  int64_t MaxOutputBytes = 0;  // omitted when empty
  bool operator==(const HarnessLimits&) const = default;
};

struct HarnessCapabilities {
  HarnessID ID;
  std::string Name;
  std::string Version;  // omitted when empty
  HarnessState State;
  std::string Message;  // omitted when empty
  List<ModelCapability> Models;
  std::optional<ModelCapability> CustomModel;
  std::string DefaultModel;  // omitted when empty
  List<ContextTransport> ContextTransports;
  bool SupportsJSONSchema = false;
  bool EnforcesReadOnly = false;
  bool SupportsProgress = false;
  bool SupportsCancellation = false;
  HarnessLimits Limits;
  bool operator==(const HarnessCapabilities&) const = default;
};

// --- The session ---------------------------------------------------------------------------

// Why a session is stale when its pull request moved to other revisions after it was opened or
// analysed, and no more specific reason is known.
inline constexpr std::string_view StaleReasonRevisionsChanged =
    "Pull request revisions changed; existing notes, drafts, and progress were preserved.";

struct ReviewSession {
  std::string ID;
  ::tamberlow::domain::PullRequest PullRequest;
  std::string BaseSHA;
  std::string HeadSHA;
  SessionStatus Status;
  std::string AnalysisStatus;  // AnalysisStatus vocabulary
  std::optional<ReviewAnalysis> Analysis;
  std::optional<::tamberlow::domain::AnalysisRun> LatestAnalysisRun;
  // The run that produced the analysis (the latest completed one); its coverage is the
  // analysis's, whatever runs came after it.
  std::optional<::tamberlow::domain::AnalysisRun> AnalysisRun;
  List<ChapterProgress> Chapters;
  List<ReviewNote> Notes;
  List<ReviewComment> Comments;
  List<JudgmentDecision> Decisions;
  ReviewProgress Progress;
  bool IsStale = false;
  std::string StaleReason;  // omitted when empty
  std::optional<Time> ArchivedAt;
  std::string ArchiveReason;  // omitted when empty
  Time CreatedAt;
  Time UpdatedAt;
  bool operator==(const ReviewSession&) const = default;
};

// The counts of the chapter-progress entries: reviewed, blocked and needing clarification, and
// the reviewed share in whole percent, rounded down (0 without entries).
ReviewProgress ComputeProgress(const List<ChapterProgress>& chapters);

TAMBERLOW_JSON_DECLARE(ChapterProgress);
TAMBERLOW_JSON_DECLARE(ReviewNote);
TAMBERLOW_JSON_DECLARE(ReviewComment);
TAMBERLOW_JSON_DECLARE(JudgmentDecision);
TAMBERLOW_JSON_DECLARE(ReviewPublication);
TAMBERLOW_JSON_DECLARE(EvidenceReference);
TAMBERLOW_JSON_DECLARE(AffectedArea);
TAMBERLOW_JSON_DECLARE(BehavioralChange);
TAMBERLOW_JSON_DECLARE(ReviewRisk);
TAMBERLOW_JSON_DECLARE(Claim);
TAMBERLOW_JSON_DECLARE(FileReference);
TAMBERLOW_JSON_DECLARE(SymbolReference);
TAMBERLOW_JSON_DECLARE(TestReference);
TAMBERLOW_JSON_DECLARE(SuggestedQuestion);
TAMBERLOW_JSON_DECLARE(ReviewObservation);
TAMBERLOW_JSON_DECLARE(ReviewJudgment);
TAMBERLOW_JSON_DECLARE(ReviewChapter);
TAMBERLOW_JSON_DECLARE(ValidationIssue);
TAMBERLOW_JSON_DECLARE(ReviewAnalysis);
TAMBERLOW_JSON_DECLARE(AnalysisProfile);
TAMBERLOW_JSON_DECLARE(AnalysisFailure);
TAMBERLOW_JSON_DECLARE(DiffOmissionDecision);
TAMBERLOW_JSON_DECLARE(ContextAccess);
TAMBERLOW_JSON_DECLARE(AnalysisCoverage);
TAMBERLOW_JSON_DECLARE(AnalysisRun);
TAMBERLOW_JSON_DECLARE(ModelCapability);
TAMBERLOW_JSON_DECLARE(HarnessLimits);
TAMBERLOW_JSON_DECLARE(HarnessCapabilities);
TAMBERLOW_JSON_DECLARE(ReviewSession);

}  // namespace tamberlow::domain
