// The pieces of the Codex adapter, open to its own tests and benchmark.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/access.h"
#include "internal/agent/event.h"
#include "internal/agent/registry.h"
#include "internal/analysis/schema.h"
#include "internal/analysisbundle/bundle.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/process/runner.h"

namespace tamberlow::agent::codex::detail {

// The name the context server is configured under, and so the `server` of its tool calls.
inline constexpr std::string_view kServerName = "tamberlow";
inline constexpr std::string_view kSchemaPattern = "tamberlow-analysis-schema-*.json";
inline constexpr std::string_view kCatalogPattern = "tamberlow-codex-models-*.json";
// The longest output line the reading accepts.
inline constexpr size_t kMaxLineBytes = 33554432;

inline constexpr std::string_view kRunnerRequired = "codex: runner is required";
inline constexpr std::string_view kInvalidCatalog = "invalid model catalog returned by Codex";
inline constexpr std::string_view kNoSelectableModels =
    "no selectable models were returned by Codex";
inline constexpr std::string_view kSignInMessage = "Sign in to Codex before using it for analysis";
inline constexpr std::string_view kSignInRequired = "authentication is required for Codex";
inline constexpr std::string_view kNoStructuredAnalysis =
    "structured analysis was not returned by Codex";

// --- Probing -------------------------------------------------------------------------------

// The record before probing.
domain::HarnessCapabilities fixedCapabilities(int64_t maxOutput);

// The `codex exec` flags the analysis command line uses; "exec --help" must list each.
const std::vector<std::string>& requiredFlags();

// One model of the catalogue as the probe reads it; other members are ignored.
struct CatalogModel {
  std::string Slug;
  std::string DisplayName;
  std::string DefaultReasoningLevel;
  std::string Visibility;
  std::vector<std::string> Efforts;  // every `effort`, in order, empty ones included
};

// The catalogue's models in order; a null entry reads as a model without a slug. Output that is
// not such a catalogue, or whose model list is empty: kInvalidCatalog.
base::Expected<std::vector<CatalogModel>> decodeModelCatalog(std::string_view text);

// The selectable models: those with a slug whose visibility is not "hide", named by their
// display name (else the slug), with their non-empty efforts; the first is recommended.
std::vector<domain::ModelCapability> selectableModels(const std::vector<CatalogModel>& models);

// The whole probe under the caller's context.
ProbeResult probe(process::Runner* runner, const base::Context& ctx, int64_t maxOutput);

// --- The private configuration -------------------------------------------------------------

// The catalogue copy Codex runs with: every member of every model kept, and in each model the
// members that would offer a tool besides the MCP servers' switched off. Compact JSON, object
// keys in byte order, numbers as the catalogue wrote them (integers stay integers). Output that
// is not an object whose "models" is a non-empty list of objects: kInvalidCatalog.
base::Expected<std::string> toollessModelCatalog(std::string_view catalog);

// A TOML basic string: in double quotes, with a backslash before a double quote or a
// backslash, and escapes for control characters (\b \t \n \f \r, else \uXXXX). Text that is not
// valid UTF-8 is refused.
base::Expected<std::string> tomlString(std::string_view text);
// A TOML array of basic strings, without blanks.
base::Expected<std::string> tomlStringList(const std::vector<std::string>& items);

// What the command line is made of.
struct Invocation {
  std::string SchemaPath;
  std::string CatalogPath;
  std::string Model;
  std::string Reasoning;
  std::string ContextServer;                   // the executable
  std::vector<std::string> ContextServerArgs;  // "context-server", "--data-root", ...
  std::string RunFolder;                       // the bundle's "run" folder
};

// The whole argument list after the program name. A configuration value that is not valid
// UTF-8 is refused, naming its key.
base::Expected<std::vector<std::string>> invocationArgs(const Invocation& in);

// --- The output ----------------------------------------------------------------------------

// The item of one output line as the adapter reads it.
struct Item {
  std::string Type;
  std::string Text;
  std::string Message;
  std::string Server;
  std::string Tool;
  std::string Name;
  std::string Status;
  std::string Arguments;  // raw JSON text as the tool wrote it; empty when absent
  std::string Result;     // raw JSON text; empty when absent
};

// One output line. Message and ErrorMessage are read only for classifying a failed run: the
// top-level `message` of an "error" line and the `error.message` of a "turn.failed" line (text
// of another type there is passed over).
struct Envelope {
  std::string Type;
  std::optional<codex::detail::Item> Item;  // absent when the line has none or it is null
  std::string Message;
  std::string ErrorMessage;
};

// Decodes one line (white space around it allowed). A line that is not one JSON value, whose
// value is neither an object nor null, or whose fields have the wrong types fails.
base::Expected<Envelope> decodeEnvelope(std::string_view line);

// The progress text of one output line while Codex runs; empty for a line that says nothing.
std::string progressMessage(std::string_view line, const analysisbundle::Manifest& manifest);

// What reading the whole output gives: the warnings noted (at most one) and the decoded
// analysis, or why there is none.
struct ParsedOutput {
  std::vector<std::string> Warnings;
  base::Expected<analysis::rawAnalysis> Analysis;
};

// The item policy over the whole output, on every line that decodes: the first item that is a
// tool use outside the six context tools of our server, wrapping ErrHarnessPolicyViolation. A
// run that failed is held to it too.
base::Status checkToolPolicy(std::string_view output);

// Reads the whole standard output of a run that ended well: enforces the item policy, accounts
// every completed context-tool call into the tracker and decodes the last completed agent
// message. A policy violation anywhere in the output is the error, whatever else failed before
// it.
ParsedOutput parseJSONL(std::string_view output, AccessTracker& tracker);

// Every failure text a failed run gave, most specific first: the "turn.failed" lines' error
// messages (the last first), the trimmed standard error, then the top-level "error" lines'
// messages (the last first) other than Codex's reconnect notices ("Reconnecting..."), which
// say nothing about why the run ended. Blank texts and repeats are left out.
std::vector<std::string> failureTexts(std::string_view output, std::string_view errors);

// The text a failed run is classified by and shows: PickFailureText over its failure texts,
// else the run error's text.
std::string failureText(std::string_view output, std::string_view errors,
                        const base::Error& runError);

// The "failed" event of a run that ended badly.
Event providerFailure(const base::Error& runError, const process::Result& result);

}  // namespace tamberlow::agent::codex::detail
