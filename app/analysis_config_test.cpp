// The analysis configuration: how the harnesses are described to the page, which are eligible,
// when the saved default is offered, and how a new default is checked and saved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/analysis_config.h"
#include "internal/agent/failure.h"
#include "internal/base/json.h"
#include "testing/app_analysis_env.h"

namespace tamberlow::app {
namespace {

using agent::testutil::capableHarness;
using agent::testutil::model;
using base::json::Value;
using testing::AnalysisAppEnv;
using testing::ScriptedHarness;

// The pointer leads into c.Harnesses, so the configuration must outlive it; passing a temporary is
// fine only within the same expression. Null when no harness has the ID.
const HarnessDescriptor* find(const AnalysisConfiguration& c, std::string_view id) {
  for (const HarnessDescriptor& h : c.Harnesses) {
    if (h.ID == id) return &h;
  }
  return nullptr;
}

// The two harnesses are declared before env because members are initialized in that order and
// env's initializer copies them. They are handed over as codex, then claude, while the page gets
// claude first.
struct StubEnv {
  std::shared_ptr<ScriptedHarness> claude = ScriptedHarness::make("claude");
  std::shared_ptr<ScriptedHarness> codex = ScriptedHarness::make("codex");
  AnalysisAppEnv env{{.fakeAgents = false, .adapters = {codex, claude}}};

  // Written as the setting is stored, also a profile the store would refuse to save.
  void saveDefault(const domain::AnalysisProfile& p) {
    // Goes around the checks of SaveAnalysisDefaults. A failed assertion leaves only this helper,
    // not the test that called it.
    ASSERT_TRUE(
        env.app->storeForTest().SetSetting(env.ctx(), persistence::SettingAnalysisProfile, p));
  }
};

// Each row changes one thing in a fully capable harness, so a wrong result points to the one
// condition it names.
TEST(AnalysisConfigurationTest, EligibleOnlyWithEveryRequiredCapability) {
  struct Case {
    const char* what;
    std::function<void(domain::HarnessCapabilities&)> change;
    bool eligible;
  };
  const Case cases[] = {
      {"fully capable", [](auto&) {}, true},
      {"missing", [](auto& c) { c.State = "missing"; }, false},
      {"broken", [](auto& c) { c.State = "broken"; }, false},
      {"unsupported", [](auto& c) { c.State = "unsupported"; }, false},
      {"no JSON schema", [](auto& c) { c.SupportsJSONSchema = false; }, false},
      {"not read-only", [](auto& c) { c.EnforcesReadOnly = false; }, false},
      {"no progress", [](auto& c) { c.SupportsProgress = false; }, false},
      {"no transport", [](auto& c) { c.ContextTransports = {}; }, false},
      {"an uncontrolled transport", [](auto& c) { c.ContextTransports = {"stdin"}; }, false},
      {"artifact files", [](auto& c) { c.ContextTransports = {"artifactFiles"}; }, true},
      {"no cancellation", [](auto& c) { c.SupportsCancellation = false; }, true},
  };
  StubEnv s;
  // Saved once for all rows. The later eligible rows see it offered again, which shows that an
  // ineligible harness hides the default without deleting it.
  s.saveDefault({"claude", "opus", "high"});
  for (const Case& c : cases) {
    // Built anew for each row, so that one row's change does not carry over into the next.
    domain::HarnessCapabilities caps = capableHarness("claude");
    c.change(caps);
    s.claude->setCapabilities(caps);
    AnalysisConfiguration config = s.env.app->GetAnalysisConfiguration();
    const HarnessDescriptor* d = find(config, "claude");
    // Stops before the dereferences below; d points into config, which lives until the end of the
    // round.
    ASSERT_NE(d, nullptr) << c.what;
    EXPECT_EQ(d->Eligible, c.eligible) << c.what;
    EXPECT_EQ(d->Availability, caps.State) << c.what;
    // The default names this harness: it is offered exactly while the harness is eligible.
    EXPECT_EQ(config.DefaultProfile.has_value(), c.eligible) << c.what;
  }
}

TEST(AnalysisConfigurationTest, TheJSONThePageReceives) {
  StubEnv s;
  domain::HarnessCapabilities claude = capableHarness("claude");
  // "ultra" is no known level, so its ID serves as its label, and as the default it is the
  // recommended one. "plain" has no levels and must give [] instead of null.
  claude.Models = {model("deep", "Deep", {"high", "ultra"}, "ultra", true),
                   model("plain", "Plain", {}, "")};
  claude.CustomModel = model("", "Custom model ID", {"low"}, "low");
  s.claude->setCapabilities(claude);
  // No ID is set here, yet the page must get "codex". The fields left at their defaults are the
  // ones expected below as false, null or missing.
  domain::HarnessCapabilities codex;
  codex.Name = "Codex";
  codex.State = "missing";
  codex.Message = "codex is not installed";
  // The probe's error must not hide the harness: it stays in the list with its own message, and
  // the error's text does not appear in the JSON.
  s.codex->setCapabilities(codex, base::Error("probe failed"));

  Value got = base::json::toValue(s.env.app->GetAnalysisConfiguration());
  // No default was saved, so the key is absent rather than null.
  EXPECT_FALSE(got.contains("defaultProfile"));
  EXPECT_TRUE(got["refreshedAt"].is_string());
  ASSERT_EQ(got["harnesses"].size(), 2u);
  for (Value& h : got["harnesses"]) h.erase("path");  // whatever this machine has installed
  EXPECT_EQ(got["harnesses"][0], *base::json::parse(R"({
    "id": "claude", "label": "Stub harness", "availability": "available", "version": "1.0.0",
    "eligible": true,
    "capabilities": {"jsonSchema": true, "readOnly": true, "progress": true,
                     "contextTransport": ["tamberlowTools"]},
    "models": [
      {"id": "deep", "label": "Deep", "reasoningLevels": [
         {"id": "high", "label": "High", "recommended": false},
         {"id": "ultra", "label": "ultra", "recommended": true}], "recommended": true},
      {"id": "plain", "label": "Plain", "reasoningLevels": [], "recommended": false}],
    "customModel": {"id": "", "label": "Custom model ID", "reasoningLevels": [
         {"id": "low", "label": "Low", "recommended": true}], "recommended": false}})"));
  // The comparison is exact, so it also proves that version and customModel are absent. Transports
  // that are not listed give null, models that are not listed give [].
  EXPECT_EQ(got["harnesses"][1], *base::json::parse(R"({
    "id": "codex", "label": "Codex", "availability": "missing",
    "message": "codex is not installed", "eligible": false,
    "capabilities": {"jsonSchema": false, "readOnly": false, "progress": false,
                     "contextTransport": null},
    "models": []})"));
}

TEST(AnalysisConfigurationTest, ReasoningLabels) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"low", "Low"},   {"medium", "Medium"}, {"high", "High"}, {"xhigh", "Extra high"},
      {"max", "Maximum"}, {"ultra", "ultra"}, {"", ""},         {"High", "High"},
  };
  // The last three pairs take the fallback: an unknown level, an empty one and a known one in
  // other case come back as they are.
  for (const auto& [level, label] : cases) EXPECT_EQ(reasoningLabel(level), label) << level;
}

TEST(AnalysisConfigurationTest, ASavedDefaultIsOfferedOnlyWhileSelectable) {
  struct Case {
    const char* what;
    domain::AnalysisProfile saved;
    bool customModel;
    bool offered;
  };
  // "haiku-9" is not a listed model, so those rows depend on the custom model: with it "high" is
  // offered, without it nothing is, and "ultra" fails because the custom model does not list it
  // either.
  const Case cases[] = {
      {"an offered model and level", {"claude", "opus", "high"}, true, true},
      {"a model gone, a valid custom ID", {"claude", "haiku-9", "high"}, true, true},
      {"a model gone, no custom model", {"claude", "haiku-9", "high"}, false, false},
      {"a custom ID the custom model's levels lack", {"claude", "haiku-9", "ultra"}, true, false},
      {"an invalid custom ID", {"claude", "-haiku", "high"}, true, false},
      {"a custom ID with a blank inside", {"claude", "hai ku", "high"}, true, false},
      {"a level the model lacks", {"claude", "opus", "ultra"}, true, false},
      {"an empty level (not even read)", {"claude", "opus", ""}, true, false},
      {"an unknown harness", {"gemini", "opus", "high"}, true, false},
      {"a harness ID in other case", {"Claude", "opus", "high"}, true, false},
  };
  StubEnv s;
  for (const Case& c : cases) {
    domain::HarnessCapabilities caps = capableHarness("claude");
    // Removes the fallback, so that only the listed models can match.
    if (!c.customModel) caps.CustomModel.reset();
    s.claude->setCapabilities(caps);
    // Overwrites the row before, so each configuration is judged against this row's profile alone.
    s.saveDefault(c.saved);
    AnalysisConfiguration config = s.env.app->GetAnalysisConfiguration();
    EXPECT_EQ(config.DefaultProfile.has_value(), c.offered) << c.what;
    if (c.offered) {
      // The default comes back exactly as saved, a custom model ID included; reading does not
      // resolve it to a listed model.
      EXPECT_EQ(*config.DefaultProfile, c.saved) << c.what;
    }
  }
}

TEST(AnalysisConfigurationTest, SaveResolvesTheDefaultAndRefusesWhatCannotRun) {
  StubEnv s;
  // The blanks around the model and the empty level are deliberate: both have to be settled before
  // saving, since the store and the returned configuration are compared with the resolved form.
  auto saved = s.env.app->SaveAnalysisDefaults({"claude", " opus ", ""});
  ASSERT_TRUE(saved) << saved.error().text();
  // The resolved profile is saved: the trimmed model and its default level.
  const domain::AnalysisProfile resolved{"claude", "opus", "high"};
  ASSERT_TRUE(saved->DefaultProfile);
  EXPECT_EQ(*saved->DefaultProfile, resolved);
  // Read from the store itself, because the returned configuration alone would not prove that the
  // profile was written.
  EXPECT_EQ(*s.env.app->storeForTest().GetAnalysisProfile(s.env.ctx()), resolved);

  struct Case {
    const char* what;
    domain::AnalysisProfile profile;
    std::string code;
    std::string message;
  };
  // Each refusal carries a code for the program and a message for the reviewer, and both are
  // checked.
  const Case refused[] = {
      {"no harness", {"", "opus", "high"}, "configuration_required",
       "Choose an installed analysis harness before starting the first analysis."},
      {"an unknown harness", {"gemini", "x", "high"}, "harness_unavailable",
       "The configured analysis harness is not installed or supported by this version of "
       "Tamberlow."},
      {"a level the model lacks", {"claude", "opus", "ultra"}, "invalid_profile",
       "Choose a reasoning level supported by the selected model."},
  };
  for (const Case& c : refused) {
    auto r = s.env.app->SaveAnalysisDefaults(c.profile);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.message) << c.what;
    // The error arrives in its general form; the code is reachable only through the concrete type,
    // hence the cast and the null check before it is read.
    const agent::ResolutionError* re = base::as<agent::ResolutionError>(r.error());
    ASSERT_NE(re, nullptr) << c.what;
    EXPECT_EQ(re->Failure.Code, c.code) << c.what;
    // The default saved at the start must survive each refusal, since resolving comes before
    // writing.
    EXPECT_EQ(*s.env.app->storeForTest().GetAnalysisProfile(s.env.ctx()), resolved) << c.what;
  }
}

// The runner searches for the tools once; a tool installed while the application runs is found
// by the refresh, which searches again.
TEST(AnalysisConfigurationTest, AToolInstalledLaterIsFoundByTheRefresh) {
  AnalysisAppEnv env({.fakeAgents = false});
  // Returns a copy, so it may be given a temporary configuration. It does not check for null:
  // claude must be in the list.
  auto claudeOf = [](const AnalysisConfiguration& c) { return *find(c, "claude"); };
  HarnessDescriptor before = claudeOf(env.app->GetAnalysisConfiguration());
  EXPECT_EQ(before.Availability, "missing");
  EXPECT_EQ(before.Path, "");
  EXPECT_EQ(before.Message, "The claude command is not installed in a supported location.");
  EXPECT_FALSE(before.Eligible);
  // Kept in a named variable because codexBefore points into it and is used in the statements that
  // follow.
  const AnalysisConfiguration first = env.app->GetAnalysisConfiguration();
  const HarnessDescriptor* codexBefore = find(first, "codex");
  ASSERT_NE(codexBefore, nullptr);
  EXPECT_EQ(codexBefore->Availability, "missing");
  EXPECT_EQ(codexBefore->Message, "The codex command is not installed in a supported location.");

  env.installAgents();
  // Installing alone changes nothing: an ordinary read still gives the earlier answer, so the
  // change below is due to the refresh.
  EXPECT_EQ(claudeOf(env.app->GetAnalysisConfiguration()).Availability, "missing");
  AnalysisConfiguration refreshed = env.app->RefreshAnalysisHarnesses();
  HarnessDescriptor after = claudeOf(refreshed);
  EXPECT_EQ(after.Availability, "available");
  // The path comes from the runner and the version from the harness, so together they show that
  // both were asked again.
  EXPECT_EQ(after.Path, env.binDir() + "/claude");
  EXPECT_EQ(after.Version, "2.1.347 (Claude Code)");
  EXPECT_TRUE(after.Eligible);
  EXPECT_EQ(after.Message, "");
  EXPECT_EQ(find(refreshed, "codex")->Path, env.binDir() + "/codex");
  // The order of the page: by harness ID.
  ASSERT_EQ(refreshed.Harnesses.size(), 2u);
  EXPECT_EQ(refreshed.Harnesses[0].ID, "claude");
}

}  // namespace
}  // namespace tamberlow::app
