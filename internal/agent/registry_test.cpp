/*
 * Drives the registry with stub adapters whose capability records and probe errors the tests
 * choose and whose probes are counted, then checks custom model IDs against a JSON table. A
 * typical resolution test takes the record of a capable harness, changes a few fields, wraps it in
 * a registry through registryOf and calls Resolve. Expected refusals go through refusal(), which
 * checks what resolution errors have in common, so a test itself compares only the code, title,
 * message or whole failure it is about.
 */
#include "internal/agent/registry.h"

#include <gtest/gtest.h>

#include "testing/agent_testing.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace tamberlow::agent {
namespace {

using testutil::capableHarness;
using testutil::model;
using testutil::StubAdapter;

const base::Context kBg = base::Context::background();

// An empty model or reasoning level leaves the choice to Resolve's fallbacks, so profile("stub")
// asks for the harness's defaults.
domain::AnalysisProfile profile(std::string harness, std::string model = "",
                                std::string reasoning = "") {
  return domain::AnalysisProfile{std::move(harness), std::move(model), std::move(reasoning)};
}

// For tests in which construction is expected to work. It uses EXPECT because the fatal ASSERT
// macros can only be used in functions that return void.
Registry registryOf(std::vector<std::shared_ptr<HarnessAdapter>> adapters) {
  auto reg = NewRegistry(std::move(adapters));
  EXPECT_TRUE(reg.has_value()) << reg.error().text();
  return std::move(*reg);
}

// The refusal's failure; fails the test when the result is not a ResolutionError.
domain::AnalysisFailure refusal(const base::Expected<Resolution>& r) {
  // As the function returns a value, no fatal assertion can stop it here; each failed expectation
  // is followed by a return of an empty failure, which keeps the error from being read on a
  // success and the null pointer from being followed.
  EXPECT_FALSE(r.has_value());
  if (r.has_value()) return {};
  const ResolutionError* re = base::as<ResolutionError>(r.error());
  EXPECT_NE(re, nullptr) << r.error().text();
  if (re == nullptr) return {};
  // The same message must be readable from the generic error and from the typed one, so that
  // callers who only print the error show the user's text.
  EXPECT_EQ(r.error().text(), re->Failure.Message);
  EXPECT_EQ(re->Error(), re->Failure.Message);
  // Refusals checked here are never offered for a retry and carry no technical details, even when
  // the probe had an error text of its own such as "exit status 2".
  EXPECT_FALSE(re->Failure.Retryable);
  EXPECT_EQ(re->Failure.TechnicalDetails, "");
  return re->Failure;
}

// Covers both ways an ID can be missing, which share one message, and a repeat.
TEST(NewRegistry, RefusesMissingAndRepeatedIDs) {
  auto nullAdapter = NewRegistry({nullptr});
  ASSERT_FALSE(nullAdapter);
  EXPECT_EQ(nullAdapter.error().text(), "agent registry: adapter ID is required");

  auto emptyID = NewRegistry({std::make_shared<StubAdapter>("", capableHarness(""))});
  ASSERT_FALSE(emptyID);
  EXPECT_EQ(emptyID.error().text(), "agent registry: adapter ID is required");

  // The two equal IDs are not neighbours, so the check has to look at all earlier adapters and not
  // just the previous one.
  auto twice = NewRegistry({std::make_shared<StubAdapter>("codex", capableHarness("codex")),
                            std::make_shared<StubAdapter>("claude", capableHarness("claude")),
                            std::make_shared<StubAdapter>("codex", capableHarness("codex"))});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "agent registry: duplicate adapter \"codex\"");

  // The ID is escaped in the message: its quote becomes \" and its line feed becomes \n, which
  // keeps the error on one line.
  auto quoted = NewRegistry({std::make_shared<StubAdapter>("co\"dex\n", capableHarness("")),
                             std::make_shared<StubAdapter>("co\"dex\n", capableHarness(""))});
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().text(), "agent registry: duplicate adapter \"co\\\"dex\\n\"");
}

// Three records show the three treatments side by side: "claude" has no error and is left alone,
// "codex" fails with an empty record and is filled in, "zeta" fails with a state of its own and
// gets only a message.
TEST(RegistryCapabilities, SortedByIDWithDefaultsAfterAProbeError) {
  domain::HarnessCapabilities broken;  // the probe said nothing at all
  // Differs from the key "codex" the adapter is registered under, so the test fails if the
  // record's own ID is let through.
  broken.ID = "something-else";
  // Not empty, but only white space: the message is replaced on being blank, whereas the state is
  // replaced only on being empty.
  broken.Message = " \t ";
  domain::HarnessCapabilities unsupported = capableHarness("zeta");
  unsupported.State = "unsupported";
  unsupported.Message = "";
  domain::HarnessCapabilities claude = capableHarness("claude");
  // An empty message after a good probe must stay empty; the default text belongs to failed probes
  // only.
  claude.Message = "";

  // Registered in reverse order of their IDs, so the sorted result below cannot come from the
  // order of insertion.
  Registry reg = registryOf({
      std::make_shared<StubAdapter>("zeta", unsupported, base::Error("too old")),
      std::make_shared<StubAdapter>("codex", broken, base::Error("exit status 1")),
      std::make_shared<StubAdapter>("claude", claude),
  });
  std::vector<domain::HarnessCapabilities> all = reg.Capabilities(kBg);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ID, "claude");
  EXPECT_EQ(all[1].ID, "codex");
  EXPECT_EQ(all[2].ID, "zeta");

  // A good probe's record comes back unchanged.
  EXPECT_EQ(all[0], claude);

  // The record of a failed probe: ID from the key, state and message filled, lists present.
  EXPECT_EQ(all[1].State, "broken");
  EXPECT_EQ(all[1].Message, "Tamberlow could not inspect this harness");
  // The encoded form shows what comparing the fields above does not: both lists, never set by the
  // probe, are present as [] in the output.
  EXPECT_EQ(base::json::encode(all[1]),
            R"({"id":"codex","name":"","state":"broken",)"
            R"("message":"Tamberlow could not inspect this harness","models":[],)"
            R"("contextTransports":[],"supportsJsonSchema":false,"enforcesReadOnly":false,)"
            R"("supportsProgress":false,"supportsCancellation":false,"limits":{}})");

  // A state the adapter gave stays; only the blank message is filled.
  EXPECT_EQ(all[2].State, "unsupported");
  EXPECT_EQ(all[2].Message, "Tamberlow could not inspect this harness");
  EXPECT_EQ(all[2].Models, unsupported.Models);
}

// The counterpart of the test above: a message that says something survives the probe error, so
// the user reads the adapter's advice and not the general text.
TEST(RegistryCapabilities, KeepsTheMessageOfAFailedProbe) {
  domain::HarnessCapabilities caps = capableHarness("claude");
  caps.State = "broken";
  caps.Message = "Sign in to Claude Code before using it for analysis";
  Registry reg =
      registryOf({std::make_shared<StubAdapter>("claude", caps, base::Error("not signed in"))});
  auto all = reg.Capabilities(kBg);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].State, "broken");
  EXPECT_EQ(all[0].Message, "Sign in to Claude Code before using it for analysis");
}

// These two refusals are decided from the request and the map alone, before an adapter is asked
// anything.
TEST(RegistryResolve, EmptyAndUnknownHarnessesAreRefusedWithoutProbing) {
  Registry none = registryOf({});
  domain::AnalysisFailure f = refusal(none.Resolve(kBg, profile("")));
  EXPECT_EQ(f.Code, "configuration_required");
  EXPECT_EQ(f.Title, "AI analysis is not configured");
  EXPECT_EQ(f.Message, "Choose an installed analysis harness before starting the first analysis.");
  EXPECT_EQ(f.Action, "configure");

  auto claude = std::make_shared<StubAdapter>("claude", capableHarness("claude"));
  Registry reg = registryOf({claude});
  // The lookup is exact: neither the case nor surrounding blanks are forgiven, although Resolve
  // does trim the model ID.
  for (std::string harness : {"gemini", "Claude", " claude", "claude "}) {
    domain::AnalysisFailure u = refusal(reg.Resolve(kBg, profile(harness)));
    EXPECT_EQ(u.Code, "harness_unavailable") << harness;
    EXPECT_EQ(u.Message,
              "The configured analysis harness is not installed or supported by this version of "
              "Tamberlow.");
  }
  // Still zero after four refused requests: a probe may start a process, so an unknown harness
  // must not cause one.
  EXPECT_EQ(claude->probes.load(), 0);
}

// The checks in the order they apply: each case breaks the step it names and every later one
// it can, so the earliest refusal has to win.
TEST(RegistryResolve, RefusalsInOrder) {
  // `change` edits a capable record before the adapter is built, `probeError` makes the probe fail
  // when set, and `kind` is the refusal expected.
  struct Case {
    std::string name;
    std::function<void(domain::HarnessCapabilities&)> change;
    std::optional<std::string> probeError;
    domain::AnalysisProfile requested;
    FailureKind kind;
  };
  // Fails the compatibility check on all four of its conditions at once and empties the model
  // list. Cases that expect an earlier refusal use it to show that the earlier check wins.
  auto noFlags = [](domain::HarnessCapabilities& c) {
    c.SupportsJSONSchema = false;
    c.EnforcesReadOnly = false;
    c.SupportsProgress = false;
    c.ContextTransports = base::List<std::string>::filledEmpty();
    c.Models = base::List<domain::ModelCapability>::filledEmpty();
  };
  std::vector<Case> cases = {
      {"probe error decides whatever the state says", [&](auto& c) { noFlags(c); }, "exit status 2",
       profile("stub", "nope"), FailureKind::HarnessCannotStart},
      {"missing",
       [&](auto& c) {
         c.State = "missing";
         noFlags(c);
       },
       std::nullopt, profile("stub", "nope"), FailureKind::HarnessCannotStart},
      {"broken",
       [&](auto& c) {
         c.State = "broken";
         noFlags(c);
       },
       std::nullopt, profile("stub", "nope"), FailureKind::HarnessCannotStart},
      {"unsupported with an error reads as unavailable", [&](auto& c) { c.State = "unsupported"; },
       "too old", profile("stub"), FailureKind::HarnessCannotStart},
      {"unsupported before the flags",
       [&](auto& c) {
         // With no probe error the state itself decides. The case before this one has the same
         // state plus an error and is refused as unable to start.
         c.State = "unsupported";
         noFlags(c);
       },
       std::nullopt, profile("stub", "nope"), FailureKind::HarnessUnsupported},
      {"no JSON schema", [](auto& c) { c.SupportsJSONSchema = false; }, std::nullopt,
       profile("stub", "nope"), FailureKind::HarnessIncompatible},
      {"no read-only enforcement", [](auto& c) { c.EnforcesReadOnly = false; }, std::nullopt,
       profile("stub"), FailureKind::HarnessIncompatible},
      {"no progress although cancellable",
       [](auto& c) {
         // Being cancellable does not make up for missing progress, and cancellation is not among
         // the required abilities.
         c.SupportsProgress = false;
         c.SupportsCancellation = true;
       },
       std::nullopt, profile("stub"), FailureKind::HarnessIncompatible},
      {"no controlled transport",
       [](auto& c) {
         // Neither entry is a controlled transport: "TamberlowTools" differs from the accepted
         // "tamberlowTools" only in its first letter, so the comparison must respect case.
         c.ContextTransports = base::List<std::string>({"workspace", "TamberlowTools"});
       },
       std::nullopt, profile("stub", "nope"), FailureKind::HarnessIncompatible},
      {"absent transport list", [](auto& c) { c.ContextTransports = base::List<std::string>(); },
       std::nullopt, profile("stub"), FailureKind::HarnessIncompatible},
      {"unknown model without custom models", [](auto& c) { c.CustomModel.reset(); }, std::nullopt,
       profile("stub", "gpt-x", "bogus"), FailureKind::ModelUnavailable},
      {"no model at all",
       [](auto& c) {
         // The default must go as well as the list. A default left in place would become the
         // candidate and could still be accepted as a custom model; with both gone the candidate
         // stays empty, which is not a valid custom ID.
         c.Models = base::List<domain::ModelCapability>::filledEmpty();
         c.DefaultModel = "";
       },
       std::nullopt, profile("stub"), FailureKind::ModelUnavailable},
      {"invalid custom model ID", [](auto&) {}, std::nullopt, profile("stub", "my model"),
       FailureKind::ModelUnavailable},
      {"unknown reasoning level", [](auto&) {}, std::nullopt, profile("stub", "opus", "extreme"),
       FailureKind::ReasoningUnavailable},
      {"reasoning is not trimmed", [](auto&) {}, std::nullopt, profile("stub", "opus", " high"),
       FailureKind::ReasoningUnavailable},
      {"reasoning is case-sensitive", [](auto&) {}, std::nullopt, profile("stub", "opus", "High"),
       FailureKind::ReasoningUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::HarnessCapabilities caps = capableHarness("stub");
    c.change(caps);
    std::optional<base::Error> err;
    if (c.probeError) err = base::Error(*c.probeError);
    // A new adapter for each case keeps the probe count at the end of the loop to that case's
    // single Resolve.
    auto adapter = std::make_shared<StubAdapter>("stub", caps, err);
    Registry reg = registryOf({adapter});
    domain::AnalysisFailure f = refusal(reg.Resolve(kBg, c.requested));
    // Compares the whole failure with the one made from the kind alone, which also shows that
    // nothing of the probe's error is added to it.
    EXPECT_EQ(f, MakeFailure(c.kind, std::nullopt));
    EXPECT_EQ(f.Code, FailureRow(c.kind).Code);
    // Exactly one probe, whichever check refuses; no check may ask the harness a second time.
    EXPECT_EQ(adapter->probes.load(), 1);
  }
}

TEST(RegistryResolve, ResolvesModelAndReasoning) {
  struct Case {
    std::string name;
    domain::AnalysisProfile requested;
    std::string model;
    std::string reasoning;
  };
  // Each row gives the request and the model and level it must become. The blank model row
  // includes a no-break space, so trimming has to know more than ASCII blanks. The custom model
  // rows name an ID that is not listed: one brings its level "max", the other takes "medium" from
  // the template.
  std::vector<Case> cases = {
      {"model trimmed", profile("stub", "  opus \t", "low"), "opus", "low"},
      {"empty model takes the default model and its level", profile("stub"), "default", "medium"},
      {"empty reasoning takes the model's default level", profile("stub", "opus"), "opus", "high"},
      {"blank model reads as empty", profile("stub", " \u00a0 "), "default", "medium"},
      {"custom model", profile("stub", "vendor-model-7", "max"), "vendor-model-7", "max"},
      {"custom model with the template's level", profile("stub", " vendor-model-7 "),
       "vendor-model-7", "medium"},
  };
  // One adapter serves all rows, so its probe count at the end equals the number of rows.
  auto adapter = std::make_shared<StubAdapter>("stub", capableHarness("stub"));
  Registry reg = registryOf({adapter});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reg.Resolve(kBg, c.requested);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Adapter.get(), adapter.get());
    EXPECT_EQ(r->Profile, profile("stub", c.model, c.reasoning));
    EXPECT_EQ(r->Capabilities.ID, "stub");
  }
  EXPECT_EQ(adapter->probes.load(), static_cast<int>(cases.size()));  // probed anew every time
}

// Removes one source of a model after another and checks which comes next: the recommended model,
// then the first in the list. The last step sets a default that is not listed.
TEST(RegistryResolve, ModelCandidatesFallBackInOrder) {
  domain::HarnessCapabilities caps = capableHarness("stub");
  // Without a template an unlisted ID cannot be accepted as custom, which the "gone" step at the
  // end depends on.
  caps.CustomModel.reset();
  caps.DefaultModel = "";
  // The recommended model stands second on purpose: were it first, taking the front of the list
  // would give the same answer.
  caps.Models = base::List<domain::ModelCapability>({
      model("first", "First", {"low"}, "low"),
      model("second", "Second", {"high"}, "high", true),
  });
  Registry reg = registryOf({std::make_shared<StubAdapter>("stub", caps)});
  auto recommended = reg.Resolve(kBg, profile("stub"));
  ASSERT_TRUE(recommended);
  EXPECT_EQ(recommended->Profile.Model, "second");

  // With no default and no recommendation left, the front of the list is taken, along with its own
  // level "low".
  caps.Models[1].Recommended = false;
  Registry first = registryOf({std::make_shared<StubAdapter>("stub", caps)});
  auto r = first.Resolve(kBg, profile("stub"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Profile, profile("stub", "first", "low"));

  // A default model that is not offered is refused rather than replaced.
  caps.DefaultModel = "gone";
  Registry gone = registryOf({std::make_shared<StubAdapter>("stub", caps)});
  EXPECT_EQ(refusal(gone.Resolve(kBg, profile("stub"))).Title, "Analysis model is unavailable");
}

TEST(RegistryResolve, CustomModelTakesTheTemplate) {
  Registry reg = registryOf({std::make_shared<StubAdapter>("stub", capableHarness("stub"))});
  auto r = reg.Resolve(kBg, profile("stub", "vendor-model-7"));
  ASSERT_TRUE(r);
  // The record is the harness's, the resolved profile names the custom ID.
  EXPECT_EQ(r->Profile.Model, "vendor-model-7");
  // The request names no level, so this one comes from the custom template.
  EXPECT_EQ(r->Profile.Reasoning, "medium");
  // The custom model is used for this run only; it is not added to the list the harness reported.
  EXPECT_EQ(r->Capabilities.Models.size(), 4u);
}

TEST(RegistryResolve, ReasoningFallsBackToTheFirstLevel) {
  domain::HarnessCapabilities caps = capableHarness("stub");
  // The last argument, the default level, is empty, so the level has to come from the front of the
  // list: "minimal", not "low".
  caps.Models = base::List<domain::ModelCapability>({model("m", "M", {"minimal", "low"}, "")});
  caps.DefaultModel = "m";
  Registry reg = registryOf({std::make_shared<StubAdapter>("stub", caps)});
  auto r = reg.Resolve(kBg, profile("stub"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Profile.Reasoning, "minimal");
}

TEST(RegistryResolve, AModelWithoutLevelsIsRefused) {
  // Both adapters refuse a run without a reasoning level, so the profile is refused already.
  domain::HarnessCapabilities caps = capableHarness("stub");
  caps.Models = base::List<domain::ModelCapability>({model("bare", "Bare", {}, "")});
  caps.DefaultModel = "bare";
  Registry reg = registryOf({std::make_shared<StubAdapter>("stub", caps)});
  EXPECT_EQ(refusal(reg.Resolve(kBg, profile("stub"))).Title, "Reasoning level is unavailable");
  // A default level does not help while the list stays empty: "medium" is chosen as the level, is
  // not found among the model's levels and is refused.
  caps.Models[0].DefaultReasoningLevel = "medium";
  Registry withDefault = registryOf({std::make_shared<StubAdapter>("stub", caps)});
  EXPECT_EQ(refusal(withDefault.Resolve(kBg, profile("stub"))).Title,
            "Reasoning level is unavailable");
}

// One accepted transport is enough: the list holds "artifactFiles" alone, without the tools
// transport.
TEST(RegistryResolve, ArtifactFilesCountsAsControlledContext) {
  domain::HarnessCapabilities caps = capableHarness("stub");
  caps.ContextTransports = base::List<std::string>({"artifactFiles"});
  caps.SupportsCancellation = false;  // reported, not required
  Registry reg = registryOf({std::make_shared<StubAdapter>("stub", caps)});
  EXPECT_TRUE(reg.Resolve(kBg, profile("stub")));
}

// --- Custom model IDs ------------------------------------------------------------------------

std::string caseID(const base::json::Value& parts) {
  // Joins the parts of a case into one ID. A part holds either "hex", two digits for each byte, or
  // "text", repeated "count" times. Hex can spell bytes that are not valid UTF-8: "ff" gives the
  // single byte 0xFF. Counts keep long IDs short to write: "m" with a count of 257 gives 257
  // bytes.
  std::string id;
  for (const auto& part : parts) {
    if (part.contains("hex")) {
      std::string hex = part["hex"].get<std::string>();
      // Steps by pairs; the bound i + 1 leaves out a last digit that has no partner.
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        id.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      continue;
    }
    // A missing count means once.
    int count = part.contains("count") ? part["count"].get<int>() : 1;
    for (int i = 0; i < count; ++i) id += part["text"].get<std::string>();
  }
  return id;
}

TEST(IsValidCustomModelID, Table) {
  auto text = base::readFile(std::string(TAMBERLOW_AGENT_TESTDATA) + "/custom-model-ids.json");
  ASSERT_TRUE(text) << text.error().text();
  auto doc = base::json::parse(*text);
  ASSERT_TRUE(doc) << doc.error().text();
  const auto& cases = (*doc)["cases"];
  // Keeps the test from passing on an emptied or cut-down table, for which the loop would check
  // little or nothing.
  ASSERT_GT(cases.size(), 20u);
  for (const auto& c : cases) {
    std::string id = caseID(c["parts"]);
    // The case's name and quoted ID are printed on a mismatch, because control characters and
    // blanks would be hard to see in raw form.
    EXPECT_EQ(IsValidCustomModelID(id), c["valid"].get<bool>())
        << c["name"].get<std::string>() << ": " << base::quote(id);
  }
}

// Shows that Resolve itself applies the ID rule: none of these IDs is a listed model, so the
// custom check alone accepts or refuses them.
TEST(IsValidCustomModelID, DecidesResolution) {
  domain::HarnessCapabilities caps = capableHarness("stub");
  Registry reg = registryOf({std::make_shared<StubAdapter>("stub", caps)});
  // The limit is inclusive: 256 bytes pass and one more is refused. These requests name no level,
  // so the accepted one runs with the template's.
  EXPECT_TRUE(reg.Resolve(kBg, profile("stub", std::string(256, 'm'))));
  EXPECT_FALSE(reg.Resolve(kBg, profile("stub", std::string(257, 'm'))));
  EXPECT_FALSE(reg.Resolve(kBg, profile("stub", "-m")));
}

}  // namespace
}  // namespace tamberlow::agent
