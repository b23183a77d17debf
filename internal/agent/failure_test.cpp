/*
 * Pins down the failure table, the JSON form of events, the resolution error and the key-word
 * classifier. Expected codes, titles, actions and texts are written out as literals, so a changed
 * wording or row order in the code shows up here as a failure. Classification is checked in two
 * steps: first which kind a text gets under each key-word set, then what the resulting event
 * carries as its code, details and cause. The tests share no state and can run in any order.
 */
#include "internal/agent/failure.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/base/json.h"

namespace tamberlow::agent {
namespace {

// The expected rows repeat the table in the order of FailureKind. When a row is added, moved or
// retitled, the same change is needed here.
TEST(FailureTable, EveryRowWithItsRetryability) {
  struct Row {
    FailureKind kind;
    std::string code;
    std::string title;
    std::string action;
    bool retryable;
  };
  const std::vector<Row> rows = {
      {FailureKind::NotConfigured, "configuration_required", "AI analysis is not configured",
       "configure", false},
      {FailureKind::HarnessNotInstalled, "harness_unavailable", "Analysis harness is unavailable",
       "configure", false},
      {FailureKind::HarnessCannotStart, "harness_unavailable", "Analysis harness is unavailable",
       "configure", false},
      {FailureKind::HarnessUnsupported, "unsupported_capability", "Analysis harness is unsupported",
       "configure", false},
      {FailureKind::HarnessIncompatible, "unsupported_capability",
       "Analysis harness is incompatible", "configure", false},
      {FailureKind::ModelUnavailable, "invalid_profile", "Analysis model is unavailable",
       "changeProfile", false},
      {FailureKind::ReasoningUnavailable, "invalid_profile", "Reasoning level is unavailable",
       "changeProfile", false},
      {FailureKind::ContextServerSetup, "configuration_required", "Analysis could not start",
       "retry", true},
      {FailureKind::StructuredOutputSetup, "configuration_required", "Analysis could not start",
       "retry", true},
      {FailureKind::PlanTooLarge, "retry_requires_replan", "Analysis plan is too large",
       "changeProfile", false},
      {FailureKind::Timeout, "timeout", "Analysis timed out", "retry", true},
      {FailureKind::PolicyViolation, "policy_violation", "Analysis stopped for safety", "retry",
       true},
      {FailureKind::MalformedOutput, "malformed_structured_output",
       "The analysis response was invalid", "retry", true},
      {FailureKind::EvidenceFailed, "evidence_validation_failed",
       "Analysis evidence could not be verified", "retry", true},
      {FailureKind::InputTooLarge, "input_too_large",
       "This change exceeded the harness input limit", "changeProfile", false},
      {FailureKind::AuthenticationRequired, "authentication_required",
       "The analysis harness needs authentication", "authenticate", false},
      {FailureKind::RateLimited, "rate_limited", "The analysis harness is rate limited", "retry",
       true},
      {FailureKind::ProviderUnavailable, "provider_unavailable",
       "The analysis harness is unavailable", "retry", true},
      {FailureKind::ProviderFailed, "provider_failed", "Analysis did not complete", "retry", true},
  };
  // Fatal on purpose: the loop indexes FailureTable() with positions of rows, and a shorter table
  // would be read past its end.
  ASSERT_EQ(FailureTable().size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& want = rows[i];
    // Names the row in a failure report, as the expectations in the loop are the same lines for
    // each row.
    SCOPED_TRACE(want.code + " / " + want.title);
    const FailureTemplate& row = FailureTable()[i];
    EXPECT_EQ(row.Kind, want.kind);
    EXPECT_EQ(row.Code, want.code);
    EXPECT_EQ(row.Title, want.title);
    EXPECT_EQ(row.Action, want.action);
    EXPECT_FALSE(row.Message.empty());

    // Retryable is not in the table, so it is checked on a failure built from the row. Without an
    // error the technical details must stay empty.
    domain::AnalysisFailure f = MakeFailure(want.kind, std::nullopt);
    EXPECT_EQ(f.Retryable, want.retryable);
    EXPECT_EQ(f.Message, row.Message);
    EXPECT_EQ(f.TechnicalDetails, "");
  }
  // HarnessCannotStart has the same code, title and action as HarnessNotInstalled, so the message
  // alone tells these two rows apart.
  EXPECT_EQ(FailureRow(FailureKind::HarnessCannotStart).Message,
            "Tamberlow could not start the configured analysis harness.");
  EXPECT_EQ(FailureRow(FailureKind::PlanTooLarge).Message,
            "Tamberlow must create a smaller analysis plan before retrying.");
}

// The comparison is exact: "Retry" with a capital and the empty string are both refused.
TEST(FailureTable, RetryableExactlyForRetryAndReplan) {
  EXPECT_TRUE(IsRetryableAction("retry"));
  EXPECT_TRUE(IsRetryableAction("replan"));
  for (std::string_view a : {"changeProfile", "configure", "authenticate", "", "Retry"}) {
    EXPECT_FALSE(IsRetryableAction(a)) << a;
  }
}

// Wrapping joins the two texts with ": ", and the whole chain must reach the technical details,
// not just the outer or inner part. The event's message stays the fixed one of the row.
TEST(FailureEvent, CarriesTheWholeErrorText) {
  base::Error cause("exit status 1");
  base::Error err = base::wrap("claude: open analysis bundle", cause);
  Event e = FailureEvent(FailureKind::ContextServerSetup, err);
  EXPECT_EQ(e.Kind, "failed");
  EXPECT_EQ(e.Message, "Tamberlow could not prepare the controlled context server.");
  // Must be fatal, since the next lines dereference the optional.
  ASSERT_TRUE(e.Failure);
  EXPECT_EQ(e.Failure->TechnicalDetails, "claude: open analysis bundle: exit status 1");
  EXPECT_TRUE(e.Failure->Retryable);
  ASSERT_TRUE(e.Err);
  // The event keeps the error itself and not just its text, so the cause can still be found
  // through the wrapper.
  EXPECT_TRUE(base::is(*e.Err, cause));

  // The error is not part of the event's JSON.
  EXPECT_EQ(base::json::encode(e),
            R"({"kind":"failed","message":"Tamberlow could not prepare the controlled context )"
            R"(server.","failure":{"code":"configuration_required","title":"Analysis could not )"
            R"(start","message":"Tamberlow could not prepare the controlled context server.",)"
            R"("action":"retry","retryable":true,"technicalDetails":"claude: open analysis )"
            R"(bundle: exit status 1"}})");
}

// The first two checks compare the complete JSON, which proves that unset analysis, coverage and
// failure, as well as empty issues, leave no key behind. The cancelled event also carries an
// error, and that must not appear either.
TEST(Event, JSONKeysAndOmissions) {
  EXPECT_EQ(base::json::encode(MakeEvent(EventStarted, std::string(MessageStarted))),
            R"({"kind":"started","message":"Starting read-only analysis"})");
  EXPECT_EQ(base::json::encode(CancelledEvent(base::ErrCanceled)),
            R"({"kind":"cancelled","message":"Analysis cancelled"})");

  domain::ReviewAnalysis analysis;
  analysis.Summary = "s";
  domain::AnalysisCoverage coverage;
  coverage.ChangedFilesTotal = 1;
  // CompletedEvent takes its arguments by value, so analysis and coverage are copied here and can
  // be used again below.
  Event plain = CompletedEvent(analysis, coverage);
  base::json::Value v = base::json::toValue(plain);
  EXPECT_EQ(v["kind"], "completed");
  EXPECT_EQ(v["message"], "Analysis ready");
  EXPECT_EQ(v["analysis"]["summary"], "s");
  EXPECT_EQ(v["coverage"]["changedFilesTotal"], 1);
  EXPECT_FALSE(v.contains("issues"));  // omitted when empty
  EXPECT_FALSE(v.contains("failure"));

  // Issues are set on the analysis alone; the top-level "issues" key checked below is filled by
  // CompletedEvent. The third member of the issue is empty and therefore missing from the expected
  // JSON.
  analysis.ValidationIssues =
      base::List<domain::ValidationIssue>({{"invalid_path", "no such file", ""}});
  v = base::json::toValue(CompletedEvent(analysis, coverage));
  EXPECT_EQ(base::json::dump(v["issues"]), R"([{"code":"invalid_path","message":"no such file"}])");
  EXPECT_TRUE(IsTerminalEvent("completed") && IsTerminalEvent("failed") &&
              IsTerminalEvent("cancelled"));
  // The empty kind is that of a default-constructed Event, which must not count as the end of a
  // stream.
  for (std::string_view k : {"started", "progress", "warning", "validating", ""}) {
    EXPECT_FALSE(IsTerminalEvent(k)) << k;
  }
}

// The payload has to be reachable after a caller has added its own context with base::wrap,
// because the typed failure is looked up on the wrapped error and not on the original one.
TEST(ResolutionError, IsFoundThroughWrapping) {
  base::Error err = MakeResolutionError(FailureKind::ModelUnavailable);
  EXPECT_EQ(err.text(), "Choose a model currently supported by the configured harness.");
  base::Error wrapped = base::wrap("start analysis", err);
  const ResolutionError* re = base::as<ResolutionError>(wrapped);
  // Stops the test before a null pointer is dereferenced.
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Failure.Code, "invalid_profile");
  EXPECT_EQ(re->Failure.Action, "changeProfile");
  // Follows from the row's action, "changeProfile", which is not a retryable one.
  EXPECT_FALSE(re->Failure.Retryable);
}

// Each text is paired with the kind expected under either key-word set, as the same words can mean
// different things for the two.
TEST(Classification, KeyWordsPerHarnessInOrder) {
  struct Case {
    std::string text;
    FailureKind claude;
    FailureKind codex;
  };
  using K = FailureKind;
  // Many cases come in near pairs that mark the edge of a rule. "INPUT TOO LARGE" matches for
  // Claude after lower-casing, but "input_too_large" does not: it contains "input" but not "too
  // large" with a space. For Codex it is the other way round, as its key word has the underscores.
  // "ran out of room" alone stays ProviderFailed because that alternative also needs "context
  // window".
  const std::vector<Case> cases = {
      {"Prompt is too long: input is too large for the model", K::InputTooLarge, K::ProviderFailed},
      {"INPUT TOO LARGE", K::InputTooLarge, K::ProviderFailed},
      {"the request is too large", K::ProviderFailed, K::ProviderFailed},
      // Claude Code's own words for a request over the model's context window.
      {"Prompt is too long \u00b7 the request is ~250000 tokens (limit 200000)", K::InputTooLarge,
       K::ProviderFailed},
      {"the prompt is too long", K::InputTooLarge, K::ProviderFailed},
      {"input_too_large: request rejected", K::ProviderFailed, K::InputTooLarge},
      {"Input exceeds the context window", K::ProviderFailed, K::InputTooLarge},
      {"prompt has 900000 max_chars", K::ProviderFailed, K::InputTooLarge},
      {"exceeds the maximum length", K::InputTooLarge, K::InputTooLarge},
      // Codex's own words for a request over the model's context window.
      {"Codex ran out of room in the model's context window. Start a new thread or clear "
       "earlier history before retrying.",
       K::ProviderFailed, K::InputTooLarge},
      {"ran out of room", K::ProviderFailed, K::ProviderFailed},
      {"401 Unauthorized", K::AuthenticationRequired, K::AuthenticationRequired},
      {"Authentication failed", K::AuthenticationRequired, K::AuthenticationRequired},
      {"Please run /login", K::AuthenticationRequired, K::ProviderFailed},
      {"Please sign in again", K::ProviderFailed, K::AuthenticationRequired},
      {"invalid API key", K::AuthenticationRequired, K::AuthenticationRequired},
      {"Rate limit reached", K::RateLimited, K::RateLimited},
      {"429 Too Many Requests", K::RateLimited, K::RateLimited},
      {"Service Unavailable", K::ProviderUnavailable, K::ProviderUnavailable},
      {"API is overloaded", K::ProviderUnavailable, K::ProviderUnavailable},
      // The first matching row decides.
      {"unauthorized: rate limit", K::AuthenticationRequired, K::AuthenticationRequired},
      {"maximum length; service unavailable", K::InputTooLarge, K::InputTooLarge},
      {"something else broke", K::ProviderFailed, K::ProviderFailed},
      {"", K::ProviderFailed, K::ProviderFailed},
  };
  // Both sets are run on each text, so a key word added to the wrong list is noticed even when the
  // intended one still works.
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyText(KeywordSet::Claude, c.text), c.claude) << "claude: " << c.text;
    EXPECT_EQ(ClassifyText(KeywordSet::Codex, c.text), c.codex) << "codex: " << c.text;
  }
}

// The same run error goes into the first three events, which shows when its text is dropped and
// when it is kept.
TEST(Classification, TechnicalDetails) {
  base::Error run("exit status 1");

  // A key-word row keeps the picked text as it was, not lower-cased.
  Event limited = ClassifiedFailureEvent(KeywordSet::Codex, "Rate Limit: slow down", run);
  ASSERT_TRUE(limited.Failure);
  EXPECT_EQ(limited.Failure->Code, "rate_limited");
  EXPECT_EQ(limited.Failure->TechnicalDetails, "Rate Limit: slow down");
  EXPECT_TRUE(limited.Failure->Retryable);

  Event auth = ClassifiedFailureEvent(KeywordSet::Claude, "Invalid API key", run);
  EXPECT_EQ(auth.Failure->Code, "authentication_required");
  // Running again does not help until the user has signed in: the row's action is "authenticate",
  // so the failure is not retryable.
  EXPECT_FALSE(auth.Failure->Retryable);

  // The last row wraps the run error with the text.
  Event other = ClassifiedFailureEvent(KeywordSet::Claude, "segmentation fault", run);
  EXPECT_EQ(other.Failure->Code, "provider_failed");
  EXPECT_EQ(other.Failure->TechnicalDetails, "exit status 1: segmentation fault");
  ASSERT_TRUE(other.Err);
  // The text was joined into a new error, yet the run error must remain its cause.
  EXPECT_TRUE(base::is(*other.Err, run));

  // An error classified by its own text: the text twice.
  base::Error copy("load Codex model catalog: exit status 3");
  // The text holds no Codex key word, so it falls through to ProviderFailed, where run error and
  // text are joined without checking whether they are equal.
  Event twice = ClassifiedFailureEvent(KeywordSet::Codex, copy.text(), copy);
  EXPECT_EQ(twice.Failure->TechnicalDetails,
            "load Codex model catalog: exit status 3: load Codex model catalog: exit status 3");
}

}  // namespace
}  // namespace tamberlow::agent
