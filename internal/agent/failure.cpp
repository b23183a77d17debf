/*
 * Turns a failure kind, or the raw text of a failed run, into the failure and event shown to the
 * user. One constant table supplies the wording, and MakeFailure is where a row becomes a failure,
 * both for events and for resolution errors. For a run that ended badly, PickFailureText can
 * choose among several texts, and ClassifiedFailureEvent then classifies the chosen one and builds
 * its event. Both go through ClassifyText, so they agree on the key words and on the priority of
 * the rows. The tables are constant after they are built, and no other state is shared.
 */
#include "internal/agent/failure.h"

#include <array>

#include "internal/base/text.h"

namespace tamberlow::agent {

namespace {

using K = FailureKind;

// A row's position must equal the numeric value of its kind, because FailureRow indexes the table
// with it: RateLimited is 16 and sits at index 16. A new kind needs its row at the matching place
// and a larger array size.
constexpr std::array<FailureTemplate, 19> kTable{{
    {K::NotConfigured, "configuration_required", "AI analysis is not configured",
     "Choose an installed analysis harness before starting the first analysis.", "configure"},
    {K::HarnessNotInstalled, "harness_unavailable", "Analysis harness is unavailable",
     "The configured analysis harness is not installed or supported by this version of "
     "Tamberlow.",
     "configure"},
    {K::HarnessCannotStart, "harness_unavailable", "Analysis harness is unavailable",
     "Tamberlow could not start the configured analysis harness.", "configure"},
    {K::HarnessUnsupported, "unsupported_capability", "Analysis harness is unsupported",
     "Update the harness to a version that supports Tamberlow's structured, read-only analysis "
     "contract.",
     "configure"},
    {K::HarnessIncompatible, "unsupported_capability", "Analysis harness is incompatible",
     "This harness cannot enforce Tamberlow's structured, controlled read-only analysis "
     "contract.",
     "configure"},
    {K::ModelUnavailable, "invalid_profile", "Analysis model is unavailable",
     "Choose a model currently supported by the configured harness.", "changeProfile"},
    {K::ReasoningUnavailable, "invalid_profile", "Reasoning level is unavailable",
     "Choose a reasoning level supported by the selected model.", "changeProfile"},
    {K::ContextServerSetup, "configuration_required", "Analysis could not start",
     "Tamberlow could not prepare the controlled context server.", "retry"},
    {K::StructuredOutputSetup, "configuration_required", "Analysis could not start",
     "Tamberlow could not prepare the structured-output contract.", "retry"},
    {K::PlanTooLarge, "retry_requires_replan", "Analysis plan is too large",
     "Tamberlow must create a smaller analysis plan before retrying.", "changeProfile"},
    {K::Timeout, "timeout", "Analysis timed out", "The analysis harness did not finish in time.",
     "retry"},
    {K::PolicyViolation, "policy_violation", "Analysis stopped for safety",
     "The harness attempted to use context outside Tamberlow's approved read-only tools.", "retry"},
    {K::MalformedOutput, "malformed_structured_output", "The analysis response was invalid",
     "The harness did not return Tamberlow's required structured review.", "retry"},
    {K::EvidenceFailed, "evidence_validation_failed", "Analysis evidence could not be verified",
     "The generated review did not contain enough valid evidence for a guided walkthrough.",
     "retry"},
    {K::InputTooLarge, "input_too_large", "This change exceeded the harness input limit",
     "Tamberlow did not repeat the oversized request. Choose another profile or retry after the "
     "analysis plan changes.",
     "changeProfile"},
    {K::AuthenticationRequired, "authentication_required",
     "The analysis harness needs authentication",
     "Sign in to the selected harness, then check the analysis setup again.", "authenticate"},
    {K::RateLimited, "rate_limited", "The analysis harness is rate limited",
     "Wait a moment, then try the analysis again.", "retry"},
    {K::ProviderUnavailable, "provider_unavailable", "The analysis harness is unavailable",
     "The provider is temporarily unavailable. Try again shortly.", "retry"},
    {K::ProviderFailed, "provider_failed", "Analysis did not complete",
     "The selected harness stopped before Tamberlow received a valid review.", "retry"},
}};

// Evaluated at compile time by the assertion below, so a misplaced row stops the build instead of
// showing the wrong text. A row left out is caught too: the last element would be zero-filled,
// with Kind 0 at index 18.
constexpr bool tableInKindOrder() {
  for (size_t i = 0; i < kTable.size(); ++i) {
    if (static_cast<size_t>(kTable[i].Kind) != i) return false;
  }
  return true;
}
static_assert(tableInKindOrder());

// Row order is priority, since the first matching row wins. In each row the first list is for
// Claude and the second for Codex. Key words must be written in lower case, because they are
// searched for in lower-cased text. ProviderFailed has no row; it is the result when nothing
// matches.
const std::vector<ClassificationRow>& classificationRows() {
  static const std::vector<ClassificationRow> rows = {
      {K::InputTooLarge,
       {{"input", "too large"}, {"maximum length"}, {"prompt is too long"}},
       {{"input_too_large"},
        {"input exceeds"},
        {"max_chars"},
        {"maximum length"},
        // Codex's own words when the model's context window is full.
        {"ran out of room", "context window"}}},
      {K::AuthenticationRequired,
       {{"unauthorized"}, {"authentication"}, {"login"}, {"api key"}},
       {{"unauthorized"}, {"authentication"}, {"sign in"}, {"api key"}}},
      {K::RateLimited,
       {{"rate limit"}, {"too many requests"}},
       {{"rate limit"}, {"too many requests"}}},
      {K::ProviderUnavailable,
       {{"unavailable"}, {"overloaded"}},
       {{"unavailable"}, {"overloaded"}}},
  };
  return rows;
}

// Words are plain substrings and may occur in any order. With {"input", "too large"}, "input is
// too large" matches, while "the request is too large" lacks "input" and moves on to the next
// alternative.
bool matches(const std::vector<std::vector<std::string_view>>& alternatives,
             std::string_view lowered) {
  for (const auto& words : alternatives) {
    // An alternative without words would otherwise match every text, so it starts out as no match.
    bool all = !words.empty();
    for (std::string_view w : words) {
      if (lowered.find(w) == std::string_view::npos) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

}  // namespace

std::span<const FailureTemplate> FailureTable() { return kTable; }

// The index is not checked, so kind must be one of the declared enumerators.
const FailureTemplate& FailureRow(FailureKind kind) { return kTable[static_cast<size_t>(kind)]; }

bool IsRetryableAction(std::string_view action) {
  return action == domain::RetryActionRetry || action == domain::RetryActionReplan;
}

domain::AnalysisFailure MakeFailure(FailureKind kind, const std::optional<base::Error>& err) {
  const FailureTemplate& row = FailureRow(kind);
  domain::AnalysisFailure f;
  f.Code = std::string(row.Code);
  f.Title = std::string(row.Title);
  f.Message = std::string(row.Message);
  f.Action = std::string(row.Action);
  // Derived from the action rather than stored in the table, so the two cannot disagree.
  f.Retryable = IsRetryableAction(row.Action);
  if (err) f.TechnicalDetails = err->text();
  return f;
}

Event FailureEvent(FailureKind kind, std::optional<base::Error> err) {
  Event e;
  e.Kind = std::string(EventFailed);
  e.Failure = MakeFailure(kind, err);
  e.Message = e.Failure->Message;
  // Moved only after MakeFailure has read the error's text for the technical details.
  e.Err = std::move(err);
  return e;
}

base::Error MakeResolutionError(FailureKind kind) {
  ResolutionError re{MakeFailure(kind, std::nullopt)};
  // Copied out first, because the payload holding the message is moved in the call below.
  std::string text = re.Failure.Message;
  return base::Error::withPayload(std::move(text), std::move(re));
}

std::span<const ClassificationRow> ClassificationTable() { return classificationRows(); }

// Rows are tried in order and the first match returns, so "unauthorized: rate limit" is
// AuthenticationRequired. An empty text contains no key word and ends as ProviderFailed.
FailureKind ClassifyText(KeywordSet keywords, std::string_view text) {
  // Lower-casing is ASCII-only: every key word is ASCII.
  std::string lowered = base::toLowerASCII(text);
  for (const ClassificationRow& row : classificationRows()) {
    if (matches(keywords == KeywordSet::Claude ? row.Claude : row.Codex, lowered)) {
      return row.Kind;
    }
  }
  return K::ProviderFailed;
}

Event ClassifiedFailureEvent(KeywordSet keywords, std::string_view text,
                             const base::Error& runError) {
  FailureKind kind = ClassifyText(keywords, text);
  // For a key-word row the new error holds just the text, so runError does not appear in the
  // event. In the fallback it stays as the cause and can still be found with base::is.
  if (kind != K::ProviderFailed) return FailureEvent(kind, base::Error(std::string(text)));
  return FailureEvent(kind,
                      base::Error::withCause(runError.text() + ": " + std::string(text), runError));
}

// For "something broke", "API is overloaded" and "401 Unauthorized" the ranks are 4, 3 and 1, so
// the third text is returned.
std::string PickFailureText(KeywordSet keywords, std::span<const std::string> texts) {
  // front() and subspan(1) below need at least one element.
  if (texts.empty()) return {};
  // A kind's place in the classification table; ProviderFailed after every row.
  auto rank = [](FailureKind kind) {
    std::span<const ClassificationRow> rows = classificationRows();
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].Kind == kind) return i;
    }
    return rows.size();
  };
  const std::string* picked = &texts.front();
  size_t best = rank(ClassifyText(keywords, *picked));
  for (const std::string& text : texts.subspan(1)) {
    // Strictly less, so among texts of equal rank the earlier one stays picked.
    if (size_t r = rank(ClassifyText(keywords, text)); r < best) {
      best = r;
      picked = &text;
    }
  }
  return *picked;
}

}  // namespace tamberlow::agent
