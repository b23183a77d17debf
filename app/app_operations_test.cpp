// The review operations as the page calls them: by name, with JSON arguments, through the table
// the window shell binds.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/operations.h"
#include "internal/base/text.h"
#include "testing/app_review_env.h"

namespace tamberlow::app {
namespace {

using base::json::Value;
using testing::GitOrigin;
using testing::ReviewAppEnv;

// Runs one session through its life in a fixed order: the ID that OpenPullRequest returns goes
// into each later call, and the IDs from SaveNote and SaveDraftComment go into the matching
// deletes. Moving a delete ahead of its save, or anything ahead of the opening, leaves it without
// an ID to pass.
TEST(ReviewOperationsTest, TheThirteenOperationsAnswerJSON) {
  ReviewAppEnv env;
  env.pullRequest(
      7, [](GitOrigin& o) { o.write("a.txt", "one\n"); },
      [](GitOrigin& o) { o.write("a.txt", "one\ntwo\n"); });
  shell::Operations ops = appOperations(*env.app);
  // Looks the name up with find, since operator[] on a map would add an empty entry for a misspelt
  // name. On failure it records the error and returns a null value, so the caller carries on to
  // its own comparison.
  auto call = [&](const std::string& name, std::string_view args) -> Value {
    auto it = ops.find(name);
    if (it == ops.end()) {
      ADD_FAILURE() << "not bound: " << name;
      return Value();
    }
    // The parse result is dereferenced unchecked, so the argument text given to this helper has to
    // be valid JSON.
    auto r = it->second(*base::json::parse(args));
    EXPECT_TRUE(r) << name << ": " << r.error().text();
    return r ? *r : Value();
  };

  Value session = call("OpenPullRequest",
                       R"([{"repository":{"host":"github.com","owner":"Octo","name":"Widgets"},)"
                       R"("number":7}])");
  std::string id = session["id"].get<std::string>();
  EXPECT_EQ(session["status"], "preparing");
  // The ID is put between quotes without escaping, which works only while IDs hold no quote or
  // backslash.
  std::string quoted = "\"" + id + "\"";
  EXPECT_EQ(call("GetSession", "[" + quoted + "]")["id"], id);
  EXPECT_EQ(call("GetChangedFiles", "[" + quoted + "]")[0]["path"], "a.txt");
  EXPECT_EQ(call("GetDiff", "[" + quoted + R"(, "a.txt"])")["file"]["path"], "a.txt");
  EXPECT_EQ(call("GetFile", "[" + quoted + R"(, "a.txt", "head"])")["content"], "one\ntwo\n");
  EXPECT_EQ(
      call("SetChapterStatus", "[" + quoted + R"(, "c1", "reviewed"])")["progress"]["reviewed"], 1);
  EXPECT_EQ(call("SetJudgmentDecision",
                 "[" + quoted + R"(, "f1", "concern", "because"])")["decisions"][0]["findingId"],
            "f1");
  Value note = call("SaveNote", R"([{"sessionId":)" + quoted + R"(,"body":"a note"}])");
  EXPECT_EQ(note["body"], "a note");
  // A successful delete answers JSON null, which is also what the helper returns after a failure;
  // the EXPECT_TRUE inside the helper is what tells the two apart.
  EXPECT_EQ(call("DeleteNote", "[\"" + note["id"].get<std::string>() + "\"]"), Value(nullptr));
  // A one-line comment: startLine is null and line is 2. Null is accepted here because it is a
  // member of a record, not an argument of its own.
  Value comment = call("SaveDraftComment", R"([{"sessionId":)" + quoted +
                                               R"(,"kind":"inline","body":"here","path":"a.txt",)"
                                               R"("startLine":null,"line":2,"side":"RIGHT"}])");
  EXPECT_EQ(comment["status"], "draft");
  EXPECT_EQ(comment["line"], 2);
  EXPECT_EQ(call("DeleteDraftComment", "[\"" + comment["id"].get<std::string>() + "\"]"),
            Value(nullptr));
  EXPECT_EQ(call("GetRevisionDelta", "[" + quoted + "]")["reason"],
            "The analysis matches the current revision.");

  // The published context is tied to the session's own head SHA and has to be in place before the
  // refresh below asks for it.
  env.publishContext(7, session["headSha"].get<std::string>(), testing::FakeAnswer::ok("[[]]"));
  EXPECT_EQ(
      call("RefreshPullRequestContext", "[" + quoted + "]")["pullRequest"]["checkRuns"][0]["name"],
      "build");

  // The failing calls go to the table directly, because the helper would report their errors as
  // test failures. The file b.txt was written in neither revision.
  auto failed = ops["GetDiff"](*base::json::parse("[" + quoted + R"(, "b.txt"])"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "file is not part of this pull request");
  // The argument is an object, so it gets past the check of its kind and fails on the number in
  // "body" while being decoded. That path has its own wording, and only its prefix is compared.
  auto wrong = ops["SaveNote"](*base::json::parse(R"([{"body":5}])"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().text().starts_with("decode SaveNote arguments: "));
}

// The JSON kind of each bound operation's arguments, in order: "s" a string, "i" an integer,
// "l" a list, "o" an object.
const std::map<std::string, std::string>& argumentKinds() {
  // One character per argument: "sls" for PrepareReview means a string, a list and a string, and
  // an empty text means no arguments. A newly bound operation needs a row here, or the comparison
  // of names in the test below fails.
  static const std::map<std::string, std::string> kinds = {
      {"OpenThirdPartyNotices", ""},
      {"Bootstrap", ""},
      {"RefreshEnvironment", ""},
      {"RefreshAccount", ""},
      {"ListSources", ""},
      {"RefreshSourceAccess", "l"},
      {"RefreshSelectedRepositories", ""},
      {"ListAccessibleRepositories", "o"},
      {"RefreshAccessibleRepositories", "o"},
      {"ListCachedOwnerRepositories", "s"},
      {"RefreshOwnerRepositories", "o"},
      {"SearchOwnerRepositories", "o"},
      {"SaveSelections", "l"},
      {"RefreshInbox", ""},
      {"OpenPullRequest", "o"},
      {"RefreshPullRequestContext", "s"},
      {"GetSession", "s"},
      {"GetChangedFiles", "s"},
      {"GetDiff", "ss"},
      {"GetFile", "sss"},
      {"SetChapterStatus", "sss"},
      {"SetJudgmentDecision", "ssss"},
      {"SaveNote", "o"},
      {"DeleteNote", "s"},
      {"SaveDraftComment", "o"},
      {"DeleteDraftComment", "s"},
      {"GetRevisionDelta", "s"},
      {"GetAnalysisConfiguration", ""},
      {"RefreshAnalysisHarnesses", ""},
      {"SaveAnalysisDefaults", "o"},
      {"StartAnalysis", "s"},
      {"StartAnalysisWithProfile", "so"},
      {"QueueInboxAnalysis", "o"},
      {"CancelOperation", "s"},
      {"GetActiveAnalysisOperation", "s"},
      {"PrepareReview", "sls"},
      {"PreparePublish", "sl"},
      {"DiscardPublishPreview", "s"},
      {"ConfirmPublish", "ss"},
      {"PrepareThreadReply", "sis"},
      {"DiscardThreadReplyPreview", "s"},
      {"ConfirmThreadReply", "ss"},
      {"GetArchiveRetentionDays", ""},
      {"SetArchiveRetentionDays", "i"},
      {"ListArchivedSessions", ""},
      {"ArchiveSession", "s"},
      {"RestoreSession", "s"},
      {"DeleteArchivedSession", "s"},
      {"GetUpdateStatus", ""},
      {"CheckForUpdates", ""},
      {"DismissUpdate", ""},
      {"SetUpdateChannel", "s"},
      {"InstallUpdate", ""},
  };
  return kinds;
}

// Gives a value that is right in kind only: "x" names nothing that exists, and lists and objects
// are empty. A letter other than s, i or l counts as an object, as it does in wordsOf.
Value sampleOf(char kind) {
  switch (kind) {
    case 's':
      return "x";
    case 'i':
      return 1;
    case 'l':
      return Value::array();
    default:
      return Value::object();
  }
}

// These words are compared exactly with the end of the refusal, so they have to change together
// with the operations' messages.
std::string wordsOf(char kind) {
  switch (kind) {
    case 's':
      return "a string";
    case 'i':
      return "an integer";
    case 'l':
      return "a list";
    default:
      return "an object";
  }
}

TEST(OperationArgumentsTest, EveryOperationRefusesNullMissingExtraAndWronglyTypedArguments) {
  ReviewAppEnv env;
  shell::Operations ops = appOperations(*env.app);
  // Comparing both sets of names catches an operation bound but not listed as well as one listed
  // but not bound. It is an ASSERT because ops.at would throw below for a name that is not bound.
  std::set<std::string> bound;
  for (const auto& [name, fn] : ops) bound.insert(name);
  std::set<std::string> listed;
  for (const auto& [name, kinds] : argumentKinds()) listed.insert(name);
  ASSERT_EQ(bound, listed) << "the table lists every bound operation";

  // One value or more of each kind, so each argument meets six wrong ones and skips one. An
  // integer argument skips -3 but still refuses 1.5; null matches no kind and is therefore tried
  // everywhere.
  const std::vector<Value> wrongValues = {nullptr,        true,           1.5, -3, "x",
                                          Value::array(), Value::object()};
  auto sameKind = [](const Value& v, char kind) {
    switch (kind) {
      case 's':
        return v.is_string();
      case 'i':
        return v.is_number_integer();
      case 'l':
        return v.is_array();
      default:
        return v.is_object();
    }
  };
  size_t cases = 0;
  for (const auto& [name, kinds] : argumentKinds()) {
    SCOPED_TRACE(name);
    const size_t n = kinds.size();
    // The well-formed list is only a base for spoiled copies and is never passed itself, since
    // that would really run operations such as InstallUpdate.
    Value good = Value::array();
    for (char k : kinds) good.push_back(sampleOf(k));
    auto plural = [](size_t k) { return k == 1 ? "" : "s"; };

    // One more argument, and (where it takes any) one fewer.
    Value extra = good;
    // The surplus argument is null, which shows that a trailing null still counts: Bootstrap given
    // [null] must answer "Bootstrap takes 0 arguments, got 1".
    extra.push_back(nullptr);
    auto r = ops.at(name)(extra);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              fmt::format("{} takes {} argument{}, got {}", name, n, plural(n), n + 1));
    ++cases;
    if (n > 0) {
      Value fewer = good;
      fewer.erase(fewer.size() - 1);
      r = ops.at(name)(fewer);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(),
                fmt::format("{} takes {} argument{}, got {}", name, n, plural(n), n - 1));
      // A bare null in place of the list counts as no arguments, hence "got 0". That is a wrong
      // count only for operations that take some, so the check sits inside this branch.
      r = ops.at(name)(Value(nullptr));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), fmt::format("{} takes {} argument{}, got 0", name, n, plural(n)));
      cases += 2;
    }
    // Each argument in turn null or of another kind, the others well formed.
    for (size_t i = 0; i < n; ++i) {
      for (const Value& wrong : wrongValues) {
        if (sameKind(wrong, kinds[i])) continue;
        Value args = good;
        // Only this position is spoiled, so the message can be tied to it; positions in messages
        // start at 1, hence i + 1.
        args[i] = wrong;
        r = ops.at(name)(args);
        ASSERT_FALSE(r) << base::json::dump(args);
        EXPECT_EQ(r.error().text(),
                  fmt::format("{}: argument {} must be {}", name, i + 1, wordsOf(kinds[i])))
            << base::json::dump(args);
        ++cases;
      }
    }
  }
  // A floor against loops that quietly skip their work. GetDiff alone, with "ss", adds 15: one for
  // the surplus argument, two for too few, and six wrong values for each of its two arguments.
  EXPECT_GT(cases, 300u);
}

// Stores values that differ from the defaults first. If null were read as an empty list or as
// zero, the selection would vanish and the 30 days would become 0, and the reads at the end would
// show it.
TEST(OperationArgumentsTest, ANullArgumentChangesNothing) {
  ReviewAppEnv env;
  shell::Operations ops = appOperations(*env.app);
  ASSERT_TRUE(env.app->sources().SaveSelections({{"organization", "acme", true}}));
  ASSERT_TRUE(env.app->archive().SetArchiveRetentionDays(30));

  auto emptied = ops.at("SaveSelections")(*base::json::parse("[null]"));
  ASSERT_FALSE(emptied);
  EXPECT_EQ(emptied.error().text(), "SaveSelections: argument 1 must be a list");
  auto off = ops.at("SetArchiveRetentionDays")(*base::json::parse("[null]"));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "SetArchiveRetentionDays: argument 1 must be an integer");

  // Reads the selections from the store, so the check covers what was kept and not just what the
  // operation answered.
  auto selections = env.app->storeForTest().ListSelections(base::Context::background());
  ASSERT_TRUE(selections);
  ASSERT_EQ(selections->size(), 1u);
  EXPECT_EQ((*selections)[0].Key, "acme");
  auto days = env.app->archive().GetArchiveRetentionDays();
  ASSERT_TRUE(days);
  EXPECT_EQ(*days, 30);
  // A member of a record still reads null as its default.
  auto member = ops.at("SaveSelections")(
      *base::json::parse(R"([[{"kind":"organization","key":"beta","enabled":null}]])"));
  EXPECT_TRUE(member) << member.error().text();
}

// Exactly 256 bytes, the greatest length an ID may have, so it passes the check of its form and
// reaches the session lookup.
std::string edgeID() { return std::string(256, 'e'); }

// Every string "@" in the value replaced by the ID.
void putID(Value& v, const std::string& id) {
  // Only a string that is exactly "@" is replaced; a longer text containing the sign stays, and so
  // do object keys.
  if (v.is_string() && v.get<std::string>() == "@") {
    v = id;
  } else if (v.is_structured()) {
    // Goes into lists and objects alike, by reference, so a placeholder inside a nested list such
    // as ["s1", ["@"]] is changed in place.
    for (Value& item : v) putID(item, id);
  }
}

// No session is ever opened here, so "s1" does not exist. Expecting "invalid chapter ID" for a bad
// chapter under "s1" therefore also fixes the order: the form of every ID is checked before a
// missing session is reported.
TEST(OperationArgumentsTest, IDsFromThePageAreAtMost256BytesOfPrintableText) {
  ReviewAppEnv env;
  shell::Operations ops = appOperations(*env.app);
  struct Case {
    std::string op;
    std::string args;  // "@" stands for the ID
    // The word that the refusal must contain; it shows which of several IDs in one call was
    // refused.
    std::string kind;
  };
  const Case cases[] = {
      {"RefreshPullRequestContext", R"(["@"])", "session"},
      {"GetSession", R"(["@"])", "session"},
      {"GetChangedFiles", R"(["@"])", "session"},
      {"GetDiff", R"(["@", "a.txt"])", "session"},
      {"GetFile", R"(["@", "a.txt", "head"])", "session"},
      {"SetChapterStatus", R"(["@", "c1", "reviewed"])", "session"},
      {"SetChapterStatus", R"(["s1", "@", "reviewed"])", "chapter"},
      {"SetJudgmentDecision", R"(["@", "f1", "concern", ""])", "session"},
      {"SetJudgmentDecision", R"(["s1", "@", "concern", ""])", "judgment"},
      {"SaveNote", R"([{"id":"@","sessionId":"s1","body":"b"}])", "note"},
      {"SaveNote", R"([{"sessionId":"@","body":"b"}])", "session"},
      {"SaveNote", R"([{"sessionId":"s1","chapterId":"@","body":"b"}])", "chapter"},
      {"DeleteNote", R"(["@"])", "note"},
      {"SaveDraftComment", R"([{"id":"@","sessionId":"s1","kind":"general","body":"b"}])", "draft"},
      {"SaveDraftComment", R"([{"sessionId":"@","kind":"general","body":"b"}])", "session"},
      {"SaveDraftComment", R"([{"sessionId":"s1","chapterId":"@","kind":"general","body":"b"}])",
       "chapter"},
      {"DeleteDraftComment", R"(["@"])", "draft"},
      {"GetRevisionDelta", R"(["@"])", "session"},
      {"StartAnalysis", R"(["@"])", "session"},
      {"StartAnalysisWithProfile", R"(["@", {}])", "session"},
      {"CancelOperation", R"(["@"])", "operation"},
      {"GetActiveAnalysisOperation", R"(["@"])", "session"},
      {"PrepareReview", R"(["@", [], "COMMENT"])", "session"},
      {"PrepareReview", R"(["s1", ["d1", "@"], "COMMENT"])", "draft"},
      {"PreparePublish", R"(["@", []])", "session"},
      {"PreparePublish", R"(["s1", ["@"]])", "draft"},
      {"PrepareThreadReply", R"(["@", 1, "b"])", "session"},
      {"ArchiveSession", R"(["@"])", "session"},
      {"RestoreSession", R"(["@"])", "session"},
      {"DeleteArchivedSession", R"(["@"])", "session"},
  };
  const std::string edge(256, 'f');
  // In order: one byte over the limit, 10 MiB, a line feed, a NUL, an escape sequence and a byte
  // that is not valid UTF-8. The NUL text is given its length of 3, since it would otherwise end
  // after "a".
  const std::vector<std::string> refused = {
      edge + "f", std::string(10 << 20, 'f'), "a\nb", std::string("a\0b", 3), "\x1b[2J", "bad\xff"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.args);
    const std::string invalid = "invalid " + c.kind + " ID";
    Value args = *base::json::parse(c.args);
    putID(args, edge);
    auto r = ops.at(c.op)(args);
    // An ID at the limit may still fail for another reason, such as a session that does not exist.
    // Only the complaint about its form would be wrong.
    if (!r) {
      EXPECT_NE(r.error().text(), invalid);
    }
    for (const std::string& id : refused) {
      // Parsed afresh each time, because putID has overwritten the placeholder and a second call
      // would find nothing to replace.
      args = *base::json::parse(c.args);
      putID(args, id);
      r = ops.at(c.op)(args);
      // Only the first 20 bytes are printed, since one of the IDs is 10 MiB long.
      ASSERT_FALSE(r) << base::quote(id.substr(0, 20));
      EXPECT_EQ(r.error().text(), invalid);
    }
  }
}

// A write that reached the database without its session could fail there with a constraint error.
// The page must get the plain reason, whatever context stands before it, and none of the
// database's wording.
TEST(OperationArgumentsTest, WritesToAMissingSessionSayTheSessionIsNotFound) {
  ReviewAppEnv env;
  shell::Operations ops = appOperations(*env.app);
  const std::string cases[] = {
      R"(SetChapterStatus ["@", "c1", "reviewed"])",
      R"(SetJudgmentDecision ["@", "f1", "concern", "why"])",
      R"(SaveNote [{"sessionId":"@","body":"b"}])",
      R"(SaveDraftComment [{"sessionId":"@","kind":"general","body":"b"}])",
  };
  for (const std::string& c : cases) {
    // An empty ID, an ordinary one and the longest one allowed; all three must get as far as the
    // lookup and not be called invalid.
    for (const std::string& id : {std::string(), std::string("0123456789abcdef"), edgeID()}) {
      SCOPED_TRACE(c + " with " + base::quote(id));
      // The text before the first space is the operation and the rest is its JSON arguments, which
      // may contain spaces of their own.
      std::string op = c.substr(0, c.find(' '));
      Value args = *base::json::parse(c.substr(c.find(' ') + 1));
      putID(args, id);
      auto r = ops.at(op)(args);
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().text(), ::testing::EndsWith("session not found"));
      EXPECT_THAT(r.error().text(), ::testing::Not(::testing::HasSubstr("constraint")));
    }
  }
}

TEST(OperationArgumentsTest, FileAndDiffPathsAreAtMost4096BytesAndRefusedBeforeAnyTool) {
  ReviewAppEnv env;
  env.pullRequest(
      7, [](GitOrigin& o) { o.write("a.txt", "one\n"); },
      [](GitOrigin& o) { o.write("a.txt", "one\ntwo\n"); });
  domain::ReviewSession session = env.open(7);
  ASSERT_TRUE(env.app->sessions().GetChangedFiles(session.ID));
  shell::Operations ops = appOperations(*env.app);
  const std::string refusal = "file path is longer than 4096 bytes";
  for (const std::string op : {"GetDiff", "GetFile"}) {
    SCOPED_TRACE(op);
    auto args = [&](const std::string& path) {
      Value a = Value::array({session.ID, path});
      // GetFile takes a third argument. Without it the call would be refused for its argument
      // count before the path was looked at.
      if (op == "GetFile") a.push_back("head");
      return a;
    };
    // "d/" and 4094 more bytes make exactly 4096, so this path is refused only because it is not
    // in the pull request; one more byte makes 4097 and brings the length refusal.
    const std::string edge = "d/" + std::string(4094, 'p');
    auto r = ops.at(op)(args(edge));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text(), refusal);
    for (const std::string& path : {edge + "p", std::string(10 << 20, 'p')}) {
      // Counted just before the call, so an equal count afterwards shows that the refusal came
      // before any git run.
      size_t runs = env.gitRuns().size();
      r = ops.at(op)(args(path));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), refusal);
      EXPECT_EQ(env.gitRuns().size(), runs) << "no git run for a refused path";
    }
  }
}

}  // namespace
}  // namespace tamberlow::app
