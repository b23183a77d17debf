// The contract between the review application and the analysis harnesses (the local agent
// tools the system drives): the adapter interface, one run's input, and the registry that
// turns a requested analysis profile into an installed, capable harness.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/event.h"
#include "internal/agent/failure.h"
#include "internal/agent/run.h"
#include "internal/analysis/validate.h"
#include "internal/analysisbundle/bundle.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/domain/review.h"

namespace tamberlow::agent {

// One run's input, built by the review application.
struct AnalyzeInput {
  analysisbundle::Reference Bundle;           // the verified bundle of the run
  std::string DataRoot;                       // the data folder; passed on to the context server
  domain::AnalysisProfile Profile;            // the resolved profile
  domain::ContextTransport ContextTransport;  // only "tamberlowTools" is accepted
  analysis::Snapshot Snapshot;  // base and head SHAs and the reader that checks evidence
  // Told the agent's process group once the agent runs (optional).
  process::StartCallback OnAgentStart;
};

// A probe's record together with its error: the record says why when the probe failed.
struct ProbeResult {
  domain::HarnessCapabilities Capabilities;
  std::optional<base::Error> Err;
};

class HarnessAdapter {
 public:
  virtual ~HarnessAdapter() = default;

  // Checks the input first; a refused input is returned as an error at once, before any task,
  // process or temporary file. Otherwise starts the run's task (StartRun) and returns its
  // stream at once. Cancelling `ctx` cancels the run.
  virtual base::Expected<std::unique_ptr<EventStream>> AnalyzeChange(const base::Context& ctx,
                                                                     const AnalyzeInput& input) = 0;

  // Probes the installed tool under the caller's context. When a probe fails the error comes
  // with a record whose state says why.
  virtual ProbeResult Capabilities(const base::Context& ctx) = 0;

  // Capabilities without asking whether the reviewer is signed in: for the resolution that
  // starts an analysis whose request asked that already. An adapter without a sign-in check of
  // its own probes in full.
  virtual ProbeResult InstalledCapabilities(const base::Context& ctx) { return Capabilities(ctx); }

  // The adapter's fixed harness ID.
  virtual domain::HarnessID ID() const = 0;
};

// A resolved profile: the adapter to run, the profile it runs with and the harness's record.
struct Resolution {
  std::shared_ptr<HarnessAdapter> Adapter;
  domain::AnalysisProfile Profile;
  domain::HarnessCapabilities Capabilities;
};

// Whether a resolution asks the harness whether the reviewer is signed in: always, but for the
// second resolution within one analysis, whose request asked.
enum class SignIn { Ask, AskedAlready };

// The message of Capabilities for a harness whose probe failed without saying why.
inline constexpr std::string_view MessageCouldNotInspect =
    "Tamberlow could not inspect this harness";

// Filled once and only read afterwards: safe for any number of tasks at once.
class Registry {
 public:
  // One record per adapter, sorted by harness ID in byte order. Each record is the adapter's
  // own (also when its probe failed) with its ID set to the registry key; after a probe error
  // an empty state reads "broken" and a blank message MessageCouldNotInspect; absent model and
  // transport lists read as empty lists. Never fails.
  std::vector<domain::HarnessCapabilities> Capabilities(const base::Context& ctx) const;

  // Resolves the requested profile with a live probe of its harness (InstalledCapabilities
  // when the sign-in was asked already). A refusal is an error carrying a ResolutionError (find
  // it with base::as<ResolutionError>).
  base::Expected<Resolution> Resolve(const base::Context& ctx,
                                     const domain::AnalysisProfile& requested,
                                     SignIn signIn = SignIn::Ask) const;

 private:
  friend base::Expected<Registry> NewRegistry(std::vector<std::shared_ptr<HarnessAdapter>>);
  std::map<domain::HarnessID, std::shared_ptr<HarnessAdapter>> adapters_;
};

// Errors: "agent registry: adapter ID is required" (a null adapter or an empty ID) and
// "agent registry: duplicate adapter %q".
base::Expected<Registry> NewRegistry(std::vector<std::shared_ptr<HarnessAdapter>> adapters);

// Whether a typed model ID may be used as a custom model: after trimming white space, 1 to 256
// bytes, not starting with "-", no white-space or control character (U+0000–U+001F,
// U+007F–U+009F). Bytes that are not UTF-8 count as ordinary characters.
bool IsValidCustomModelID(std::string_view text);

}  // namespace tamberlow::agent
