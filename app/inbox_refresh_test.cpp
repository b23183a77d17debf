/*
 * Runs the inbox refresh through the app with scripted answers of the gh command and reads back
 * the returned rows, the errors and what the store kept. The fixture tests share one order: script
 * the answers, start the app, save the selections, refresh. Rows and errors are judged together,
 * since a source may fail while the rest of the inbox still arrives. The tests in InboxKeyTest
 * need no app and give hand-built rows to the key, merge and failed-source functions.
 */
#include "app/inbox_refresh.h"

#include <gtest/gtest.h>

#include <random>

#include "app/app.h"
#include "internal/base/json.h"
#include "testing/fake_github_app.h"

namespace tamberlow::app {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using persistence::fixture::makeAnalysis;
using persistence::fixture::makeSession;
using persistence::fixture::prRef;
using testing::FakeAnswer;
using testing::FakeCall;

// Adds to the base fixture, which brings gh(), store(), app() and ctx_, the helpers these tests
// share for scripting a repository and for reading back selections and rows.
class InboxRefreshTest : public testing::FakeGitHubApp {
 protected:
  // `repo view` and `pr list` answers for owner/name; the rows are prRowJSON texts.
  void repository(const std::string& key, const std::vector<std::string>& rows = {},
                  bool archived = false) {
    // The key must hold a slash. Without one, find gives npos, npos + 1 wraps to 0, and both
    // halves become the whole key.
    size_t slash = key.find('/');
    gh().on(testing::repoViewArgs(key),
            FakeAnswer::ok(
                testing::repoViewJSON(key.substr(0, slash), key.substr(slash + 1), archived)));
    // The array is joined by hand, with a comma in front of every row but the first, so no rows
    // give "[]", a successful empty listing and not a failure.
    std::string list = "[";
    for (size_t i = 0; i < rows.size(); ++i) list += (i ? "," : "") + rows[i];
    gh().on(testing::prListArgs(key), FakeAnswer::ok(list + "]"));
  }
  // Reads the store and not the refresh's answer, so a test sees which selections the refresh
  // dropped. It uses EXPECT because ASSERT can only stand in a function returning void; a failed
  // read is recorded and gives an empty list.
  std::vector<std::string> storedSelectionKeys() {
    std::vector<std::string> keys;
    auto s = store().ListSelections(ctx_);
    EXPECT_TRUE(s);
    if (s) {
      for (const auto& sel : *s) keys.push_back(sel.Key);
    }
    return keys;
  }
  // Unlike inboxPullRequestKey this keeps the case of the row and leaves out the host, so O/Down
  // stays O/Down in the expected lists.
  static std::vector<std::string> rowKeys(const std::vector<domain::PullRequestSummary>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
      out.push_back(r.Ref.Repository.Owner + "/" + r.Ref.Repository.Name + "#" +
                    std::to_string(r.Ref.Number));
    }
    return out;
  }
};

// The account check is a gate: when gh api user fails, or answers with something that is not JSON,
// the whole call is an error and not a partial inbox. The two selections are there to be fetched
// if the gate ever let the refresh through.
TEST_F(InboxRefreshTest, WithoutASignedInAccountNothingElseRuns) {
  start();
  selections({{"organization", "acme", true}, {"repository", "o/r", true}});
  struct Case {
    FakeAnswer answer;
    std::string error;
  };
  const Case cases[] = {
      {FakeAnswer::fail(4, testing::kGhSignedOutStderr),
       "Sign in with gh auth login to use GitHub."},
      {FakeAnswer::ok("not json"), "GitHub account status could not be verified."},
  };
  for (const Case& c : cases) {
    // Drops the calls recorded so far, so the count below is of this refresh alone.
    gh().reset();
    gh().on({"api", "user"}, c.answer);
    auto r = app().RefreshInbox();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    std::vector<FakeCall> calls = gh().calls();
    // Stops the test here on a mismatch, because calls[0] below must exist.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"api", "user"}));
  }
}

// Two selections of one repository must cost one fetch and give one error. The error stands under
// Octo/Repo although octo/repo is passed first, so "first" does not mean the order given here; in
// byte order 'O' (79) comes before 'o' (111).
TEST_F(InboxRefreshTest, SelectionsDifferingInCaseFetchOnceWithTheErrorUnderTheFirstKey) {
  signedInAs("octo");
  gh().on(testing::repoViewArgs("Octo/Repo"), FakeAnswer::fail(1, "gh: HTTP 403: Forbidden\n"));
  start();
  selections({{"repository", "octo/repo", true}, {"repository", "Octo/Repo", true}});
  auto r = app().RefreshInbox();
  ASSERT_TRUE(r) << r.error().text();
  // The message has three layers: the step that failed, GitHub's refusal in plain words, and in
  // brackets the exit code with gh's own text. The newline at the end of that text must be gone.
  EXPECT_EQ(r->Errors, (std::map<std::string, std::string>{
                           {"repository:Octo/Repo",
                            "load repository Octo/Repo: GitHub denied access to this resource. "
                            "(gh exited with code 1: exit status 1: gh: HTTP 403: Forbidden)"}}));
  EXPECT_TRUE(r->Partial);
  EXPECT_EQ(ghCallsStartingWith({"repo", "view"}).size(), 1u);
  EXPECT_TRUE(r->Items.empty());
}

TEST_F(InboxRefreshTest, InvalidRepositoryKeysAreReportedWithoutAnyFetch) {
  signedInAs("octo");
  start();
  // Each key breaks the owner/name form in its own way: no slash, empty owner, empty name, a dot
  // in the owner, ".." as the name, a second slash, a leading space.
  const std::vector<std::string> bad = {"noslash", "/x", "x/", "a.b/c", "a/..", "a/b/c", " a/b"};
  std::vector<domain::SourceSelection> s;
  for (const std::string& key : bad) s.push_back({"repository", key, true});
  s.push_back({"repository", "off/ignored..", false});  // disabled: not looked at
  selections(s);
  auto r = app().RefreshInbox();
  ASSERT_TRUE(r) << r.error().text();
  std::map<std::string, std::string> want;
  for (const std::string& key : bad) want["repository:" + key] = "Invalid repository selection";
  EXPECT_EQ(r->Errors, want);
  EXPECT_TRUE(r->Partial);
  ASSERT_EQ(gh().calls().size(), 1u);  // api user only
  // Invalid keys stay selected: the reviewer sees them and corrects them.
  EXPECT_EQ(storedSelectionKeys().size(), bad.size() + 1);
}

// Refreshes three times over the same store: first with one live and one archived repository, then
// with a missing one added, then through the sources alone once the archived selection has gone.
TEST_F(InboxRefreshTest, ArchivedRepositoryLeavesSelectionsAndListing) {
  signedInAs("octo");
  repository("o/live", {testing::prRowJSON(1, "2026-01-02T00:00:00Z")});
  // The listing is scripted for the archived repository as well, so a refresh that wrongly listed
  // it would bring in #9 and fail the row check.
  repository("o/old", {testing::prRowJSON(9, "2026-01-03T00:00:00Z")}, /*archived=*/true);
  // The selection is spelled O/Old while GitHub answers o/old. The selection must be dropped all
  // the same, under the spelling it was stored with.
  gh().on(testing::repoViewArgs("O/Old"), FakeAnswer::ok(testing::repoViewJSON("o", "old", true)));
  gh().on(testing::repoViewArgs("o/gone"), FakeAnswer::fail(1, "gh: Not Found (HTTP 404)\n"));
  start();
  selections({{"organization", "acme", false},
              {"repository", "o/live", true},
              {"repository", "O/Old", true}});

  auto r = app().RefreshInbox();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(rowKeys(r->Items), (std::vector<std::string>{"o/live#1"}));
  EXPECT_FALSE(r->Partial);
  // An inbox without errors must carry an empty object in its JSON, not null and not a missing
  // member.
  EXPECT_EQ(base::json::toValue(*r)["errors"], Value::object());
  // The disabled organization stays: the refresh takes out the archived repository and nothing
  // else.
  EXPECT_EQ(storedSelectionKeys(), (std::vector<std::string>{"acme", "o/live"}));
  EXPECT_TRUE(ghCallsStartingWith({"pr", "list", "-R", "o/old"}).empty());
  auto stored = store().ListRepositories(ctx_);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);  // archived ones are stored too
  EXPECT_TRUE((*stored)[1].IsArchived);

  // With another failure the inbox is partial, and only that failure is reported.
  selections({{"repository", "o/live", true},
              {"repository", "o/old", true},
              {"repository", "o/gone", true}});
  auto again = app().RefreshInbox();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->Partial);
  // Dropping o/old is no error, so the missing o/gone is the one entry.
  ASSERT_EQ(again->Errors.size(), 1u);
  EXPECT_EQ(again->Errors.begin()->first, "repository:o/gone");
  // A repository that GitHub does not find stays selected, while the archived one, selected again
  // above, is removed again.
  EXPECT_EQ(storedSelectionKeys(), (std::vector<std::string>{"o/gone", "o/live"}));

  // o/old has already left the selections, so this refresh meets no archived repository and
  // archivedKeys must still be an empty array. o/gone fails again, which leaves o/live as the one
  // repository.
  auto selected = app().sources().RefreshSelectedRepositories();
  ASSERT_TRUE(selected) << selected.error().text();
  EXPECT_EQ(selected->Repositories.size(), 1u);
  EXPECT_EQ(base::json::toValue(*selected)["archivedKeys"], Value::array());
}

// A store that cannot save what was fetched makes the inbox partial but takes no rows away: the
// error goes under "persistence", a key that stands for no source. FailingInboxWriteFailsTheCall
// shows the write that does end the call.
TEST_F(InboxRefreshTest, StoreFailuresOfTheRepositoryRefreshAreReportedUnderPersistence) {
  signedInAs("octo");
  repository("o/live", {testing::prRowJSON(1, "2026-01-02T00:00:00Z")});
  repository("o/old", {}, /*archived=*/true);
  start();
  selections({{"repository", "o/live", true}});
  refuseWrites("repositories");
  auto r = app().RefreshInbox();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(
      r->Errors,
      (std::map<std::string, std::string>{{"persistence", "save repositories: disk says no"}}));
  EXPECT_TRUE(r->Partial);
  EXPECT_EQ(rowKeys(r->Items), (std::vector<std::string>{"o/live#1"}));  // still listed

  // The failure to drop an archived selection replaces the earlier message.
  selections({{"repository", "o/live", true}, {"repository", "o/old", true}});
  // Comes after the selections are saved, as saving them writes there too.
  refuseWrites("selections");
  auto both = app().sources().RefreshSelectedRepositories();
  ASSERT_TRUE(both) << both.error().text();
  EXPECT_EQ(both->Errors,
            (std::map<std::string, std::string>{
                {"persistence", "remove archived repository selection: disk says no"}}));
  // The repository is reported as archived even though its selection could not be removed.
  EXPECT_EQ(both->ArchivedKeys, (std::vector<std::string>{"o/old"}));
}

// Checks two things that pull against each other: fetches overlap, four at most, yet the result
// follows the selections and not the order in which the answers arrive.
TEST_F(InboxRefreshTest, RepositoriesAreFetchedFourAtATimeAndReadInSelectionOrder) {
  signedInAs("octo");
  // The fixed seed gives the same delays on each run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 random(21);
  std::uniform_int_distribution<int> delay(20, 300);
  std::vector<domain::SourceSelection> s;
  for (int i = 0; i < 10; ++i) {
    // GCC 12's optimiser reports an overflowing or overlapping copy of 2^63 bytes in
    // basic_string::_M_replace when a one-character literal is put in front of a string: a false
    // positive (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
    std::string name = "r" + std::to_string(i);
#pragma GCC diagnostic pop
    gh().on(testing::repoViewArgs("o/" + name), FakeAnswer()
                                                    .sleep(std::chrono::milliseconds(delay(random)))
                                                    .out(testing::repoViewJSON("o", name)));
    s.push_back({"repository", "o/" + name, true});
  }
  start();
  selections(s);
  auto r = app().sources().RefreshSelectedRepositories();
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> names;
  for (const auto& repo : r->Repositories) names.push_back(repo.Ref.Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9"}));
  // Exactly four is wanted: more would break the limit, and fewer would mean that free places were
  // left idle while some of the ten fetches waited.
  EXPECT_EQ(testing::maxConcurrentCalls(ghCallsStartingWith({"repo", "view"})), 4u);
  EXPECT_TRUE(r->Errors.empty());
  // Completion order differed from selection order, so the order above is not an accident.
  std::vector<FakeCall> calls = ghCallsStartingWith({"repo", "view"});
  std::sort(calls.begin(), calls.end(), [](auto& a, auto& b) { return a.endNs < b.endNs; });
  std::vector<std::string> finished;
  // The third argument is the repository, so "o/r3" becomes "r3" and can be compared with the
  // names above.
  for (const auto& c : calls) finished.push_back(c.args[2].substr(2));
  EXPECT_NE(finished, names);
}

// #7 comes from both sources with the same update time but a different title and ID, which tells
// the two copies apart. The other three rows cover an archived session, an active one and none.
TEST_F(InboxRefreshTest, OrganizationRowWinsOverTheSameRepositoryRowAndLocalStateIsMerged) {
  signedInAs("octo");
  const std::string orgNode =
      R"({"number":7,"title":"From the org","url":"u7","updatedAt":"2026-01-05T00:00:00Z",)"
      R"("isDraft":false,"additions":1,"deletions":1,"changedFiles":1,"reviewDecision":"",)"
      R"("headRefOid":"h1","baseRefOid":"b1","author":{"login":"OCTO"},"assignees":{"nodes":[]},)"
      R"("reviewRequests":{"nodes":[]},"labels":{"nodes":[{"name":"bug"}]},)"
      R"("repository":{"id":"R_org_node","name":"widget","nameWithOwner":"acme/widget",)"
      R"("isPrivate":false,"isArchived":false,"owner":{"login":"acme"}}})";
  gh().on(testing::orgSearchArgs("acme"),
          FakeAnswer::ok(R"({"data":{"search":{"issueCount":1,"nodes":[)" + orgNode + "]}}}"));
  repository("acme/widget", {testing::prRowJSON(7, "2026-01-05T00:00:00Z"),
                             testing::prRowJSON(2, "2026-01-04T00:00:00Z"),
                             testing::prRowJSON(3, "2026-01-03T00:00:00Z"),
                             testing::prRowJSON(4, "2026-01-02T00:00:00Z")});
  start();
  selections({{"organization", "acme", true}, {"repository", "acme/widget", true}});

  // #2's latest session is archived; #3 has a session with an analysis and progress; #4 is new.
  domain::ReviewSession archived = makeSession("s2", prRef("acme", "widget", 2));
  // Each step builds on the one before: a session is saved before it is archived or given an
  // analysis, and the analysis brings the chapter c1 that is then marked as reviewed.
  ASSERT_TRUE(store().SaveSession(ctx_, archived));
  ASSERT_TRUE(store().ArchiveSession(ctx_, "s2", "manual"));
  domain::ReviewSession active = makeSession("s3", prRef("acme", "widget", 3));
  active.AnalysisStatus = "ready";
  ASSERT_TRUE(store().SaveSession(ctx_, active));
  domain::ReviewAnalysis analysis = makeAnalysis({"c1", "c2"});
  domain::ReviewRisk risk;
  risk.Level = "high";
  analysis.Risks.push_back(risk);
  ASSERT_TRUE(store().SaveCompletedAnalysis(ctx_, "s3", analysis));
  ASSERT_TRUE(store().SetChapterStatus(ctx_, "s3", "c1", "reviewed"));

  auto r = app().RefreshInbox();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->Partial);
  // #2 is missing because its session is archived, and #7 appears once. The rest run from the
  // newest update to the oldest.
  ASSERT_EQ(rowKeys(r->Items),
            (std::vector<std::string>{"acme/widget#7", "acme/widget#3", "acme/widget#4"}));
  const domain::PullRequestSummary& fromOrg = r->Items[0];
  EXPECT_EQ(fromOrg.Title, "From the org");
  EXPECT_EQ(fromOrg.Ref.Repository.DatabaseID, "R_org_node");
  // The account is octo and the author OCTO, so "authored" shows that logins are compared without
  // regard to case.
  EXPECT_EQ(fromOrg.Relationships, (base::List<std::string>{"selectedRepo", "authored"}));
  const domain::PullRequestSummary& withSession = r->Items[1];
  EXPECT_EQ(withSession.SessionID, "s3");
  EXPECT_EQ(withSession.AnalysisStatus, "ready");
  EXPECT_EQ(withSession.RiskLevel, "high");
  // The analysis has two chapters, c1 and c2, and one is reviewed: 1 of 2 gives 50 percent.
  EXPECT_EQ(withSession.Progress, (domain::ReviewProgress{2, 1, 0, 0, 50}));
  EXPECT_EQ(withSession.Title, "PR 3");  // GitHub's fields stay as listed
  const domain::PullRequestSummary& fresh = r->Items[2];
  // A pull request without a session has an empty session ID and these starting values, not values
  // left over from another row.
  EXPECT_EQ(fresh.SessionID, "");
  EXPECT_EQ(fresh.AnalysisStatus, "notStarted");
  EXPECT_EQ(fresh.RiskLevel, "unknown");
  Value v = base::json::toValue(*r);
  // Empty lists must reach the page as [] and not as null.
  EXPECT_EQ(v["items"][2]["labels"], Value::array());
  EXPECT_EQ(v["items"][2]["relationships"], Value::parse(R"(["selectedRepo"])"));
  EXPECT_EQ(ghCallsStartingWith({"api", "graphql"}).size(), 1u);
}

// The first refresh succeeds and fills the store; the second meets failing sources and must fall
// back on the rows the first one left.
TEST_F(InboxRefreshTest, ASourceThatFailsKeepsItsStoredRowsWithTheirLocalState) {
  signedInAs("octo");
  // Builds one node of the organization search. Number, repository name and update time vary,
  // which is enough to tell the rows apart and to order them.
  auto orgNode = [](int64_t number, const std::string& name, const std::string& updatedAt) {
    return R"({"number":)" + std::to_string(number) + R"(,"title":"Org PR","url":"u",)" +
           R"("updatedAt":")" + updatedAt + R"(","isDraft":false,"additions":1,"deletions":1,)" +
           R"("changedFiles":1,"reviewDecision":"","headRefOid":"h1","baseRefOid":"b1",)" +
           R"("author":{"login":"someone"},"assignees":{"nodes":[]},)" +
           R"("reviewRequests":{"nodes":[]},"labels":{"nodes":[]},"repository":{"id":"R_)" + name +
           R"(","name":")" + name + R"(","nameWithOwner":"acme/)" + name +
           R"(","isPrivate":false,"isArchived":false,"owner":{"login":"acme"}}})";
  };
  gh().on(testing::orgSearchArgs("acme"),
          FakeAnswer::ok(R"({"data":{"search":{"issueCount":1,"nodes":[)" +
                         orgNode(3, "tools", "2026-01-03T00:00:00Z") + "]}}}"));
  repository("o/live", {testing::prRowJSON(1, "2026-01-01T00:00:00Z")});
  repository("O/Down", {testing::prRowJSON(5, "2026-01-05T00:00:00Z")});
  repository("o/gone", {testing::prRowJSON(6, "2026-01-06T00:00:00Z")});
  repository("o/other", {testing::prRowJSON(9, "2026-01-09T00:00:00Z")});
  start();
  selections({{"organization", "acme", true},
              {"repository", "o/live", true},
              {"repository", "O/Down", true},
              {"repository", "o/gone", true},
              {"repository", "o/other", true}});
  auto first = app().RefreshInbox();
  ASSERT_TRUE(first) << first.error().text();
  // These five rows are what the second refresh can fall back on, so the test stops if they are
  // not as expected. The day of each update equals its number here, hence 9, 6, 5, 3, 1.
  ASSERT_EQ(rowKeys(first->Items), (std::vector<std::string>{"o/other#9", "o/gone#6", "O/Down#5",
                                                             "acme/tools#3", "o/live#1"}));
  // #5 has an analysis the reviewer has started on.
  domain::ReviewSession session = makeSession("s5", prRef("O", "Down", 5));
  session.AnalysisStatus = "ready";
  ASSERT_TRUE(store().SaveSession(ctx_, session));
  ASSERT_TRUE(store().SaveCompletedAnalysis(ctx_, "s5", makeAnalysis({"c1", "c2"})));
  ASSERT_TRUE(store().SetChapterStatus(ctx_, "s5", "c1", "reviewed"));

  // Each way a source fails: the organization's search, a repository's listing, a selected
  // repository's own refresh; and the store's failure, which stands for no source. o/other is
  // no longer selected, so its stored row stays out.
  const FakeAnswer badGateway = FakeAnswer::fail(1, "gh: HTTP 502: Bad Gateway\n");
  // The new answers take the place of those the first refresh used for the same arguments.
  gh().on(testing::orgSearchArgs("acme"), badGateway);
  gh().on(testing::prListArgs("O/Down"), badGateway);
  gh().on(testing::repoViewArgs("o/gone"), badGateway);
  selections({{"organization", "acme", true},
              {"repository", "o/live", true},
              {"repository", "O/Down", true},
              {"repository", "o/gone", true}});
  refuseWrites("repositories");
  auto r = app().RefreshInbox();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Partial);
  std::vector<std::string> keys;
  for (const auto& [key, message] : r->Errors) keys.push_back(key);
  // The form of a key tells which step failed: a listing gives the bare O/Down, a repository's own
  // refresh gives "repository:o/gone". The map sorts by bytes, so the capital O comes first.
  EXPECT_EQ(keys, (std::vector<std::string>{"O/Down", "organization:acme", "persistence",
                                            "repository:o/gone"}));
  // Three rows come from the store and o/live#1 is fresh, yet they form one list from newest to
  // oldest; kept rows are not added at the end.
  ASSERT_EQ(rowKeys(r->Items),
            (std::vector<std::string>{"o/gone#6", "O/Down#5", "acme/tools#3", "o/live#1"}));
  const domain::PullRequestSummary& kept = r->Items[1];
  // The session was saved after the first refresh, so the kept row must show the review state as
  // it is now, not as it was when the row was first listed.
  EXPECT_EQ(kept.SessionID, "s5");
  EXPECT_EQ(kept.AnalysisStatus, "ready");
  EXPECT_EQ(kept.Progress, (domain::ReviewProgress{2, 1, 0, 0, 50}));
  Value v = base::json::toValue(*r);
  // The lists of a kept row must survive the trip through the store, the empty one included.
  EXPECT_EQ(v["items"][0]["relationships"], Value::parse(R"(["selectedRepo"])"));
  EXPECT_EQ(v["items"][0]["labels"], Value::array());
}

TEST(InboxKeyTest, FailedSourcesStandForTheirStoredRows) {
  auto row = [](const std::string& owner, const std::string& name, int64_t number) {
    domain::PullRequestSummary s;
    s.Ref = prRef(owner, name, number);
    return s;
  };
  // Owners differ in case in the first two rows, and o has two repositories, so matching by owner
  // and matching by repository give different results.
  const std::vector<domain::PullRequestSummary> stored = {row("Acme", "a", 1), row("acme", "b", 2),
                                                          row("o", "r", 3), row("o", "s", 4),
                                                          row("x", "y", 5)};
  struct Case {
    std::map<std::string, std::string> errors;
    std::vector<int64_t> numbers;
  };
  // The fourth case holds keys that match nothing: the store's own, one without a slash and one
  // with an empty owner. In the last, "organization:o" covers 3 and 4, "o/r" covers 3 again and
  // "x/y" adds 5; the answer is 3, 4, 5, each row once and in stored order.
  const Case cases[] = {
      {{{"organization:ACME", "m"}}, {1, 2}},
      {{{"O/R", "m"}}, {3}},
      {{{"repository:o/s", "m"}}, {4}},
      {{{"persistence", "m"}, {"repository:noslash", "m"}, {"organization:", "m"}}, {}},
      {{{"organization:o", "m"}, {"x/y", "m"}, {"o/r", "m"}}, {3, 4, 5}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> numbers;
    for (const auto& s : failedSourceRows(c.errors, stored)) numbers.push_back(s.Ref.Number);
    // The first error key names the case in a failure message; each case must therefore have at
    // least one error.
    EXPECT_EQ(numbers, c.numbers) << c.errors.begin()->first;
  }
}

// Saving the pull requests is not a partial failure: the call returns an error and no state,
// although GitHub answered. The message names the outer step first, then the write, then the
// store's reason.
TEST_F(InboxRefreshTest, FailingInboxWriteFailsTheCall) {
  signedInAs("octo");
  repository("o/live", {testing::prRowJSON(1, "2026-01-02T00:00:00Z")});
  start();
  selections({{"repository", "o/live", true}});
  refuseWrites("pull_requests");
  auto r = app().RefreshInbox();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refresh inbox: save pull request: disk says no");
}

TEST(InboxKeyTest, KeysFoldCaseAndMergeKeepsGitHubFields) {
  EXPECT_EQ(inboxPullRequestKey("GitHub.com", "Octo", "Repo", 12), "github.com/octo/repo#12");
  domain::PullRequestSummary fresh;
  fresh.Ref = prRef("Octo", "Repo", 1);
  fresh.Title = "new title";
  fresh.AnalysisStatus = "notStarted";
  domain::PullRequestSummary stored = fresh;
  // The owner now differs in case alone, so the rows match only if the comparison folds case.
  stored.Ref.Repository.Owner = "octo";
  stored.Title = "old title";
  stored.AnalysisStatus = "running";
  stored.SessionID = "s1";
  domain::PullRequestSummary unknown = fresh;
  unknown.Ref.Number = 2;
  // The unknown row stands first and is not stored, so it must be dropped while the one after it
  // stays.
  auto active = activeRemotePullRequests({unknown, fresh}, {stored});
  ASSERT_EQ(active.size(), 1u);
  auto merged = mergeInboxReviewState({fresh, unknown}, {stored});
  // The merged rows keep the fresh order, so index 0 is the row with a stored partner: its title
  // is GitHub's, its status and session ID are the stored ones.
  EXPECT_EQ(merged[0].Title, "new title");
  EXPECT_EQ(merged[0].AnalysisStatus, "running");
  EXPECT_EQ(merged[0].SessionID, "s1");
  EXPECT_EQ(merged[1].AnalysisStatus, "notStarted");
}

}  // namespace
}  // namespace tamberlow::app
