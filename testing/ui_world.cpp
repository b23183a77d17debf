#include "testing/ui_world.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <thread>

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
const std::vector<FakeArg> kOrgPullRequests = {
    "api", "graphql",
    "-f",  "search=org:acme is:pr is:open archived:false sort:updated-desc",
    "-f",  FakeArg::glob("query=query($search:String!){search(type:ISSUE,*")};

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

std::string pullPath(int64_t number) {
  return std::string("repos/") + std::string(kUiWorldOwner) + "/" +
         std::string(kUiWorldRepository) + "/pulls/" + std::to_string(number);
}

// The POSTs that publishing sends for pull request 7 (below with the "review" scenario's pieces),
// and GitHub's answers to them.
std::vector<FakeArg> reviewPostArgs(int64_t number);
std::vector<FakeArg> replyPostArgs(int64_t number);
void reviewPostAnswer(FakeTool& gh, const FixturePullRequest& f);
void threadReplyAnswer(FakeTool& gh, const FixturePullRequest& f);

// What the world knows of one pull request, for gh's answers.
struct WorldPull {
  const FixturePullRequest* fixture;
  std::string title;
  std::string author;
  std::string label;
  std::string updatedAt;
  bool reviewRequested;  // from octo
};

// The reads of one pull request: details, commits, reviews, review comments, check runs.
std::vector<std::pair<std::vector<FakeArg>, std::string>> pullReads(const WorldPull& p) {
  const FixturePullRequest& f = *p.fixture;
  int64_t n = f.ref.Number;
  json repo = {{"clone_url", "https://github.com/acme/widgets.git"},
               {"owner", {{"login", kUiWorldOwner}}},
               {"name", kUiWorldRepository}};
  json meta = {
      {"number", n},
      {"title", p.title},
      {"body", "What this change does."},
      {"html_url", "https://github.com/acme/widgets/pull/" + std::to_string(n)},
      {"updated_at", p.updatedAt},
      {"draft", false},
      {"user", {{"login", p.author}}},
      {"base", {{"ref", f.revisions.BaseRef}, {"sha", f.revisions.BaseSHA}, {"repo", repo}}},
      {"head", {{"ref", f.revisions.HeadRef}, {"sha", f.revisions.HeadSHA}, {"repo", repo}}},
      {"additions", 12},
      {"deletions", 4},
      {"changed_files", n == kUiWorldPullNumber ? 6 : 1},
      {"requested_reviewers",
       p.reviewRequested ? json::array({{{"login", kUiWorldLogin}}}) : json::array()},
      {"assignees", json::array()},
      {"labels", json::array({{{"name", p.label}}})}};
  std::string path = pullPath(n);
  return {
      {{"api", path}, base::json::dump(meta)},
      {{"api", "--paginate", "--slurp", path + "/commits?per_page=100"}, "[[]]"},
      {{"api", "--paginate", "--slurp", path + "/reviews?per_page=100"}, "[[]]"},
      {{"api", "--paginate", "--slurp", path + "/comments?per_page=100"}, "[[]]"},
      {{"api", "--paginate", "--slurp",
        "repos/acme/widgets/commits/" + f.revisions.HeadSHA + "/check-runs?per_page=100"},
       R"([{"total_count":0,"check_runs":[]}])"},
  };
}

// One pull request as the organization search lists it.
json searchNode(const WorldPull& p) {
  const FixturePullRequest& f = *p.fixture;
  int64_t n = f.ref.Number;
  json reviewers = json::array();
  if (p.reviewRequested) reviewers.push_back({{"requestedReviewer", {{"login", kUiWorldLogin}}}});
  return {{"number", n},
          {"title", p.title},
          {"url", "https://github.com/acme/widgets/pull/" + std::to_string(n)},
          {"updatedAt", p.updatedAt},
          {"isDraft", false},
          {"additions", 12},
          {"deletions", 4},
          {"changedFiles", n == kUiWorldPullNumber ? 6 : 1},
          {"reviewDecision", nullptr},
          {"headRefOid", f.revisions.HeadSHA},
          {"baseRefOid", f.revisions.BaseSHA},
          {"author", {{"login", p.author}}},
          {"assignees", {{"nodes", json::array()}}},
          {"reviewRequests", {{"nodes", reviewers}}},
          {"labels", {{"nodes", json::array({{{"name", p.label}}})}}},
          {"repository",
           {{"id", "R_widgets"},
            {"name", kUiWorldRepository},
            {"nameWithOwner", "acme/widgets"},
            {"isPrivate", false},
            {"isArchived", false},
            {"owner", {{"login", kUiWorldOwner}}}}}};
}

std::string searchAnswer(const std::vector<WorldPull>& pulls) {
  json nodes = json::array();
  for (const WorldPull& p : pulls) nodes.push_back(searchNode(p));
  json page = {{"data", {{"search", {{"issueCount", nodes.size()}, {"nodes", nodes}}}}}};
  return base::json::dump(page);
}

void signedInAnswers(FakeTool& gh) {
  gh.on({"--version"}, FakeAnswer::ok(kFakeGhVersionOutput));
  gh.on(kProtocol, FakeAnswer::ok("https\n"));
  gh.on(kUser, FakeAnswer::ok(kSignedInUser));
  gh.on(kOrgs, FakeAnswer::ok(kOrganizations));
  gh.on(kOrgProbe, FakeAnswer::ok(kOrganizationProbe));
  for (int page : {1, 2}) gh.on(accessiblePageArgs(page), FakeAnswer::ok("[]"));
  gh.on(repoViewArgs(kWidgets), FakeAnswer::ok(repoViewJSON("acme", "widgets")));
  gh.on(prListArgs(kWidgets), FakeAnswer::ok("[]"));
}

void signedIn(FakeTool& gh, const std::vector<WorldPull>& pulls) {
  signedInAnswers(gh);
  for (const WorldPull& p : pulls) {
    for (const auto& [args, out] : pullReads(p)) gh.on(args, FakeAnswer::ok(out));
  }
  gh.on(kOrgPullRequests, FakeAnswer::ok(searchAnswer({})));
  // GitHub takes a review of pull request 7; the thread a reply names is there only in
  // "review".
  reviewPostAnswer(gh, *pulls.front().fixture);
  gh.on(replyPostArgs(kUiWorldPullNumber), FakeAnswer::fail(1, kGhNotFoundStderr));
}

void signedOut(FakeTool& gh, const std::vector<WorldPull>& pulls) {
  gh.on({"--version"}, FakeAnswer::ok(kFakeGhVersionOutput));
  // gh reads its own configuration without signing in.
  gh.on(kProtocol, FakeAnswer::ok("https\n"));
  for (const auto* args : {&kUser, &kOrgs, &kOrgProbe, &kOrgPullRequests}) {
    gh.on(*args, FakeAnswer::fail(4, kGhSignedOutStderr));
  }
  for (int page : {1, 2}) gh.on(accessiblePageArgs(page), FakeAnswer::fail(4, kGhSignedOutStderr));
  gh.on(repoViewArgs(kWidgets), FakeAnswer::fail(4, kGhSignedOutStderr));
  gh.on(prListArgs(kWidgets), FakeAnswer::fail(4, kGhSignedOutStderr));
  for (const WorldPull& p : pulls) {
    for (const auto& [args, out] : pullReads(p))
      gh.on(args, FakeAnswer::fail(4, kGhSignedOutStderr));
  }
  for (const auto& args : {reviewPostArgs(kUiWorldPullNumber), replyPostArgs(kUiWorldPullNumber)}) {
    gh.on(args, FakeAnswer::fail(4, kGhSignedOutStderr));
  }
}

void inbox(FakeTool& gh, const std::vector<WorldPull>& pulls) {
  signedIn(gh, pulls);
  gh.on(kOrgPullRequests, FakeAnswer::ok(searchAnswer(pulls)));
}

// One page of check runs holding the one check "build", running or passed.
std::string buildCheck(bool passed) {
  json run = {{"id", 4201},
              {"name", "build"},
              {"status", passed ? "completed" : "in_progress"},
              {"conclusion", passed ? json("success") : json(nullptr)},
              {"html_url", "https://github.com/acme/widgets/runs/4201"},
              {"details_url", "https://github.com/acme/widgets/actions/runs/77/job/4201"},
              {"started_at", "2024-03-01T12:02:00Z"},
              {"completed_at", passed ? json("2024-03-01T12:06:00Z") : json(nullptr)},
              {"app", {{"name", "GitHub Actions"}}}};
  return base::json::dump(json::array({{{"total_count", 1}, {"check_runs", json::array({run})}}}));
}

void checksPending(FakeTool& gh, const std::vector<WorldPull>& pulls) {
  inbox(gh, pulls);
  const FixturePullRequest& f = *pulls.front().fixture;
  gh.on({"api", "--paginate", "--slurp",
         "repos/acme/widgets/commits/" + f.revisions.HeadSHA + "/check-runs?per_page=100"},
        {FakeAnswer::ok(buildCheck(false)), FakeAnswer::ok(buildCheck(false)),
         FakeAnswer::ok(buildCheck(true))});
}

// Pull request 7 is the first of the world's pull requests.
void noSources(FakeTool& gh, const std::vector<WorldPull>& pulls) {
  signedIn(gh, pulls);
  for (int page : {1, 2}) gh.on(accessiblePageArgs(page), FakeAnswer::ok(cataloguePage(page)));
  gh.on(prListArgs(kWidgets), FakeAnswer::ok(widgetsPullRequests(*pulls.front().fixture)));
}

void ssoOrg(FakeTool& gh, const std::vector<WorldPull>& pulls) {
  noSources(gh, pulls);
  gh.on(kOrgProbe,
        FakeAnswer::fail(1, "gh: Resource protected by organization SAML enforcement (HTTP 403)\n")
            .out("HTTP/2.0 403 Forbidden\r\nX-GitHub-SSO: required; url=" +
                 std::string(kUiWorldSSOURL) + "\r\n\r\n"));
}

// --- The "review" scenario's pieces, each declaring one thing over pull request 7 ---

std::string pullURL(int64_t number) {
  return "https://github.com/acme/widgets/pull/" + std::to_string(number);
}
std::string pullAPIURL(int64_t number) { return "https://api.github.com/" + pullPath(number); }

// A user as the REST API embeds one.
json restUser(std::string_view login, int64_t id) {
  return {{"login", login},
          {"id", id},
          {"node_id", "U_" + std::string(login)},
          {"avatar_url", "https://avatars.githubusercontent.com/u/" + std::to_string(id) + "?v=4"},
          {"html_url", "https://github.com/" + std::string(login)},
          {"type", "User"},
          {"site_admin", false}};
}

// The review `id` by `login` at the head, as GitHub answers it (the listing and the POST alike).
json restReview(const FixturePullRequest& f, int64_t id, std::string_view login, int64_t userID,
                const std::string& body, const std::string& submittedAt) {
  int64_t n = f.ref.Number;
  std::string html = pullURL(n) + "#pullrequestreview-" + std::to_string(id);
  return {{"id", id},
          {"node_id", "PRR_kwDOwidgets" + std::to_string(id)},
          {"user", restUser(login, userID)},
          {"body", body},
          {"state", "COMMENTED"},
          {"html_url", html},
          {"pull_request_url", pullAPIURL(n)},
          {"author_association", "MEMBER"},
          {"_links", {{"html", {{"href", html}}}, {"pull_request", {{"href", pullAPIURL(n)}}}}},
          {"submitted_at", submittedAt},
          {"commit_id", f.revisions.HeadSHA}};
}

// The hunk of src/util.c -> src/helpers.c up to the thread's line (head line 3), as GitHub
// quotes it in the comment's diff_hunk.
constexpr std::string_view kThreadDiffHunk =
    "@@ -1,6 +1,6 @@\n #include <string.h>\n \n-/* Copies at most n bytes. */\n"
    "+/* Copies at most n bytes and ends the name. */";
// The thread's line within that hunk (GitHub's `position`).
constexpr int64_t kThreadDiffPosition = 4;

// A single-line review comment on the thread's line of the head, on the RIGHT side, as GitHub
// answers it; a reply names its root in in_reply_to_id.
json restLineComment(const FixturePullRequest& f, int64_t id, int64_t reviewID,
                     std::optional<int64_t> replyTo, std::string_view login, int64_t userID,
                     const std::string& body, const std::string& at) {
  int64_t n = f.ref.Number;
  std::string html = pullURL(n) + "#discussion_r" + std::to_string(id);
  std::string self =
      "https://api.github.com/repos/acme/widgets/pulls/comments/" + std::to_string(id);
  json c = {{"url", self},
            {"pull_request_review_id", reviewID},
            {"id", id},
            {"node_id", "PRRC_kwDOwidgets" + std::to_string(id)},
            {"diff_hunk", kThreadDiffHunk},
            {"path", kUiWorldThreadPath},
            {"position", kThreadDiffPosition},
            {"original_position", kThreadDiffPosition},
            {"commit_id", f.revisions.HeadSHA},
            {"original_commit_id", f.revisions.HeadSHA},
            {"user", restUser(login, userID)},
            {"body", body},
            {"created_at", at},
            {"updated_at", at},
            {"html_url", html},
            {"pull_request_url", pullAPIURL(n)},
            {"author_association", "MEMBER"},
            {"_links",
             {{"self", {{"href", self}}},
              {"html", {{"href", html}}},
              {"pull_request", {{"href", pullAPIURL(n)}}}}},
            {"start_line", nullptr},
            {"original_start_line", nullptr},
            {"start_side", nullptr},
            {"line", kUiWorldThreadLine},
            {"original_line", kUiWorldThreadLine},
            {"side", "RIGHT"},
            {"subject_type", "line"}};
  if (replyTo) c["in_reply_to_id"] = *replyTo;
  return c;
}

constexpr int64_t kGraceUserID = 7310245;
constexpr int64_t kOctoUserID = 583231;
constexpr std::string_view kThreadCreatedAt = "2024-03-01T12:20:00Z";

// Pull request 7's discussion: grace's review, and in it the thread's root comment on a line
// the pull request changed.
void reviewThread(FakeTool& gh, const FixturePullRequest& f) {
  std::string path = pullPath(f.ref.Number);
  json review = restReview(f, kUiWorldThreadReviewID, kUiWorldThreadAuthor, kGraceUserID, "",
                           std::string(kThreadCreatedAt));
  json root = restLineComment(f, kUiWorldThreadRootID, kUiWorldThreadReviewID, std::nullopt,
                              kUiWorldThreadAuthor, kGraceUserID, std::string(kUiWorldThreadBody),
                              std::string(kThreadCreatedAt));
  gh.on({"api", "--paginate", "--slurp", path + "/reviews?per_page=100"},
        FakeAnswer::ok(base::json::dump(json::array({json::array({review})}))));
  gh.on({"api", "--paginate", "--slurp", path + "/comments?per_page=100"},
        FakeAnswer::ok(base::json::dump(json::array({json::array({root})}))));
}

// The POSTs that publishing sends, their bodies on standard input (gh api --input -).
std::vector<FakeArg> reviewPostArgs(int64_t number) {
  return {"api", "--method", "POST", pullPath(number) + "/reviews", "--input", "-"};
}
std::vector<FakeArg> replyPostArgs(int64_t number) {
  return {"api",
          "--method",
          "POST",
          pullPath(number) + "/comments/" + std::to_string(kUiWorldThreadRootID) + "/replies",
          "--input",
          "-"};
}

// GitHub's answer to the review POST: octo's new review at the head. gh prints the body only;
// the answer is the same whatever was sent.
void reviewPostAnswer(FakeTool& gh, const FixturePullRequest& f) {
  gh.on(reviewPostArgs(f.ref.Number),
        FakeAnswer::ok(base::json::dump(restReview(f, kUiWorldPublishedReviewID, kUiWorldLogin,
                                                   kOctoUserID, "", "2024-03-01T13:00:00Z"))));
}

// GitHub's answer to a reply POST into the thread: octo's reply (in a review of its own, as
// GitHub makes for a reply), with the body kUiWorldReplyBody whatever was sent.
void threadReplyAnswer(FakeTool& gh, const FixturePullRequest& f) {
  gh.on(replyPostArgs(f.ref.Number),
        FakeAnswer::ok(base::json::dump(restLineComment(
            f, kUiWorldReplyID, kUiWorldPublishedReviewID + 1, kUiWorldThreadRootID, kUiWorldLogin,
            kOctoUserID, std::string(kUiWorldReplyBody), "2024-03-01T13:05:00Z"))));
}

// GitHub creates the review a POST of pull request 7 sends, but gh ends with a server error
// before its answer arrives: from now on GitHub lists octo's review kUiWorldPublishedReviewID
// with `body` and no inline comments, submitted `submittedAt`, after grace's review.
void unansweredReview(FakeTool& gh, const FixturePullRequest& f, const std::string& body,
                      const std::string& submittedAt) {
  std::string path = pullPath(f.ref.Number);
  gh.on(reviewPostArgs(f.ref.Number), FakeAnswer::fail(1, "gh: Bad Gateway (HTTP 502)\n"));
  json grace = restReview(f, kUiWorldThreadReviewID, kUiWorldThreadAuthor, kGraceUserID, "",
                          std::string(kThreadCreatedAt));
  json octo =
      restReview(f, kUiWorldPublishedReviewID, kUiWorldLogin, kOctoUserID, body, submittedAt);
  gh.on({"api", "--paginate", "--slurp", path + "/reviews?per_page=100"},
        FakeAnswer::ok(base::json::dump(json::array({json::array({grace, octo})}))));
  json root = restLineComment(f, kUiWorldThreadRootID, kUiWorldThreadReviewID, std::nullopt,
                              kUiWorldThreadAuthor, kGraceUserID, std::string(kUiWorldThreadBody),
                              std::string(kThreadCreatedAt));
  gh.on(reviewCommentsArgs(path, kUiWorldThreadReviewID),
        FakeAnswer::ok(base::json::dump(json::array({json::array({root})}))));
  gh.on(reviewCommentsArgs(path, kUiWorldPublishedReviewID), FakeAnswer::ok("[[]]"));
}

void review(FakeTool& gh, const std::vector<WorldPull>& pulls) {
  inbox(gh, pulls);
  const FixturePullRequest& seven = *pulls.front().fixture;
  reviewThread(gh, seven);
  threadReplyAnswer(gh, seven);
}

// The reviewer's whole road: nothing selected yet and the catalogue holding acme/widgets, as in
// "noSources"; pull request 7's check "build" running at the first read of its head's check
// runs and passed from the second (after a moved head, again for the new head); and its
// discussion and the answers to the review and reply POSTs as in "review".
void road(FakeTool& gh, const std::vector<WorldPull>& pulls) {
  noSources(gh, pulls);
  const FixturePullRequest& seven = *pulls.front().fixture;
  gh.on({"api", "--paginate", "--slurp",
         "repos/acme/widgets/commits/" + seven.revisions.HeadSHA + "/check-runs?per_page=100"},
        {FakeAnswer::ok(buildCheck(false)), FakeAnswer::ok(buildCheck(true))});
  reviewThread(gh, seven);
  threadReplyAnswer(gh, seven);
}

using Scenario = void (*)(FakeTool&, const std::vector<WorldPull>&);
const std::vector<std::pair<std::string, Scenario>> kScenarios = {
    {"signedIn", signedIn},   {"signedOut", signedOut}, {"inbox", inbox},
    {"noSources", noSources}, {"ssoOrg", ssoOrg},       {"checksPending", checksPending},
    {"agentFails", inbox},    {"agentHangs", inbox},    {"review", review},
    {"road", road},
};

// The scenarios that list the inbox of the organization acme, enabled as a source.
bool listsInbox(std::string_view name) {
  return name == "inbox" || name == "checksPending" || name == "agentFails" ||
         name == "agentHangs" || name == "review";
}

json headLines(const std::string& id, const std::string& path, int64_t start, int64_t end,
               const std::string& revision = "head") {
  return {{"id", id},           {"path", path},   {"revision", revision},
          {"startLine", start}, {"endLine", end}, {"symbol", ""}};
}

json claim(const std::string& id, const std::string& text, json evidence) {
  return {{"id", id}, {"text", text}, {"evidence", std::move(evidence)}};
}

json chapter(int order, const std::string& id, const std::string& title, const std::string& purpose,
             json evidence, const std::vector<std::string>& paths, json risks, json unknowns) {
  json files = json::array();
  for (const std::string& p : paths) {
    files.push_back({{"path", p}, {"description", "Changed by the pull request."}});
  }
  return {{"id", id},
          {"order", order},
          {"title", title},
          {"description", purpose},
          {"purpose", purpose},
          {"evidence", evidence},
          {"files", files},
          {"symbols", json::array()},
          {"behavioralChanges", json::array({{{"id", id + "-behavior"},
                                              {"summary", title},
                                              {"before", "The base revision's lines."},
                                              {"after", "The head revision's lines."},
                                              {"evidence", evidence}}})},
          {"risks", std::move(risks)},
          {"facts",
           json::array({claim(id + "-fact", "The head revision holds these lines.", evidence)})},
          {"inferences", json::array()},
          {"unknowns", std::move(unknowns)},
          {"relatedTests", json::array()},
          {"suggestedQuestions", json::array()}};
}

// The agents' review of the pull request at these revisions: every statement cites lines the
// head holds (src/helpers.c, src/widget.c and src/gadget.c as makeOrigin writes them); the
// summary also cites the first `extraCitedFiles` unchanged files.
json worldReview(const domain::RevisionSpec& revisions, int extraCitedFiles = 0) {
  json helpers = json::array({headLines("ev-helpers", "src/helpers.c", 3, 5)});
  json widget = json::array({headLines("ev-widget", "src/widget.c", 3, 9)});
  json gadget = json::array({headLines("ev-gadget", "src/gadget.c", 1, 3)});
  json high = {{"id", "risk-unterminated"},
               {"title", "copy_name can leave the name unterminated"},
               {"description",
                "strncpy writes no terminating NUL when src holds n or more bytes, though the "
                "comment now promises an ended name; a caller printing dst reads past it."},
               {"level", "high"},
               {"evidence", helpers}};
  json low = {{"id", "risk-size"},
              {"title", "widget_size grows from 3 to 4"},
              {"description", "Arrays sized from the old constant hold one widget too few."},
              {"level", "low"},
              {"evidence", json::array({headLines("ev-size", "src/widget.c", 3, 5),
                                        headLines("ev-size-base", "src/widget.c", 3, 5, "base")})}};
  json unknown = claim("unknown-gadget", "Nothing in the change calls gadget() yet.", gadget);
  json summaryEvidence = json::array({headLines("ev-summary", "src/widget.c", 3, 9)});
  json cited = summaryEvidence;
  for (int n = 1; n <= std::min(extraCitedFiles, kUiWorldUnchangedFiles); ++n) {
    cited.push_back(headLines("ev-unchanged-" + std::to_string(n), uiWorldUnchangedFile(n), 1, 3));
  }
  return {{"schemaVersion", 2},
          {"baseSha", revisions.BaseSHA},
          {"headSha", revisions.HeadSHA},
          {"summary",
           "The change renames util.c to helpers.c, grows widget_size and adds "
           "widget_count and gadget."},
          {"summaryEvidence", cited},
          {"affectedAreas", json::array({{{"name", "Widget sources"},
                                          {"description", "The C sources the shop builds from."},
                                          {"evidence", summaryEvidence}}})},
          {"chapters",
           json::array({chapter(1, "chapter-helpers", "The renamed helpers",
                                "Verify that copy_name still ends the names it copies.", helpers,
                                {"src/helpers.c"}, json::array({high}), json::array()),
                        chapter(2, "chapter-widgets", "Widgets and gadgets",
                                "Verify the new sizes and counts.", widget,
                                {"src/widget.c", "src/gadget.c"}, json::array({low}),
                                json::array({unknown}))})},
          {"behavioralChanges", json::array()},
          {"risks", json::array()},
          {"facts", json::array()},
          {"inferences", json::array()},
          {"unknowns", json::array()},
          {"judgments", json::array()}};
}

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

std::string uiWorldUnchangedFile(int n) { return fmt::format("lib/part_{:02}.c", n); }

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
  for (int n = 1; n <= kUiWorldUnchangedFiles; ++n) {
    up.write(uiWorldUnchangedFile(n), fmt::format("int part_{0}(void) {{\n  return {0};\n}}\n", n));
  }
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

  up.checkout("docs");
  up.write("docs/guide.md", "# Guide\n\nHow to size a widget.\n");
  up.commit("A guide to widget sizes");
  up.checkout("main");
  pull8_ = fixture_.pullRequest(up, kUiWorldSecondPullNumber, "main", up, "docs");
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
  s(*gh_,
    {
        {&pull_, "Gadgets, and the helpers renamed", "ada", "bug", "2024-03-01T12:01:00Z", true},
        {&pull8_, "A guide to widget sizes", std::string(kUiWorldLogin), "docs",
         "2024-02-28T09:00:00Z", false},
    });
  scenario_ = std::string(name);
  agents_ = name == "agentFails"   ? Agents::Fail
            : name == "agentHangs" ? Agents::Hang
                                   : Agents::Review;
  declareAgents();
  return {};
}

// Live mode: the agents start the context server named in their configuration (the program
// that asked) and read the change through it before they answer.
void UiWorld::declareAgents() {
  json codex = {{"mode", "live"}, {"live", json::object()}};
  json claude = codex;
  switch (agents_) {
    case Agents::Review:
      codex["live"]["document"] = worldReview(pull_.revisions);
      claude["live"]["document"] = codex["live"]["document"];
      if (scenario_ == "checksPending") {
        codex["live"]["thinkSeconds"] = kUiWorldThinkSeconds;
        claude["live"]["thinkSeconds"] = kUiWorldThinkSeconds;
      }
      break;
    case Agents::Fail:
      // Words no failure class claims: the provider's plain error.
      codex["live"]["turnFailed"] =
          "unexpected status 500 Internal Server Error: The server had an error while "
          "processing your request.";
      claude["live"]["resultError"] = {
          {"subtype", "error_during_execution"},
          {"result", R"(API Error: 500 {"type":"error","error":{"type":"api_error",)"
                     R"("message":"Internal server error"}})"}};
      break;
    case Agents::Hang:
      codex["live"]["hangAfterInitialize"] = true;
      claude["live"]["hangAfterInitialize"] = true;
      break;
  }
  codex_->setScenario(base::json::dump(codex));
  claude_->setScenario(base::json::dump(claude));
}

void UiWorld::signIn() { signedInAnswers(*gh_); }

void UiWorld::restoreAgent() {
  agents_ = Agents::Review;
  declareAgents();
}

void UiWorld::hangAgent() {
  agents_ = Agents::Hang;
  declareAgents();
}

void UiWorld::replayCodexReview(int extraCitedFiles) {
  auto line = [](const json& v) { return base::json::dump(v); };
  json message = {{"type", "item.completed"},
                  {"item",
                   {{"id", "item_0"},
                    {"type", "agent_message"},
                    {"text", base::json::dump(worldReview(pull_.revisions, extraCitedFiles))}}}};
  json usage = {{"input_tokens", 30},
                {"cached_input_tokens", 0},
                {"cache_write_input_tokens", 0},
                {"output_tokens", 15},
                {"reasoning_output_tokens", 0}};
  json lines = json::array(
      {line({{"type", "thread.started"}, {"thread_id", "0199a4c6-0000-7000-8000-000000000007"}}),
       line({{"type", "turn.started"}}), line(message),
       line({{"type", "turn.completed"}, {"usage", usage}})});
  json codex = {{"mode", "replay"}, {"replay", {{"lines", std::move(lines)}, {"exit", 0}}}};
  codex_->setScenario(base::json::dump(codex));
}

void UiWorld::unansweredReview(const std::string& body) {
  testing::unansweredReview(*gh_, pull_, body, base::Time::now().utc().formatRFC3339());
}

void UiWorld::reviewPostFails(bool fails) {
  if (!fails) {
    reviewPostAnswer(*gh_, pull_);
    return;
  }
  gh_->on(reviewPostArgs(pull_.ref.Number),
          FakeAnswer::fail(1,
                           "error connecting to api.github.com\ncheck your internet "
                           "connection or https://githubstatus.com\n"));
}

base::Status UiWorld::moveHead() {
  try {
    GitOrigin& up = fixture_.origin(std::string(kUiWorldOwner), std::string(kUiWorldRepository));
    up.checkout(pull_.revisions.HeadRef);
    up.write("src/helpers.c",
             "#include <string.h>\n\n/* Copies at most n bytes and ends the name. */\n"
             "void copy_name(char *dst, const char *src, size_t n) {\n  strncpy(dst, src, n);\n"
             "  dst[n - 1] = '\\0';\n}\n\nint clamp(int v, int lo, int hi) {\n"
             "  return v < lo ? lo : v > hi ? hi : v;\n}\n");
    std::string head = up.commit("End the copied name");
    up.checkout("main");
    up.setPullHead(pull_.ref.Number, head);
    pull_.revisions.HeadSHA = head;
  } catch (const std::exception& e) {
    return base::fail(std::string("move the head of pull request 7: ") + e.what());
  }
  // The scenario's answers again, over the new head; the agents' review follows it.
  Agents agents = agents_;
  TAMBERLOW_TRY(setScenario(std::string(scenario_)));
  agents_ = agents;
  declareAgents();
  return {};
}

base::Status UiWorld::prepareApp(app::App& app) const {
  if (!listsInbox(scenario_)) return {};
  domain::SourceSelection acme{std::string(domain::SelectionOrganization),
                               std::string(kUiWorldOwner), true};
  TAMBERLOW_TRY(app.sources().SaveSelections({acme}));
  if (scenario_ != "review") return {};
  // The workers that run the analysis; a later startup keeps them.
  app.startup(base::Context::background());
  return analysePullRequest(app);
}

base::Status UiWorld::analysePullRequest(app::App& app) const {
  TAMBERLOW_TRY_ASSIGN(domain::ReviewSession session, app.sessions().OpenPullRequest(pull_.ref));
  TAMBERLOW_TRY_ASSIGN(app::Operation op,
                       app.analysis().StartAnalysisWithProfile(
                           session.ID, app::AnalysisRequest{kUiWorldAnalysisProfile, true}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  auto late = [&] { return std::chrono::steady_clock::now() > deadline; };
  for (;;) {
    TAMBERLOW_TRY_ASSIGN(domain::ReviewSession now, app.sessions().GetSession(session.ID));
    const std::optional<domain::AnalysisRun>& run = now.LatestAnalysisRun;
    if (run && run->ID == op.RunID && run->Status == domain::AnalysisRunCompleted) {
      if (!now.Analysis) return base::fail("analysis of pull request 7 completed without a review");
      break;
    }
    if (run && run->ID == op.RunID &&
        (run->Status == domain::AnalysisRunFailed || run->Status == domain::AnalysisRunCancelled)) {
      std::string why = run->Failure ? run->Failure->Message + " (" + run->Failure->Code + ")" : "";
      return base::fail("analysis of pull request 7 " + run->Status + ": " + why);
    }
    if (late()) return base::fail("analysis of pull request 7 did not end within two minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The run ends its operation and removes its bundle just after the review is stored.
  while (!app.analysis().activeBundles().empty()) {
    if (late()) return base::fail("analysis of pull request 7 kept its bundle");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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
  auto pull = [](const FixturePullRequest& p) {
    json out = json::object();
    out["owner"] = kUiWorldOwner;
    out["name"] = kUiWorldRepository;
    out["number"] = p.ref.Number;
    out["baseRef"] = p.revisions.BaseRef;
    out["headRef"] = p.revisions.HeadRef;
    out["baseSha"] = p.revisions.BaseSHA;
    out["headSha"] = p.revisions.HeadSHA;
    return out;
  };
  json out = json::object();
  out["scenario"] = scenario_;
  out["login"] = kUiWorldLogin;
  out["paths"] = std::move(paths);
  out["pullRequest"] = pull(pull_);
  out["secondPullRequest"] = pull(pull8_);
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

json UiWorld::agentRuns() const {
  json out = json::array();
  for (const FakeAgent* agent : {codex_.get(), claude_.get()}) {
    for (const FakeAgentCall& c : agent->calls()) {
      const nlohmann::json& reads = c["reads"];
      if (!reads.is_object()) continue;
      json run = json::object();
      run["tool"] = agent->tool();
      run["pid"] = c.pid();
      run["reads"] = json(reads);
      out.push_back(std::move(run));
    }
  }
  return out;
}

}  // namespace tamberlow::testing
