// One world for a browser test of the real App: everything the application reads from the
// machine, made in one fresh folder so that two worlds never meet and nothing reaches the
// test's own home folder.
//
//   auto world = testing::UiWorld::create(root, "signedIn");
//   auto app = app::App::NewApp((*world)->appOptions());
//   ...
//   (*world)->setScenario("signedOut");   // the fakes answer differently from the next call on
//
// Layout under the root:
// - origins/, home/, fixture-home/: the git fixture kit (testing/git_fixture.h), with the
//   origin acme/widgets and its pull request 7 (`feature` onto `main`: six files, among them a
//   rename, a binary file and a deletion; kUiWorldUnchangedFiles more files stay as they are).
//   home/.gitconfig sends the GitHub addresses to the origins.
// - bin/ (first on PATH; the runner finds the tools there, so a path refresh keeps them) and
//   state/: the fake-tool kit as `gh`, answering exact argument lists, and the fake agents
//   `codex` and `claude` in live mode (their context servers are the program that asked).
// - data/: TAMBERLOW_DATA_DIR, made by the application itself.
// - tmp/: TMPDIR. run/: XDG_RUNTIME_DIR. home/.config, home/.local/share, home/.cache: the
//   other XDG folders. webview/: the web view's data and cache folders.
//
//   The origin has a second pull request, 8 (`docs` onto `main`: one new file).
//
// Scenarios (the gh answers; the agents and the origins are the same in all):
// - "signedIn": gh 2.63.0 signed in as `octo`, a member of the organization `acme`, protocol
//   https; GitHub answers the reads of pull requests 7 and 8 (their details, commits, reviews,
//   review comments and check runs) from the origin, takes a review POST of pull request 7
//   with the review kUiWorldPublishedReviewID, and answers a reply POST into the thread
//   kUiWorldThreadRootID with 404 (the thread is there only in "review"). Each POST's body is
//   in its call's standard input (ghCalls).
// - "signedOut": gh 2.63.0 signed out: every GitHub request exits with status 4 and gh's own
//   sign-in hint.
// - "inbox": "signedIn", and GitHub lists the open pull requests 7 ("bug", review requested from
//   octo) and 8 ("docs", by octo) of `acme`; prepareApp enables the organization `acme` as a
//   source.
// - "checksPending": "inbox", and pull request 7's one check run ("build") answers
//   "in_progress" to the first two reads, then "success". The agents think for
//   kUiWorldThinkSeconds after reading the change, so that a test sees the run in progress.
// - "agentFails": "inbox", and the agents end each analysis with a provider error after
//   reading the change.
// - "agentHangs": "inbox", and the agents start their context server, initialise it and then
//   hang until killed.
//
// In every other scenario the agents read the change through the context server and answer
// with the world's review of pull request 7's head: two chapters, a high risk (copy_name in
// src/helpers.c), a low risk (widget_size in src/widget.c) and an unknown (src/gadget.c), each
// citing lines the head holds.
// - "noSources": as "signedIn" (nothing selected in a fresh data folder), with a catalogue of
//   120 accessible repositories in two pages (acme/widgets among them) and pull request 7 open
//   in acme/widgets.
// - "ssoOrg": as "noSources", but `acme` answers its access probe with "SSO required" and the
//   link kUiWorldSSOURL.
// - "review": "inbox", and pull request 7 was analysed before the App starts: prepareApp runs
//   the analysis through the App with the world's agents (Codex, kUiWorldAnalysisProfile, saved
//   as the default as the page's first launch does), so the stored review is the world's review.
//   GitHub lists one review thread on pull request 7: the root comment kUiWorldThreadRootID of
//   grace's review kUiWorldThreadReviewID on line 3 of src/helpers.c at the head (RIGHT side; a
//   line the pull request changed and the high risk cites), and answers a reply POST into it
//   with the comment kUiWorldReplyID. The scenarios are declared from small pieces (the
//   thread, each POST's answer) that a later scenario can chain.
// - "road": the reviewer's whole road: "noSources", with pull request 7's check "build"
//   "in_progress" at the first read of its head's check runs and "success" from the second, and
//   its review thread and the answers to the review and reply POSTs as in "review".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "testing/fake_agents/fake_agent.h"
#include "testing/fake_tool.h"
#include "testing/git_fixture.h"

namespace tamberlow::testing {

inline constexpr std::string_view kUiWorldOwner = "acme";
inline constexpr std::string_view kUiWorldRepository = "widgets";
inline constexpr int64_t kUiWorldPullNumber = 7;
inline constexpr int64_t kUiWorldSecondPullNumber = 8;
inline constexpr std::string_view kUiWorldLogin = "octo";
inline constexpr int kUiWorldThinkSeconds = 3;
inline constexpr std::string_view kUiWorldSSOURL =
    "https://github.com/orgs/acme/sso?authorization_request=AcmeSSO1";

// The "review" scenario's review thread on pull request 7 and GitHub's answers to publishing.
inline constexpr int64_t kUiWorldThreadRootID = 1523417781;
inline constexpr int64_t kUiWorldThreadReviewID = 2091466205;
inline constexpr std::string_view kUiWorldThreadAuthor = "grace";
inline constexpr std::string_view kUiWorldThreadPath = "src/helpers.c";
inline constexpr int64_t kUiWorldThreadLine = 3;
inline constexpr std::string_view kUiWorldThreadBody =
    "Does this still hold when src is longer than n? strncpy stops without the NUL then.";
inline constexpr int64_t kUiWorldPublishedReviewID = 2091470318;
inline constexpr int64_t kUiWorldReplyID = 1523420906;
// The body GitHub's answer to the reply POST carries (the fake answers the same to any body).
inline constexpr std::string_view kUiWorldReplyBody = "Good catch: copy_name now ends the name.";

// The files pull request 7 leaves unchanged that a review may cite beside the change:
// uiWorldUnchangedFile(1) to uiWorldUnchangedFile(kUiWorldUnchangedFiles), three lines each,
// the same at both revisions.
inline constexpr int kUiWorldUnchangedFiles = 40;
std::string uiWorldUnchangedFile(int n);

// The profile the world's analyses run with: Codex's first model at "low".
inline const domain::AnalysisProfile kUiWorldAnalysisProfile{"codex", "gpt-6.3-astra", "low"};

// The scenario names a world knows, in a fixed order.
std::vector<std::string> uiWorldScenarios();

// The command line of the world's test programs, after the program name:
// "--root <folder>", "--scenario <name>" (default "signedIn") and "--hide <operation>"
// (repeatable: the operation is left out of the bound table). Words in `ignored` are accepted
// and skipped. None on anything else or without a root.
struct UiWorldArguments {
  std::string root;
  std::string scenario = "signedIn";
  std::vector<std::string> hidden;
};
std::optional<UiWorldArguments> parseUiWorldArguments(const std::vector<std::string>& args,
                                                      const std::vector<std::string>& ignored = {});

class UiWorld {
 public:
  // Lays the world out under `root` (made when missing; folders already there, such as a
  // TMPDIR a launcher needed first, are kept) and declares the scenario's answers. Fails on an
  // unknown scenario or when the fixture cannot be made.
  static base::Expected<std::unique_ptr<UiWorld>> create(const std::string& root,
                                                         std::string_view scenario);
  UiWorld(const UiWorld&) = delete;
  UiWorld& operator=(const UiWorld&) = delete;

  // Declares another scenario's answers; calls already running keep theirs.
  base::Status setScenario(std::string_view name);
  // gh answers signed in as octo from now on; the scenario's other answers stay.
  void signIn();
  // The agents answer with the world's review again, whatever the scenario made them do.
  void restoreAgent();
  // The agents hang after their start, as in the "agentHangs" scenario, until restoreAgent.
  void hangAgent();
  // The fake codex answers every analysis at once with the world's review of the current head,
  // replayed without starting a context server or reading anything (for timing what the
  // application adds to an analysis); its summary also cites the first `extraCitedFiles`
  // unchanged files (at most kUiWorldUnchangedFiles) at the head. A later scenario,
  // restoreAgent or moveHead reads live again.
  void replayCodexReview(int extraCitedFiles = 0);
  // GitHub creates the next review POSTed for pull request 7 but gh ends with a server error
  // (HTTP 502) before its answer: from now on GitHub lists octo's review
  // kUiWorldPublishedReviewID with this body and no inline comments, submitted now, beside the
  // "review" scenario's thread.
  void unansweredReview(const std::string& body);
  // While `fails`, every review POST of pull request 7 ends as gh ends when it cannot reach
  // GitHub (exit 1, "error connecting to api.github.com") and GitHub creates nothing; then GitHub
  // takes them again, answering as in the "review" scenario.
  void reviewPostFails(bool fails);
  // Pushes a commit onto pull request 7's head that changes src/helpers.c (the file the high
  // risk cites): `feature` and refs/pull/7/head move to it, and gh's next answers (the pull
  // request, its check runs, the inbox) carry the new head. The agents' review follows it.
  base::Status moveHead();
  // What the scenario keeps in the data folder, laid down through the App once it is made
  // (for "inbox": the enabled organization acme; for "review" also pull request 7 analysed).
  // For "review" it starts the App (its analysis workers run on a background context); the
  // shell's own startup afterwards keeps them.
  base::Status prepareApp(app::App& app) const;
  // Opens pull request 7 and analyses it through the App with kUiWorldAnalysisProfile (saved as
  // the default), waiting up to two minutes for the run to end; fails unless it completed with
  // a stored review. The App must have been started.
  base::Status analysePullRequest(app::App& app) const;
  const std::string& scenario() const { return scenario_; }

  // The world's environment ("NAME=value"), the only one its App and its tools see.
  std::vector<std::string> environment() const;
  // What NewApp reads: the world's environment and home folder.
  app::AppOptions appOptions() const;

  const std::string& root() const { return root_; }
  std::string home() const { return fixture_.homeDir(); }
  std::string dataDir() const { return root_ + "/data"; }
  std::string tmpDir() const { return root_ + "/tmp"; }
  std::string binDir() const { return tools_.binDir(); }
  std::string runtimeDir() const { return root_ + "/run"; }
  std::string configHome() const { return home() + "/.config"; }
  std::string dataHome() const { return home() + "/.local/share"; }
  std::string cacheHome() const { return home() + "/.cache"; }
  std::string webViewDir() const { return root_ + "/webview"; }

  FakeTool& gh() { return *gh_; }
  const FakeTool& gh() const { return *gh_; }
  const FakeAgent& codex() const { return *codex_; }
  const FakeAgent& claude() const { return *claude_; }
  const FixturePullRequest& pullRequest() const { return pull_; }
  const FixturePullRequest& secondPullRequest() const { return pull8_; }

  // The facts a test checks against: the scenario, the folders, the repository and the pull
  // request's revisions.
  base::json::Value facts() const;
  // Every call the fake gh received: its arguments, standard input, process ID and whether it
  // matched a declaration.
  base::json::Value ghCalls() const;
  // Every process the world's fakes recorded: each gh and agent call with its process ID and
  // environment, and each context server an agent started, with that agent's environment (the
  // server was given it or a part of it).
  base::json::Value processes() const;
  // Every analysis the agents took part in, in the order they started: {"tool", "pid",
  // "reads"}, where "reads" is what the agent read through the context server as its record
  // holds it ("listed" and "fullyRead" file IDs, "diffBytes", every tool "calls"). Calls that
  // read nothing (the probes) are left out.
  base::json::Value agentRuns() const;

 private:
  enum class Agents { Review, Fail, Hang };

  explicit UiWorld(const std::string& root);
  void makeOrigin();
  void declareAgents();

  std::string root_;
  std::string scenario_;
  GitFixture fixture_;
  FakeToolbox tools_;
  FakeTool* gh_ = nullptr;
  std::unique_ptr<FakeAgent> codex_;
  std::unique_ptr<FakeAgent> claude_;
  FixturePullRequest pull_;
  FixturePullRequest pull8_;
  Agents agents_ = Agents::Review;
};

}  // namespace tamberlow::testing
