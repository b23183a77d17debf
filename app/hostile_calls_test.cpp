// The bound operations called as a hostile page would call them: JSON text parsed as the shell
// parses it, the operation from the table the shell binds, and the answer dumped as the shell
// sends it. Every answer comes without an exception; a refusal changes nothing in the store and
// never carries driver text or a tool's absolute path.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/operations.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/persistence/store.h"
#include "internal/shell/bridge.h"
#include "testing/app_review_env.h"

namespace tamberlow::app {
namespace {

using base::json::Value;
using testing::GitOrigin;
using testing::ReviewAppEnv;

struct Answer {
  bool ok = false;
  std::string text;  // the dumped result, or the error's text
};

// What the page sees of every session and setting, to compare before and after a refusal: the
// sessions with the reviewer's work, the selections, the retention and the archive.
std::string storeState(ReviewAppEnv& env, const std::vector<std::string>& sessions) {
  Value state = Value::object();
  for (const std::string& id : sessions) {
    auto s = env.app->storeForTest().GetSession(env.ctx(), id);
    state[id] = s ? base::json::toValue(*s) : Value(s.error().text());
    // A read may prepare the session's repository and so change its status and time.
    if (s) {
      for (const char* key : {"status", "updatedAt"}) state[id].erase(key);
    }
  }
  auto selections = env.app->storeForTest().ListSelections(env.ctx());
  state["selections"] = selections ? base::json::toValue(*selections) : Value("error");
  auto days = env.app->archive().GetArchiveRetentionDays();
  state["retention"] = days ? *days : -1;
  auto archived = env.app->archive().ListArchivedSessions();
  state["archived"] = archived ? archived->size() : 9999;
  return base::json::dump(state);
}

inline constexpr std::string_view kPageToken = "page-token";

// A message as the page script posts it for one call.
std::string pageMessage(const std::string& name, std::string_view argsText) {
  return base::json::dump(Value{
      {"token", kPageToken}, {"kind", "call"}, {"name", name}, {"args", std::string(argsText)}});
}

// The page's side of the bridge over the real App: the posted message read as the shell reads
// it, its arguments parsed and handed to the bound operation, the answer dumped.
class Page {
 public:
  explicit Page(ReviewAppEnv& env) : env_(env), ops_(appOperations(*env.app)) {}

  Answer call(const std::string& name, std::string_view argsText) {
    SCOPED_TRACE(name + " " + base::cutInput(argsText));
    auto op = ops_.find(name);
    if (op == ops_.end()) {
      ADD_FAILURE() << "not bound: " << name;
      return {};
    }
    Answer a;
    try {
      auto message = shell::parsePageMessage(pageMessage(name, argsText), kPageToken);
      auto args = message ? base::json::parse(message->argsJson)
                          : base::Expected<Value>(base::fail(message.error()));
      if (!args) {
        a.text = "malformed page message";
      } else if (auto r = op->second(*args)) {
        a.ok = true;
        a.text = base::json::dump(*r);
      } else {
        a.text = r.error().text();
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception escaped: " << e.what();
      a.text = e.what();
    }
    if (!a.ok) {
      for (const char* driver : {"constraint", "SQLITE", "sqlite", "no such table", "database is",
                                 "json.exception", "syntax error", "datatype mismatch"}) {
        EXPECT_THAT(a.text, ::testing::Not(::testing::HasSubstr(driver))) << "driver text";
      }
      EXPECT_THAT(a.text, ::testing::Not(::testing::HasSubstr(env_.dir.path())))
          << "no absolute path of a tool or the data folder";
      EXPECT_LE(a.text.size(), 1200u) << "quoted input is cut";
    }
    return a;
  }

  // Calls and expects a refusal that leaves the store as it was.
  Answer refused(const std::string& name, std::string_view argsText,
                 const std::vector<std::string>& sessions) {
    std::string before = storeState(env_, sessions);
    Answer a = call(name, argsText);
    EXPECT_FALSE(a.ok) << name << " " << base::cutInput(argsText) << " answered " << a.text;
    EXPECT_EQ(storeState(env_, sessions), before)
        << name << " " << base::cutInput(argsText) << " changed the store";
    return a;
  }

 private:
  ReviewAppEnv& env_;
  shell::Operations ops_;
};

// Each "@name" in the text replaced by its value (longest names first, so "@dA" is not "@d"+"A").
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& vars) {
  for (const auto& [name, value] : vars) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      text.replace(at, name.size(), value);
      at += value.size();
    }
  }
  return text;
}

std::string jsonText(const std::string& s) { return base::json::dump(Value(s)); }

// Two sessions of two pull requests with the reviewer's work on the first.
struct TwoSessions {
  ReviewAppEnv env;
  std::string a, b, noteA, draftA, inlineA;

  TwoSessions() {
    env.pullRequest(
        7, [](GitOrigin& o) { o.write("a.txt", "one\n"); },
        [](GitOrigin& o) { o.write("a.txt", "one\ntwo\n"); });
    env.pullRequest(
        8, [](GitOrigin& o) { o.write("b.txt", "uno\n"); },
        [](GitOrigin& o) { o.write("b.txt", "uno\ndos\n"); });
    a = env.open(7).ID;
    b = env.open(8).ID;
    auto note = env.app->SaveNote({"", a, "c1", "A's note"});
    EXPECT_TRUE(note) << note.error().text();
    noteA = note ? note->ID : "";
    auto draft =
        env.app->SaveDraftComment({"", a, "c1", "general", "A's draft", "", {}, "", {}, ""});
    EXPECT_TRUE(draft) << draft.error().text();
    draftA = draft ? draft->ID : "";
    auto inl = env.app->SaveDraftComment(
        {"", a, "c1", "inline", "A's inline draft", "a.txt", {}, "", 2, "RIGHT"});
    EXPECT_TRUE(inl) << inl.error().text();
    inlineA = inl ? inl->ID : "";
    EXPECT_TRUE(env.app->SetChapterStatus(a, "c1", "reviewed"));
    EXPECT_TRUE(env.app->SetJudgmentDecision(a, "f1", "concern", "why"));
    EXPECT_TRUE(env.app->sources().SaveSelections({{"organization", "acme", true}}));
    EXPECT_TRUE(env.app->archive().SetArchiveRetentionDays(30));
  }

  std::vector<std::pair<std::string, std::string>> vars() const {
    return {{"@inlineA", inlineA}, {"@noteA", noteA}, {"@dA", draftA}, {"@A", a}, {"@B", b}};
  }
  std::vector<std::string> sessions() const { return {a, b}; }
};

struct Row {
  std::string op;
  std::string args;  // JSON text; "@A", "@B", "@noteA", "@dA", "@inlineA" stand for the IDs
  std::string says;  // a part of the refusal's text, when it matters
};

// Numbers where strings go and the other way round, floats, huge and negative integers where
// integers go, nested records with members of the wrong type, and unknown enum values.
TEST(HostileCallsTest, WronglyTypedMembersAndUnknownValuesAreRefusedAndChangeNothing) {
  TwoSessions w;
  Page page(w.env);
  const std::string repo = R"({"host":"github.com","owner":"Octo","name":"Widgets"})";
  const std::vector<Row> rows = {
      // Integers of records are strict: no fraction, no exponent, within range, not text.
      {"OpenPullRequest", R"([{"repository":)" + repo + R"(,"number":7.0}])", ""},
      {"OpenPullRequest", R"([{"repository":)" + repo + R"(,"number":7.5}])", ""},
      {"OpenPullRequest", R"([{"repository":)" + repo + R"(,"number":7e0}])", ""},
      {"OpenPullRequest", R"([{"repository":)" + repo + R"(,"number":"7"}])", ""},
      {"OpenPullRequest", R"([{"repository":)" + repo + R"(,"number":true}])", ""},
      {"OpenPullRequest", R"([{"repository":)" + repo + R"(,"number":[7]}])", ""},
      {"OpenPullRequest", R"([{"repository":)" + repo + R"(,"number":{"n":7}}])", ""},
      {"OpenPullRequest", R"([{"repository":)" + repo + R"(,"number":0}])", ""},
      {"OpenPullRequest", R"([{"repository":)" + repo + R"(,"number":-7}])", ""},
      {"OpenPullRequest", R"([{"repository":)" + repo + R"(,"number":9223372036854775807}])", ""},
      {"OpenPullRequest", R"([{"repository":)" + repo + R"(,"number":9223372036854775808}])", ""},
      {"OpenPullRequest", R"([{"repository":)" + repo + R"(,"number":18446744073709551616}])", ""},
      {"OpenPullRequest", R"([{"repository":)" + repo + R"(,"number":-9223372036854775808}])", ""},
      {"OpenPullRequest", R"([{"repository":)" + repo + "}]", ""},
      {"OpenPullRequest", R"([{"number":7}])", ""},
      // Nested records with members of the wrong type or of hostile text.
      {"OpenPullRequest", R"([{"repository":"Octo/Widgets","number":7}])", ""},
      {"OpenPullRequest", R"([{"repository":["Octo","Widgets"],"number":7}])", ""},
      {"OpenPullRequest",
       R"([{"repository":{"host":"github.com","owner":5,"name":"Widgets"},"number":7}])", ""},
      {"OpenPullRequest",
       R"([{"repository":{"host":"github.com","owner":{"login":"Octo"},"name":"Widgets"},"number":7}])",
       ""},
      {"OpenPullRequest",
       R"([{"repository":{"host":"github.com","owner":"../Octo","name":"Widgets"},"number":7}])",
       ""},
      {"OpenPullRequest",
       R"([{"repository":{"host":"github.com","owner":"--help","name":"Widgets"},"number":7}])",
       ""},
      {"OpenPullRequest",
       R"([{"repository":{"host":"github.com","owner":"Octo","name":"Wid gets"},"number":7}])", ""},
      {"OpenPullRequest",
       R"([{"repository":{"host":"github.com","owner":"Octo","name":".."},"number":7}])", ""},
      {"OpenPullRequest",
       R"([{"repository":{"host":"github.com","owner":"Octo","name":"W\u0000"},"number":7}])", ""},
      {"OpenPullRequest",
       R"([{"repository":{"host":"github.com","owner":"","name":""},"number":7}])", ""},
      {"QueueInboxAnalysis", R"([{"repository":)" + repo + R"(,"number":7.5}])", ""},
      {"QueueInboxAnalysis", R"([{"repository":)" + repo + R"(,"number":-1}])", ""},
      {"QueueInboxAnalysis",
       R"([{"repository":{"owner":"--upload-pack=x","name":"W"},"number":7}])", ""},
      // Review actions: wrong member types, unknown values and sizes past their limits.
      {"SaveNote", R"([{"sessionId":"@A","body":5}])", "decode SaveNote arguments"},
      {"SaveNote", R"([{"sessionId":7,"body":"b"}])", "decode SaveNote arguments"},
      {"SaveNote", R"([{"sessionId":"@A","body":["b"]}])", "decode SaveNote arguments"},
      {"SaveNote", R"([{"sessionId":"@A","body":{"text":"b"}}])", "decode SaveNote arguments"},
      {"SaveNote", R"([{"sessionId":"@A","body":" \n\t "}])", "note must contain"},
      {"SaveNote", R"([{"sessionId":"@A","body":""}])", "note must contain"},
      {"SaveNote", R"([{"sessionId":"@A"}])", "note must contain"},
      {"SaveNote", R"([{"sessionId":"@A","body":")" + std::string(20001, 'n') + R"("}])",
       "note must contain 1 to 20,000 characters"},
      {"SaveNote", R"([{"sessionId":" ","body":"b"}])", ""},
      {"SaveNote", R"([{"sessionId":"","body":"b"}])", ""},
      {"SaveDraftComment",
       R"([{"sessionId":"@A","kind":"Inline","body":"b","path":"a.txt","line":2,"side":"RIGHT"}])",
       "invalid comment kind"},
      {"SaveDraftComment", R"([{"sessionId":"@A","kind":"","body":"b"}])", "invalid comment kind"},
      {"SaveDraftComment", R"([{"sessionId":"@A","kind":"review","body":"b"}])",
       "invalid comment kind"},
      {"SaveDraftComment",
       R"([{"sessionId":"@A","kind":"inline","body":"b","path":"a.txt","line":"2","side":"RIGHT"}])",
       "decode SaveDraftComment arguments"},
      {"SaveDraftComment",
       R"([{"sessionId":"@A","kind":"inline","body":"b","path":"a.txt","line":2.0,"side":"RIGHT"}])",
       "decode SaveDraftComment arguments"},
      {"SaveDraftComment",
       R"([{"sessionId":"@A","kind":"inline","body":"b","path":"a.txt","line":1e1,"side":"RIGHT"}])",
       "decode SaveDraftComment arguments"},
      {"SaveDraftComment",
       R"([{"sessionId":"@A","kind":"inline","body":"b","path":"a.txt","line":99999999999999999999,"side":"RIGHT"}])",
       "decode SaveDraftComment arguments"},
      {"SaveDraftComment",
       R"([{"sessionId":"@A","kind":"inline","body":"b","path":"a.txt","line":-2,"side":"RIGHT"}])",
       "inline comment requires a valid diff line and side"},
      {"SaveDraftComment",
       R"([{"sessionId":"@A","kind":"inline","body":"b","path":"a.txt","line":0,"side":"RIGHT"}])",
       "inline comment requires a valid diff line and side"},
      {"SaveDraftComment",
       R"([{"sessionId":"@A","kind":"inline","body":"b","path":"a.txt","line":2,"side":"right"}])",
       "inline comment requires a valid diff line and side"},
      {"SaveDraftComment",
       R"([{"sessionId":"@A","kind":"inline","body":"b","path":"a.txt","line":2,"side":"RIGHT","startLine":-1,"startSide":"RIGHT"}])",
       "multi-line comment requires a valid start line and side"},
      {"SaveDraftComment",
       R"([{"sessionId":"@A","kind":"inline","body":"b","path":"a.txt","line":2,"side":"RIGHT","startLine":1,"startSide":"MIDDLE"}])",
       "multi-line comment requires a valid start line and side"},
      {"SaveDraftComment",
       R"([{"sessionId":"@A","kind":"inline","body":"b","path":"a.txt","line":9223372036854775807,"side":"RIGHT"}])",
       "not present in the pull request diff"},
      {"SaveDraftComment",
       R"([{"sessionId":"@A","kind":"inline","body":"b","path":"../a.txt","line":2,"side":"RIGHT"}])",
       ""},
      {"SaveDraftComment",
       R"([{"sessionId":"@A","kind":"inline","body":"b","path":"/etc/passwd","line":1,"side":"RIGHT"}])",
       ""},
      {"SaveDraftComment",
       R"([{"sessionId":"@B","kind":"inline","body":"b","path":"a.txt","line":2,"side":"RIGHT"}])",
       ""},
      {"SaveDraftComment",
       R"([{"sessionId":"@A","kind":"general","body":")" + std::string(65537, 'c') + R"("}])",
       "comment must contain 1 to 65,536 characters"},
      {"SaveDraftComment", R"([{"sessionId":"@A","kind":"general","body":"\u2003\u00a0 "}])", ""},
      {"SetChapterStatus", R"(["@A","c1","REVIEWED"])", "invalid status"},
      {"SetChapterStatus", R"(["@A","c1",""])", "invalid status"},
      {"SetChapterStatus", R"(["@A","c1"," reviewed"])", "invalid status"},
      {"SetChapterStatus", R"(["@A","c1","reviewed\u0000"])", "invalid status"},
      {"SetChapterStatus", R"(["@A","c1","done"])", "invalid status"},
      {"SetChapterStatus", R"(["@A","c1",")" + std::string(100000, 'r') + R"("])",
       "invalid status"},
      {"SetJudgmentDecision", R"(["@A","f1","Accepted",""])", "unknown judgment disposition"},
      {"SetJudgmentDecision", R"(["@A","f1","",""])", "unknown judgment disposition"},
      {"SetJudgmentDecision", R"(["@A","f1","accepted\u0000",""])", "unknown judgment disposition"},
      {"SetJudgmentDecision", R"(["@A","  ","accepted",""])", "invalid finding identifier"},
      {"SetJudgmentDecision", R"(["@A","","accepted",""])", "invalid finding identifier"},
      {"SetJudgmentDecision", R"(["@A",")" + std::string(201, 'f') + R"(","accepted",""])",
       "invalid finding identifier"},
      {"SetJudgmentDecision", R"(["@A","f1","accepted",")" + std::string(20001, 'w') + R"("])",
       "decision rationale must stay under 20,000 characters"},
      // Settings: strict integers and their range, unknown channels.
      {"SetArchiveRetentionDays", "[-1]", "days cannot be negative"},
      {"SetArchiveRetentionDays", "[36501]", ""},
      {"SetArchiveRetentionDays", "[9223372036854775807]", ""},
      {"SetArchiveRetentionDays", "[-9223372036854775808]", ""},
      {"SetArchiveRetentionDays", "[9223372036854775808]", ""},
      {"SetArchiveRetentionDays", "[18446744073709551615]", ""},
      {"SetArchiveRetentionDays", "[1e2]", "must be an integer"},
      {"SetArchiveRetentionDays", "[30.0]", "must be an integer"},
      {"SetArchiveRetentionDays", "[\"30\"]", "must be an integer"},
      {"SetArchiveRetentionDays", "[true]", "must be an integer"},
      {"SetUpdateChannel", R"(["Stable"])", ""},
      {"SetUpdateChannel", R"(["nightly"])", ""},
      {"SetUpdateChannel", R"([""])", ""},
      {"SetUpdateChannel", R"(["stable\u0000"])", ""},
      {"SetUpdateChannel", R"([" stable"])", ""},
      {"SaveSelections", R"([[{"kind":"organization","key":"acme","enabled":"yes"}]])", ""},
      {"SaveSelections", R"([[{"kind":"organization","key":5,"enabled":true}]])", ""},
      {"SaveSelections", R"([[{"kind":"planet","key":"acme","enabled":true}]])", ""},
      {"SaveSelections", R"([[{"kind":"organization","key":"","enabled":true}]])", ""},
      {"SaveSelections", R"([[{"kind":"organization","key":"acme","enabled":true},"acme"]])", ""},
      {"SaveSelections", R"([[[]]])", ""},
      {"SaveAnalysisDefaults", R"([{"harness":"sh","model":"x"}])", ""},
      {"SaveAnalysisDefaults", R"([{"harness":5}])", ""},
      {"SaveAnalysisDefaults", R"([{"harness":"codex","model":"--dangerously-bypass"}])", ""},
      {"StartAnalysisWithProfile", R"(["@A",{"profile":"codex"}])", ""},
      {"StartAnalysisWithProfile", R"(["@A",{"profile":{"harness":"sh"},"saveAsDefault":"yes"}])",
       ""},
      {"StartAnalysisWithProfile", R"(["@A",{"profile":{"harness":"sh"},"saveAsDefault":true}])",
       ""},
      // Catalogue inputs.
      {"ListAccessibleRepositories", R"([{"account":"a","query":"","offset":-1}])", ""},
      {"ListAccessibleRepositories", R"([{"account":"a","query":"","offset":1.5}])", ""},
      {"ListAccessibleRepositories", R"([{"account":"a","query":"","offset":"1"}])", ""},
      {"ListAccessibleRepositories", R"([{"account":5,"query":""}])", ""},
      {"RefreshOwnerRepositories", R"([{"owner":["a"]}])", ""},
      {"RefreshOwnerRepositories", R"([{"owner":"--jq=.","cursor":""}])", ""},
      {"RefreshOwnerRepositories", R"([{"owner":"../../x","cursor":""}])", ""},
      {"SearchOwnerRepositories", R"([{"owner":"acme","query":"x","organization":"yes"}])", ""},
      {"SearchOwnerRepositories", R"([{"owner":"--paginate","query":"x"}])", ""},
      {"RefreshSourceAccess", R"([[{"login":5}]])", ""},
      {"RefreshSourceAccess", R"([["acme"]])", ""},
      // Replies: the comment ID is a positive integer, the body has its limits.
      {"PrepareThreadReply", R"(["@A",0,"b"])", ""},
      {"PrepareThreadReply", R"(["@A",-1,"b"])", ""},
      {"PrepareThreadReply", R"(["@A",9223372036854775808,"b"])", ""},
      {"PrepareThreadReply", R"(["@A",1.0,"b"])", "must be an integer"},
      {"PrepareThreadReply", R"(["@A",1,"   "])", ""},
      {"PrepareThreadReply", R"(["@A",1,")" + std::string(65537, 'r') + R"("])", ""},
      // Reviews: unknown events, other sessions' drafts, repeated and unknown drafts.
      {"PrepareReview", R"(["@A",["@dA"],"DELETE"])", ""},
      {"PrepareReview", R"(["@A",["@dA"],"APPROVE\u0000"])", ""},
      {"PrepareReview", R"(["@A",["@dA"],""])", ""},
      {"PrepareReview", R"(["@B",["@dA"],"COMMENT"])", ""},
      {"PreparePublish", R"(["@B",["@dA"]])", ""},
      {"PreparePublish", R"(["@B",["@inlineA"]])", ""},
      {"PreparePublish", R"(["@A",["nosuchdraft"]])", ""},
      {"PreparePublish", R"(["@A",[5]])", ""},
      {"PreparePublish", R"(["@A",[null]])", ""},
      {"PreparePublish", R"(["@A",["@noteA"]])", ""},
      {"ConfirmPublish", R"(["",""])", ""},
      {"ConfirmPublish", R"(["x","y"])", ""},
      {"ConfirmPublish", "[" + jsonText(std::string(1 << 20, 't')) + ",\"d\"]", ""},
      {"ConfirmThreadReply", R"(["",""])", ""},
      {"ConfirmThreadReply", "[" + jsonText(std::string(1 << 20, 't')) + ",\"d\"]", ""},
      // Another session's note and drafts, given with this session's ID.
      {"SaveNote", R"([{"id":"@noteA","sessionId":"@B","body":"taken over"}])",
       "another review session"},
      {"SaveNote", R"([{"id":"@noteA","sessionId":"@B","chapterId":"c9","body":"taken over"}])",
       "another review session"},
      {"SaveDraftComment",
       R"([{"id":"@dA","sessionId":"@B","kind":"general","body":"taken over"}])",
       "not an editable draft"},
      {"SaveDraftComment",
       R"([{"id":"@inlineA","sessionId":"@B","kind":"general","body":"taken over"}])",
       "not an editable draft"},
      {"SaveDraftComment",
       R"([{"id":"@noteA","sessionId":"@A","kind":"general","body":"x","ID":"@dA","SESSIONID":"@B"}])",
       ""},
      // Sessions that do not exist, empty and white-space IDs.
      {"GetSession", R"([""])", ""},
      {"GetSession", R"([" "])", ""},
      {"GetSession", R"(["nosuchsession"])", "not found"},
      {"GetChangedFiles", R"([" "])", ""},
      {"GetDiff", R"([" ","a.txt"])", ""},
      {"GetRevisionDelta", R"(["nosuchsession"])", ""},
      {"RefreshPullRequestContext", R"([" "])", ""},
      {"StartAnalysis", R"([" "])", ""},
      {"StartAnalysis", R"([""])", ""},
      {"GetActiveAnalysisOperation", R"(["\t"])", ""},
      {"ArchiveSession", R"([""])", ""},
      {"ArchiveSession", R"([" "])", ""},
      {"ArchiveSession", R"(["nosuchsession"])", ""},
      {"RestoreSession", R"(["nosuchsession"])", ""},
      {"RestoreSession", R"(["@A"])", ""},
      {"DeleteArchivedSession", R"(["@A"])", ""},
      {"DeleteArchivedSession", R"([""])", ""},
      {"DeleteArchivedSession", R"(["nosuchsession"])", ""},
      {"CancelOperation", R"([""])", ""},
      {"CancelOperation", R"(["@A"])", ""},
      {"SetChapterStatus", R"(["nosuchsession","c1","reviewed"])", "session not found"},
      {"SetJudgmentDecision", R"(["  ","f1","accepted",""])", "session not found"},
  };
  size_t n = 0;
  for (const Row& row : rows) {
    std::string args = fill(row.args, w.vars());
    Answer a = page.refused(row.op, args, w.sessions());
    if (!row.says.empty()) {
      EXPECT_THAT(a.text, ::testing::HasSubstr(row.says)) << row.op << " " << base::cutInput(args);
    }
    ++n;
  }
  EXPECT_GT(n, 150u);
  // A's work is as it was.
  domain::ReviewSession a = w.env.stored(w.a);
  ASSERT_EQ(a.Notes.size(), 1u);
  EXPECT_EQ(a.Notes[0].Body, "A's note");
  ASSERT_EQ(a.Comments.size(), 2u);
  for (const auto& c : a.Comments) EXPECT_THAT(c.Body, ::testing::StartsWith("A's "));
  EXPECT_TRUE(w.env.stored(w.b).Notes.empty());
  EXPECT_TRUE(w.env.stored(w.b).Comments.empty());
}

// Reads of files and diffs take the paths of the pull request only: no traversal, no absolute
// path, no file of the cache outside the pinned revisions, no unknown revision.
TEST(HostileCallsTest, FileAndDiffReadsStayInsideThePullRequest) {
  ReviewAppEnv env;
  env.pullRequest(
      7,
      [](GitOrigin& o) {
        o.write("a.txt", "one\n");
        o.write("dir/inner.txt", "inner\n");
      },
      [](GitOrigin& o) {
        o.write("a.txt", "one\ntwo\n");
        o.write("dir/inner.txt", "inner\nmore\n");
      });
  std::string id = env.open(7).ID;
  ASSERT_TRUE(env.app->sessions().GetChangedFiles(id));
  Page page(env);
  const std::string secret = env.dir.join("secret.txt");
  testing::writeFile(secret, "secret\n");
  // A symbolic link planted in the data folder's caches, beside the bare repositories.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(env.dir.join("data"))) {
    if (entry.is_directory() && entry.path().filename() == "objects") {
      std::filesystem::create_symlink(secret, entry.path().parent_path() / "planted.txt");
      break;
    }
  }
  const std::vector<std::string> paths = {"../a.txt",
                                          "/etc/passwd",
                                          secret,
                                          "a/../../b",
                                          "dir/../../a.txt",
                                          "./a.txt",
                                          "a.txt/",
                                          "dir",
                                          "dir/",
                                          "",
                                          " ",
                                          ".git/config",
                                          "config",
                                          "HEAD",
                                          "planted.txt",
                                          std::string("a.txt\0b", 7),
                                          "a.txt\n",
                                          "-a.txt",
                                          "--output=/tmp/x",
                                          "A.TXT",
                                          "dir//inner.txt"};
  for (const std::string& path : paths) {
    Answer d = page.refused("GetDiff", "[" + jsonText(id) + "," + jsonText(path) + "]", {id});
    EXPECT_THAT(d.text, ::testing::Not(::testing::HasSubstr("secret")));
    for (const char* revision : {"head", "base"}) {
      Answer f = page.refused(
          "GetFile", "[" + jsonText(id) + "," + jsonText(path) + ",\"" + revision + "\"]", {id});
      EXPECT_THAT(f.text, ::testing::Not(::testing::HasSubstr("secret")));
      EXPECT_THAT(f.text, ::testing::Not(::testing::HasSubstr("root:")));
    }
  }
  for (const std::string& revision :
       std::vector<std::string>{"HEAD", "Head", "", " head", "main", "feature-7", "--output=/tmp/x",
                                "head^", "head~1", std::string(5000, 'h')}) {
    page.refused("GetFile", "[" + jsonText(id) + ",\"a.txt\"," + jsonText(revision) + "]", {id});
  }
  // The real paths still read.
  EXPECT_TRUE(page.call("GetFile", "[" + jsonText(id) + R"(,"dir/inner.txt","base"])").ok);
  EXPECT_TRUE(page.call("GetDiff", "[" + jsonText(id) + R"(,"dir/inner.txt"])").ok);
}

// Bodies are taken at their limits and kept byte for byte, NUL and all; text that is not UTF-8
// never reaches an operation through the page's JSON, and an answer is always valid JSON.
TEST(HostileCallsTest, BodiesAtTheirLimitsAreKeptExactly) {
  TwoSessions w;
  Page page(w.env);
  const std::string nul = std::string("before\0after", 12);
  const std::vector<std::string> bodies = {std::string(20000, 'n'), nul, "\xF0\x9F\x98\x80 emoji",
                                           std::string(19996, 'n') + "\xF0\x9F\x98\x80"};
  for (const std::string& body : bodies) {
    Answer a = page.call(
        "SaveNote", R"([{"sessionId":)" + jsonText(w.b) + R"(,"body":)" + jsonText(body) + "}]");
    ASSERT_TRUE(a.ok) << a.text;
    std::string id = (*base::json::parse(a.text))["id"].get<std::string>();
    auto notes = w.env.app->storeForTest().ListNotes(w.env.ctx(), w.b);
    ASSERT_TRUE(notes);
    auto it = std::find_if(notes->begin(), notes->end(), [&](auto& n) { return n.ID == id; });
    ASSERT_NE(it, notes->end());
    EXPECT_EQ(it->Body, body) << "kept byte for byte";
  }
  Answer c = page.call("SaveDraftComment", R"([{"sessionId":)" + jsonText(w.b) +
                                               R"(,"kind":"general","body":)" +
                                               jsonText(std::string(65536, 'c')) + "}]");
  EXPECT_TRUE(c.ok) << c.text;
  Answer cn =
      page.call("SaveDraftComment", R"([{"sessionId":)" + jsonText(w.b) +
                                        R"(,"kind":"general","body":)" + jsonText(nul) + "}]");
  ASSERT_TRUE(cn.ok) << cn.text;
  auto comments = w.env.app->storeForTest().ListComments(w.env.ctx(), w.b);
  ASSERT_TRUE(comments);
  EXPECT_TRUE(
      std::any_of(comments->begin(), comments->end(), [&](auto& x) { return x.Body == nul; }));
  // A body past the limit by one multi-byte character.
  page.refused("SaveNote",
               R"([{"sessionId":)" + jsonText(w.b) + R"(,"body":)" +
                   jsonText(std::string(19997, 'n') + "\xF0\x9F\x98\x80") + "}]",
               w.sessions());
  // Raw bytes that are not UTF-8 do not parse as the page's arguments.
  for (std::string_view bad :
       {"[{\"sessionId\":\"s\",\"body\":\"\xff\"}]", "[{\"sessionId\":\"s\",\"body\":\"\xc3\"}]",
        "[{\"sessionId\":\"s\",\"body\":\"\\ud800\"}]"}) {
    EXPECT_FALSE(base::json::parse(bad)) << base::quote(bad);
  }
  // Should text that is not UTF-8 reach an operation anyway, the answer is still valid JSON.
  auto r = appOperations(*w.env.app)
               .at("SaveNote")(Value::array({Value{{"sessionId", w.b}, {"body", "bad\xff\xfe"}}}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(base::json::parse(base::json::dump(*r)));
  auto g = appOperations(*w.env.app).at("GetSession")(Value::array({w.b}));
  ASSERT_TRUE(g);
  EXPECT_TRUE(base::json::parse(base::json::dump(*g)));
}

// Repeated calls and calls on archived and deleted sessions.
TEST(HostileCallsTest, RepeatedCallsAndCallsOnArchivedAndDeletedSessions) {
  TwoSessions w;
  Page page(w.env);
  const std::string a = jsonText(w.a);
  // Deleting twice is no error and the second changes nothing.
  EXPECT_TRUE(page.call("DeleteNote", "[" + jsonText(w.noteA) + "]").ok);
  EXPECT_TRUE(page.call("DeleteNote", "[" + jsonText(w.noteA) + "]").ok);
  EXPECT_TRUE(page.call("DeleteDraftComment", "[" + jsonText(w.draftA) + "]").ok);
  EXPECT_TRUE(page.call("DeleteDraftComment", "[" + jsonText(w.draftA) + "]").ok);
  EXPECT_TRUE(w.env.stored(w.a).Notes.empty());
  EXPECT_EQ(w.env.stored(w.a).Comments.size(), 1u);
  // A deleted note's ID is taken again by a new note of the other session, not resurrected in A.
  Answer again = page.call("SaveNote", R"([{"id":)" + jsonText(w.noteA) + R"(,"sessionId":)" +
                                           jsonText(w.b) + R"(,"body":"new"}])");
  EXPECT_TRUE(again.ok) << again.text;
  EXPECT_TRUE(w.env.stored(w.a).Notes.empty());

  // Archive twice keeps the first time and reason; restore twice; delete an active session.
  Answer first = page.call("ArchiveSession", "[" + a + "]");
  ASSERT_TRUE(first.ok) << first.text;
  auto archivedAt = w.env.stored(w.a).ArchivedAt;
  ASSERT_TRUE(archivedAt);
  ASSERT_TRUE(page.call("ArchiveSession", "[" + a + "]").ok);
  EXPECT_EQ(w.env.stored(w.a).ArchivedAt, archivedAt);
  ASSERT_TRUE(page.call("RestoreSession", "[" + a + "]").ok);
  page.refused("RestoreSession", "[" + a + "]", w.sessions());
  page.refused("DeleteArchivedSession", "[" + a + "]", w.sessions());

  // A deleted session: every call that names it is refused in plain words and changes nothing.
  ASSERT_TRUE(page.call("ArchiveSession", "[" + a + "]").ok);
  Answer deleted = page.call("DeleteArchivedSession", "[" + a + "]");
  ASSERT_TRUE(deleted.ok) << deleted.text;
  const std::vector<Row> rows = {
      {"GetSession", "[@A]", "not found"},
      {"GetChangedFiles", "[@A]", "not found"},
      {"GetDiff", R"([@A,"a.txt"])", "not found"},
      {"GetFile", R"([@A,"a.txt","head"])", "not found"},
      {"RefreshPullRequestContext", "[@A]", "not found"},
      {"GetRevisionDelta", "[@A]", "not found"},
      {"SetChapterStatus", R"([@A,"c1","reviewed"])", "not found"},
      {"SetJudgmentDecision", R"([@A,"f1","accepted",""])", "not found"},
      {"SaveNote", R"([{"sessionId":@A,"body":"b"}])", "not found"},
      {"SaveDraftComment", R"([{"sessionId":@A,"kind":"general","body":"b"}])", "not found"},
      {"SaveDraftComment", R"([{"id":@inlineA,"sessionId":@A,"kind":"general","body":"b"}])",
       "not found"},
      {"StartAnalysis", "[@A]", ""},
      {"StartAnalysisWithProfile", "[@A,{}]", ""},
      {"PreparePublish", "[@A,[@inlineA]]", ""},
      {"PrepareReview", R"([@A,[],"APPROVE"])", ""},
      {"PrepareThreadReply", R"([@A,1,"b"])", ""},
      {"ArchiveSession", "[@A]", "not found"},
      {"RestoreSession", "[@A]", "not found"},
      {"DeleteArchivedSession", "[@A]", "not found"},
  };
  auto vars = std::vector<std::pair<std::string, std::string>>{{"@inlineA", jsonText(w.inlineA)},
                                                               {"@A", a}};
  for (const Row& row : rows) {
    Answer r = page.refused(row.op, fill(row.args, vars), w.sessions());
    if (!row.says.empty()) {
      EXPECT_THAT(r.text, ::testing::HasSubstr(row.says)) << row.op;
    }
  }
  EXPECT_TRUE(page.call("GetActiveAnalysisOperation", "[" + a + "]").ok);
  EXPECT_EQ(page.call("GetActiveAnalysisOperation", "[" + a + "]").text, "null");
}

// Calls racing each other from threads end in one of the states a sequence of them gives.
TEST(HostileCallsTest, RacingCallsLeaveAStateOneOfThemWrote) {
  TwoSessions w;
  shell::Operations ops = appOperations(*w.env.app);
  const Value one = *base::json::parse(
      R"([[{"kind":"organization","key":"one","enabled":true},{"kind":"organization","key":"uno","enabled":false}]])");
  const Value two = *base::json::parse(
      R"([[{"kind":"organization","key":"two","enabled":true},{"kind":"organization","key":"dos","enabled":true},{"kind":"organization","key":"deux","enabled":true}]])");
  {
    std::vector<std::jthread> threads;
    for (const Value* list : {&one, &two, &one, &two}) {
      threads.emplace_back([&, list] {
        for (int i = 0; i < 25; ++i) {
          auto r = ops.at("SaveSelections")(*list);
          EXPECT_TRUE(r) << r.error().text();
        }
      });
    }
  }
  auto selections = w.env.app->storeForTest().ListSelections(w.env.ctx());
  ASSERT_TRUE(selections);
  std::set<std::string> keys;
  for (const auto& s : *selections) keys.insert(s.Key);
  EXPECT_TRUE((keys == std::set<std::string>{"one", "uno"}) ||
              (keys == std::set<std::string>{"two", "dos", "deux"}))
      << "one whole list, never a mix";

  // One new draft ID claimed by both sessions at once: one of them has it, the other is refused,
  // and the winner's text stays.
  for (int round = 0; round < 10; ++round) {
    const std::string id = fmt::format("raced-{}", round);
    std::array<bool, 2> ok{};
    {
      std::vector<std::jthread> threads;
      for (size_t k = 0; k < 2; ++k) {
        threads.emplace_back([&, k] {
          Value in = {{"id", id},
                      {"sessionId", k == 0 ? w.a : w.b},
                      {"kind", "general"},
                      {"body", k == 0 ? "from A" : "from B"}};
          ok[k] = static_cast<bool>(ops.at("SaveDraftComment")(Value::array({in})));
        });
      }
    }
    EXPECT_NE(ok[0], ok[1]) << "exactly one session has the draft";
    auto inA = w.env.app->storeForTest().ListComments(w.env.ctx(), w.a);
    auto inB = w.env.app->storeForTest().ListComments(w.env.ctx(), w.b);
    ASSERT_TRUE(inA && inB);
    auto has = [&](const std::vector<domain::ReviewComment>& cs, const char* body) {
      return std::any_of(cs.begin(), cs.end(),
                         [&](auto& c) { return c.ID == id && c.Body == body; });
    };
    EXPECT_EQ(has(*inA, "from A"), ok[0]);
    EXPECT_EQ(has(*inB, "from B"), ok[1]);
  }

  // Archive, restore, delete and writes on one session from several threads: no crash, and the
  // session is either gone (with all its work) or still there.
  {
    // Declared before the threads, so that it outlives them: they join when `threads` goes.
    const Value id = Value::array({w.a});
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        (void)ops.at("ArchiveSession")(id);
        (void)ops.at("RestoreSession")(id);
      }
      (void)ops.at("ArchiveSession")(id);
      (void)ops.at("DeleteArchivedSession")(id);
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        (void)ops.at("SaveNote")(
            Value::array({Value{{"sessionId", w.a}, {"body", fmt::format("note {}", i)}}}));
        (void)ops.at("SetChapterStatus")(Value::array({w.a, "c2", "blocked"}));
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        (void)ops.at("GetSession")(id);
        (void)ops.at("ListArchivedSessions")(Value::array());
      }
    });
  }
  auto gone = w.env.app->storeForTest().GetSession(w.env.ctx(), w.a);
  if (!gone) {
    EXPECT_TRUE(base::is(gone.error(), persistence::ErrNotFound)) << gone.error().text();
    auto notes = w.env.app->storeForTest().ListNotes(w.env.ctx(), w.a);
    ASSERT_TRUE(notes);
    EXPECT_TRUE(notes->empty()) << "no note outlives its deleted session";
  }
}

}  // namespace
}  // namespace tamberlow::app

namespace tamberlow::app {
namespace {

// Arguments nested as deep as a 16 MiB message allows are refused without exhausting the stack:
// parsing, decoding and releasing them take no recursion per level. What a refusal costs,
// bench/shell_bench.cpp measures.
TEST(HostileCallsTest, DeeplyNestedArgumentsAreRefused) {
  ReviewAppEnv env;
  Page page(env);
  const size_t depth = 4 << 20;
  std::string nested = std::string(depth, '[') + std::string(depth, ']');
  std::string inObject = "{\"profile\":" + nested + "}";
  std::string deepObject;
  for (size_t i = 0; i < depth / 8; ++i) deepObject += "{\"a\":";
  deepObject += "1" + std::string(depth / 8, '}');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SaveSelections", "[" + nested + "]"},
      {"PreparePublish", "[\"s\"," + nested + "]"},
      {"StartAnalysisWithProfile", "[\"s\"," + inObject + "]"},
      {"SaveNote", "[" + deepObject + "]"},
      {"OpenPullRequest", "[{\"repository\":" + deepObject + ",\"number\":1}]"},
      {"GetSession", nested},
  };
  for (const auto& [op, args] : cases) {
    Answer a = page.call(op, args);
    EXPECT_FALSE(a.ok) << op;
  }
  // The same nesting in the posted message around the arguments.
  for (const std::string& deep : {nested, deepObject}) {
    std::string message = R"({"token":"page-token","kind":"call","name":"GetSession","extra":)" +
                          deep + R"(,"args":"[\"s\"]"})";
    auto m = shell::parsePageMessage(message, kPageToken);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "malformed page message");
  }
}

}  // namespace
}  // namespace tamberlow::app

namespace tamberlow::app {
namespace {

// Text far past every bound (1 MiB) in each text argument the page passes, one at a time: the
// call is refused (or, for a discard, has nothing to do) with a short answer, in bounded time,
// and nothing is stored.
TEST(HostileCallsTest, TextFarPastItsBoundGetsAShortAnswer) {
  TwoSessions w;
  Page page(w.env);
  std::vector<std::pair<std::string, std::string>> vars = w.vars();
  vars.insert(vars.begin(), {"@BIG", jsonText(std::string(1 << 20, 'x'))});
  struct BigRow {
    std::string op;
    std::string args;       // "@BIG" stands for the text
    bool answered = false;  // a call with nothing to refuse
  };
  const std::vector<BigRow> rows = {
      {"ListAccessibleRepositories", R"([{"account":@BIG}])"},
      {"ListAccessibleRepositories", R"([{"account":"acme","query":@BIG}])"},
      {"RefreshAccessibleRepositories", R"([{"account":@BIG}])"},
      {"RefreshAccessibleRepositories", R"([{"account":"acme","syncId":@BIG}])"},
      {"RefreshAccessibleRepositories", R"([{"account":"acme","cursor":@BIG}])"},
      {"ListCachedOwnerRepositories", "[@BIG]"},
      {"RefreshOwnerRepositories", R"([{"owner":@BIG}])"},
      {"RefreshOwnerRepositories", R"([{"owner":"acme","cursor":@BIG}])"},
      {"SearchOwnerRepositories", R"([{"owner":@BIG,"query":"x"}])"},
      {"SearchOwnerRepositories", R"([{"owner":"acme","query":@BIG}])"},
      {"SearchOwnerRepositories", R"([{"owner":"acme","query":"x","cursor":@BIG}])"},
      {"SaveSelections", R"([[{"kind":@BIG,"key":"acme","enabled":true}]])"},
      {"SaveSelections", R"([[{"kind":"organization","key":@BIG,"enabled":true}]])"},
      {"RefreshSourceAccess", R"([[{"login":@BIG}]])"},
      {"RefreshSourceAccess", R"([[{"login":"acme","name":@BIG}]])"},
      {"RefreshSourceAccess", R"([[{"login":"acme","avatarUrl":@BIG}]])"},
      {"RefreshSourceAccess", R"([[{"login":"acme","ssoUrl":@BIG}]])"},
      {"OpenPullRequest", R"([{"repository":{"host":@BIG,"owner":"Octo","name":"W"},"number":7}])"},
      {"OpenPullRequest", R"([{"repository":{"owner":@BIG,"name":"W"},"number":7}])"},
      {"OpenPullRequest", R"([{"repository":{"owner":"Octo","name":@BIG},"number":7}])"},
      {"OpenPullRequest",
       R"([{"repository":{"owner":"Octo","name":"W","cloneUrl":@BIG},"number":7}])"},
      {"OpenPullRequest",
       R"([{"repository":{"owner":"Octo","name":"W","databaseId":@BIG},"number":7}])"},
      {"QueueInboxAnalysis", R"([{"repository":{"owner":@BIG,"name":"W"},"number":7}])"},
      {"RefreshPullRequestContext", "[@BIG]"},
      {"GetSession", "[@BIG]"},
      {"GetChangedFiles", "[@BIG]"},
      {"GetDiff", R"(["@A",@BIG])"},
      {"GetFile", R"(["@A",@BIG,"head"])"},
      {"GetFile", R"(["@A","a.txt",@BIG])"},
      {"SetChapterStatus", R"(["@A",@BIG,"reviewed"])"},
      {"SetChapterStatus", R"(["@A","c1",@BIG])"},
      {"SetJudgmentDecision", R"(["@A",@BIG,"accepted",""])"},
      {"SetJudgmentDecision", R"(["@A","f1",@BIG,""])"},
      {"SetJudgmentDecision", R"(["@A","f1","accepted",@BIG])"},
      {"SaveNote", R"([{"id":@BIG,"sessionId":"@A","body":"b"}])"},
      {"SaveNote", R"([{"sessionId":"@A","chapterId":@BIG,"body":"b"}])"},
      {"SaveNote", R"([{"sessionId":"@A","body":@BIG}])"},
      {"DeleteNote", "[@BIG]"},
      {"SaveDraftComment", R"([{"id":@BIG,"sessionId":"@A","kind":"general","body":"b"}])"},
      {"SaveDraftComment", R"([{"sessionId":"@A","chapterId":@BIG,"kind":"general","body":"b"}])"},
      {"SaveDraftComment", R"([{"sessionId":"@A","kind":@BIG,"body":"b"}])"},
      {"SaveDraftComment", R"([{"sessionId":"@A","kind":"general","body":@BIG}])"},
      {"SaveDraftComment",
       R"([{"sessionId":"@A","kind":"inline","body":"b","path":@BIG,"line":2,"side":"RIGHT"}])"},
      {"SaveDraftComment",
       R"([{"sessionId":"@A","kind":"inline","body":"b","path":"a.txt","line":2,"side":@BIG}])"},
      {"SaveDraftComment",
       R"([{"sessionId":"@A","kind":"inline","body":"b","path":"a.txt","startLine":1,"startSide":@BIG,"line":2,"side":"RIGHT"}])"},
      {"DeleteDraftComment", "[@BIG]"},
      {"GetRevisionDelta", "[@BIG]"},
      {"SaveAnalysisDefaults", R"([{"harness":@BIG}])"},
      {"SaveAnalysisDefaults", R"([{"harness":"codex","model":@BIG}])"},
      {"SaveAnalysisDefaults", R"([{"harness":"codex","model":"m","reasoning":@BIG}])"},
      {"StartAnalysis", "[@BIG]"},
      {"StartAnalysisWithProfile", R"(["@A",{"profile":{"harness":@BIG}}])"},
      {"StartAnalysisWithProfile", R"(["@A",{"profile":{"harness":"codex","model":@BIG}}])"},
      {"StartAnalysisWithProfile",
       R"(["@A",{"profile":{"harness":"codex","model":"m","reasoning":@BIG}}])"},
      {"CancelOperation", "[@BIG]"},
      {"GetActiveAnalysisOperation", "[@BIG]"},
      {"PrepareReview", R"(["@A",[@BIG],"COMMENT"])"},
      {"PrepareReview", R"(["@A",["@dA"],@BIG])"},
      {"PreparePublish", R"(["@A",[@BIG]])"},
      {"DiscardPublishPreview", "[@BIG]", true},
      {"ConfirmPublish", R"([@BIG,"d"])"},
      {"ConfirmPublish", R"(["t",@BIG])"},
      {"PrepareThreadReply", R"(["@A",1,@BIG])"},
      {"DiscardThreadReplyPreview", "[@BIG]", true},
      {"ConfirmThreadReply", R"([@BIG,"d"])"},
      {"ConfirmThreadReply", R"(["t",@BIG])"},
      {"ArchiveSession", "[@BIG]"},
      {"RestoreSession", "[@BIG]"},
      {"DeleteArchivedSession", "[@BIG]"},
      {"SetUpdateChannel", "[@BIG]"},
  };
  for (const BigRow& row : rows) {
    SCOPED_TRACE(row.op + " " + row.args);
    const std::string before = storeState(w.env, w.sessions());
    Answer a = page.call(row.op, fill(row.args, vars));
    EXPECT_EQ(a.ok, row.answered) << base::cutInput(a.text);
    EXPECT_LE(a.text.size(), 1200u) << base::cutInput(a.text);
    EXPECT_EQ(storeState(w.env, w.sessions()), before) << "changed the store";
  }
}

}  // namespace
}  // namespace tamberlow::app
