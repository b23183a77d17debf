/*
 * Drives the Claude Code command-line tool as an analysis backend. The probe runs short commands
 * against the tool and turns their results into a capability record, stopping at the first check
 * that does not pass. The analysis writes a temporary MCP configuration, builds the argument list,
 * runs the tool with the prompt on standard input, then parses the collected output. Both are
 * plain functions that the provider at the end hands to its CLI adapter base, so run state travels
 * through their parameters.
 */
#include "internal/agent/claude/claude.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/agent/access.h"
#include "internal/agent/claude/claude_internal.h"
#include "internal/agent/cli_run.h"
#include "internal/agent/failure.h"
#include "internal/agent/input.h"
#include "internal/analysis/schema.h"
#include "internal/analysis/validate.h"
#include "internal/analysisbundle/bundle.h"
#include "internal/base/text.h"

namespace tamberlow::agent::claude {

namespace detail {

namespace {

constexpr std::string_view kRunnerRequired = "claude: runner is required";
constexpr std::string_view kSignInMessage = "Sign in to Claude Code before using it for analysis";
constexpr std::string_view kSignInRequired = "authentication is required for Claude Code";

// Built once on first use and kept for the life of the program, so returning a reference is fine.
// Every entry made by model() gets this same list.
const std::vector<std::string>& reasoningLevels() {
  static const std::vector<std::string> levels = {"low", "medium", "high", "xhigh", "max"};
  return levels;
}

// The default level is not checked against reasoningLevels() here, so callers must pass one of its
// values.
domain::ModelCapability model(std::string id, std::string name, std::string defaultLevel,
                              bool recommended) {
  domain::ModelCapability m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.ReasoningLevels = base::List<std::string>(reasoningLevels());
  m.DefaultReasoningLevel = std::move(defaultLevel);
  m.Recommended = recommended;
  return m;
}

// The compact JSON text of a value, object keys in byte order. Text that is not UTF-8 is
// refused rather than changed.
base::Expected<std::string> compactSorted(const nlohmann::json& value) {
  try {
    // With its default settings dump() throws on invalid UTF-8, and the catch turns that into an
    // error return.
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::fail(std::string(e.what()));
  }
}

}  // namespace

// The probe looks for each of these in the help text. Keep the list in step with invocationArgs():
// a flag passed there but not listed here would only fail once an analysis is launched.
const std::vector<std::string>& requiredFlags() {
  static const std::vector<std::string> flags = {
      "--print",
      "--output-format",
      "--verbose",
      "--include-partial-messages",
      "--json-schema",
      "--model",
      "--effort",
      "--permission-mode",
      "--strict-mcp-config",
      "--mcp-config",
      "--setting-sources",
      "--disable-slash-commands",
      "--no-chrome",
      "--no-session-persistence",
      "--tools",
      "--allowedTools",
      "--system-prompt",
  };
  return flags;
}

// Holds what can be stated without running the tool. State starts as available, and the probe
// lowers it when a check fails; version and models are filled in there too.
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

// Joins the approved tools with commas and no spaces, prefixing each one. Two tools a and b with
// prefix P give "Pa,Pb".
std::string allowedToolsArgument() {
  std::string out;
  for (const std::string& tool : ApprovedContextTools()) {
    if (!out.empty()) out += ',';
    out += kToolPrefix;
    out += tool;
  }
  return out;
}

std::vector<std::string> invocationArgs(const domain::AnalysisProfile& profile,
                                        std::string_view schemaArgument,
                                        std::string_view configPath) {
  std::vector<std::string> args = {"--print",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--json-schema",
                                   std::string(schemaArgument)};
  // "default" is this program's own model ID, not one to pass on: leaving out --model lets Claude
  // Code choose.
  if (profile.Model != "default") {
    args.push_back("--model");
    args.push_back(profile.Model);
  }
  // Order matters because each value follows its flag. The std::string() entries are the values of
  // --setting-sources and --tools; without them the next flag would be read as the value. Elements
  // of a braced list are const, so the loop copies each into a and moves that copy.
  for (std::string a :
       {std::string("--effort"), profile.Reasoning, std::string("--permission-mode"),
        std::string("dontAsk"), std::string("--strict-mcp-config"), std::string("--mcp-config"),
        std::string(configPath), std::string("--setting-sources"), std::string(),
        std::string("--disable-slash-commands"), std::string("--no-chrome"),
        std::string("--no-session-persistence"), std::string("--tools"), std::string(),
        std::string("--allowedTools"), allowedToolsArgument(), std::string("--system-prompt"),
        std::string(kSystemPrompt)}) {
    args.push_back(std::move(a));
  }
  return args;
}

base::Expected<std::string> mcpConfigContent(std::string_view executable,
                                             const AnalyzeInput& input) {
  nlohmann::json server = nlohmann::json::object();
  server["args"] = ContextServerArgs(input);
  server["command"] = std::string(executable);
  server["type"] = "stdio";
  // The doubled braces make nlohmann build nested objects, {"mcpServers":{"tamberlow":{...}}}.
  // With one pair fewer, the name and server would become a two-element array.
  nlohmann::json config = {{"mcpServers", {{"tamberlow", server}}}};
  base::Expected<std::string> text = compactSorted(config);
  if (!text) return base::fail(base::wrap("encode Claude MCP configuration", text.error()));
  return text;
}

// The caller owns the returned file and must keep it alive for as long as the tool may read its
// path.
base::Expected<PrivateTempFile> writeMCPConfig(std::string_view executable,
                                               const AnalyzeInput& input) {
  TAMBERLOW_TRY_ASSIGN(std::string content, mcpConfigContent(executable, input));
  base::Expected<PrivateTempFile> file = PrivateTempFile::Create(kMCPConfigPattern, content);
  if (!file) return base::fail(base::wrap("write Claude MCP configuration", file.error()));
  return file;
}

base::Expected<std::string> outputSchemaArgument() {
  nlohmann::json schema;
  try {
    schema = nlohmann::json::parse(analysis::Schema());
  } catch (const nlohmann::json::exception& e) {
    return base::fail(fmt::format("decode Tamberlow output schema: {}", e.what()));
  }
  // Must come before erase(), which throws on a value that is not an object and sits outside the
  // try block. Erasing an absent key does nothing.
  if (!schema.is_object()) return base::fail("decode Tamberlow output schema: not an object");
  schema.erase("$schema");
  base::Expected<std::string> text = compactSorted(schema);
  if (!text) return base::fail(base::wrap("encode Claude output schema", text.error()));
  return text;
}

// --- Probing -------------------------------------------------------------------------------

ProbeResult probe(process::Runner* runner, const base::Context& ctx, int64_t maxOutput,
                  SignIn signIn) {
  ProbeResult out{fixedCapabilities(maxOutput), std::nullopt};
  // An alias into out, so changes to caps are part of whatever is returned. Each early return sets
  // Err and leaves the model list unfilled.
  domain::HarnessCapabilities& caps = out.Capabilities;
  if (runner == nullptr) {
    caps.State = std::string(domain::HarnessBroken);
    out.Err = base::Error(std::string(kRunnerRequired));
    return out;
  }
  auto run = [&](std::vector<std::string> args, std::chrono::seconds limit, int64_t bytes) {
    process::Command cmd;
    cmd.Tool = std::string(process::ToolClaude);
    cmd.Args = std::move(args);
    cmd.Timeout = limit;
    cmd.MaxOutput = bytes;
    return runner->Run(ctx, cmd);
  };

  process::Outcome version = run({"--version"}, std::chrono::seconds(5), 65536);
  if (!version.ok()) {
    MarkVersionFailure(caps, *version.err, process::ToolClaude);
    out.Err = version.err;
    return out;
  }
  caps.Version = std::string(base::trimSpace(version.result.Stdout));

  process::Outcome help = run({"--help"}, std::chrono::seconds(10), 2097152);
  if (!help.ok()) {
    caps.State = std::string(domain::HarnessBroken);
    out.Err = help.err;
    return out;
  }
  // Stops at the first missing flag in list order, and that one is named in the error.
  for (const std::string& flag : requiredFlags()) {
    if (help.result.Stdout.find(flag) == std::string::npos) {
      caps.State = std::string(domain::HarnessUnsupported);
      out.Err = base::Error(fmt::format("required flag {} is unavailable in Claude Code", flag));
      return out;
    }
  }

  if (signIn == SignIn::Ask) {
    process::Outcome auth = run({"auth", "status"}, std::chrono::seconds(5), 65536);
    bool signedIn = false;
    if (auth.ok()) {
      // Parsing with exceptions turned off yields a discarded value for bad JSON, which
      // is_object() rejects. A failed command, a missing key or a non-boolean such as
      // {"loggedIn":"true"} likewise counts as signed out.
      nlohmann::json status = nlohmann::json::parse(auth.result.Stdout, nullptr, false);
      if (status.is_object()) {
        auto it = status.find("loggedIn");
        signedIn = it != status.end() && it->is_boolean() && it->get<bool>();
      }
    }
    if (!signedIn) {
      caps.State = std::string(domain::HarnessBroken);
      caps.Message = std::string(kSignInMessage);
      out.Err = base::Error(std::string(kSignInRequired));
      return out;
    }
  }

  caps.Models = base::List<domain::ModelCapability>({
      model("default", "Claude Code default", "medium", true),
      model("fable", "Fable", "medium", false),
      model("sonnet", "Sonnet", "medium", false),
      model("opus", "Opus", "high", false),
  });
  caps.CustomModel = model("", "Custom model ID", "medium", false);
  caps.DefaultModel = "default";
  return out;
}

// --- The run -------------------------------------------------------------------------------

Event analyze(RunReporter& run, const CLIRun& in) {
  // A false return from the reporter means the run is already over, so its ended event is
  // returned. The same holds for Progress() and Validating() below.
  if (!run.Started()) return run.EndedEvent();

  base::Expected<PrivateTempFile> config = writeMCPConfig(in.executable, in.input);
  if (!config) return FailureEvent(FailureKind::ContextServerSetup, config.error());
  // From here on the configuration file goes when this function returns, whatever the outcome.

  base::Expected<std::string> schema = outputSchemaArgument();
  if (!schema) return FailureEvent(FailureKind::StructuredOutputSetup, schema.error());

  std::string prompt = analysisbundle::LaunchPrompt(in.input.Bundle);
  // The size check has to precede the launch and the move of prompt into cmd.Stdin.
  if (base::Status st = CheckLaunchPrompt(prompt); !st) {
    return FailureEvent(FailureKind::PlanTooLarge, st.error());
  }

  AccessTracker tracker = NewAccessTracker(*in.manifest);

  process::Command cmd;
  cmd.Tool = std::string(process::ToolClaude);
  cmd.Args = invocationArgs(in.input.Profile, *schema, config->Path());
  cmd.Dir = in.RunFolder();
  cmd.Stdin = std::move(prompt);
  cmd.Timeout = in.config.Timeout;
  cmd.MaxOutput = in.config.MaxOutput;
  cmd.OnStart = in.input.OnAgentStart;
  // These lines feed live progress only; the result is parsed from the full output after the
  // process ends.
  cmd.OnStdoutLine = run.LiveProgress(
      [manifest = in.manifest](std::string_view line) { return progressMessage(line, *manifest); });

  if (!run.Progress(std::string(MessageReadingContext))) return run.EndedEvent();

  process::Outcome out = in.runner->Run(run.Context(), cmd);
  if (!out.ok()) return AgentCommandFailure(run, out, checkToolPolicy, providerFailure);

  if (!run.Validating(std::string(MessageValidatingOutput))) return run.EndedEvent();

  // A parse error is not returned here. CompleteAnalysis() receives it along with the tracker and
  // decides the final event.
  base::Expected<analysis::rawAnalysis> raw = parseStream(out.result.Stdout, tracker);
  return CompleteAnalysis(run, in, std::move(raw), tracker);
}

}  // namespace detail

// The two argument lists match the probe's version and help commands; its sign-in query is not
// among them.
Provider::Provider(std::shared_ptr<process::Runner> runner, Config config)
    : CLIAdapter(HarnessNames{kHarnessID, kHarnessName}, detail::probe, detail::analyze,
                 std::move(runner), std::move(config), {{"--version"}, {"--help"}}) {}

std::shared_ptr<Provider> New(std::shared_ptr<process::Runner> runner, Config config) {
  return std::make_shared<Provider>(std::move(runner), std::move(config));
}

}  // namespace tamberlow::agent::claude
