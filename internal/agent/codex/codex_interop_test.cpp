// The adapter against the real `codex` CLI (the pinned npm package under testing/codex-interop),
// offline: the CLI's provider API is a loopback fake behind a TLS-terminating CONNECT proxy
// (testing/codex-interop/fake_model_api.py) with a test CA, and its MCP server is the real
// `tamberlow context-server` over a real bundle. One successful analysis with the default
// model, one provider failure with another model; for both, the tools the CLI offered the model
// are checked in the requests the fake API received. The user's HOME holds shell start-up files
// that no run may source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "internal/agent/access.h"
#include "internal/agent/codex/codex.h"
#include "internal/base/files.h"
#include "testing/agent_run.h"
#include "testing/context_fixture.h"
#include "testing/temp_dir.h"

namespace tamberlow::agent::codex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Json = nlohmann::json;
using testing::folderEntries;

// The fixture's change with a Codex profile (the catalogue's default model unless named).
struct Change : testing::AnalysisChange {
  explicit Change(domain::AnalysisProfile profile = {"codex", "gpt-6.3-astra", "low"})
      : AnalysisChange(std::move(profile)) {}
};

const std::string kInterop = TAMBERLOW_CODEX_INTEROP_DIR;

// The real CLI, the fake provider API and a runner set up the way a user's machine would be,
// but with the provider's host answered on loopback.
class RealCodex {
 public:
  explicit RealCodex(const Json& scenario) {
    codex_ = kInterop + "/node_modules/.bin/codex";
    if (::access(codex_.c_str(), X_OK) != 0) {
      throw std::runtime_error(
          "the pinned codex CLI is not installed: run scripts/build.sh (npm "
          "ci in testing/codex-interop)");
    }
    for (const char* sub : {"home", "tmp", "api", "codex-home"}) {
      base::makeDirs(dir_.join(sub)).value();
    }
    base::writeFileAtomic(dir_.join("scenario.json"), scenario.dump()).value();
    api_ = std::make_unique<testing::ServerProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{kInterop + "/fake_model_api.py", "--dir", dir_.join("api"),
                                 "--scenario", dir_.join("scenario.json"), "--lifetime", "300"});
    std::string port = waitForFile(dir_.join("api/port"));
    startUp_ = std::make_unique<testing::ShellStartUpFiles>(dir_.join("home"));
    // Signed in with an API key; every connection goes through the loopback proxy, which
    // refuses every host but the provider's API.
    base::writeFileAtomic(dir_.join("codex-home/auth.json"),
                          R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-fake"})")
        .value();
    std::string proxy = "http://127.0.0.1:" + port;
    base::writeFileAtomic(
        dir_.join("codex-home/.env"),
        "HTTPS_PROXY=" + proxy + "\nHTTP_PROXY=" + proxy + "\nALL_PROXY=" + proxy + "\nNO_PROXY=\n")
        .value();
    runner_ = process::NewExecRunner(
        {"HOME=" + dir_.join("home"), "TMPDIR=" + dir_.join("tmp"), "PATH=/usr/bin:/bin",
         "LANG=C.UTF-8", "CODEX_HOME=" + dir_.join("codex-home"),
         "SSL_CERT_FILE=" + dir_.join("api/ca-bundle.pem")},
        "");
    if (auto st = runner_->SetPath("codex", codex_); !st) {
      throw std::runtime_error(st.error().text());
    }
    tmpScope_ = std::make_unique<testing::TmpdirScope>(dir_.join("tmp"));
  }
  ~RealCodex() {
    tmpScope_.reset();
    if (api_) {
      api_->closeInput();
      api_->wait();
    }
  }

  // The user's shell start-up files, which no run may source.
  const testing::ShellStartUpFiles& shellStartUp() const { return *startUp_; }

  std::shared_ptr<Provider> provider() {
    return New(runner_, Config{.Timeout = std::chrono::seconds(180),
                               .MaxOutput = 33554432,
                               .ContextServerExecutable = TAMBERLOW_EXECUTABLE});
  }
  std::string tmp() const { return dir_.join("tmp"); }

  // Every request body the fake API received for the Responses endpoint, in order.
  std::vector<Json> responseRequests() const {
    std::vector<std::string> names = folderEntries(dir_.join("api/requests"));
    std::vector<Json> out;
    for (const std::string& name : names) {
      if (!name.ends_with(".json")) continue;
      auto text = base::readFile(dir_.join("api/requests/" + name));
      if (!text) continue;
      Json entry = Json::parse(*text, nullptr, false);
      if (entry.is_object() && entry["method"] == "POST" && entry["path"] == "/v1/responses" &&
          entry["body"].is_object()) {
        out.push_back(entry["body"]);
      }
    }
    return out;
  }

  // The hosts the CLI asked the proxy for.
  std::set<std::string> connectedHosts() const {
    std::set<std::string> out;
    for (const std::string& name : folderEntries(dir_.join("api/requests"))) {
      auto text = base::readFile(dir_.join("api/requests/" + name));
      if (!text) continue;
      Json entry = Json::parse(*text, nullptr, false);
      if (entry.is_object() && entry["method"] == "CONNECT") out.insert(entry["path"]);
    }
    return out;
  }

 private:
  static std::string waitForFile(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto text = base::readFile(path); text && !text->empty()) return *text;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the fake model API did not start");
  }

  testing::TempDir dir_;
  std::string codex_;
  std::unique_ptr<testing::ServerProcess> api_;
  std::shared_ptr<process::ExecRunner> runner_;
  std::unique_ptr<testing::TmpdirScope> tmpScope_;
  std::unique_ptr<testing::ShellStartUpFiles> startUp_;
};

// Every tool a request offered the model, as "namespace/name" (or the bare name at the top),
// from both places the CLI puts them: the request's tools and an "additional_tools" input item.
std::vector<std::string> offeredTools(const Json& request) {
  std::vector<std::string> out;
  std::function<void(const Json&, const std::string&)> walk = [&](const Json& tools,
                                                                  const std::string& ns) {
    if (!tools.is_array()) return;
    for (const Json& t : tools) {
      std::string type = t.value("type", "");
      std::string name =
          t.contains("name") && t["name"].is_string() ? t["name"].get<std::string>() : type;
      if (type == "namespace") {
        walk(t["tools"], name);
        continue;
      }
      out.push_back(ns.empty() ? name : ns + "/" + name);
    }
  };
  if (request.contains("tools")) walk(request["tools"], "");
  if (request["input"].is_array()) {
    for (const Json& item : request["input"]) {
      if (item.is_object() && item.value("type", "") == "additional_tools") {
        walk(item["tools"], "");
      }
    }
  }
  return out;
}

// What may remain: the tool search through which the context tools are found, the MCP resource
// tools (they reach only the configured servers), and the six context tools themselves.
void expectOnlyPermittedTools(const Json& request) {
  std::set<std::string> permitted = {"tool_search",
                                     "list_mcp_resources",
                                     "list_mcp_resource_templates",
                                     "read_mcp_resource",
                                     "functions/list_mcp_resources",
                                     "functions/list_mcp_resource_templates",
                                     "functions/read_mcp_resource"};
  for (const std::string& tool : ApprovedContextTools()) permitted.insert("mcp__tamberlow/" + tool);
  std::vector<std::string> offered = offeredTools(request);
  EXPECT_FALSE(offered.empty());
  for (const std::string& tool : offered) {
    EXPECT_TRUE(permitted.contains(tool)) << "the model was offered " << tool;
  }
}

// An analysis whose evidence the pinned head revision holds.
std::string analysisFor(const testing::ContextFixture& fx) {
  Json evidence = Json::array({{{"id", "ev-1"},
                                {"path", "src/upload.go"},
                                {"revision", "head"},
                                {"startLine", 1},
                                {"endLine", 3},
                                {"symbol", ""}}});
  Json doc = {
      {"schemaVersion", 2},
      {"baseSha", fx.base()},
      {"headSha", fx.head()},
      {"summary", "The upload module now retries twice."},
      {"summaryEvidence", evidence},
      {"affectedAreas",
       Json::array(
           {{{"name", "Uploads"}, {"description", "The upload module."}, {"evidence", evidence}}})},
      {"chapters",
       Json::array({{{"id", "chapter-1"},
                     {"order", 1},
                     {"title", "The upload module"},
                     {"description", "Walk through the edited lines."},
                     {"purpose", "Verify the retry change."},
                     {"evidence", evidence},
                     {"files", Json::array({{{"path", "src/upload.go"},
                                             {"description", "The changed module."}}})},
                     {"symbols", Json::array()},
                     {"behavioralChanges", Json::array()},
                     {"risks", Json::array()},
                     {"facts", Json::array({{{"id", "fact-1"},
                                             {"text", "The head revision holds the lines."},
                                             {"evidence", evidence}}})},
                     {"inferences", Json::array()},
                     {"unknowns", Json::array()},
                     {"relatedTests", Json::array()},
                     {"suggestedQuestions", Json::array()}}})},
      {"behavioralChanges", Json::array()},
      {"risks", Json::array()},
      {"facts", Json::array()},
      {"inferences", Json::array()},
      {"unknowns", Json::array()},
      {"judgments", Json::array()},
  };
  return doc.dump();
}

TEST(RealCodex, SuccessfulAnalysisWithTheDefaultModel) {
  Change change;
  RealCodex codex(
      {{"mode", "analysis"},
       {"calls",
        Json::array({
            {{"tool", "list_changes"}, {"arguments", Json::object()}},
            {{"tool", "read_diff"}, {"arguments", {{"fileId", "$change:4"}}}},
            {{"tool", "read_file"},
             {"arguments",
              {{"path", "src/upload.go"}, {"revision", "head"}, {"startLine", 1}, {"endLine", 3}}}},
        })},
       {"analysis", analysisFor(change.fx)}});
  auto provider = codex.provider();

  ProbeResult probe = provider->Capabilities(base::Context::background());
  ASSERT_FALSE(probe.Err) << probe.Err->text();
  EXPECT_EQ(probe.Capabilities.State, "available");
  EXPECT_EQ(probe.Capabilities.Version, "codex-cli 0.177.3");
  ASSERT_FALSE(probe.Capabilities.Models.empty());
  const domain::ModelCapability& model = probe.Capabilities.Models[0];
  EXPECT_EQ(model.ID, probe.Capabilities.DefaultModel);
  change.in.Profile = {"codex", model.ID, model.DefaultReasoningLevel};

  std::vector<Event> events = testing::runToEnd(*provider, change.in);
  ASSERT_FALSE(events.empty());
  const Event& last = events.back();
  ASSERT_EQ(last.Kind, "completed") << (last.Failure ? last.Failure->TechnicalDetails : "");
  ASSERT_TRUE(last.Analysis);
  EXPECT_EQ(last.Analysis->Summary, "The upload module now retries twice.");
  EXPECT_THAT(testing::messages(events, "warning"),
              ElementsAre("The harness reported a recoverable analysis warning."));
  std::vector<std::string> progress = testing::messages(events, "progress");
  EXPECT_THAT(progress, ::testing::Contains("Listing changed files"));
  EXPECT_THAT(progress, ::testing::Contains("Reading diff for src/upload.go"));
  EXPECT_THAT(progress, ::testing::Contains("Reading src/upload.go lines 1–3"));

  // The coverage counts what the CLI read through the real context server: the first page of
  // the upload module's patch, and the inventory.
  ASSERT_TRUE(last.Coverage);
  const domain::AnalysisCoverage& cov = *last.Coverage;
  EXPECT_EQ(cov.ChangedFilesTotal, 5);
  EXPECT_EQ(cov.DiffBytesRead, 1024);
  EXPECT_EQ(cov.DiffFilesPartiallyRead, 1);
  EXPECT_EQ(cov.DiffFilesPreviewed, 4);
  ASSERT_EQ(cov.Accesses.size(), 3u);
  EXPECT_EQ(cov.Accesses[0].Kind, "list_changes");
  EXPECT_EQ(cov.Accesses[1].Kind, "read_diff");
  EXPECT_EQ(cov.Accesses[1].Path, "src/upload.go");
  EXPECT_EQ(cov.Accesses[2].Kind, "read_file");
  EXPECT_EQ(cov.Accesses[2].Bytes, 83);

  std::vector<Json> requests = codex.responseRequests();
  ASSERT_EQ(requests.size(), 5u);  // tool search, three calls, the message
  for (const Json& request : requests) {
    EXPECT_EQ(request["model"], model.ID);
    expectOnlyPermittedTools(request);
  }
  EXPECT_THAT(folderEntries(codex.tmp()), IsEmpty());
  // The user's shell start-up files did not run, so nothing they start outlives the run.
  EXPECT_FALSE(codex.shellStartUp().ran());
  EXPECT_THAT(codex.shellStartUp().processesLeft(), IsEmpty());
  for (const std::string& host : codex.connectedHosts()) {
    EXPECT_TRUE(host == "api.openai.com:443" || host == "github.com:443" ||
                host == "api.github.com:443" || host == "chatgpt.com:443" ||
                host == "ab.chatgpt.com:443")
        << host;
  }
}

TEST(RealCodex, ProviderFailureWithAnotherModel) {
  Change change;
  RealCodex codex({{"mode", "status"},
                   {"status", 401},
                   {"body",
                    {{"error",
                      {{"message", "Incorrect API key provided: sk-fake."},
                       {"type", "invalid_request_error"},
                       {"param", nullptr},
                       {"code", "invalid_api_key"}}}}}});
  auto provider = codex.provider();
  ProbeResult probe = provider->Capabilities(base::Context::background());
  ASSERT_FALSE(probe.Err) << probe.Err->text();
  ASSERT_GE(probe.Capabilities.Models.size(), 2u);
  const domain::ModelCapability& model = probe.Capabilities.Models.back();
  EXPECT_NE(model.ID, probe.Capabilities.DefaultModel);
  change.in.Profile = {"codex", model.ID, model.DefaultReasoningLevel};

  std::vector<Event> events = testing::runToEnd(*provider, change.in);
  ASSERT_FALSE(events.empty());
  const Event& last = events.back();
  ASSERT_EQ(last.Kind, "failed");
  ASSERT_TRUE(last.Failure);
  EXPECT_EQ(last.Failure->Code, "authentication_required") << last.Failure->TechnicalDetails;
  EXPECT_THAT(last.Failure->TechnicalDetails,
              HasSubstr("401 Unauthorized: Incorrect API key provided"));

  std::vector<Json> requests = codex.responseRequests();
  ASSERT_FALSE(requests.empty());
  for (const Json& request : requests) {
    EXPECT_EQ(request["model"], model.ID);
    expectOnlyPermittedTools(request);
  }
  EXPECT_THAT(folderEntries(codex.tmp()), IsEmpty());
  EXPECT_FALSE(codex.shellStartUp().ran());
  EXPECT_THAT(codex.shellStartUp().processesLeft(), IsEmpty());
}

}  // namespace
}  // namespace tamberlow::agent::codex
