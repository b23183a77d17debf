/*
 * Turns the agent's raw analysis into a review in which cited evidence has been checked against
 * the two revisions. Validate works on a copy: normalise fills blanks and labels, then the
 * revisions, the reader and the structure are checked before a file is read. One Validator then
 * builds the output list by list, resolving evidence first and judging each statement by it, while
 * its line-count cache and issue list are shared across the whole run. Weak or unsupported content
 * is marked and reported rather than refused; checkSubstance decides at the end whether enough is
 * left to return.
 */
#include "internal/analysis/validate.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/domain/vocabulary.h"

namespace tamberlow::analysis {

namespace {

using domain::List;

constexpr std::string_view kDefaultSummary =
    "Review the evidence-backed changes in this pull request.";
constexpr std::string_view kDefaultPurpose = "Review the evidence-backed changes in this area.";
// These texts serve both as the item's own validation message and as the issue's message, so the
// two stay the same wording.
constexpr std::string_view kNoStatementEvidence = "statement has no valid supporting evidence";
constexpr std::string_view kNoClaimEvidence = "claim has no valid supporting evidence";
constexpr std::string_view kNoSymbolEvidence = "symbol has no valid supporting evidence";
constexpr std::string_view kNoTestEvidence = "test relationship has no valid supporting evidence";

// The labels of one list: the agent's label trimmed when it is new, else the list's prefix and
// the item's 1-based place, with "-copy" added until it is new.
class Labels {
 public:
  explicit Labels(std::string_view prefix) : prefix_(prefix) {}

  std::string give(std::string_view agentLabel, size_t place) {
    std::string label(base::trimSpace(agentLabel));
    // The fallback can itself be taken. With prefix "fact", a first item labelled "fact-2" and a
    // blank second item, the second gets "fact-2", finds it used, and ends as "fact-2-copy".
    if (label.empty() || used_.contains(label)) {
      label = fmt::format("{}-{}", prefix_, place);
      while (used_.contains(label)) label += "-copy";
    }
    // Labels handed out as fallbacks are recorded too, so a later item that brings the same label
    // gets replaced instead. Comparison is case-sensitive: "Fact-1" and "fact-1" can both stand.
    used_.insert(label);
    return label;
  }

 private:
  // Held as a view, so the prefix must outlive the object; the callers here pass string literals.
  std::string_view prefix_;
  std::unordered_set<std::string> used_;
};

template <class T>
void relabel(std::vector<T>& items, std::string_view prefix) {
  // One Labels per list, so uniqueness holds within that list only: two chapters can each have a
  // "fact-1".
  Labels labels(prefix);
  for (size_t i = 0; i < items.size(); ++i) items[i].ID = labels.give(items[i].ID, i + 1);
}

std::string lowerTrimmed(std::string_view s) { return base::toLowerASCII(base::trimSpace(s)); }

// The path rule for every path the agent cites; the first problem found, or empty.
// Backslashes and control characters are left to the file reader, which refuses what it
// cannot read.
std::string_view pathProblem(std::string_view path) {
  // The emptiness test has to come first, since front() on an empty view is undefined.
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return "path is empty or contains NUL";
  }
  if (path.front() == '/') return "path must be repository-relative";
  std::string cleaned = base::cleanPath(path);
  // Tested on the cleaned form so that a climb hidden in the middle is caught: "a/../../b" reduces
  // to "../b". Comparing with "../" rather than ".." leaves a name such as "..notes/x" alone.
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) {
    return "path escapes the selected repository";
  }
  // One file must have one spelling, because the path becomes part of the cache key and of the
  // output. A path that cleaning would alter is refused, not silently rewritten.
  if (cleaned != path) return "path must be canonical and repository-relative";
  return {};
}


template <class T>
bool anyValid(const List<T>& evidence) {
  // An empty list gives false, so a statement with no references at all is treated like one whose
  // references all failed.
  return std::any_of(evidence.begin(), evidence.end(), [](const domain::EvidenceReference& e) {
    return e.ValidationStatus == domain::ValidationValid;
  });
}

// Holds the state of one run. It keeps references to the context and the reader, so both must
// outlive it; Validate creates it on the stack and drops it on return.
class Validator {
 public:
  Validator(const base::Context& ctx, FileReader& reader) : ctx_(ctx), reader_(reader) {}

  // Moves the list out, so it belongs after the last call that can record an issue.
  List<domain::ValidationIssue> takeIssues() { return std::move(issues_); }

  void issue(std::string_view code, std::string_view message, std::string_view evidenceID) {
    issues_.push_back(domain::ValidationIssue{
        .Code = std::string(code),
        .Message = std::string(message),
        .EvidenceID = std::string(evidenceID),
    });
  }

  // The file's line count at the revision, or nothing when it cannot be read. Each
  // (revision, path) is read at most once: failures are remembered as well as successes. Only
  // the count is kept, so citing many large files does not hold their contents.
  std::optional<int64_t> lineCountOf(std::string_view revision, const std::string& path) {
    // The key is unambiguous even when a path contains a colon: callers pass only "base" or "head"
    // as the revision, so the first colon is the separator.
    std::string key = fmt::format("{}:{}", revision, path);
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      base::Expected<std::string> content = reader_.ReadFile(ctx_, std::string(revision), path);
      std::optional<int64_t> entry;
      if (content) entry = base::lineCount(*content);
      // A failed read is stored as an empty optional. That differs from a missing key, which is
      // what stops a second attempt at an unreadable file.
      it = cache_.emplace(std::move(key), entry).first;
    }
    return it->second;
  }

  // The path rule, then whether the path is a file at head or else at base.
  std::string_view locate(const std::string& path) {
    if (std::string_view problem = pathProblem(path); !problem.empty()) return problem;
    // Head is tried first, so base is read only when head has no such file. The second attempt
    // lets a file deleted by the change still be cited.
    if (lineCountOf(domain::RevisionHead, path)) return {};
    if (lineCountOf(domain::RevisionBase, path)) return {};
    return "path does not exist at the selected revisions";
  }

  // Keeps every reference, valid or not, in the agent's order; a bad one is marked and reported
  // instead of dropped. Labels are unique within this one list, so separate statements can each
  // have an "evidence-1".
  List<domain::EvidenceReference> evidence(const std::vector<rawEvidence>& raw) {
    List<domain::EvidenceReference> out = List<domain::EvidenceReference>::filledEmpty();
    out.reserve(raw.size());
    Labels labels("evidence");
    for (size_t i = 0; i < raw.size(); ++i) {
      const rawEvidence& r = raw[i];
      // Starts out as invalid and is raised to valid only once every check below has passed.
      domain::EvidenceReference e{
          .ID = labels.give(r.ID, i + 1),
          .Path = r.Path,
          .Revision = lowerTrimmed(r.Revision),
          .StartLine = r.StartLine,
          .EndLine = r.EndLine,
          .Symbol = r.Symbol,
          .ValidationStatus = std::string(domain::ValidationInvalid),
      };
      // The first failed check sets the message, and a non-empty message skips the rest. Checks
      // that need no file come first, so the reader is asked only for a well-formed path at a
      // known revision.
      std::string message(pathProblem(e.Path));
      if (message.empty() && e.Revision != domain::RevisionBase &&
          e.Revision != domain::RevisionHead) {
        message = "revision must be base or head";
      }
      if (message.empty() && (e.StartLine < 1 || e.EndLine < e.StartLine)) {
        message = "line range must be 1-based and inclusive";
      }
      std::optional<int64_t> lines;
      if (message.empty()) {
        lines = lineCountOf(e.Revision, e.Path);
        if (!lines) message = "path does not exist at the selected revision";
      }
      // Dereferencing lines is sound here because an empty message means the read succeeded. A
      // range of 10 to 12 in a file of 11 lines fails with "line range ends at 12 but file has 11
      // lines"; ending at 11 would pass.
      if (message.empty() && *lines < e.EndLine) {
        message = fmt::format("line range ends at {} but file has {} lines", e.EndLine, *lines);
      }
      if (message.empty()) {
        e.ValidationStatus = std::string(domain::ValidationValid);
      } else {
        issue(IssueInvalidEvidence, message, r.ID);
        e.ValidationMessage = std::move(message);
      }
      out.push_back(std::move(e));
    }
    return out;
  }

  // Marks a statement valid when one of its references is, else unverified with the message;
  // true when valid.
  template <class S>
  bool judge(S& statement, std::string_view message) {
    // Reads statement.Evidence, so the caller must have filled it first. One valid reference is
    // enough, whatever the state of the others.
    if (anyValid(statement.Evidence)) {
      statement.ValidationStatus = std::string(domain::ValidationValid);
      return true;
    }
    statement.ValidationStatus = std::string(domain::ValidationUnverified);
    statement.ValidationMessage = std::string(message);
    return false;
  }

  // An unsupported change stays in the output. Its bad references have already raised their own
  // issues through evidence(), so the issue for the change itself follows them in the list.
  List<domain::BehavioralChange> behaviors(const std::vector<rawBehavior>& raw) {
    List<domain::BehavioralChange> out = List<domain::BehavioralChange>::filledEmpty();
    for (const rawBehavior& r : raw) {
      domain::BehavioralChange b{
          .ID = r.ID, .Summary = r.Summary, .Before = r.Before, .After = r.After};
      b.Evidence = evidence(r.Evidence);
      if (!judge(b, kNoStatementEvidence)) {
        issue(IssueUnsupportedBehavioralChange, kNoStatementEvidence, b.ID);
      }
      out.push_back(std::move(b));
    }
    return out;
  }

  List<domain::ReviewRisk> risks(const std::vector<rawRisk>& raw) {
    List<domain::ReviewRisk> out = List<domain::ReviewRisk>::filledEmpty();
    for (const rawRisk& r : raw) {
      std::string level = lowerTrimmed(r.Level);
      // Matching is done after trimming and lowercasing, so " High " can still match. An
      // unrecognised level becomes unknown without raising an issue, and the risk is kept.
      if (level != domain::RiskLow && level != domain::RiskMedium && level != domain::RiskHigh &&
          level != domain::RiskCritical) {
        level = std::string(domain::RiskUnknown);
      }
      domain::ReviewRisk risk{
          .ID = r.ID, .Title = r.Title, .Description = r.Description, .Level = std::move(level)};
      risk.Evidence = evidence(r.Evidence);
      if (!judge(risk, kNoStatementEvidence)) {
        issue(IssueUnsupportedRisk, kNoStatementEvidence, risk.ID);
      }
      out.push_back(std::move(risk));
    }
    return out;
  }

  // The kind is given by the list the claim came from, not by the agent's text. judge stands first
  // in the condition because it must run for unknowns as well, to set their status.
  List<domain::Claim> claims(const std::vector<rawClaim>& raw, std::string_view kind) {
    List<domain::Claim> out = List<domain::Claim>::filledEmpty();
    for (const rawClaim& r : raw) {
      domain::Claim c{.ID = r.ID, .Kind = std::string(kind), .Text = r.Text};
      c.Evidence = evidence(r.Evidence);
      // An unknown is by nature not established; it keeps its status but raises no issue.
      if (!judge(c, kNoClaimEvidence) && kind != domain::ClaimUnknown) {
        issue(IssueUnsupportedClaim, kNoClaimEvidence, c.ID);
      }
      out.push_back(std::move(c));
    }
    return out;
  }

  List<domain::ReviewJudgment> judgments(const std::vector<rawJudgment>& raw) {
    List<domain::ReviewJudgment> out = List<domain::ReviewJudgment>::filledEmpty();
    for (const rawJudgment& r : raw) {
      domain::ReviewJudgment j{
          .ID = r.ID,
          .Title = r.Title,
          .Description = r.Description,
          .Kind = lowerTrimmed(r.Kind),
          .Level = lowerTrimmed(r.Level),
          .GroupingRationale = r.GroupingRationale,
          .Observations = List<domain::ReviewObservation>::filledEmpty(),
      };
      // Observations are not judged: they carry their evidence but get no status or issue of their
      // own. Their valid references still count in checkSubstance.
      for (const rawObservation& o : r.Observations) {
        domain::ReviewObservation obs{.ID = o.ID, .Title = o.Title, .Description = o.Description};
        obs.Evidence = evidence(o.Evidence);
        j.Observations.push_back(std::move(obs));
      }
      out.push_back(std::move(j));
    }
    return out;
  }

  domain::ReviewChapter chapter(const rawChapter& r) {
    domain::ReviewChapter c{
        .ID = r.ID,
        .Order = r.Order,
        .Title = r.Title,
        .Description = r.Description,
        .Purpose = r.Purpose,
        .Status = std::string(domain::ChapterNotReviewed),
    };
    // The chapter's own evidence is resolved, with issues for bad references, but the chapter as
    // such is not judged.
    c.Evidence = evidence(r.Evidence);
    c.BehavioralChanges = behaviors(r.BehavioralChanges);
    c.Risks = risks(r.Risks);
    c.Facts = claims(r.Facts, domain::ClaimFact);
    c.Inferences = claims(r.Inferences, domain::ClaimInference);
    c.Unknowns = claims(r.Unknowns, domain::ClaimUnknown);

    c.Files = List<domain::FileReference>::filledEmpty();
    for (const rawFile& f : r.Files) {
      domain::FileReference file{.Path = f.Path, .Description = f.Description};
      std::string_view problem = locate(file.Path);
      if (problem.empty()) {
        file.ValidationStatus = std::string(domain::ValidationValid);
      } else {
        file.ValidationStatus = std::string(domain::ValidationInvalid);
        file.ValidationMessage = std::string(problem);
        // A file reference has no label of its own, so the issue names the chapter. The entry
        // stays in the list, marked invalid.
        issue(IssueInvalidPath, problem, c.ID);
      }
      c.Files.push_back(std::move(file));
    }

    c.Symbols = List<domain::SymbolReference>::filledEmpty();
    for (const rawSymbol& s : r.Symbols) {
      domain::SymbolReference symbol{.Path = s.Path, .Name = s.Name};
      symbol.Evidence = evidence(s.Evidence);
      // Unlike files and tests, a symbol that fails is left out, and the issue is the only trace
      // of it. Both conditions are needed: the path must exist and a reference must be valid. The
      // path problem takes precedence in the message.
      std::string_view problem = locate(symbol.Path);
      if (problem.empty() && !anyValid(symbol.Evidence)) problem = kNoSymbolEvidence;
      if (problem.empty()) {
        c.Symbols.push_back(std::move(symbol));
      } else {
        issue(IssueUnverifiedSymbol, problem, c.ID);
      }
    }

    c.RelatedTests = List<domain::TestReference>::filledEmpty();
    for (const rawTest& t : r.RelatedTests) {
      domain::TestReference test{.ID = t.ID, .Path = t.Path, .Description = t.Description};
      test.Evidence = evidence(t.Evidence);
      std::string_view problem = locate(test.Path);
      // Three outcomes: a bad path is invalid, a good path without valid evidence is unverified,
      // and both together are valid. The test is kept in each case.
      if (!problem.empty()) {
        test.Relationship = std::string(domain::ValidationInvalid);
      } else if (!anyValid(test.Evidence)) {
        test.Relationship = std::string(domain::ValidationUnverified);
        problem = kNoTestEvidence;
      } else {
        test.Relationship = std::string(domain::ValidationValid);
      }
      if (!problem.empty()) issue(IssueUnverifiedTest, problem, test.ID);
      c.RelatedTests.push_back(std::move(test));
    }

    c.SuggestedQuestions = List<domain::SuggestedQuestion>::filledEmpty();
    for (const rawQuestion& q : r.SuggestedQuestions) {
      domain::SuggestedQuestion question{.ID = q.ID, .Text = q.Text, .Rationale = q.Rationale};
      question.Evidence = evidence(q.Evidence);
      c.SuggestedQuestions.push_back(std::move(question));
    }

    // Sorting comes after labelling, so numbers follow the agent's order, not the sorted one:
    // unlabelled tests at "z" then "a" become test-1 and test-2, and test-2 is listed first.
    // Stability keeps tests with the same path in the agent's order.
    std::stable_sort(c.RelatedTests.items().begin(), c.RelatedTests.items().end(),
                     [](const domain::TestReference& a, const domain::TestReference& b) {
                       return a.Path < b.Path;
                     });
    return c;
  }

 private:
  const base::Context& ctx_;
  FileReader& reader_;
  // "revision:path" -> the file's line count, or nothing when the read failed.
  std::unordered_map<std::string, std::optional<int64_t>> cache_;
  List<domain::ValidationIssue> issues_ = List<domain::ValidationIssue>::filledEmpty();
};

// Defaults, chapter order and unique labels.
void normalise(rawAnalysis& doc) {
  // Must run before checkStructure, whose errors quote judgment and observation labels, and before
  // the Validator, which copies labels as they stand. Evidence labels are not set here; evidence()
  // assigns them.
  if (base::isBlank(doc.Summary)) doc.Summary = std::string(kDefaultSummary);
  relabel(doc.Facts, "fact");
  relabel(doc.Inferences, "inference");
  relabel(doc.Unknowns, "unknown");
  relabel(doc.Risks, "risk");
  relabel(doc.BehavioralChanges, "behavior");
  relabel(doc.Judgments, "judgment");
  for (rawJudgment& j : doc.Judgments) relabel(j.Observations, "observation");
  relabel(doc.Chapters, "chapter");
  for (size_t i = 0; i < doc.Chapters.size(); ++i) {
    rawChapter& c = doc.Chapters[i];
    int64_t place = static_cast<int64_t>(i) + 1;
    // The agent's own order number is overwritten: position in the array decides, giving 1, 2, 3
    // with no gaps or repeats.
    c.Order = place;
    if (base::isBlank(c.Title)) c.Title = fmt::format("Review area {}", place);
    if (base::isBlank(c.Purpose)) c.Purpose = std::string(kDefaultPurpose);
    relabel(c.Facts, "fact");
    relabel(c.Inferences, "inference");
    relabel(c.Unknowns, "unknown");
    relabel(c.Risks, "risk");
    relabel(c.BehavioralChanges, "behavior");
    relabel(c.RelatedTests, "test");
    relabel(c.SuggestedQuestions, "question");
  }
}

// Looks at shape only, without reading files, so a malformed document is refused before any read.
// The first problem found ends the check.
base::Status checkStructure(const rawAnalysis& doc) {
  if (doc.Chapters.empty()) return base::fail("analysis returned no review chapters");
  for (const rawJudgment& j : doc.Judgments) {
    if (base::isBlank(j.Title) || base::isBlank(j.Description) || j.Observations.empty()) {
      return base::fail(
          fmt::format("analysis returned an incomplete judgment {}", base::quote(j.ID)));
    }
    for (const rawObservation& o : j.Observations) {
      if (base::isBlank(o.Title) || base::isBlank(o.Description)) {
        return base::fail(
            fmt::format("analysis returned an incomplete observation {} for judgment {}",
                        base::quote(o.ID), base::quote(j.ID)));
      }
    }
    // A single observation needs no rationale, since nothing was grouped; from two upwards a blank
    // one fails the whole analysis.
    if (j.Observations.size() > 1 && base::isBlank(j.GroupingRationale)) {
      return base::fail(fmt::format(
          "analysis grouped observations without a rationale for judgment {}", base::quote(j.ID)));
    }
  }
  return {};
}

// The findings are the judgments' observations and, in every chapter, the kept symbols,
// behavioural changes, risks, claims, related tests and suggested questions.
base::Status checkSubstance(const domain::ReviewAnalysis& a) {
  // The two flags are separate so that the error can tell an analysis with no findings from one
  // whose findings all lack valid evidence. One finding with one valid reference satisfies both.
  bool anyFinding = false;
  bool anyEvidenced = false;
  auto count = [&](const auto& findings) {
    for (const auto& f : findings) {
      anyFinding = true;
      if (anyValid(f.Evidence)) anyEvidenced = true;
    }
  };
  for (const domain::ReviewJudgment& j : a.Judgments) count(j.Observations);
  // Document-level facts, risks and changes are not counted, nor is the summary's or a chapter's
  // own evidence. An analysis whose valid references all sit there is still refused.
  for (const domain::ReviewChapter& c : a.Chapters) {
    count(c.Symbols);
    count(c.BehavioralChanges);
    count(c.Risks);
    count(c.Facts);
    count(c.Inferences);
    count(c.Unknowns);
    count(c.RelatedTests);
    count(c.SuggestedQuestions);
  }
  if (!anyFinding) return base::fail("analysis returned no substantive review findings");
  if (!anyEvidenced)
    return base::fail("analysis returned no validated evidence for the walkthrough");
  return {};
}

}  // namespace

base::Expected<domain::ReviewAnalysis> Validate(const base::Context& ctx, const Snapshot& snapshot,
                                                const rawAnalysis& raw) {
  // The input is const, so defaults and labels go into a copy and the caller's document stays as
  // it was.
  rawAnalysis doc = raw;
  normalise(doc);

  // The revisions must be the pinned ones byte for byte: no trimming, no case folding.
  if (doc.BaseSHA != snapshot.BaseSHA || doc.HeadSHA != snapshot.HeadSHA) {
    return base::fail("analysis revisions do not match the prepared snapshot");
  }
  // Has to precede the Validator, which is built from the dereferenced pointer.
  if (snapshot.Files == nullptr) return base::fail("analysis file reader is required");
  TAMBERLOW_TRY(checkStructure(doc));

  Validator v(ctx, *snapshot.Files);
  domain::ReviewAnalysis out{
      .SchemaVersion = doc.SchemaVersion,
      .BaseSHA = doc.BaseSHA,
      .HeadSHA = doc.HeadSHA,
      .Summary = doc.Summary,
  };

  out.SummaryEvidence = v.evidence(doc.SummaryEvidence);
  if (anyValid(out.SummaryEvidence)) {
    out.SummaryValidation = std::string(domain::ValidationValid);
  } else {
    out.SummaryValidation = std::string(domain::ValidationUnverified);
    out.SummaryMessage = std::string(kNoStatementEvidence);
    // The summary has no label, so the issue carries an empty one; affected areas below are named
    // by their Name instead.
    v.issue(IssueUnsupportedSummary, kNoStatementEvidence, "");
  }

  out.AffectedAreas = List<domain::AffectedArea>::filledEmpty();
  for (const rawAffectedArea& r : doc.AffectedAreas) {
    domain::AffectedArea area{.Name = r.Name, .Description = r.Description};
    area.Evidence = v.evidence(r.Evidence);
    if (!v.judge(area, kNoStatementEvidence)) {
      v.issue(IssueUnsupportedAffectedArea, kNoStatementEvidence, area.Name);
    }
    out.AffectedAreas.push_back(std::move(area));
  }

  // Issues are recorded as the lists are built, so the order of these calls is the order of issues
  // in the result: summary, areas, document-level lists, judgments, then chapters.
  out.BehavioralChanges = v.behaviors(doc.BehavioralChanges);
  out.Risks = v.risks(doc.Risks);
  out.Facts = v.claims(doc.Facts, domain::ClaimFact);
  out.Inferences = v.claims(doc.Inferences, domain::ClaimInference);
  out.Unknowns = v.claims(doc.Unknowns, domain::ClaimUnknown);
  out.Judgments = v.judgments(doc.Judgments);

  out.Chapters = List<domain::ReviewChapter>::filledEmpty();
  for (const rawChapter& c : doc.Chapters) out.Chapters.push_back(v.chapter(c));

  // Runs on the built output rather than on the raw document, because only there are references
  // marked valid and failed symbols gone.
  TAMBERLOW_TRY(checkSubstance(out));

  out.CreatedAt = base::Time::now().utc();
  // Taken last, once nothing more can add an issue. When a check above fails, the caller gets only
  // the error and the collected issues are discarded.
  out.ValidationIssues = v.takeIssues();
  return out;
}

}  // namespace tamberlow::analysis
