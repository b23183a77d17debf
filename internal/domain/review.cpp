/*
 * Counts chapter states into a progress record and gives each review record its JSON form. As in
 * records.cpp, a constant tuple lists keys and member pointers in writing order, and the macros at
 * the end attach each tuple to its type. ReviewSession is the outermost record: its keys gather
 * the analysis, its runs, chapters, notes, comments, decisions and progress. Small records such as
 * evidence come first and the larger ones that hold them follow.
 */
#include "internal/domain/review.h"

#include "internal/base/json.h"

namespace tamberlow::domain {

using base::json::field;
using base::json::kOmitEmpty;

// Makes one pass over the chapters. Total counts all of them, whatever their status, so the three
// counters need not add up to it. With five chapters, two reviewed, one blocked, one needing
// clarification and one in another state, the result is Total 5, Reviewed 2, Blocked 1, Clarify 1
// and Percent 40. Chapter ids are not compared, so a chapter listed twice counts twice.
ReviewProgress ComputeProgress(const List<ChapterProgress>& chapters) {
  ReviewProgress p;
  p.Total = static_cast<int64_t>(chapters.size());
  for (const ChapterProgress& c : chapters) {
    if (c.Status == ChapterReviewed) ++p.Reviewed;
    if (c.Status == ChapterBlocked) ++p.Blocked;
    if (c.Status == ChapterNeedsClarification) ++p.Clarify;
  }
  // The zero test avoids a division by zero and gives an empty session 0 percent. Multiplying
  // before dividing matters in integer arithmetic: 2 of 3 gives 200 / 3 = 66, while 2 / 3 * 100
  // would give 0. The result is cut, not rounded, so 199 of 200 gives 99, and 100 appears only
  // when every chapter is reviewed. Blocked and unclear chapters hold the figure down just like
  // untouched ones.
  p.Percent = p.Total == 0 ? 0 : p.Reviewed * 100 / p.Total;
  return p;
}

namespace {

// These are the records ComputeProgress takes in; it looks only at status and ignores the id and
// the time.
const auto kChapterProgress = std::make_tuple(field("chapterId", &ChapterProgress::ChapterID),
                                              field("status", &ChapterProgress::Status),
                                              field("updatedAt", &ChapterProgress::UpdatedAt));

// chapterId is left out when empty, so a note without a chapter is tied to its session alone.
// Readers must accept the missing key.
const auto kReviewNote = std::make_tuple(
    field("id", &ReviewNote::ID), field("sessionId", &ReviewNote::SessionID),
    field("chapterId", &ReviewNote::ChapterID, kOmitEmpty), field("body", &ReviewNote::Body),
    field("createdAt", &ReviewNote::CreatedAt), field("updatedAt", &ReviewNote::UpdatedAt));

// The chapter, path, both sides and the two GitHub keys are left out while empty. startLine and
// line have no kOmitEmpty, so a side can be missing where its line number is treated differently;
// read each key on its own and do not infer one from the other.
const auto kReviewComment = std::make_tuple(
    field("id", &ReviewComment::ID), field("sessionId", &ReviewComment::SessionID),
    field("chapterId", &ReviewComment::ChapterID, kOmitEmpty), field("kind", &ReviewComment::Kind),
    field("body", &ReviewComment::Body), field("path", &ReviewComment::Path, kOmitEmpty),
    field("startLine", &ReviewComment::StartLine),
    field("startSide", &ReviewComment::StartSide, kOmitEmpty), field("line", &ReviewComment::Line),
    field("side", &ReviewComment::Side, kOmitEmpty), field("status", &ReviewComment::Status),
    field("githubId", &ReviewComment::GitHubID, kOmitEmpty),
    field("githubUrl", &ReviewComment::GitHubURL, kOmitEmpty),
    field("createdAt", &ReviewComment::CreatedAt), field("updatedAt", &ReviewComment::UpdatedAt));

// A decision has no id of its own. It carries the session and the finding it refers to, and its
// note is left out when empty.
const auto kJudgmentDecision = std::make_tuple(
    field("sessionId", &JudgmentDecision::SessionID),
    field("findingId", &JudgmentDecision::FindingID),
    field("disposition", &JudgmentDecision::Disposition),
    field("note", &JudgmentDecision::Note, kOmitEmpty),
    field("updatedAt", &JudgmentDecision::UpdatedAt));

// These keys are capitalised like the member names, unlike the other tables in this file. That
// spelling is part of the format: a reader has to ask for "SessionID" here but "sessionId" in a
// note or comment. No key is left out when empty, so all seven are subject only to the way their
// types are written.
const auto kReviewPublication = std::make_tuple(
    field("Token", &ReviewPublication::Token), field("Digest", &ReviewPublication::Digest),
    field("SessionID", &ReviewPublication::SessionID), field("Event", &ReviewPublication::Event),
    field("State", &ReviewPublication::State), field("GitHubID", &ReviewPublication::GitHubID),
    field("GitHubURL", &ReviewPublication::GitHubURL));

// validationStatus has no kOmitEmpty, while validationMessage appears only when it has text. The
// same pair of keys with the same rule closes the tables from here down to kFileReference, so a
// change to the rule has to be made in each of them.
const auto kEvidenceReference = std::make_tuple(
    field("id", &EvidenceReference::ID), field("path", &EvidenceReference::Path),
    field("revision", &EvidenceReference::Revision),
    field("startLine", &EvidenceReference::StartLine),
    field("endLine", &EvidenceReference::EndLine),
    field("symbol", &EvidenceReference::Symbol, kOmitEmpty),
    field("validationStatus", &EvidenceReference::ValidationStatus),
    field("validationMessage", &EvidenceReference::ValidationMessage, kOmitEmpty));

// An area has no id key, unlike the change, risk and claim tables below, so it can be told apart
// only by its name and content.
const auto kAffectedArea = std::make_tuple(
    field("name", &AffectedArea::Name), field("description", &AffectedArea::Description),
    field("evidence", &AffectedArea::Evidence),
    field("validationStatus", &AffectedArea::ValidationStatus),
    field("validationMessage", &AffectedArea::ValidationMessage, kOmitEmpty));

// before and after are written even when empty, which keeps both halves of the comparison in place
// for a reader.
const auto kBehavioralChange = std::make_tuple(
    field("id", &BehavioralChange::ID), field("summary", &BehavioralChange::Summary),
    field("before", &BehavioralChange::Before), field("after", &BehavioralChange::After),
    field("evidence", &BehavioralChange::Evidence),
    field("validationStatus", &BehavioralChange::ValidationStatus),
    field("validationMessage", &BehavioralChange::ValidationMessage, kOmitEmpty));

const auto kReviewRisk = std::make_tuple(
    field("id", &ReviewRisk::ID), field("title", &ReviewRisk::Title),
    field("description", &ReviewRisk::Description), field("level", &ReviewRisk::Level),
    field("evidence", &ReviewRisk::Evidence),
    field("validationStatus", &ReviewRisk::ValidationStatus),
    field("validationMessage", &ReviewRisk::ValidationMessage, kOmitEmpty));

// kind is stored with the claim itself, so a claim can still be classified when it is read apart
// from the list that held it.
const auto kClaim = std::make_tuple(
    field("id", &Claim::ID), field("kind", &Claim::Kind), field("text", &Claim::Text),
    field("evidence", &Claim::Evidence), field("validationStatus", &Claim::ValidationStatus),
    field("validationMessage", &Claim::ValidationMessage, kOmitEmpty));

// A file reference has a validation state but no evidence key; path and description are all it
// points with.
const auto kFileReference = std::make_tuple(
    field("path", &FileReference::Path), field("description", &FileReference::Description),
    field("validationStatus", &FileReference::ValidationStatus),
    field("validationMessage", &FileReference::ValidationMessage, kOmitEmpty));

// Symbols carry evidence but no validation keys, so any such state has to be read from the
// evidence entries.
const auto kSymbolReference =
    std::make_tuple(field("path", &SymbolReference::Path), field("name", &SymbolReference::Name),
                    field("evidence", &SymbolReference::Evidence));

// Like symbols, tests have no validation keys of their own; relationship is written even when
// empty.
const auto kTestReference = std::make_tuple(
    field("id", &TestReference::ID), field("path", &TestReference::Path),
    field("description", &TestReference::Description), field("evidence", &TestReference::Evidence),
    field("relationship", &TestReference::Relationship));

const auto kSuggestedQuestion = std::make_tuple(
    field("id", &SuggestedQuestion::ID), field("text", &SuggestedQuestion::Text),
    field("rationale", &SuggestedQuestion::Rationale),
    field("evidence", &SuggestedQuestion::Evidence));

// An observation has neither a kind nor a level. Those two keys belong to kReviewJudgment, which
// also has the observations key.
const auto kReviewObservation = std::make_tuple(
    field("id", &ReviewObservation::ID), field("title", &ReviewObservation::Title),
    field("description", &ReviewObservation::Description),
    field("evidence", &ReviewObservation::Evidence));

// groupingRationale is written even when empty, so its key stays in place next to the observations
// it concerns.
const auto kReviewJudgment = std::make_tuple(
    field("id", &ReviewJudgment::ID), field("title", &ReviewJudgment::Title),
    field("description", &ReviewJudgment::Description), field("kind", &ReviewJudgment::Kind),
    field("level", &ReviewJudgment::Level),
    field("groupingRationale", &ReviewJudgment::GroupingRationale),
    field("observations", &ReviewJudgment::Observations));

// order is an explicit number, so a chapter's place does not rest only on its position in a list.
// behavioralChanges, risks, facts, inferences and unknowns are also keys of kReviewAnalysis; the
// chapter's values and the analysis-wide ones are separate members, and nothing here copies one to
// the other.
const auto kReviewChapter = std::make_tuple(
    field("id", &ReviewChapter::ID), field("order", &ReviewChapter::Order),
    field("title", &ReviewChapter::Title), field("description", &ReviewChapter::Description),
    field("purpose", &ReviewChapter::Purpose), field("status", &ReviewChapter::Status),
    field("evidence", &ReviewChapter::Evidence), field("files", &ReviewChapter::Files),
    field("symbols", &ReviewChapter::Symbols),
    field("behavioralChanges", &ReviewChapter::BehavioralChanges),
    field("risks", &ReviewChapter::Risks), field("facts", &ReviewChapter::Facts),
    field("inferences", &ReviewChapter::Inferences), field("unknowns", &ReviewChapter::Unknowns),
    field("relatedTests", &ReviewChapter::RelatedTests),
    field("suggestedQuestions", &ReviewChapter::SuggestedQuestions));

// evidenceId is left out when an issue does not concern one piece of evidence.
const auto kValidationIssue = std::make_tuple(
    field("code", &ValidationIssue::Code), field("message", &ValidationIssue::Message),
    field("evidenceId", &ValidationIssue::EvidenceID, kOmitEmpty));

// The summary has its own validation pair under other names, summaryValidation and summaryMessage,
// because a bare validationStatus at this level would seem to cover the whole analysis. judgments
// is the only collection here with kOmitEmpty: an analysis without any lacks the key, so readers
// must take a missing key as an empty list.
const auto kReviewAnalysis = std::make_tuple(
    field("schemaVersion", &ReviewAnalysis::SchemaVersion),
    field("baseSha", &ReviewAnalysis::BaseSHA), field("headSha", &ReviewAnalysis::HeadSHA),
    field("summary", &ReviewAnalysis::Summary),
    field("summaryEvidence", &ReviewAnalysis::SummaryEvidence),
    field("summaryValidation", &ReviewAnalysis::SummaryValidation),
    field("summaryMessage", &ReviewAnalysis::SummaryMessage, kOmitEmpty),
    field("affectedAreas", &ReviewAnalysis::AffectedAreas),
    field("chapters", &ReviewAnalysis::Chapters),
    field("behavioralChanges", &ReviewAnalysis::BehavioralChanges),
    field("risks", &ReviewAnalysis::Risks), field("facts", &ReviewAnalysis::Facts),
    field("inferences", &ReviewAnalysis::Inferences), field("unknowns", &ReviewAnalysis::Unknowns),
    field("judgments", &ReviewAnalysis::Judgments, kOmitEmpty),
    field("createdAt", &ReviewAnalysis::CreatedAt),
    field("validationIssues", &ReviewAnalysis::ValidationIssues));

// None of the three has kOmitEmpty, so an empty model or reasoning keeps its key.
const auto kAnalysisProfile =
    std::make_tuple(field("harness", &AnalysisProfile::Harness),
                    field("model", &AnalysisProfile::Model),
                    field("reasoning", &AnalysisProfile::Reasoning));

// retryable is written even when false, so a reader need not guess from a missing key; only
// technicalDetails can be left out.
const auto kAnalysisFailure = std::make_tuple(
    field("code", &AnalysisFailure::Code), field("title", &AnalysisFailure::Title),
    field("message", &AnalysisFailure::Message), field("action", &AnalysisFailure::Action),
    field("retryable", &AnalysisFailure::Retryable),
    field("technicalDetails", &AnalysisFailure::TechnicalDetails, kOmitEmpty));

// The table does not check category. ValidDiffOmissionCategory in records.cpp is a separate step
// that decoding through these entries does not run.
const auto kDiffOmissionDecision = std::make_tuple(
    field("path", &DiffOmissionDecision::Path), field("category", &DiffOmissionDecision::Category),
    field("reason", &DiffOmissionDecision::Reason));

// kind and at are the only keys without kOmitEmpty. An access that leaves the rest empty is
// written with just those two, so readers must treat a missing path, range or byte count as not
// set.
const auto kContextAccess = std::make_tuple(
    field("kind", &ContextAccess::Kind), field("path", &ContextAccess::Path, kOmitEmpty),
    field("revision", &ContextAccess::Revision, kOmitEmpty),
    field("startLine", &ContextAccess::StartLine, kOmitEmpty),
    field("endLine", &ContextAccess::EndLine, kOmitEmpty),
    field("bytes", &ContextAccess::Bytes, kOmitEmpty), field("at", &ContextAccess::At));

// The counters and the path lists are independent members. Nothing here derives diffFilesUnseen
// from unseenPaths or checks that the file counts add up to changedFilesTotal, so code that
// updates one has to update its partner. Of the lists only previewDecisions is dropped when empty.
const auto kAnalysisCoverage = std::make_tuple(
    field("changedFilesTotal", &AnalysisCoverage::ChangedFilesTotal),
    field("diffFilesFullyRead", &AnalysisCoverage::DiffFilesFullyRead),
    field("diffFilesPartiallyRead", &AnalysisCoverage::DiffFilesPartiallyRead),
    field("diffFilesPreviewed", &AnalysisCoverage::DiffFilesPreviewed),
    field("diffFilesUnseen", &AnalysisCoverage::DiffFilesUnseen),
    field("diffFilesUnread", &AnalysisCoverage::DiffFilesUnread),
    field("diffBytesTotal", &AnalysisCoverage::DiffBytesTotal),
    field("diffBytesRead", &AnalysisCoverage::DiffBytesRead),
    field("segments", &AnalysisCoverage::Segments),
    field("omittedPaths", &AnalysisCoverage::OmittedPaths),
    field("previewedPaths", &AnalysisCoverage::PreviewedPaths),
    field("unseenPaths", &AnalysisCoverage::UnseenPaths),
    field("previewDecisions", &AnalysisCoverage::PreviewDecisions, kOmitEmpty),
    field("accesses", &AnalysisCoverage::Accesses));

// failure and completedAt have no kOmitEmpty, so the member's type decides how an unset value
// looks. As records_test.cpp shows, an empty std::optional loses its key, while a plain zero Time
// is written as "0001-01-01T00:00:00Z".
const auto kAnalysisRun = std::make_tuple(
    field("id", &AnalysisRun::ID), field("sessionId", &AnalysisRun::SessionID),
    field("profile", &AnalysisRun::Profile),
    field("harnessVersion", &AnalysisRun::HarnessVersion, kOmitEmpty),
    field("contextTransport", &AnalysisRun::ContextTransport),
    field("schemaVersion", &AnalysisRun::SchemaVersion),
    field("inputFingerprint", &AnalysisRun::InputFingerprint),
    field("coverage", &AnalysisRun::Coverage), field("status", &AnalysisRun::Status),
    field("failure", &AnalysisRun::Failure), field("startedAt", &AnalysisRun::StartedAt),
    field("completedAt", &AnalysisRun::CompletedAt), field("updatedAt", &AnalysisRun::UpdatedAt));

// defaultReasoningLevel is left out when empty, so a missing key means that the model names no
// default.
const auto kModelCapability = std::make_tuple(
    field("id", &ModelCapability::ID), field("name", &ModelCapability::Name),
    field("reasoningLevels", &ModelCapability::ReasoningLevels),
    field("defaultReasoningLevel", &ModelCapability::DefaultReasoningLevel, kOmitEmpty),
    field("recommended", &ModelCapability::Recommended));

// Both keys are optional, so limits with neither value set are written as {}. A missing key means
// no stated limit, not a limit of zero bytes.
const auto kHarnessLimits =
    std::make_tuple(field("maxInputBytes", &HarnessLimits::MaxInputBytes, kOmitEmpty),
                    field("maxOutputBytes", &HarnessLimits::MaxOutputBytes, kOmitEmpty));

// The true-or-false capabilities have no kOmitEmpty, so an unsupported one is written out instead
// of being left for the reader to assume. The key supportsJsonSchema differs in case from its
// member SupportsJSONSchema; the string is what counts in the text. version, message and
// defaultModel drop out when empty.
const auto kHarnessCapabilities = std::make_tuple(
    field("id", &HarnessCapabilities::ID), field("name", &HarnessCapabilities::Name),
    field("version", &HarnessCapabilities::Version, kOmitEmpty),
    field("state", &HarnessCapabilities::State),
    field("message", &HarnessCapabilities::Message, kOmitEmpty),
    field("models", &HarnessCapabilities::Models),
    field("customModel", &HarnessCapabilities::CustomModel),
    field("defaultModel", &HarnessCapabilities::DefaultModel, kOmitEmpty),
    field("contextTransports", &HarnessCapabilities::ContextTransports),
    field("supportsJsonSchema", &HarnessCapabilities::SupportsJSONSchema),
    field("enforcesReadOnly", &HarnessCapabilities::EnforcesReadOnly),
    field("supportsProgress", &HarnessCapabilities::SupportsProgress),
    field("supportsCancellation", &HarnessCapabilities::SupportsCancellation),
    field("limits", &HarnessCapabilities::Limits));

// analysisRun and latestAnalysisRun are two separate keys, so a reader must choose the one it
// means. The session also keeps its own baseSha and headSha beside the pull request, which leaves
// its revisions independent of those the pull request carries. progress is written as it stands:
// encoding does not call ComputeProgress, so it has to be set again after chapter states change.
// staleReason and archiveReason are left out when empty, while isStale is written either way.
const auto kReviewSession = std::make_tuple(
    field("id", &ReviewSession::ID), field("pullRequest", &ReviewSession::PullRequest),
    field("baseSha", &ReviewSession::BaseSHA), field("headSha", &ReviewSession::HeadSHA),
    field("status", &ReviewSession::Status),
    field("analysisStatus", &ReviewSession::AnalysisStatus),
    field("analysis", &ReviewSession::Analysis),
    field("latestAnalysisRun", &ReviewSession::LatestAnalysisRun),
    field("analysisRun", &ReviewSession::AnalysisRun),
    field("chapters", &ReviewSession::Chapters), field("notes", &ReviewSession::Notes),
    field("comments", &ReviewSession::Comments), field("decisions", &ReviewSession::Decisions),
    field("progress", &ReviewSession::Progress), field("isStale", &ReviewSession::IsStale),
    field("staleReason", &ReviewSession::StaleReason, kOmitEmpty),
    field("archivedAt", &ReviewSession::ArchivedAt),
    field("archiveReason", &ReviewSession::ArchiveReason, kOmitEmpty),
    field("createdAt", &ReviewSession::CreatedAt), field("updatedAt", &ReviewSession::UpdatedAt));

}  // namespace

// Each line names a tuple from the anonymous namespace above, so the block has to come after it. A
// new record needs both a tuple and a line here; the order of these lines has no effect on the
// order of keys.
TAMBERLOW_JSON_DEFINE(ChapterProgress, kChapterProgress)
TAMBERLOW_JSON_DEFINE(ReviewNote, kReviewNote)
TAMBERLOW_JSON_DEFINE(ReviewComment, kReviewComment)
TAMBERLOW_JSON_DEFINE(JudgmentDecision, kJudgmentDecision)
TAMBERLOW_JSON_DEFINE(ReviewPublication, kReviewPublication)
TAMBERLOW_JSON_DEFINE(EvidenceReference, kEvidenceReference)
TAMBERLOW_JSON_DEFINE(AffectedArea, kAffectedArea)
TAMBERLOW_JSON_DEFINE(BehavioralChange, kBehavioralChange)
TAMBERLOW_JSON_DEFINE(ReviewRisk, kReviewRisk)
TAMBERLOW_JSON_DEFINE(Claim, kClaim)
TAMBERLOW_JSON_DEFINE(FileReference, kFileReference)
TAMBERLOW_JSON_DEFINE(SymbolReference, kSymbolReference)
TAMBERLOW_JSON_DEFINE(TestReference, kTestReference)
TAMBERLOW_JSON_DEFINE(SuggestedQuestion, kSuggestedQuestion)
TAMBERLOW_JSON_DEFINE(ReviewObservation, kReviewObservation)
TAMBERLOW_JSON_DEFINE(ReviewJudgment, kReviewJudgment)
TAMBERLOW_JSON_DEFINE(ReviewChapter, kReviewChapter)
TAMBERLOW_JSON_DEFINE(ValidationIssue, kValidationIssue)
TAMBERLOW_JSON_DEFINE(ReviewAnalysis, kReviewAnalysis)
TAMBERLOW_JSON_DEFINE(AnalysisProfile, kAnalysisProfile)
TAMBERLOW_JSON_DEFINE(AnalysisFailure, kAnalysisFailure)
TAMBERLOW_JSON_DEFINE(DiffOmissionDecision, kDiffOmissionDecision)
TAMBERLOW_JSON_DEFINE(ContextAccess, kContextAccess)
TAMBERLOW_JSON_DEFINE(AnalysisCoverage, kAnalysisCoverage)
TAMBERLOW_JSON_DEFINE(AnalysisRun, kAnalysisRun)
TAMBERLOW_JSON_DEFINE(ModelCapability, kModelCapability)
TAMBERLOW_JSON_DEFINE(HarnessLimits, kHarnessLimits)
TAMBERLOW_JSON_DEFINE(HarnessCapabilities, kHarnessCapabilities)
TAMBERLOW_JSON_DEFINE(ReviewSession, kReviewSession)

}  // namespace tamberlow::domain
