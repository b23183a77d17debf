/*
 * Probes an installed Codex program and runs an analysis with it through the shared command-line
 * adapter. The probe asks for the version, the help text, the sign-in state and the model
 * catalogue in turn, and stops at the first answer that rules the program out. A run writes an
 * output schema and a catalogue copy with the model's tools switched off to private files, builds
 * the argument list around them, and starts the agent with its prompt on standard input. The JSONL
 * output is read twice: line by line for live progress, then as a whole for the analysis. Both
 * private files must outlive the agent's command, which gets their paths.
 */
#include "internal/agent/codex/codex.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/agent/access.h"
#include "internal/agent/cli_run.h"
#include "internal/agent/codex/codex_internal.h"
#include "internal/agent/failure.h"
#include "internal/agent/input.h"
#include "internal/analysis/schema.h"
#include "internal/analysis/validate.h"
#include "internal/analysisbundle/bundle.h"
#include "internal/base/text.h"

namespace tamberlow::agent::codex {

namespace detail {

namespace {

using nlohmann::json;

constexpr std::chrono::seconds kCatalogTimeout{20};
constexpr int64_t kCatalogMaxOutput = 16777216;

// A member of an object: the exact key, else one equal without regard to case.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // The exact key wins: in {"Slug":"a","slug":"b"} a search for "slug" gives "b". Without an exact
  // match the first key in the object's sorted order is taken, so "SLUG" comes before "Slug".
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (base::equalFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

// A string member into `out`; absent and null leave it empty, another type fails.
bool readString(const json& object, std::string_view key, std::string& out) {
  const json* v = member(object, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

process::Outcome runCodex(process::Runner& runner, const base::Context& ctx,
                          std::vector<std::string> args, process::Duration limit,
                          int64_t maxOutput) {
  process::Command cmd;
  cmd.Tool = std::string(process::ToolCodex);
  cmd.Args = std::move(args);
  cmd.Timeout = limit;
  cmd.MaxOutput = maxOutput;
  return runner.Run(ctx, cmd);
}

// "debug models --bundled": the bundled catalogue as Codex prints it.
base::Expected<std::string> loadCatalogText(process::Runner& runner, const base::Context& ctx) {
  process::Outcome out =
      runCodex(runner, ctx, {"debug", "models", "--bundled"}, kCatalogTimeout, kCatalogMaxOutput);
  if (!out.ok()) return base::fail(base::wrap("load Codex model catalog", *out.err));
  return std::move(out.result.Stdout);
}

// The members of a catalogue model that would offer the model a tool besides the MCP servers,
// and the values that switch them off: the shell, the experimental tools, the patch tool, image
// input (and so the image tool's use), the JavaScript code mode with its nested tools and its
// REPL, and the sub-agent tools.
void switchOffTools(json& model) {
  // Assigning through operator[] replaces a member or adds a missing one, so the switch holds for
  // catalogue entries that never named it. The entry must be an object, since operator[] with a
  // key throws on an array or a string; toollessModelCatalog checks this first.
  model["shell_type"] = "disabled";
  model["experimental_supported_tools"] = json::array();
  model["apply_patch_tool_type"] = nullptr;
  model["input_modalities"] = json::array({"text"});
  model["node_repl_disabled"] = true;
  model["tool_mode"] = "direct";
  model["multi_agent_version"] = "disabled";
}

}  // namespace

// The part of the record that needs no command. The state starts as available, and probe lowers it
// at the step that fails, so even a failed probe returns these fields filled in.
domain::HarnessCapabilities fixedCapabilities(int64_t maxOutput) {
  domain::HarnessCapabilities c;
  c.ID = std::string(kHarnessID);
  c.Name = std::string(kHarnessName);
  c.State = std::string(domain::HarnessAvailable);
  c.ContextTransports =
      base::List<std::string>({std::string(domain::ContextTransportTamberlowTools)});
  c.SupportsJSONSchema = true;
  c.EnforcesReadOnly = true;
  c.SupportsProgress = true;
  c.SupportsCancellation = true;
  c.Limits.MaxInputBytes = kMaxLaunchPromptBytes;
  c.Limits.MaxOutputBytes = maxOutput;
  return c;
}

// The probe looks for these names in the help of "exec". Keep the list in step with
// invocationArgs, which passes two of them in their short forms: -c for --config and -C for --cd.
const std::vector<std::string>& requiredFlags() {
  static const std::vector<std::string> flags = {
      "--json",
      "--output-schema",
      "--sandbox",
      "--ephemeral",
      "--ignore-user-config",
      "--ignore-rules",
      "--strict-config",
      "--skip-git-repo-check",
      "--color",
      "--model",
      "--config",
      "--cd",
  };
  return flags;
}

base::Expected<std::vector<CatalogModel>> decodeModelCatalog(std::string_view text) {
  const base::Error invalid{std::string(kInvalidCatalog)};
  // With exceptions turned off, a syntax error gives a discarded value instead of a throw. A
  // document that is just null passes the next test but has no members, so it fails at the lookup
  // of "models".
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return base::fail(invalid);
  const json* models = member(doc, "models");
  if (models == nullptr || models->is_null()) return base::fail(invalid);
  if (!models->is_array() || models->empty()) return base::fail(invalid);
  std::vector<CatalogModel> out;
  out.reserve(models->size());
  for (const json& m : *models) {
    CatalogModel model;
    // A null entry becomes an empty record instead of failing the catalogue; selectableModels
    // drops it later for its empty slug.
    if (m.is_null()) {
      out.push_back(std::move(model));
      continue;
    }
    // One member of the wrong type, such as a number for "slug", rejects the whole catalogue and
    // not just this model.
    if (!m.is_object() || !readString(m, "slug", model.Slug) ||
        !readString(m, "display_name", model.DisplayName) ||
        !readString(m, "default_reasoning_level", model.DefaultReasoningLevel) ||
        !readString(m, "visibility", model.Visibility)) {
      return base::fail(invalid);
    }
    if (const json* levels = member(m, "supported_reasoning_levels");
        levels != nullptr && !levels->is_null()) {
      if (!levels->is_array()) return base::fail(invalid);
      for (const json& level : *levels) {
        std::string effort;
        // A null level, or one without "effort", adds an empty string here, which selectableModels
        // filters out.
        if (!level.is_null() && (!level.is_object() || !readString(level, "effort", effort))) {
          return base::fail(invalid);
        }
        model.Efforts.push_back(std::move(effort));
      }
    }
    out.push_back(std::move(model));
  }
  return out;
}

std::vector<domain::ModelCapability> selectableModels(const std::vector<CatalogModel>& models) {
  std::vector<domain::ModelCapability> out;
  for (const CatalogModel& m : models) {
    // Only the exact value "hide" excludes a model; an absent or unfamiliar visibility leaves it
    // selectable.
    if (m.Slug.empty() || m.Visibility == "hide") continue;
    domain::ModelCapability c;
    c.ID = m.Slug;
    c.Name = m.DisplayName.empty() ? m.Slug : m.DisplayName;
    c.DefaultReasoningLevel = m.DefaultReasoningLevel;
    std::vector<std::string> levels;
    for (const std::string& effort : m.Efforts) {
      if (!effort.empty()) levels.push_back(effort);
    }
    c.ReasoningLevels = base::List<std::string>(std::move(levels));
    // Evaluated before the push, so it is true only for the first model that is kept. With a
    // hidden A followed by B and C, B is recommended, and probe also makes it the default model.
    c.Recommended = out.empty();
    out.push_back(std::move(c));
  }
  return out;
}

ProbeResult probe(process::Runner* runner, const base::Context& ctx, int64_t maxOutput,
                  SignIn signIn) {
  ProbeResult out{fixedCapabilities(maxOutput), std::nullopt};
  domain::HarnessCapabilities& caps = out.Capabilities;
  if (runner == nullptr) {
    caps.State = std::string(domain::HarnessBroken);
    out.Err = base::Error(std::string(kRunnerRequired));
    return out;
  }

  // The version comes first because its failure alone can tell a missing program from a broken
  // one; the later steps assume that the program is there.
  process::Outcome version = runCodex(*runner, ctx, {"--version"}, std::chrono::seconds(5), 65536);
  if (!version.ok()) {
    MarkVersionFailure(caps, *version.err, process::ToolCodex);
    out.Err = version.err;
    return out;
  }
  caps.Version = std::string(base::trimSpace(version.result.Stdout));

  process::Outcome help =
      runCodex(*runner, ctx, {"exec", "--help"}, std::chrono::seconds(10), 2097152);
  if (!help.ok()) {
    caps.State = std::string(domain::HarnessBroken);
    out.Err = help.err;
    return out;
  }
  for (const std::string& flag : requiredFlags()) {
    // A plain substring search over the whole help text, so a flag counts as present wherever its
    // name occurs. The first missing flag ends the probe and is named in the error.
    if (help.result.Stdout.find(flag) == std::string::npos) {
      caps.State = std::string(domain::HarnessUnsupported);
      out.Err = base::Error(fmt::format("required flag {} is unavailable in Codex", flag));
      return out;
    }
  }

  if (signIn == SignIn::Ask) {
    process::Outcome login =
        runCodex(*runner, ctx, {"login", "status"}, std::chrono::seconds(5), 65536);
    // Any failure of this command, a time-out included, is reported as a required sign-in; the
    // command's own error is not passed on.
    if (!login.ok()) {
      caps.State = std::string(domain::HarnessBroken);
      caps.Message = std::string(kSignInMessage);
      out.Err = base::Error(std::string(kSignInRequired));
      return out;
    }
  }

  base::Expected<std::string> catalogText = loadCatalogText(*runner, ctx);
  // An error in loading the text and one in decoding it end up in the same variable, so the check
  // below marks both as unsupported.
  base::Expected<std::vector<CatalogModel>> catalog =
      catalogText ? decodeModelCatalog(*catalogText)
                  : base::Expected<std::vector<CatalogModel>>(base::fail(catalogText.error()));
  if (!catalog) {
    caps.State = std::string(domain::HarnessUnsupported);
    out.Err = catalog.error();
    return out;
  }
  std::vector<domain::ModelCapability> models = selectableModels(*catalog);
  if (models.empty()) {
    caps.State = std::string(domain::HarnessUnsupported);
    out.Err = base::Error(std::string(kNoSelectableModels));
    return out;
  }
  // Must be read before the next line moves the list away. The list is known not to be empty here.
  caps.DefaultModel = models.front().ID;
  caps.Models = base::List<domain::ModelCapability>(std::move(models));
  return out;
}

// --- The private configuration -------------------------------------------------------------

base::Expected<std::string> toollessModelCatalog(std::string_view catalog) {
  const base::Error invalid{std::string(kInvalidCatalog)};
  json doc = json::parse(catalog, nullptr, false);
  // The rules are tighter than in decodeModelCatalog: a null document or a null model is refused,
  // and the key must be exactly "models".
  if (doc.is_discarded() || !doc.is_object()) return base::fail(invalid);
  auto models = doc.find("models");
  if (models == doc.end() || !models->is_array() || models->empty()) return base::fail(invalid);
  for (const json& m : *models) {
    if (!m.is_object()) return base::fail(invalid);
  }
  // Only "models" is carried over, and other top-level members are dropped. Within a model, the
  // members that switchOffTools does not set stay as Codex printed them.
  json copy = json::object();
  copy["models"] = std::move(*models);
  for (json& m : copy["models"]) switchOffTools(m);
  // dump throws on a string that is not valid UTF-8; the catch turns that into an ordinary error
  // for the caller.
  try {
    return copy.dump();
  } catch (const json::exception& e) {
    return base::fail(fmt::format("encode Codex model catalog: {}", e.what()));
  }
}

// Gives a quoted TOML basic string, in which quotes, backslashes and control characters are
// escaped. For example, the four characters a"\b become "a\"\\b" with the outer quotes. The UTF-8
// check must come first, because the C1 branch below relies on well-formed sequences.
base::Expected<std::string> tomlString(std::string_view text) {
  if (!base::validUTF8(text)) return base::fail("text is not valid UTF-8");
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed, and would pass
    // the test for values below 0x20.
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      // In these cases continue moves on to the next byte of the loop, past the code after the
      // switch; only the default case reaches that code.
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // U+0080 to U+009F: the C1 control characters.
      out += fmt::format("\\u{:04X}", static_cast<unsigned char>(text[i + 1]));
      // Skips the second byte, which the escape already covers; copied as well, it would leave a
      // stray continuation byte in the output.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

base::Expected<std::string> tomlStringList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) {
    TAMBERLOW_TRY_ASSIGN(std::string quoted, tomlString(item));
    // A size above 1 means that something follows the opening bracket. Even an empty item adds its
    // two quotes, so the comma is right there too: two empty items give ["",""], and no items give
    // [].
    if (out.size() > 1) out += ',';
    out += quoted;
  }
  out += ']';
  return out;
}

// Builds the full argument list or fails as a whole. It touches no files, which lets analyze call
// it once with made-up paths as a check and again with the real ones.
base::Expected<std::vector<std::string>> invocationArgs(const Invocation& in) {
  std::vector<std::string> args = {"exec",
                                   "--json",
                                   "--output-schema",
                                   in.SchemaPath,
                                   "--sandbox",
                                   "read-only",
                                   "--ephemeral",
                                   "--ignore-user-config",
                                   "--ignore-rules",
                                   "--strict-config",
                                   "--skip-git-repo-check",
                                   "--color",
                                   "never",
                                   "--model",
                                   in.Model};
  // Holds the first value that could not be quoted. Later calls of set then do nothing, so the
  // list of settings below needs one check at its end instead of one per line.
  std::optional<base::Error> refused;
  auto set = [&](std::string_view key, base::Expected<std::string> value) {
    if (refused) return;
    if (!value) {
      refused = base::Error::withCause(
          fmt::format("Codex configuration value of {}: {}", key, value.error().text()),
          value.error());
      return;
    }
    args.emplace_back("-c");
    args.push_back(fmt::format("{}={}", key, *value));
  };
  // For booleans and numbers, which TOML writes without quotes: passed through tomlString, false
  // would become the string "false". The value is not checked, so it is meant for literals only.
  auto bare = [](std::string_view value) { return base::Expected<std::string>(value); };
  set("approval_policy", tomlString("never"));
  set("shell_environment_policy.inherit", tomlString("none"));
  set("web_search", tomlString("disabled"));
  set("memories.use_memories", bare("false"));
  set("memories.generate_memories", bare("false"));
  set("features.remote_plugin", bare("false"));
  // The image tool reads any file it is given and shows no item in the output; the catalogue
  // copy cannot take it away.
  set("features.view_image", bare("false"));
  // Codex otherwise starts the user's login shell at launch to record its environment, which
  // runs the user's shell start-up files in a session of its own: whatever they start is
  // outside the run's process group and outlives the run.
  set("features.shell_snapshot", bare("false"));
  set("model_reasoning_effort", tomlString(in.Reasoning));
  set("model_catalog_json", tomlString(in.CatalogPath));
  set("mcp_servers.tamberlow.command", tomlString(in.ContextServer));
  set("mcp_servers.tamberlow.args", tomlStringList(in.ContextServerArgs));
  set("mcp_servers.tamberlow.required", bare("true"));
  set("mcp_servers.tamberlow.enabled_tools", tomlStringList(ApprovedContextTools()));
  set("mcp_servers.tamberlow.default_tools_approval_mode", tomlString("approve"));
  set("mcp_servers.tamberlow.startup_timeout_sec", bare("15"));
  set("mcp_servers.tamberlow.tool_timeout_sec", bare("30"));
  if (refused) return base::fail(*refused);
  // The folder and the closing dash come last, after the settings. The dash stands for standard
  // input, where analyze puts the prompt, so the prompt itself is not among the arguments.
  for (std::string a : {std::string("-C"), in.RunFolder, std::string("-")}) {
    args.push_back(std::move(a));
  }
  return args;
}

// --- The run -------------------------------------------------------------------------------

namespace {

// The tool-less catalogue copy of this run, in a private file.
base::Expected<PrivateTempFile> writeToollessModelCatalog(process::Runner& runner,
                                                          const base::Context& ctx) {
  // Each run builds its own copy from the catalogue text, which the runner may answer from the
  // probe cache. The caller must hold the returned file object for as long as Codex may read the
  // path.
  TAMBERLOW_TRY_ASSIGN(std::string text, loadCatalogText(runner, ctx));
  TAMBERLOW_TRY_ASSIGN(std::string copy, toollessModelCatalog(text));
  return PrivateTempFile::Create(kCatalogPattern, copy);
}

Invocation invocation(const CLIRun& in, std::string schemaPath, std::string catalogPath) {
  return Invocation{
      .SchemaPath = std::move(schemaPath),
      .CatalogPath = std::move(catalogPath),
      .Model = in.input.Profile.Model,
      .Reasoning = in.input.Profile.Reasoning,
      .ContextServer = in.executable,
      .ContextServerArgs = ContextServerArgs(in.input),
      .RunFolder = in.RunFolder(),
  };
}

// The steps are ordered so that cheap refusals come before the agent starts. Wherever a reporter
// call returns false the run has already ended, and its own event is returned instead of a new
// failure.
Event analyze(RunReporter& run, const CLIRun& in) {
  if (!run.Started()) return run.EndedEvent();

  // Every configuration value must read back as the text it is, before anything is written
  // or started; the temporary files' names are made of the temporary folder and ASCII only.
  const std::string folder = TemporaryFolder();
  if (base::Expected<std::vector<std::string>> check =
          invocationArgs(invocation(in, folder + "/tamberlow-analysis-schema-0.json",
                                    folder + "/tamberlow-codex-models-0.json"));
      !check) {
    return FailureEvent(FailureKind::ContextServerSetup, check.error());
  }

  base::Expected<PrivateTempFile> schema =
      PrivateTempFile::Create(kSchemaPattern, analysis::Schema());
  if (!schema) {
    return FailureEvent(FailureKind::StructuredOutputSetup,
                        base::wrap("write Codex output schema", schema.error()));
  }
  // From here on the schema file goes when this function returns, whatever the outcome.

  base::Expected<PrivateTempFile> catalog = writeToollessModelCatalog(*in.runner, run.Context());
  if (!catalog) {
    // Loading the catalogue runs a command under the run's context, so a cancellation or a
    // time-out makes it fail as well. Asked first, the run's end is reported as such and not
    // classified by the words of the error text.
    if (std::optional<Event> ended = run.EndedOutcome()) return *ended;
    return ClassifiedFailureEvent(KeywordSet::Codex, catalog.error().text(), catalog.error());
  }

  std::string prompt = analysisbundle::LaunchPrompt(in.input.Bundle);
  if (base::Status st = CheckLaunchPrompt(prompt); !st) {
    return FailureEvent(FailureKind::PlanTooLarge, st.error());
  }

  base::Expected<std::vector<std::string>> args =
      invocationArgs(invocation(in, schema->Path(), catalog->Path()));
  if (!args) return FailureEvent(FailureKind::ContextServerSetup, args.error());

  // parseJSONL is handed the tracker below and CompleteAnalysis takes its coverage from it, so the
  // output must be parsed before the run is completed.
  AccessTracker tracker = NewAccessTracker(*in.manifest);

  process::Command cmd;
  cmd.Tool = std::string(process::ToolCodex);
  cmd.Args = std::move(*args);
  cmd.Dir = in.RunFolder();
  cmd.Stdin = std::move(prompt);
  // The same limit that StartCLIRun sets for the whole run. AgentCommandFailure handles both
  // deadlines, whichever is seen first.
  cmd.Timeout = in.config.Timeout;
  cmd.MaxOutput = in.config.MaxOutput;
  cmd.OnStart = in.input.OnAgentStart;
  // The callback holds its own share of the manifest, so it does not depend on the lifetime of
  // this function's locals.
  cmd.OnStdoutLine = run.LiveProgress(
      [manifest = in.manifest](std::string_view line) { return progressMessage(line, *manifest); });

  // Sent before the launch, so that a run which has already ended does not start the agent.
  if (!run.Progress(std::string(MessageReadingContext))) return run.EndedEvent();

  process::Outcome out = in.runner->Run(run.Context(), cmd);
  if (!out.ok()) return AgentCommandFailure(run, out, checkToolPolicy, providerFailure);

  if (!run.Validating(std::string(MessageValidatingOutput))) return run.EndedEvent();

  ParsedOutput parsed = parseJSONL(out.result.Stdout, tracker);
  // Warnings go out before the terminal event that this function returns. If one cannot be sent,
  // the run has ended and the parsed analysis is dropped.
  for (std::string& warning : parsed.Warnings) {
    if (!run.Warning(std::move(warning))) return run.EndedEvent();
  }
  return CompleteAnalysis(run, in, std::move(parsed.Analysis), tracker);
}

}  // namespace

}  // namespace detail

// The three fact commands repeat the argument lists used by probe and loadCatalogText, so a change
// there must be made here too. "login status" is left out because the sign-in state can change
// while the installed program stays the same.
Provider::Provider(std::shared_ptr<process::Runner> runner, Config config)
    : CLIAdapter(HarnessNames{kHarnessID, kHarnessName}, detail::probe, detail::analyze,
                 std::move(runner), std::move(config),
                 {{"--version"}, {"exec", "--help"}, {"debug", "models", "--bundled"}}) {}

std::shared_ptr<Provider> New(std::shared_ptr<process::Runner> runner, Config config) {
  return std::make_shared<Provider>(std::move(runner), std::move(config));
}

}  // namespace tamberlow::agent::codex
