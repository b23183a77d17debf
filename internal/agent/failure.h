// Every analysis failure the harness registry and the harness adapters make, as one table of
// code, title, message and action, and the key-word classifier that names the failure of an
// agent run that ended badly.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/event.h"
#include "internal/base/error.h"
#include "internal/domain/review.h"

namespace tamberlow::agent {

// One row of the failure table. Several rows share a code and differ in their texts.
enum class FailureKind {
  NotConfigured,          // no harness chosen
  HarnessNotInstalled,    // no adapter under the requested harness
  HarnessCannotStart,     // the probe failed, or the tool is missing or broken
  HarnessUnsupported,     // the tool is too old or offers no usable model
  HarnessIncompatible,    // the tool cannot enforce the structured, read-only contract
  ModelUnavailable,       // the requested model is not offered
  ReasoningUnavailable,   // the reasoning level is not offered for the model
  ContextServerSetup,     // the context server's configuration could not be written
  StructuredOutputSetup,  // the output schema could not be handed to the tool
  PlanTooLarge,           // the launch prompt is longer than the harness input limit
  Timeout,                // the run's time limit passed
  PolicyViolation,        // the output shows a forbidden tool use
  MalformedOutput,        // the output could not be read, accounted or decoded
  EvidenceFailed,         // the analysis's evidence did not validate
  InputTooLarge,          // classified agent failures, below
  AuthenticationRequired,
  RateLimited,
  ProviderUnavailable,
  ProviderFailed,
};

struct FailureTemplate {
  FailureKind Kind;
  std::string_view Code;
  std::string_view Title;
  std::string_view Message;
  std::string_view Action;
};

// The fixed error every tool-policy error of an adapter wraps; a run tells a policy failure from
// other output failures by testing for it with base::is.
inline const base::Error ErrHarnessPolicyViolation =
    base::Error::sentinel("analysis harness policy violation");

// The whole table, in the order of FailureKind.
std::span<const FailureTemplate> FailureTable();
const FailureTemplate& FailureRow(FailureKind kind);

// True exactly when the action is "retry" or "replan".
bool IsRetryableAction(std::string_view action);

// The failure of the row: retryable by its action, the technical details the error's whole
// text (empty without an error).
domain::AnalysisFailure MakeFailure(FailureKind kind, const std::optional<base::Error>& err);

// The "failed" event of the row: its message is the failure's, its error the given one.
Event FailureEvent(FailureKind kind, std::optional<base::Error> err);

// The error value the registry refuses a profile with. Its text is the failure's message; the
// application finds it with base::as<ResolutionError>(err) and hands the failure to the UI.
struct ResolutionError {
  domain::AnalysisFailure Failure;
  const std::string& Error() const { return Failure.Message; }
};
// The refusal of the row: retryable false, no technical details.
base::Error MakeResolutionError(FailureKind kind);

// --- Classifying a failed agent run ----------------------------------------------------------

// Whose key words apply.
enum class KeywordSet { Claude, Codex };

// One classification row: the row matches when any of its alternatives matches, and an
// alternative matches when every one of its words occurs in the lower-cased text.
struct ClassificationRow {
  FailureKind Kind;
  std::vector<std::vector<std::string_view>> Claude;
  std::vector<std::vector<std::string_view>> Codex;
};
// The rows in the order they are tried; a text matching none is ProviderFailed.
std::span<const ClassificationRow> ClassificationTable();

// The failure row the picked text falls into.
FailureKind ClassifyText(KeywordSet keywords, std::string_view text);

// The "failed" event of an agent run that ended badly, given the text the adapter picked to
// classify (its trimmed standard error, or its fallback) and the run's error. For a key-word
// row the failure's error is the picked text itself; otherwise it is the run error wrapped
// with the text: "<run error>: <text>".
Event ClassifiedFailureEvent(KeywordSet keywords, std::string_view text,
                             const base::Error& runError);

// Of every failure text a run gave, most specific first, the one to classify and show: the
// first text of the earliest classification row that any of them matches, else the first
// text; empty without any.
std::string PickFailureText(KeywordSet keywords, std::span<const std::string> texts);

}  // namespace tamberlow::agent
