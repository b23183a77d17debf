#include "testing/ui_world.h"

#include <algorithm>
#include <exception>
#include <map>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "testing/fake_gh.h"
#include "testing/github_answers.h"

namespace tamberlow::testing {

namespace {

using json = base::json::Value;

constexpr std::string_view kSignedInUser =
    R"({"login":"octo","id":583231,"name":"Octo Reviewer","avatar_url":"","type":"User"})";
constexpr std::string_view kOrganizations =
    R"([[{"login":"acme","id":9919,"description":"Acme widgets","avatar_url":""}]])";
constexpr std::string_view kOrganizationProbe =
    "HTTP/2.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n\r\n";

// The same argument lists in every scenario, so that declaring one scenario replaces every
// answer of the one before.
const std::vector<FakeArg> kUser = {"api", "user"};
const std::vector<FakeArg> kOrgs = {"api", "--paginate", "--slurp", "user/orgs?per_page=100"};
const std::vector<FakeArg> kOrgProbe = {"api", "-i", "--silent",
                                        "orgs/acme/repos?type=all&per_page=1"};
const std::vector<FakeArg> kProtocol = {"config", "get", "git_protocol", "--host", "github.com"};

// The catalogue of the repositories octo reaches: 120 in gh's two pages of 100, in full-name
// order, acme/widgets last on the first.
std::string cataloguePage(int page) {
  std::string out = "[";
  auto add = [&out](const std::string& owner, const std::string& name, int64_t id) {
    if (out.size() > 1) out += ",";
    out += restRepoJSON(owner, name, id);
  };
  if (page == 1) {
    for (int i = 1; i <= 99; ++i) add("acme", fmt::format("repo-{:03}", i), 1000 + i);
    add(std::string(kUiWorldOwner), std::string(kUiWorldRepository), 1100);
  } else {
    for (int i = 1; i <= 20; ++i) add("octo", fmt::format("tool-{:02}", i), 2000 + i);
  }
  return out + "]";
}

// `pr list` of acme/widgets: the world's pull request 7, at its real revisions.
std::string widgetsPullRequests(const FixturePullRequest& pull) {
  return fmt::format(
      R"([{{"number":{},"title":"Gadgets, and the helpers renamed",)"
      R"("url":"https://github.com/acme/widgets/pull/{}","author":{{"login":"ada"}},)"
      R"("updatedAt":"2024-03-01T12:01:00Z","isDraft":false,"additions":12,"deletions":4,)"
      R"("changedFiles":6,"assignees":[],"reviewRequests":[{{"login":"octo"}}],"labels":[],)"
      R"("reviewDecision":"","headRefOid":"{}","baseRefOid":"{}"}}])",
      kUiWorldPullNumber, kUiWorldPullNumber, pull.revisions.HeadSHA, pull.revisions.BaseSHA);
}

const std::string kWidgets = std::string(kUiWorldOwner) + "/" + std::string(kUiWorldRepository);

void signedIn(FakeTool& gh, const FixturePullRequest&) {
  gh.on({"--version"}, FakeAnswer::ok(kFakeGhVersionOutput));
  gh.on(kProtocol, FakeAnswer::ok("https\n"));
  gh.on(kUser, FakeAnswer::ok(kSignedInUser));
  gh.on(kOrgs, FakeAnswer::ok(kOrganizations));
  gh.on(kOrgProbe, FakeAnswer::ok(kOrganizationProbe));
  for (int page : {1, 2}) gh.on(accessiblePageArgs(page), FakeAnswer::ok("[]"));
  gh.on(repoViewArgs(kWidgets), FakeAnswer::ok(repoViewJSON("acme", "widgets")));
  gh.on(prListArgs(kWidgets), FakeAnswer::ok("[]"));
}

void signedOut(FakeTool& gh, const FixturePullRequest&) {
  gh.on({"--version"}, FakeAnswer::ok(kFakeGhVersionOutput));
  // gh reads its own configuration without signing in.
  gh.on(kProtocol, FakeAnswer::ok("https\n"));
  for (const auto* args : {&kUser, &kOrgs, &kOrgProbe}) {
    gh.on(*args, FakeAnswer::fail(4, kGhSignedOutStderr));
  }
  for (int page : {1, 2}) gh.on(accessiblePageArgs(page), FakeAnswer::fail(4, kGhSignedOutStderr));
  gh.on(repoViewArgs(kWidgets), FakeAnswer::fail(4, kGhSignedOutStderr));
  gh.on(prListArgs(kWidgets), FakeAnswer::fail(4, kGhSignedOutStderr));
}

void noSources(FakeTool& gh, const FixturePullRequest& pull) {
  signedIn(gh, pull);
  for (int page : {1, 2}) gh.on(accessiblePageArgs(page), FakeAnswer::ok(cataloguePage(page)));
  gh.on(prListArgs(kWidgets), FakeAnswer::ok(widgetsPullRequests(pull)));
}

void ssoOrg(FakeTool& gh, const FixturePullRequest& pull) {
  noSources(gh, pull);
  gh.on(kOrgProbe,
        FakeAnswer::fail(1, "gh: Resource protected by organization SAML enforcement (HTTP 403)\n")
            .out("HTTP/2.0 403 Forbidden\r\nX-GitHub-SSO: required; url=" +
                 std::string(kUiWorldSSOURL) + "\r\n\r\n"));
}

using Scenario = void (*)(FakeTool&, const FixturePullRequest&);
const std::vector<std::pair<std::string, Scenario>> kScenarios = {
    {"signedIn", signedIn},
    {"signedOut", signedOut},
    {"noSources", noSources},
    {"ssoOrg", ssoOrg},
};

Scenario findScenario(std::string_view name) {
  for (const auto& [n, s] : kScenarios) {
    if (n == name) return s;
  }
  return nullptr;
}

// The root exists before the fixture lays out its folders in it.
const std::string& madeRoot(const std::string& root) {
  if (auto ok = base::makeDirs(root); !ok) throw std::runtime_error(ok.error().text());
  return root;
}

json environmentObject(const std::vector<std::string>& entries) {
  json out = json::object();
  for (const std::string& e : entries) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string name = e.substr(0, eq);
    if (!out.contains(name)) out[name] = e.substr(eq + 1);
  }
  return out;
}

}  // namespace

std::vector<std::string> uiWorldScenarios() {
  std::vector<std::string> names;
  for (const auto& [name, fn] : kScenarios) names.push_back(name);
  return names;
}

std::optional<UiWorldArguments> parseUiWorldArguments(const std::vector<std::string>& args,
                                                      const std::vector<std::string>& ignored) {
  UiWorldArguments out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool hasValue = i + 1 < args.size();
    if (a == "--root" && hasValue) {
      out.root = args[++i];
    } else if (a == "--scenario" && hasValue) {
      out.scenario = args[++i];
    } else if (a == "--hide" && hasValue) {
      out.hidden.push_back(args[++i]);
    } else if (std::find(ignored.begin(), ignored.end(), a) == ignored.end()) {
      return std::nullopt;
    }
  }
  if (out.root.empty()) return std::nullopt;
  return out;
}

UiWorld::UiWorld(const std::string& root) : root_(madeRoot(root)), fixture_(root_), tools_(root_) {
  gh_ = &tools_.tool("gh");
  codex_ = std::make_unique<FakeAgent>("codex", tools_.binDir());
  claude_ = std::make_unique<FakeAgent>("claude", tools_.binDir());
  // Live mode: the agents start the context server named in their configuration and read the
  // change through it.
  codex_->setScenario(R"({"mode": "live"})");
  claude_->setScenario(R"({"mode": "live"})");
  for (const std::string& dir :
       {tmpDir(), runtimeDir(), configHome(), dataHome(), cacheHome(), webViewDir()}) {
    if (auto ok = base::makeDirs(dir); !ok) throw std::runtime_error(ok.error().text());
  }
  makeOrigin();
}

void UiWorld::makeOrigin() {
  GitOrigin& up = fixture_.origin(std::string(kUiWorldOwner), std::string(kUiWorldRepository));
  up.write("README.md", "# Widgets\n\nSmall widgets for the Acme shop.\n");
  up.write("src/widget.c", "#include \"widget.h\"\n\nint widget_size(void) {\n  return 3;\n}\n");
  up.write("src/util.c",
           "#include <string.h>\n\n/* Copies at most n bytes. */\n"
           "void copy_name(char *dst, const char *src, size_t n) {\n  strncpy(dst, src, n);\n"
           "}\n\nint clamp(int v, int lo, int hi) {\n  return v < lo ? lo : v > hi ? hi : v;\n}\n");
  up.write("docs/old-notes.md", "These notes describe the widget layout of 2019.\n");
  up.write("assets/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01", 20));
  up.commit("Widgets as they ship");

  up.checkout("feature");
  up.write("README.md", "# Widgets\n\nSmall widgets for the Acme shop, now with gadgets.\n");
  up.write("src/widget.c",
           "#include \"widget.h\"\n\nint widget_size(void) {\n  return 4;\n}\n\n"
           "int widget_count(void) {\n  return 12;\n}\n");
  up.move("src/util.c", "src/helpers.c");
  up.write("src/helpers.c",
           "#include <string.h>\n\n/* Copies at most n bytes and ends the name. */\n"
           "void copy_name(char *dst, const char *src, size_t n) {\n  strncpy(dst, src, n);\n"
           "}\n\nint clamp(int v, int lo, int hi) {\n  return v < lo ? lo : v > hi ? hi : v;\n}\n");
  up.remove("docs/old-notes.md");
  up.write("assets/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x02", 20));
  up.write("src/gadget.c", "int gadget(void) {\n  return 1;\n}\n");
  up.commit("Gadgets, and the helpers renamed");
  up.checkout("main");
  pull_ = fixture_.pullRequest(up, kUiWorldPullNumber, "main", up, "feature");
}

base::Expected<std::unique_ptr<UiWorld>> UiWorld::create(const std::string& root,
                                                         std::string_view scenario) {
  if (!findScenario(scenario)) return base::fail("unknown world scenario " + std::string(scenario));
  std::unique_ptr<UiWorld> world;
  try {
    world.reset(new UiWorld(root));
  } catch (const std::exception& e) {
    return base::fail("make world in " + root + ": " + e.what());
  }
  if (auto ok = world->setScenario(scenario); !ok) return base::fail(ok.error());
  return world;
}

base::Status UiWorld::setScenario(std::string_view name) {
  Scenario s = findScenario(name);
  if (!s) return base::fail("unknown world scenario " + std::string(name));
  s(*gh_, pull_);
  scenario_ = std::string(name);
  return {};
}

std::vector<std::string> UiWorld::environment() const {
  return {
      "HOME=" + home(),
      "USER=reviewer",
      "LANG=C.UTF-8",
      "TMPDIR=" + tmpDir(),
      "TAMBERLOW_DATA_DIR=" + dataDir(),
      "XDG_CONFIG_HOME=" + configHome(),
      "XDG_DATA_HOME=" + dataHome(),
      "XDG_CACHE_HOME=" + cacheHome(),
      "XDG_RUNTIME_DIR=" + runtimeDir(),
      "PATH=" + binDir() + ":/usr/bin:/bin",
  };
}

app::AppOptions UiWorld::appOptions() const {
  app::AppOptions o;
  o.environment = environment();
  o.fallbackHome = home();
  return o;
}

json UiWorld::facts() const {
  json paths = json::object();
  paths["root"] = root_;
  paths["home"] = home();
  paths["data"] = dataDir();
  paths["tmp"] = tmpDir();
  paths["bin"] = binDir();
  paths["runtime"] = runtimeDir();
  paths["configHome"] = configHome();
  paths["dataHome"] = dataHome();
  paths["cacheHome"] = cacheHome();
  paths["webView"] = webViewDir();
  paths["origins"] = fixture_.originsDir();
  json pull = json::object();
  pull["owner"] = kUiWorldOwner;
  pull["name"] = kUiWorldRepository;
  pull["number"] = kUiWorldPullNumber;
  pull["baseRef"] = pull_.revisions.BaseRef;
  pull["headRef"] = pull_.revisions.HeadRef;
  pull["baseSha"] = pull_.revisions.BaseSHA;
  pull["headSha"] = pull_.revisions.HeadSHA;
  json out = json::object();
  out["scenario"] = scenario_;
  out["login"] = kUiWorldLogin;
  out["paths"] = std::move(paths);
  out["pullRequest"] = std::move(pull);
  return out;
}

json UiWorld::ghCalls() const {
  json out = json::array();
  for (const FakeCall& c : gh_->calls()) {
    json call = json::object();
    call["args"] = c.args;
    call["input"] = c.input;
    call["pid"] = c.pid;
    call["finished"] = c.finished;
    call["exitCode"] = c.exitCode;
    call["unexpected"] = c.unexpected;
    out.push_back(std::move(call));
  }
  return out;
}

json UiWorld::processes() const {
  json out = json::array();
  auto add = [&out](std::string kind, pid_t pid, json env) {
    if (pid <= 0) return;
    json p = json::object();
    p["kind"] = std::move(kind);
    p["pid"] = pid;
    p["env"] = std::move(env);
    out.push_back(std::move(p));
  };
  for (const FakeCall& c : gh_->calls()) add("gh", c.pid, environmentObject(c.env));
  for (const FakeAgent* agent : {codex_.get(), claude_.get()}) {
    for (const FakeAgentCall& c : agent->calls()) {
      json env = environmentObject(c.env());
      add(agent->tool(), c.pid(), env);
      const nlohmann::json& server = c["serverPid"];
      if (server.is_number_integer()) add("context-server", server.get<pid_t>(), env);
    }
  }
  return out;
}

}  // namespace tamberlow::testing
