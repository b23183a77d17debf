// The review operations as the page calls them: by name, with JSON arguments, through the table
// the window shell binds.
#include <gtest/gtest.h>

#include "app/operations.h"
#include "testing/app_review_env.h"

namespace tamberlow::app {
namespace {

using base::json::Value;
using testing::GitOrigin;
using testing::ReviewAppEnv;

TEST(ReviewOperationsTest, TheThirteenOperationsAnswerJSON) {
  ReviewAppEnv env;
  env.pullRequest(
      7, [](GitOrigin& o) { o.write("a.txt", "one\n"); },
      [](GitOrigin& o) { o.write("a.txt", "one\ntwo\n"); });
  shell::Operations ops = appOperations(*env.app);
  auto call = [&](const std::string& name, std::string_view args) -> Value {
    auto it = ops.find(name);
    if (it == ops.end()) {
      ADD_FAILURE() << "not bound: " << name;
      return Value();
    }
    auto r = it->second(*base::json::parse(args));
    EXPECT_TRUE(r) << name << ": " << r.error().text();
    return r ? *r : Value();
  };

  Value session = call("OpenPullRequest",
                       R"([{"repository":{"host":"github.com","owner":"Octo","name":"Widgets"},)"
                       R"("number":7}])");
  std::string id = session["id"].get<std::string>();
  EXPECT_EQ(session["status"], "preparing");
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
  EXPECT_EQ(call("DeleteNote", "[\"" + note["id"].get<std::string>() + "\"]"), Value(nullptr));
  Value comment = call("SaveDraftComment", R"([{"sessionId":)" + quoted +
                                               R"(,"kind":"inline","body":"here","path":"a.txt",)"
                                               R"("startLine":null,"line":2,"side":"RIGHT"}])");
  EXPECT_EQ(comment["status"], "draft");
  EXPECT_EQ(comment["line"], 2);
  EXPECT_EQ(call("DeleteDraftComment", "[\"" + comment["id"].get<std::string>() + "\"]"),
            Value(nullptr));
  EXPECT_EQ(call("GetRevisionDelta", "[" + quoted + "]")["reason"],
            "The analysis matches the current revision.");

  env.publishContext(7, session["headSha"].get<std::string>(), testing::FakeAnswer::ok("[[]]"));
  EXPECT_EQ(
      call("RefreshPullRequestContext", "[" + quoted + "]")["pullRequest"]["checkRuns"][0]["name"],
      "build");

  auto failed = ops["GetDiff"](*base::json::parse("[" + quoted + R"(, "b.txt"])"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "file is not part of this pull request");
  auto wrong = ops["SaveNote"](*base::json::parse(R"([{"body":5}])"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().text().starts_with("decode SaveNote arguments: "));
}

}  // namespace
}  // namespace tamberlow::app
