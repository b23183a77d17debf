/*
 * Checks the fake world of the browser tests from two sides: directly, by running its fake gh, its
 * git origin and the agents' scenario files, and through the real App built from the world's
 * options. A test makes a world in a fresh temporary folder, drives it, and compares what comes
 * back with the fixture's own commits and constants. The world's controls (setScenario, signIn,
 * restoreAgent, moveHead) change the answers while an App is running, so several tests ask the
 * same question before and after one of them. Many tests end with an empty unexpectedCalls(),
 * which shows that each gh command line sent had a declared answer. The helpers between the tests
 * read the origin and the agents' files without the App, so that expected values do not come from
 * the code under test.
 */
#include "testing/ui_world.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/analysis/schema.h"
#include "internal/analysis/validate.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/process/runner.h"
#include "testing/agent_run.h"
#include "testing/fake_gh.h"
#include "testing/temp_dir.h"

#ifndef TAMBERLOW_EXECUTABLE
#error "the review world's analysis names the real application as the context server"
#endif

namespace tamberlow::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Compares text only and needs the slash after the root: for root "/t/w" the path "/t/w/data"
// passes, while the sibling "/t/w2/data" fails because its first five characters are "/t/w2" and
// not "/t/w/". The root itself does not count as inside.
bool inside(const std::string& root, const std::string& path) {
  return path.size() > root.size() && path.compare(0, root.size() + 1, root + "/") == 0;
}

// Calls gh through the application's own kind of runner, with nothing but the world's environment,
// so that the name "gh" is found on the world's PATH. A fresh runner is made for each call. Each
// call also lands in the world's gh record, which matters to tests that count records. A failing
// gh is not an error here: its status and output are in the Outcome.
process::Outcome runGh(const UiWorld& world, std::vector<std::string> args) {
  auto runner = process::NewExecRunner(world.environment(), world.home());
  return runner->Run(base::Context::background(), {.Tool = "gh", .Args = std::move(args)});
}

// Walks the environment the world hands out, then starts an App from it and checks that the App's
// data folder and tools are the world's own.
TEST(UiWorldTest, EverythingTheAppReadsLiesInsideTheWorld) {
  TempDir dir;
  auto world = UiWorld::create(dir.join("w"), "signedIn");
  ASSERT_TRUE(world) << world.error().text();
  const std::string root = (*world)->root();
  std::vector<std::string> names;
  for (const std::string& e : (*world)->environment()) {
    // Splits at the first "=", so a value that holds "=" stays whole. For an entry without one,
    // find gives npos and npos + 1 wraps to 0: name and value are then both the whole entry, and
    // the list of names below fails.
    std::string name = e.substr(0, e.find('='));
    std::string value = e.substr(e.find('=') + 1);
    names.push_back(name);
    // PATH is a list, so the path check of the other values cannot be used on it. Only its first
    // entry has to be the world's bin folder, because a lookup stops at the first folder that
    // holds the tool. USER and LANG are left out because they are not paths.
    if (name == "PATH") {
      EXPECT_EQ(value.substr(0, value.find(':')), (*world)->binDir());
    } else if (name != "USER" && name != "LANG") {
      EXPECT_TRUE(inside(root, value)) << e;
    }
  }
  // ElementsAre wants exactly these names in this order. A variable added to environment() fails
  // here until it is listed, and whoever lists it should decide whether its value has to lie under
  // the root like the others.
  EXPECT_THAT(names,
              ElementsAre("HOME", "USER", "LANG", "TMPDIR", "TAMBERLOW_DATA_DIR", "XDG_CONFIG_HOME",
                          "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "PATH"));

  // The application makes its own data folder, private.
  struct stat st {};
  // The folder must not exist yet. Were it made by the world, the mode checked below would say
  // nothing about how the application makes it.
  EXPECT_NE(::stat((*world)->dataDir().c_str(), &st), 0);
  auto app = app::App::NewApp((*world)->appOptions());
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_EQ((*app)->paths().Root, (*world)->dataDir());
  ASSERT_EQ(::stat((*world)->dataDir().c_str(), &st), 0);
  // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits besides the nine permission
  // bits, so the mode must be exactly 0700: access for the owner and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The tools the runner finds are the world's fakes.
  auto* resolver = dynamic_cast<process::PathResolver*>(&(*app)->runnerForTest());
  // The cast gives null when the App's runner is not a PathResolver, so the test stops here and
  // does not dereference it. Asking the App's own runner shows which program it would start, and
  // not just what the PATH text suggests.
  ASSERT_NE(resolver, nullptr);
  for (const char* tool : {"gh", "codex", "claude"}) {
    auto path = resolver->ResolvedPath(tool);
    ASSERT_TRUE(path) << tool;
    EXPECT_EQ(*path, (*world)->binDir() + "/" + tool);
  }
}

// One world serves the whole table, so the order of the rows is part of the test: "signedIn" comes
// back after "signedOut", which shows that a switch works in both directions and that no answer of
// the former scenario lingers.
TEST(UiWorldTest, ScenariosAnswerAsGhDoesAndSwitchBetweenCalls) {
  TempDir dir;
  auto world = UiWorld::create(dir.join("w"), "signedIn");
  ASSERT_TRUE(world) << world.error().text();
  struct Case {
    std::string scenario;
    std::vector<std::string> args;
    int exit;
    std::string out;  // a part of standard output, or of standard error when the call fails
  };
  // The same arguments get three answers in the table: no pull request in "signedIn", two in
  // "inbox", and exit 4 with the sign-in hint in "signedOut". The shortened query text is expected
  // to match a declaration as it stands, since no call may end up unexpected.
  const std::vector<std::string> orgSearch = {
      "api", "graphql",
      "-f",  "search=org:acme is:pr is:open archived:false sort:updated-desc",
      "-f",  "query=query($search:String!){search(type:ISSUE,query:$search,first:100){...}}"};
  const std::vector<Case> cases = {
      {"signedIn", {"--version"}, 0, "gh version 2.63.0"},
      {"signedIn", {"api", "user"}, 0, R"("login":"octo")"},
      {"signedIn",
       {"api", "--paginate", "--slurp", "user/orgs?per_page=100"},
       0,
       R"("login":"acme")"},
      {"signedIn", {"config", "get", "git_protocol", "--host", "github.com"}, 0, "https"},
      {"signedOut", {"--version"}, 0, "gh version 2.63.0"},
      {"signedOut", {"api", "user"}, 4, "gh auth login"},
      {"signedOut", {"api", "--paginate", "--slurp", "user/orgs?per_page=100"}, 4, "gh auth login"},
      {"signedIn", {"api", "user"}, 0, R"("login":"octo")"},
      {"signedIn",
       {"api", "repos/acme/widgets/pulls/8"},
       0,
       R"("title":"A guide to widget sizes")"},
      {"signedIn", orgSearch, 0, R"("issueCount":0)"},
      {"inbox", orgSearch, 0, R"("issueCount":2)"},
      {"inbox", {"api", "repos/acme/widgets/pulls/7"}, 0, R"("ref":"feature")"},
      {"signedOut", orgSearch, 4, "gh auth login"},
      {"signedOut", {"api", "repos/acme/widgets/pulls/7"}, 4, "gh auth login"},
  };
  // The scenario is set again before each row, also when it has not changed, so a row does not
  // depend on the one before it.
  for (const Case& c : cases) {
    ASSERT_TRUE((*world)->setScenario(c.scenario));
    process::Outcome out = runGh(**world, c.args);
    EXPECT_EQ(out.result.ExitCode, c.exit) << c.scenario << " " << c.args.back();
    // A successful call is searched on standard output and a failing one on standard error. A
    // sign-in hint printed to the wrong stream would therefore fail the row.
    EXPECT_THAT(c.exit == 0 ? out.result.Stdout : out.result.Stderr, HasSubstr(c.out))
        << c.scenario << " " << c.args.back();
  }
  EXPECT_THAT((*world)->gh().unexpectedCalls(), IsEmpty());
  // The record outlives the scenario switches: 14 rows with one call each must leave 14 entries. A
  // switch that cleared the record would leave fewer.
  EXPECT_EQ((*world)->ghCalls().size(), cases.size());

  // An unknown name must be refused without touching the world: the scenario stays that of the
  // last row, "signedOut". The same name also makes create fail, so no world exists with a
  // scenario it cannot answer.
  auto unknown = (*world)->setScenario("offline");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown world scenario offline");
  EXPECT_EQ((*world)->scenario(), cases.back().scenario);
  EXPECT_FALSE(UiWorld::create(dir.join("other"), "offline"));
}

// The sources road of the web UI through App itself: the catalogue syncs in two pages, the
// search finds acme/widgets, and with it saved the inbox holds pull request 7 at its real head.
TEST(UiWorldTest, NoSourcesSyncsTheCatalogueAndFillsTheInboxFromOneRepository) {
  TempDir dir;
  auto world = UiWorld::create(dir.join("w"), "noSources");
  ASSERT_TRUE(world) << world.error().text();
  auto app = app::App::NewApp((*world)->appOptions());
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_THAT((*app)->Bootstrap().Selections, IsEmpty());

  // The first call starts a sync and returns the two values the second needs: the SyncID that ties
  // the pages together and the cursor where the next page begins. Leaving them out of the second
  // call would not ask for the continuation.
  auto first = (*app)->sources().RefreshAccessibleRepositories({.Account = "octo"});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Processed, 100);
  EXPECT_TRUE(first->HasNextPage);
  auto second = (*app)->sources().RefreshAccessibleRepositories(
      {.Account = "octo", .SyncID = first->SyncID, .Cursor = first->EndCursor});
  ASSERT_TRUE(second) << second.error().text();
  // Processed counts one page and not the running total: 100 on the first and 20 on the second,
  // which together make the 120 of TotalCount below.
  EXPECT_EQ(second->Processed, 20);
  EXPECT_FALSE(second->HasNextPage);

  auto all = (*app)->sources().ListAccessibleRepositories({.Account = "octo"});
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->TotalCount, 120);
  auto found =
      (*app)->sources().ListAccessibleRepositories({.Account = "octo", .Query = "widgets"});
  ASSERT_TRUE(found) << found.error().text();
  // The size is asserted before Items[0] is read; an empty result would otherwise be indexed. One
  // hit out of 120 also shows that the query narrows the list.
  ASSERT_EQ(found->Items.size(), 1u);
  EXPECT_EQ(found->Items[0].Ref.Owner + "/" + found->Items[0].Ref.Name, "acme/widgets");

  // Saving the selection has to come before the refresh, since a fresh data folder has nothing
  // selected. With one repository as the only source, the inbox holds pull request 7 alone, not
  // the two that the "inbox" scenario lists for the organization.
  ASSERT_TRUE((*app)->sources().SaveSelections({{"repository", "acme/widgets", true}}));
  auto inbox = (*app)->RefreshInbox();
  ASSERT_TRUE(inbox) << inbox.error().text();
  EXPECT_THAT(inbox->Errors, IsEmpty());
  ASSERT_EQ(inbox->Items.size(), 1u);
  EXPECT_EQ(inbox->Items[0].Ref.Number, kUiWorldPullNumber);
  // The expected head is the fixture's real commit, so an inbox answer with an invented or
  // outdated SHA would fail here, before a later step tried to find that commit in the origin.
  EXPECT_EQ(inbox->Items[0].HeadSHA, (*world)->pullRequest().revisions.HeadSHA);
  EXPECT_THAT((*world)->gh().unexpectedCalls(), IsEmpty());
}

TEST(UiWorldTest, SsoOrgAnswersTheAccessProbeWithItsLink) {
  TempDir dir;
  auto world = UiWorld::create(dir.join("w"), "ssoOrg");
  ASSERT_TRUE(world) << world.error().text();
  auto app = app::App::NewApp((*world)->appOptions());
  ASSERT_TRUE(app) << app.error().text();
  // This list is read once and probed twice. The input of the second probe is thus the same as
  // that of the first, and the change from "ssoRequired" to "available" comes from gh's answer
  // alone.
  auto sources = (*app)->sources().ListSources();
  ASSERT_TRUE(sources) << sources.error().text();
  auto organizations = (*app)->sources().RefreshSourceAccess(sources->Organizations);
  ASSERT_EQ(organizations.size(), 1u);
  EXPECT_EQ(organizations[0].Login, "acme");
  EXPECT_EQ(organizations[0].AccessStatus, "ssoRequired");
  EXPECT_EQ(organizations[0].SsoURL, kUiWorldSSOURL);

  // Back to "noSources", the same probe finds the organization available.
  ASSERT_TRUE((*world)->setScenario("noSources"));
  organizations = (*app)->sources().RefreshSourceAccess(sources->Organizations);
  ASSERT_EQ(organizations.size(), 1u);
  EXPECT_EQ(organizations[0].AccessStatus, "available");
  EXPECT_THAT((*world)->gh().unexpectedCalls(), IsEmpty());
}

// Reads the origin with git itself and no App, so that a failure here points at the fixture and
// not at the application.
TEST(UiWorldTest, PullRequestSevenRenamesDeletesAndChangesABinaryFile) {
  TempDir dir;
  auto world = UiWorld::create(dir.join("w"), "signedIn");
  ASSERT_TRUE(world) << world.error().text();
  const FixturePullRequest& pr = (*world)->pullRequest();
  EXPECT_EQ(pr.ref.Repository.Owner, "acme");
  EXPECT_EQ(pr.ref.Repository.Name, "widgets");
  EXPECT_EQ(pr.ref.Number, 7);
  std::string origin =
      (*world)->facts()["paths"]["origins"].get<std::string>() + "/acme/widgets.git";
  // The option -M pairs a deleted and an added file by their likeness. R078 in the result means 78
  // percent alike, above git's default limit of 50; below it the pair would show as one D and one
  // A line. Editing the text of src/util.c or src/helpers.c in the fixture changes that number and
  // this expectation.
  GitRun names = runFixtureGit(
      origin, {"diff", "--name-status", "-M", pr.revisions.BaseSHA, pr.revisions.HeadSHA});
  ASSERT_TRUE(names.ok()) << names.err;
  // Git lists the files in byte order, with capital letters first, and the rename stands under its
  // new name: src/helpers.c comes between src/gadget.c and src/widget.c.
  EXPECT_EQ(names.out,
            "M\tREADME.md\nM\tassets/logo.png\nD\tdocs/old-notes.md\nA\tsrc/gadget.c\n"
            "R078\tsrc/util.c\tsrc/helpers.c\nM\tsrc/widget.c\n");
  // For a binary file git prints "-" in place of the added and deleted line counts. If git took
  // the logo for text, two numbers would stand here.
  GitRun numbers = runFixtureGit(origin, {"diff", "--numstat", pr.revisions.BaseSHA,
                                          pr.revisions.HeadSHA, "--", "assets/logo.png"});
  EXPECT_EQ(numbers.out, "-\t-\tassets/logo.png\n");
  // GitHub publishes a pull request's head under this ref, so it must name the same commit as the
  // fixture's HeadSHA. The added newline is the one rev-parse prints.
  EXPECT_EQ(runFixtureGit(origin, {"rev-parse", "refs/pull/7/head"}).out,
            pr.revisions.HeadSHA + "\n");
}

// The inbox scenario through the real App: the selection laid down, one refresh listing both
// pull requests with their labels and relationships, and each of them opened and read.
TEST(UiWorldTest, TheInboxScenarioListsAndOpensBothPullRequests) {
  TempDir dir;
  auto world = UiWorld::create(dir.join("w"), "inbox");
  ASSERT_TRUE(world) << world.error().text();
  auto app = app::App::NewApp((*world)->appOptions());
  ASSERT_TRUE(app) << app.error().text();
  // Enables the organization acme in the App. Without this step the App would have no source, and
  // the refresh below would have nothing to list.
  ASSERT_TRUE((*world)->prepareApp(**app));
  auto sources = (*app)->Bootstrap().Selections;
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].Key, "acme");
  EXPECT_TRUE(sources[0].Enabled);

  auto inbox = (*app)->RefreshInbox();
  ASSERT_TRUE(inbox) << inbox.error().text();
  EXPECT_THAT(inbox->Errors, IsEmpty());
  ASSERT_EQ(inbox->Items.size(), 2u);
  // The position matters as well as the content: 7 is expected before 8. The relationships are
  // checked with Contains, so an entry may hold others beside the one named.
  EXPECT_EQ(inbox->Items[0].Ref.Number, 7);
  EXPECT_THAT(inbox->Items[0].Labels, ElementsAre("bug"));
  EXPECT_THAT(inbox->Items[0].Relationships, ::testing::Contains("reviewRequested"));
  EXPECT_EQ(inbox->Items[0].HeadSHA, (*world)->pullRequest().revisions.HeadSHA);
  EXPECT_EQ(inbox->Items[1].Ref.Number, 8);
  EXPECT_THAT(inbox->Items[1].Relationships, ::testing::Contains("authored"));

  // Each pull request takes two steps: opening gives a session whose ID the refresh then needs.
  // Running both against the world also shows that gh has an answer for each read the App makes on
  // the way; otherwise unexpectedCalls() below would not be empty.
  for (const FixturePullRequest* pr : {&(*world)->pullRequest(), &(*world)->secondPullRequest()}) {
    auto session = (*app)->sessions().OpenPullRequest(pr->ref);
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->HeadSHA, pr->revisions.HeadSHA);
    auto refreshed = (*app)->RefreshPullRequestContext(session->ID);
    ASSERT_TRUE(refreshed) << refreshed.error().text();
  }
  auto files = (*app)->sessions().GetChangedFiles(
      (*app)->sessions().OpenPullRequest((*world)->secondPullRequest().ref)->ID);
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].Path, "docs/guide.md");
  EXPECT_THAT((*world)->gh().unexpectedCalls(), IsEmpty());

  // Other scenarios lay nothing down.
  auto other = UiWorld::create(dir.join("o"), "signedIn");
  ASSERT_TRUE(other);
  auto otherApp = app::App::NewApp((*other)->appOptions());
  ASSERT_TRUE(otherApp);
  // prepareApp must succeed here and do nothing, so that a caller can run it for any scenario
  // without asking first.
  ASSERT_TRUE((*other)->prepareApp(**otherApp));
  EXPECT_THAT((*otherApp)->Bootstrap().Selections, IsEmpty());
}

// The check runs as the App reads them for pull request 7: one open of the page and two polls,
// each an open and a refresh.
TEST(UiWorldTest, ChecksPendingRunsItsCheckTwiceThenPasses) {
  TempDir dir;
  auto world = UiWorld::create(dir.join("w"), "checksPending");
  ASSERT_TRUE(world) << world.error().text();
  auto app = app::App::NewApp((*world)->appOptions());
  ASSERT_TRUE(app) << app.error().text();
  ASSERT_TRUE((*world)->prepareApp(**app));
  ASSERT_EQ((*app)->Bootstrap().Selections.size(), 1u);
  // The inbox is refreshed before the checks are read, and must not use up one of the two
  // "in_progress" answers: the rounds below still expect both of them.
  ASSERT_EQ((*app)->RefreshInbox()->Items.size(), 2u);
  // One pair for each round. The first two rounds take the pending answers, the third sees the
  // check completed, and the fourth shows that the last answer stays and the sequence does not
  // start over. A check still in progress has an empty conclusion.
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"in_progress", ""}, {"in_progress", ""}, {"completed", "success"}, {"completed", "success"}};
  for (const auto& [status, conclusion] : reads) {
    auto session = (*app)->sessions().OpenPullRequest((*world)->pullRequest().ref);
    ASSERT_TRUE(session) << session.error().text();
    auto refreshed = (*app)->RefreshPullRequestContext(session->ID);
    ASSERT_TRUE(refreshed) << refreshed.error().text();
    // Exactly one run is required before items()[0] is read, so a missing check stops the test
    // here.
    ASSERT_EQ(refreshed->PullRequest.CheckRuns.size(), 1u);
    const domain::CheckRun& build = refreshed->PullRequest.CheckRuns.items()[0];
    EXPECT_EQ(build.Name, "build");
    EXPECT_EQ(build.AppName, "GitHub Actions");
    EXPECT_EQ(build.Status, status);
    EXPECT_EQ(build.Conclusion, conclusion);
  }
  // Pull request 8 has no checks in this scenario either.
  auto docs = (*app)->sessions().OpenPullRequest((*world)->secondPullRequest().ref);
  ASSERT_TRUE(docs);
  EXPECT_TRUE((*app)->RefreshPullRequestContext(docs->ID)->PullRequest.CheckRuns.empty());
  EXPECT_THAT((*world)->gh().unexpectedCalls(), IsEmpty());
}

// The road starts with nothing selected and pull request 7 in acme/widgets, its check running
// once and passed from then on, also for the head a moved head brings.
TEST(UiWorldTest, RoadStartsWithoutSourcesAndPassesItsCheckAtTheSecondRead) {
  TempDir dir;
  auto world = UiWorld::create(dir.join("w"), "road");
  ASSERT_TRUE(world) << world.error().text();
  auto app = app::App::NewApp((*world)->appOptions());
  ASSERT_TRUE(app) << app.error().text();
  ASSERT_TRUE((*world)->prepareApp(**app));
  EXPECT_THAT((*app)->Bootstrap().Selections, IsEmpty());
  ASSERT_TRUE((*app)->sources().SaveSelections({{"repository", "acme/widgets", true}}));
  auto inbox = (*app)->RefreshInbox();
  ASSERT_TRUE(inbox) << inbox.error().text();
  ASSERT_EQ(inbox->Items.size(), 1u);
  EXPECT_EQ(inbox->Items[0].Ref.Number, kUiWorldPullNumber);
  // One call is one read of the check runs, so the number of calls decides which answer comes. The
  // lambda returns a string, and ASSERT macros need a function returning void, hence the EXPECTs.
  // It asks the world for the pull request each time and so also works after the head has moved.
  auto checks = [&] {
    auto session = (*app)->sessions().OpenPullRequest((*world)->pullRequest().ref);
    EXPECT_TRUE(session) << session.error().text();
    auto refreshed = (*app)->RefreshPullRequestContext(session->ID);
    EXPECT_TRUE(refreshed) << refreshed.error().text();
    std::string out;
    for (const domain::CheckRun& run : refreshed->PullRequest.CheckRuns.items()) {
      out += run.Name + " " + run.Status + " " + run.Conclusion;
    }
    return out;
  };
  // The conclusion is empty while the check runs, which leaves the trailing space. A second check
  // run would be appended to the same string and fail the comparison.
  EXPECT_EQ(checks(), "build in_progress ");
  EXPECT_EQ(checks(), "build completed success");
  EXPECT_EQ(checks(), "build completed success");
  // The review thread the reply goes into.
  auto session = (*app)->sessions().OpenPullRequest((*world)->pullRequest().ref);
  ASSERT_TRUE(session);
  auto context = (*app)->RefreshPullRequestContext(session->ID);
  ASSERT_TRUE(context);
  ASSERT_EQ(context->PullRequest.ReviewComments.size(), 1u);
  EXPECT_EQ(context->PullRequest.ReviewComments.items()[0].ID, kUiWorldThreadRootID);
  // The fake counts reads for each head separately. The old head has long passed, but the new one
  // starts again with "in_progress" and passes at its second read.
  ASSERT_TRUE((*world)->moveHead());
  EXPECT_EQ(checks(), "build in_progress ");
  EXPECT_EQ(checks(), "build completed success");
  EXPECT_THAT((*world)->gh().unexpectedCalls(), IsEmpty());
}

// The pinned blobs of the world's origin, as the review validation reads them.
class OriginReader : public analysis::FileReader {
 public:
  // Holds its own copies of the origin's path and the two revisions. A reader therefore keeps to
  // the commits it was made for, even when the world's head moves afterwards.
  OriginReader(std::string origin, domain::RevisionSpec revisions)
      : origin_(std::move(origin)), revisions_(std::move(revisions)) {}
  base::Expected<std::string> ReadFile(const base::Context&, const domain::Revision& revision,
                                       const std::string& path) override {
    // Only the word "base" selects the base commit; any other revision reads the head.
    const std::string& sha = revision == "base" ? revisions_.BaseSHA : revisions_.HeadSHA;
    // The form "sha:path" prints the file as that commit holds it, without a checkout. A path that
    // does not exist there makes git fail, and its message becomes the error, so a citation of a
    // missing file cannot pass as an empty one.
    GitRun show = runFixtureGit(origin_, {"show", sha + ":" + path});
    if (!show.ok()) return base::fail(show.err);
    return show.out;
  }

 private:
  std::string origin_;
  domain::RevisionSpec revisions_;
};

std::string originOf(const UiWorld& world) {
  return world.facts()["paths"]["origins"].get<std::string>() + "/acme/widgets.git";
}

// What the fake agent of this tool answers in live mode: its "live" object.
nlohmann::json agentLive(const FakeAgent& agent) {
  // Reads the scenario file beside the fake's program afresh on each call, so the result shows
  // what the world's last control declared. A file that cannot be read and an agent that is not in
  // live mode both give a null value, which callers tell from a real answer by is_object or
  // contains.
  auto text = base::readFile(agent.path() + ".scenario.json");
  if (!text) return nullptr;
  nlohmann::json scenario = nlohmann::json::parse(*text, nullptr, false);
  if (scenario.value("mode", "") != "live") return nullptr;
  return scenario["live"];
}

// The review validated against the origin at the world's revisions of pull request 7: each
// statement backed, no issue; the chapters' risks and unknowns.
base::Expected<domain::ReviewAnalysis> validatedReview(const UiWorld& world) {
  // Takes the document out of codex's live answer, decodes it as the application would decode an
  // agent's text, and validates its citations against the origin. A failing or hanging agent has
  // no document, so for it the function ends here with an error.
  nlohmann::json live = agentLive(world.codex());
  if (!live.is_object() || !live.contains("document")) return base::fail("no review document");
  // Compares the whole live objects and not just the documents, so a difference in thinking time
  // or in how an analysis ends is caught too. After this check one document stands for both
  // agents.
  if (agentLive(world.claude()) != live) return base::fail("the agents answer differently");
  TAMBERLOW_TRY_ASSIGN(analysis::rawAnalysis raw, analysis::Decode(live["document"].dump()));
  const domain::RevisionSpec& revisions = world.pullRequest().revisions;
  // The snapshot names the two commits by SHA, so a citation is checked against exactly these
  // revisions, whatever a branch points to by then.
  analysis::Snapshot snapshot{revisions.BaseSHA, revisions.HeadSHA,
                              std::make_shared<OriginReader>(originOf(world), revisions)};
  return analysis::Validate(base::Context::background(), snapshot, raw);
}

TEST(UiWorldTest, TheAgentsReviewCitesHeadLinesAndFollowsTheMovedHead) {
  TempDir dir;
  auto world = UiWorld::create(dir.join("w"), "inbox");
  ASSERT_TRUE(world) << world.error().text();
  // A copy on purpose: moveHead changes the world's revisions, and a reference would show the new
  // head on both sides of the later comparison. Further down, `after` can be a reference because
  // the head does not move again.
  const domain::RevisionSpec before = (*world)->pullRequest().revisions;
  auto app = app::App::NewApp((*world)->appOptions());
  ASSERT_TRUE(app) << app.error().text();
  // The session must exist before the head moves; reopening it later shows that it has gone stale.
  auto opened = (*app)->sessions().OpenPullRequest((*world)->pullRequest().ref);
  ASSERT_TRUE(opened) << opened.error().text();

  // The same checks run at both heads, and the head moves once, at the end of the first round.
  // Were the agents' document not written anew for the new commit, the second round would find the
  // old HeadSHA or citations that no longer fit.
  for (const char* when : {"before the move", "after the move"}) {
    SCOPED_TRACE(when);
    auto review = validatedReview(**world);
    ASSERT_TRUE(review) << review.error().text();
    EXPECT_EQ(review->HeadSHA, (*world)->pullRequest().revisions.HeadSHA);
    EXPECT_THAT(review->ValidationIssues, IsEmpty());
    std::vector<std::string> risks;
    std::vector<std::string> unknowns;
    for (const domain::ReviewChapter& c : review->Chapters) {
      for (const domain::ReviewRisk& r : c.Risks) {
        risks.push_back(r.Level + " " + r.Evidence.items()[0].Path);
        EXPECT_EQ(r.ValidationStatus, "valid") << r.Title;
      }
      for (const domain::Claim& u : c.Unknowns) unknowns.push_back(u.Evidence.items()[0].Path);
    }
    EXPECT_THAT(risks, ElementsAre("high src/helpers.c", "low src/widget.c"));
    EXPECT_THAT(unknowns, ElementsAre("src/gadget.c"));
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    if (std::string(when) == "before the move") {
      ASSERT_TRUE((*world)->moveHead());
    }
  }

  // One commit onto the head, changing only the file the high risk cites, and published as
  // the pull request's head.
  const domain::RevisionSpec& after = (*world)->pullRequest().revisions;
  ASSERT_NE(after.HeadSHA, before.HeadSHA);
  EXPECT_EQ(after.BaseSHA, before.BaseSHA);
  const std::string origin = originOf(**world);
  EXPECT_EQ(runFixtureGit(origin, {"rev-parse", "refs/pull/7/head"}).out, after.HeadSHA + "\n");
  // The suffix "^" names the first parent. That it is the old head proves that exactly one commit
  // was added and that the branch was not rewritten.
  EXPECT_EQ(runFixtureGit(origin, {"rev-parse", after.HeadSHA + "^"}).out, before.HeadSHA + "\n");
  EXPECT_EQ(runFixtureGit(origin, {"diff", "--name-only", before.HeadSHA, after.HeadSHA}).out,
            "src/helpers.c\n");
  EXPECT_EQ((*world)->facts()["pullRequest"]["headSha"], after.HeadSHA);

  // gh's answers, and so the App, see the new head; the session it had goes stale.
  auto moved = (*app)->sessions().OpenPullRequest((*world)->pullRequest().ref);
  ASSERT_TRUE(moved) << moved.error().text();
  // A session belongs to the pull request and not to one head: reopening gives the same ID with
  // the new HeadSHA and the stale flag set.
  EXPECT_EQ(moved->ID, opened->ID);
  EXPECT_EQ(moved->HeadSHA, after.HeadSHA);
  EXPECT_TRUE(moved->IsStale);
  EXPECT_TRUE((*app)->RefreshPullRequestContext(moved->ID));
  // Only now is the organization enabled, because the steps above open the pull request by its
  // reference and need no source. The inbox refresh does.
  ASSERT_TRUE((*world)->prepareApp(**app));
  auto inbox = (*app)->RefreshInbox();
  ASSERT_TRUE(inbox) << inbox.error().text();
  EXPECT_EQ(inbox->Items[0].HeadSHA, after.HeadSHA);
  EXPECT_THAT((*world)->gh().unexpectedCalls(), IsEmpty());
}

// How the agents end an analysis, by scenario and after the controls; a moved head keeps it.
TEST(UiWorldTest, AgentScenariosFailOrHangUntilRestored) {
  TempDir dir;
  auto world = UiWorld::create(dir.join("w"), "signedIn");
  ASSERT_TRUE(world) << world.error().text();
  // Reads an ending from the keys in the agents' files, without running them. The two fakes
  // express a failure differently ("turnFailed" for codex, "resultError" for claude), and both
  // must agree before an ending is named. Anything mixed comes back as "unclear" with both
  // objects, so that the failed comparison shows them.
  auto ending = [&]() -> std::string {
    nlohmann::json codex = agentLive((*world)->codex());
    nlohmann::json claude = agentLive((*world)->claude());
    if (codex.contains("document") && claude.contains("document")) return "review";
    if (codex.contains("turnFailed") && claude.contains("resultError")) return "fail";
    if (codex.value("hangAfterInitialize", false) && claude.value("hangAfterInitialize", false)) {
      return "hang";
    }
    return "unclear: " + codex.dump() + " " + claude.dump();
  };
  struct Step {
    std::string what;  // a scenario, or a control
    std::string ending;
  };
  // The order carries the test. "moveHead" after "agentFails" must keep the failure although it
  // writes the agents' files anew. "agentHangs" comes twice, to be left once by choosing another
  // scenario and once by restoreAgent.
  const std::vector<Step> steps = {
      {"signedIn", "review"},     {"agentFails", "fail"},     {"moveHead", "fail"},
      {"restoreAgent", "review"}, {"agentHangs", "hang"},     {"inbox", "review"},
      {"agentHangs", "hang"},     {"restoreAgent", "review"}, {"checksPending", "review"},
  };
  for (const Step& step : steps) {
    if (step.what == "moveHead") {
      ASSERT_TRUE((*world)->moveHead());
    } else if (step.what == "restoreAgent") {
      (*world)->restoreAgent();
    } else {
      ASSERT_TRUE((*world)->setScenario(step.what));
    }
    EXPECT_EQ(ending(), step.ending) << step.what;
  }
  // The failure is the provider's plain error: no word that names a known failure class.
  ASSERT_TRUE((*world)->setScenario("agentFails"));
  // Joins the error texts of both agents, so that one loop checks each word against both.
  std::string failure = agentLive((*world)->codex())["turnFailed"].get<std::string>() +
                        agentLive((*world)->claude())["resultError"]["result"].get<std::string>();
  for (const char* word : {"unavailable", "overloaded", "unauthorized", "rate limit", "input"}) {
    EXPECT_THAT(failure, ::testing::Not(HasSubstr(word)));
  }
}

// Only "checksPending" has its agents take their time, so that the run is seen in progress;
// a moved head keeps that, another scenario drops it.
TEST(UiWorldTest, ChecksPendingAgentsThinkBeforeTheyAnswer) {
  TempDir dir;
  auto world = UiWorld::create(dir.join("w"), "checksPending");
  ASSERT_TRUE(world) << world.error().text();
  // Asks for the document as well as the delay: the agents must still give the review, only later.
  // A missing "thinkSeconds" counts as 0 and so fails the comparison with 3.
  auto thinks = [&](const FakeAgent& agent) {
    nlohmann::json live = agentLive(agent);
    return live.contains("document") && live.value("thinkSeconds", 0) == kUiWorldThinkSeconds;
  };
  EXPECT_TRUE(thinks((*world)->codex()));
  EXPECT_TRUE(thinks((*world)->claude()));
  ASSERT_TRUE((*world)->moveHead());
  EXPECT_TRUE(thinks((*world)->codex()));
  ASSERT_TRUE((*world)->setScenario("inbox"));
  // The key must be gone, not merely 0, so the agents' answer in "inbox" holds no trace of the
  // scenario before it.
  EXPECT_FALSE(agentLive((*world)->codex()).contains("thinkSeconds"));
  EXPECT_FALSE(agentLive((*world)->claude()).contains("thinkSeconds"));
}

// The world's App options with the real application as the agents' context server (this test
// program is not one), as the bridge and the window program are.
app::AppOptions analysingOptions(const UiWorld& world) {
  // Needed where an analysis really runs, since the agents then start this executable as their
  // context server. Tests that only read or publish use appOptions() as it is.
  app::AppOptions o = world.appOptions();
  o.contextServerExecutable = TAMBERLOW_EXECUTABLE;
  return o;
}

// "review" lays down pull request 7's analysis through the App itself: a fresh App over the data
// folder finds the session with the agents' review stored as validated, the run completed with
// the world's profile, and that profile saved as the default.
TEST(UiWorldTest, TheReviewScenarioStoresTheAgentsReviewThroughTheApp) {
  TempDir dir;
  auto world = UiWorld::create(dir.join("w"), "review");
  ASSERT_TRUE(world) << world.error().text();
  TmpdirScope tmp((*world)->tmpDir());
  // Declared outside the block because the block's end destroys the first App. The ID is what
  // remains to show that the second App finds the same session, and that it finds it in the data
  // folder and not in memory.
  std::string sessionID;
  {
    auto app = app::App::NewApp(analysingOptions(**world));
    ASSERT_TRUE(app) << app.error().text();
    // Runs the whole analysis and waits for it, so a problem anywhere between the App, the agent
    // and its context server shows up as a failure of this line.
    ASSERT_TRUE((*world)->prepareApp(**app));
    auto session = (*app)->sessions().OpenPullRequest((*world)->pullRequest().ref);
    ASSERT_TRUE(session) << session.error().text();
    sessionID = session->ID;
  }
  // One run, by Codex, which read the change through its context server; both fakes found the
  // App a faithful caller.
  auto runs = [](const FakeAgent& agent) {
    // Counts only calls that recorded a context server's process ID. An agent is also called for
    // probes that start no server, and those must not count as analyses. Each call, probes
    // included, is still checked for problems.
    size_t n = 0;
    for (const FakeAgentCall& c : agent.calls()) {
      EXPECT_THAT(c.problems(), IsEmpty()) << agent.tool();
      if (c["serverPid"].is_number_integer()) ++n;
    }
    return n;
  };
  // One run by codex and none by claude, as the world's profile names codex. A second codex run
  // would mean that the App repeated the analysis.
  EXPECT_EQ(runs((*world)->codex()), 1u);
  EXPECT_EQ(runs((*world)->claude()), 0u);

  auto app = app::App::NewApp(analysingOptions(**world));
  ASSERT_TRUE(app) << app.error().text();
  ASSERT_EQ((*app)->Bootstrap().Selections.size(), 1u);
  EXPECT_EQ((*app)->GetAnalysisConfiguration().DefaultProfile, kUiWorldAnalysisProfile);
  auto session = (*app)->sessions().OpenPullRequest((*world)->pullRequest().ref);
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->ID, sessionID);
  EXPECT_FALSE(session->IsStale);
  EXPECT_EQ(session->AnalysisStatus, domain::AnalysisReady);
  ASSERT_TRUE(session->LatestAnalysisRun);
  EXPECT_EQ(session->LatestAnalysisRun->Status, domain::AnalysisRunCompleted);
  EXPECT_EQ(session->LatestAnalysisRun->Profile, kUiWorldAnalysisProfile);
  ASSERT_TRUE(session->Analysis);

  auto expected = validatedReview(**world);
  ASSERT_TRUE(expected) << expected.error().text();
  // The time of creation is the one field that cannot be known beforehand, so it is taken from the
  // stored review. The comparison of the two JSON texts below then covers every other field they
  // carry.
  expected->CreatedAt = session->Analysis->CreatedAt;
  EXPECT_EQ(base::json::dump(base::json::toValue(*session->Analysis)),
            base::json::dump(base::json::toValue(*expected)));
  EXPECT_THAT(session->Analysis->ValidationIssues, IsEmpty());
  EXPECT_EQ(session->Analysis->HeadSHA, (*world)->pullRequest().revisions.HeadSHA);
  EXPECT_THAT((*world)->gh().unexpectedCalls(), IsEmpty());
}

// The thread as the App reads it from the "review" answers: grace's review and its root comment
// on the head's line 3 of src/helpers.c, a line the diff adds; other scenarios have none.
TEST(UiWorldTest, TheReviewScenarioHasOneThreadOnAChangedLine) {
  TempDir dir;
  auto world = UiWorld::create(dir.join("w"), "review");
  ASSERT_TRUE(world) << world.error().text();
  auto app = app::App::NewApp((*world)->appOptions());
  ASSERT_TRUE(app) << app.error().text();
  const std::string head = (*world)->pullRequest().revisions.HeadSHA;
  // No prepareApp here: the thread comes from gh's answers alone, so the pull request can be
  // opened and read without an analysis having been stored.
  auto opened = (*app)->sessions().OpenPullRequest((*world)->pullRequest().ref);
  ASSERT_TRUE(opened) << opened.error().text();
  auto session = (*app)->RefreshPullRequestContext(opened->ID);
  ASSERT_TRUE(session) << session.error().text();

  const domain::PullRequest& pr = session->PullRequest;
  ASSERT_EQ(pr.Reviews.size(), 1u);
  const domain::PullRequestReview& review = pr.Reviews.items()[0];
  EXPECT_EQ(review.ID, kUiWorldThreadReviewID);
  EXPECT_EQ(review.Author.Login, kUiWorldThreadAuthor);
  EXPECT_EQ(review.State, "COMMENTED");
  EXPECT_EQ(review.CommitSHA, head);
  ASSERT_EQ(pr.ReviewComments.size(), 1u);
  const domain::PullRequestReviewComment& root = pr.ReviewComments.items()[0];
  EXPECT_EQ(root.ID, kUiWorldThreadRootID);
  EXPECT_EQ(root.ReviewID, kUiWorldThreadReviewID);
  // A reply carries the ID of the comment it answers; 0 marks the first comment of a thread.
  EXPECT_EQ(root.ReplyToID, 0);
  EXPECT_EQ(root.Author.Login, kUiWorldThreadAuthor);
  EXPECT_EQ(root.Body, kUiWorldThreadBody);
  EXPECT_EQ(root.Path, kUiWorldThreadPath);
  EXPECT_EQ(root.Line, kUiWorldThreadLine);
  EXPECT_EQ(root.OriginalLine, kUiWorldThreadLine);
  // A comment on a single line has no start line, and its start side is empty. Both would be set
  // for a comment spanning several lines.
  EXPECT_EQ(root.StartLine, std::nullopt);
  EXPECT_EQ(root.Side, domain::SideRight);
  EXPECT_EQ(root.StartSide, "");
  EXPECT_EQ(root.CommitSHA, head);
  EXPECT_EQ(root.URL, "https://github.com/acme/widgets/pull/7#discussion_r" +
                          std::to_string(kUiWorldThreadRootID));

  // The line is one the pull request changed: GitHub quotes git's hunk (three lines of context)
  // up to it, ending with the line added, and the App's diff adds the same line.
  auto comments = runGh(**world, {"api", "--paginate", "--slurp",
                                  "repos/acme/widgets/pulls/7/comments?per_page=100"});
  auto quoted = base::json::parse(comments.result.Stdout);
  ASSERT_TRUE(quoted) << comments.result.Stdout;
  // With --slurp, gh wraps the pages in an outer array, so the first index picks the page and the
  // second the comment on it.
  const std::string hunk = (*quoted)[0][0]["diff_hunk"].get<std::string>();
  // The leading newline and "+" make sure that the text is a whole added line of the diff, not a
  // part of a longer one. Together with ends_with it also shows that the hunk stops at the
  // commented line.
  const std::string added = "\n+/* Copies at most n bytes and ends the name. */";
  EXPECT_TRUE(hunk.ends_with(added)) << hunk;
  const domain::RevisionSpec& revisions = (*world)->pullRequest().revisions;
  // Both names of the renamed file are given, because git limits the diff to these paths before it
  // looks for renames. With the new name alone the file would appear as wholly added, and the hunk
  // would differ.
  GitRun git =
      runFixtureGit(originOf(**world), {"diff", "-M", revisions.BaseSHA, revisions.HeadSHA, "--",
                                        "src/util.c", std::string(kUiWorldThreadPath)});
  ASSERT_TRUE(git.ok()) << git.err;
  EXPECT_THAT(git.out, HasSubstr(hunk + "\n"));
  auto diff = (*app)->sessions().GetDiff(session->ID, std::string(kUiWorldThreadPath));
  ASSERT_TRUE(diff) << diff.error().text();
  // Leaves out the "@@" header, so that only the hunk's lines are compared and the App may word
  // its header differently. The newline before the first line is kept, so that line must match
  // from its start.
  EXPECT_THAT(diff->Patch, HasSubstr(hunk.substr(hunk.find('\n')) + "\n"));
  auto file = (*app)->sessions().GetFile(session->ID, std::string(kUiWorldThreadPath), "head");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(base::split(file->Content, '\n').at(kUiWorldThreadLine - 1),
            "/* Copies at most n bytes and ends the name. */");

  ASSERT_TRUE((*world)->setScenario("inbox"));
  // The same session is refreshed, which shows that a thread no longer listed by GitHub is also
  // removed from what the App had read before.
  session = (*app)->RefreshPullRequestContext(opened->ID);
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_TRUE(session->PullRequest.ReviewComments.empty());
  EXPECT_TRUE(session->PullRequest.Reviews.empty());
  EXPECT_THAT((*world)->gh().unexpectedCalls(), IsEmpty());
}

// What publishing sends reaches the fake gh's record byte for byte: the review payload and the
// thread reply's body on standard input, after the confirmation's fresh read of the pull request
// at the same head; GitHub's answers confirm both.
TEST(UiWorldTest, PublishingPostsReachTheRecordByteForByte) {
  TempDir dir;
  auto world = UiWorld::create(dir.join("w"), "review");
  ASSERT_TRUE(world) << world.error().text();
  auto app = app::App::NewApp((*world)->appOptions());
  ASSERT_TRUE(app) << app.error().text();
  auto opened = (*app)->sessions().OpenPullRequest((*world)->pullRequest().ref);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE((*app)->RefreshPullRequestContext(opened->ID));
  const std::string head = (*world)->pullRequest().revisions.HeadSHA;

  // Quotes, a newline, markup and text beyond ASCII, as a reviewer may write them.
  const std::string body = "Ends \"name\"?\n</script> <b>ünïcode</b> — ✓";
  app::CommentInput inline_{.SessionID = opened->ID,
                            .Kind = std::string(domain::CommentInline),
                            .Body = body,
                            .Path = std::string(kUiWorldThreadPath),
                            .Line = kUiWorldThreadLine,
                            .Side = std::string(domain::SideRight)};
  // Publishing takes three steps, each needing the result of the one before: the saved draft's ID
  // goes into the preview, and the preview's token and digest go into the confirmation. Only the
  // confirmation posts.
  auto draft = (*app)->SaveDraftComment(inline_);
  ASSERT_TRUE(draft) << draft.error().text();
  auto preview = (*app)->publications().PreparePublish(opened->ID, {draft->ID});
  ASSERT_TRUE(preview) << preview.error().text();
  const std::vector<std::string> pullRead = {"api", "repos/acme/widgets/pulls/7"};
  // Counted after the preview is ready, so that the difference taken later belongs to the
  // confirmation alone: opening, refreshing and preparing have done their reads by now.
  const size_t readsBefore = (*world)->gh().callsWith(pullRead).size();
  auto published = (*app)->publications().ConfirmPublish(preview->Token, preview->Digest);
  ASSERT_TRUE(published) << published.error().text();
  ASSERT_EQ(published->size(), 1u);
  EXPECT_EQ((*published)[0].GitHubID, std::to_string(kUiWorldPublishedReviewID));

  const std::vector<std::string> reviewPost = {
      "api", "--method", "POST", "repos/acme/widgets/pulls/7/reviews", "--input", "-"};
  auto posts = (*world)->gh().callsWith(reviewPost);
  ASSERT_EQ(posts.size(), 1u);
  // Compares the recorded input with the payload built from the preview the user confirmed. Since
  // the application's own function builds the expected text, the parsed fields below are checked
  // against the test's values too; a mistake in that function would otherwise agree with itself.
  EXPECT_EQ(posts[0].input, app::buildReviewPayload(*preview));
  auto sent = base::json::parse(posts[0].input);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["commit_id"], head);
  EXPECT_EQ((*sent)["comments"][0]["body"], body);
  EXPECT_EQ((*sent)["comments"][0]["line"], kUiWorldThreadLine);
  // The confirmation read the pull request afresh before it posted.
  auto reads = (*world)->gh().callsWith(pullRead);
  ASSERT_EQ(reads.size(), readsBefore + 1);
  // The sequence numbers give the order of the calls. A read after the POST would satisfy the
  // count above but could not have stopped a review for a head that had moved.
  EXPECT_LT(reads.back().seq, posts[0].seq);

  auto reply = (*app)->publications().PrepareThreadReply(opened->ID, kUiWorldThreadRootID, body);
  ASSERT_TRUE(reply) << reply.error().text();
  auto answered = (*app)->publications().ConfirmThreadReply(reply->Token, reply->Digest);
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->ID, kUiWorldReplyID);
  EXPECT_EQ(answered->ReplyToID, kUiWorldThreadRootID);
  // The fake answers each reply with this fixed text, which differs from the one sent. Finding it
  // here shows that the App takes the comment from GitHub's answer and does not echo its own
  // input.
  EXPECT_EQ(answered->Body, kUiWorldReplyBody);
  auto replies = (*world)->gh().callsWith(
      {"api", "--method", "POST",
       "repos/acme/widgets/pulls/7/comments/" + std::to_string(kUiWorldThreadRootID) + "/replies",
       "--input", "-"});
  ASSERT_EQ(replies.size(), 1u);
  base::json::Value expectedReply = base::json::Value::object();
  expectedReply["body"] = body;
  EXPECT_EQ(replies[0].input, base::json::dump(expectedReply));

  // The record a browser test reads (the bridge's "ghCalls") carries the same bytes.
  std::vector<std::string> inputs;
  for (const auto& c : (*world)->ghCalls()) {
    // The size is tested first, because short calls such as "--version" have no third argument.
    // The POSTs come out in the order they were made: the review, then the reply.
    if (c["args"].size() > 2 && c["args"][2] == "POST") inputs.push_back(c["input"]);
  }
  EXPECT_THAT(inputs, ElementsAre(posts[0].input, replies[0].input));
  EXPECT_THAT((*world)->gh().unexpectedCalls(), IsEmpty());

  // Signed out, both POSTs fail as gh does; elsewhere the thread is not there.
  for (const char* scenario : {"signedOut", "inbox"}) {
    ASSERT_TRUE((*world)->setScenario(scenario));
    // The same reply POST fails for two different reasons: signed out, gh exits with 4 before
    // GitHub is asked, while in "inbox" GitHub's 404 for the absent thread makes it exit with 1.
    process::Outcome out = runGh(**world, {"api", "--method", "POST",
                                           "repos/acme/widgets/pulls/7/comments/" +
                                               std::to_string(kUiWorldThreadRootID) + "/replies",
                                           "--input", "-"});
    EXPECT_EQ(out.result.ExitCode, std::string(scenario) == "signedOut" ? 4 : 1) << scenario;
  }
}

// Signing in changes who gh says it is and nothing else: the user is now octo, but reading the
// pull request still exits with 4 and the scenario keeps its name. A test that wants the other
// reads to work has to choose another scenario.
TEST(UiWorldTest, SigningInKeepsTheScenariosOtherAnswers) {
  TempDir dir;
  auto world = UiWorld::create(dir.join("w"), "signedOut");
  ASSERT_TRUE(world) << world.error().text();
  EXPECT_EQ(runGh(**world, {"api", "user"}).result.ExitCode, 4);
  (*world)->signIn();
  process::Outcome user = runGh(**world, {"api", "user"});
  EXPECT_EQ(user.result.ExitCode, 0);
  EXPECT_THAT(user.result.Stdout, HasSubstr(R"("login":"octo")"));
  EXPECT_EQ(runGh(**world, {"api", "repos/acme/widgets/pulls/7"}).result.ExitCode, 4);
  EXPECT_EQ((*world)->scenario(), "signedOut");
}

// Both worlds exist at the same time with opposite scenarios, and the calls alternate between
// them. Answers or records kept in one common place would give a wrong exit status or a count of
// 2.
TEST(UiWorldTest, TwoWorldsShareNothing) {
  TempDir dir;
  auto a = UiWorld::create(dir.join("a"), "signedIn");
  auto b = UiWorld::create(dir.join("b"), "signedOut");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(runGh(**a, {"api", "user"}).result.ExitCode, 0);
  EXPECT_EQ(runGh(**b, {"api", "user"}).result.ExitCode, 4);
  EXPECT_EQ((*a)->ghCalls().size(), 1u);
  EXPECT_EQ((*b)->ghCalls().size(), 1u);
  // Looks at the environment each process really received, and not at the one the world meant to
  // give it. A home or configuration folder outside the world would show here.
  for (const auto& p : (*a)->processes()) {
    EXPECT_TRUE(inside((*a)->root(), p["env"]["HOME"].get<std::string>())) << p.dump();
    EXPECT_TRUE(inside((*a)->root(), p["env"]["XDG_CONFIG_HOME"].get<std::string>())) << p.dump();
  }
  auto appA = app::App::NewApp((*a)->appOptions());
  auto appB = app::App::NewApp((*b)->appOptions());
  ASSERT_TRUE(appA && appB);
  EXPECT_NE((*appA)->paths().Root, (*appB)->paths().Root);
}

TEST(UiWorldTest, CommandLineOfTheWorldPrograms) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string scenario;
    std::vector<std::string> hidden;
  };
  // In the rows that must fail only the arguments and `ok` matter; the other two fields are
  // placeholders that the loop does not read.
  const std::vector<Case> cases = {
      {{"--root", "/w"}, true, "signedIn", {}},
      {{"--scenario", "signedOut", "--root", "/w"}, true, "signedOut", {}},
      {{"--root", "/w", "--hide", "Bootstrap", "--hide", "SaveSelections"},
       true,
       "signedIn",
       {"Bootstrap", "SaveSelections"}},
      {{"--root", "/w", "--automation"}, true, "signedIn", {}},  // ignored when asked
      {{"--scenario", "signedIn"}, false, "", {}},               // no root
      {{"--root"}, false, "", {}},                               // no value
      {{"--root", "/w", "--verbose"}, false, "", {}},
  };
  for (const Case& c : cases) {
    auto got = parseUiWorldArguments(c.args, {"--automation"});
    ASSERT_EQ(got.has_value(), c.ok) << ::testing::PrintToString(c.args);
    // A row refused as expected has no values to compare, so the loop goes on to the next one.
    if (!got) continue;
    EXPECT_EQ(got->root, "/w");
    EXPECT_EQ(got->scenario, c.scenario);
    EXPECT_EQ(got->hidden, c.hidden);
  }
  // The same word is refused when the caller does not list it as ignored, so the row above passes
  // because of the list and not because the parser knows the option.
  EXPECT_FALSE(parseUiWorldArguments({"--root", "/w", "--automation"}));
}

}  // namespace
}  // namespace tamberlow::testing
