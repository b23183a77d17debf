// The context-server mode: its command line and exit statuses, and the real executable over
// pipes through a whole session, a failed start, and the end of its input while git runs.
#include "app/context_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/context_fixture.h"
#include "testing/fake_tool.h"
#include "testing/temp_dir.h"

namespace tamberlow::app {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

const std::string kUsage =
    "context-server requires --data-root, --bundle, and --digest with no extra arguments\n";
// The usage says who starts the server and spells the options as the complaints do.
const std::string kOptionList =
    "Usage: tamberlow context-server --data-root <folder> --bundle <folder> --digest <hex>\n"
    "The read-only context server of one analysis. The agent tools start it themselves when\n"
    "Tamberlow runs an analysis; it is not meant to be run by hand.\n"
    "Options:\n"
    "  --bundle <folder>     absolute finalized analysis bundle\n"
    "  --data-root <folder>  absolute Tamberlow data root\n"
    "  --digest <hex>        expected analysis bundle manifest digest\n";
const std::string kDigest(64, 'a');

struct Outcome {
  int status;
  std::string err;
};

Outcome run(const std::vector<std::string>& args) {
  FILE* err = std::tmpfile();
  FILE* out = std::tmpfile();
  FILE* in = std::tmpfile();
  int status = runContextServer(args, in, out, err);
  std::rewind(err);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, err)) > 0) text.append(buf, n);
  // Nothing but protocol lines ever goes to the output.
  EXPECT_EQ(std::ftell(out), 0);
  std::fclose(err);
  std::fclose(out);
  std::fclose(in);
  return {status, text};
}

TEST(ContextServerCommandLine, UsageErrorsExitWithTwo) {
  const std::string data = "/nonexistent/data";
  const std::string bundle = "/nonexistent/data/cache/analysis-bundles/bundle-x";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, kUsage},
      {"digest of 63 characters",
       {"--data-root", data, "--bundle", bundle, "--digest", std::string(63, 'a')},
       kUsage},
      {"digest of 65 characters",
       {"--data-root", data, "--bundle", bundle, "--digest", std::string(65, 'a')},
       kUsage},
      {"digest not hexadecimal",
       {"--data-root", data, "--bundle", bundle, "--digest", std::string(64, 'g')},
       kUsage},
      {"extra positional argument",
       {"--data-root", data, "--bundle", bundle, "--digest", kDigest, "extra"},
       kUsage},
      {"options after a positional argument",
       {"--data-root", data, "extra", "--bundle", bundle, "--digest", kDigest},
       kUsage},
      {"argument after the terminator",
       {"--data-root", data, "--bundle", bundle, "--digest", kDigest, "--", "x"},
       kUsage},
      {"lone dash", {"--data-root", data, "--bundle", bundle, "--digest", kDigest, "-"}, kUsage},
      {"relative data root",
       {"--data-root", "data", "--bundle", bundle, "--digest", kDigest},
       kUsage},
      {"empty data root", {"--data-root=", "--bundle", bundle, "--digest", kDigest}, kUsage},
      {"relative bundle",
       {"--data-root", data, "--bundle", "bundle-x", "--digest", kDigest},
       kUsage},
      {"missing bundle", {"--data-root", data, "--digest", kDigest}, kUsage},
      {"help", {"-h"}, kOptionList + kUsage},
      {"long help", {"--help", "--data-root", data}, kOptionList + kUsage},
      {"unknown option",
       {"--data-root", data, "--verbose"},
       "flag provided but not defined: --verbose\n" + kOptionList + kUsage},
      {"unknown option with a value",
       {"-port=8080"},
       "flag provided but not defined: --port\n" + kOptionList + kUsage},
      {"missing value",
       {"--bundle", bundle, "--digest", kDigest, "--data-root"},
       "flag needs an argument: --data-root\n" + kOptionList + kUsage},
      {"three dashes",
       {"---data-root", data},
       "bad flag syntax: ---data-root\n" + kOptionList + kUsage},
      {"dash and equals", {"-=x"}, "bad flag syntax: -=x\n" + kOptionList + kUsage},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

TEST(ContextServerCommandLine, AcceptedFormsReachTheOpeningAndItsFailureExitsWithOne) {
  testing::TempDir dir;
  const std::string data = dir.join("data");
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0770), 0);
  const std::string bundle = data + "/cache/analysis-bundles/bundle-x";
  const std::string failed =
      "context-server initialization failed: data root is unavailable or writable by other "
      "users\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--data-root", data, "--bundle", bundle, "--digest", kDigest},
           {"-data-root", data, "-bundle", bundle, "-digest", kDigest},
           {"--data-root=" + data, "-bundle=" + bundle, "--digest=" + std::string(64, 'F')},
           {"--digest", "0", "--data-root", data, "--bundle", bundle, "--digest", kDigest},
           {"--data-root", data, "--bundle", bundle, "--digest", kDigest, "--"},
       }) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, failed) << args[0];
  }
  // An option's value may itself begin with a dash.
  Outcome dashed =
      run({"--data-root", data, "--bundle", bundle, "--digest", kDigest, "--data-root", "-x"});
  EXPECT_EQ(dashed.status, 2);
  EXPECT_EQ(dashed.err, kUsage);
}

// --- The real executable -----------------------------------------------------------------

Json message(int id, const std::string& method, Json params = nullptr) {
  Json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

Json toolCall(int id, const std::string& tool, Json args) {
  return message(id, "tools/call", {{"name", tool}, {"arguments", std::move(args)}});
}

class Session {
 public:
  Session(const testing::ContextFixture& fx, std::vector<std::string> env = {})
      : server_(TAMBERLOW_EXECUTABLE, fx.commandLine(), env.empty() ? fx.environment() : env) {}
  Json ask(const Json& request) {
    server_.send(request.dump());
    std::optional<std::string> line = server_.readLine();
    if (!line) {
      ADD_FAILURE() << "no reply to " << request.dump() << "\n" << server_.errorOutput();
      return Json();
    }
    return Json::parse(*line);
  }
  testing::ServerProcess& process() { return server_; }

 private:
  testing::ServerProcess server_;
};

TEST(ContextServerProcess, AScriptedSessionOverPipes) {
  testing::TempDir dir;
  testing::ContextFixture fx(dir.path());
  Session s(fx);

  Json init = s.ask(message(0, "initialize",
                            {{"protocolVersion", "2025-11-25"},
                             {"capabilities", Json::object()},
                             {"clientInfo", {{"name", "script"}, {"version", "1"}}}}));
  EXPECT_EQ(init["id"], 0);
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "tamberlow-context");
  s.process().send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(s.ask(message(1, "server/discover"))["error"]["code"], -32601);
  Json tools = s.ask(message(2, "tools/list"));
  ASSERT_EQ(tools["result"]["tools"].size(), 6u);

  Json changes = s.ask(toolCall(3, "list_changes", Json::object()));
  ASSERT_EQ(changes["result"]["isError"], false) << changes.dump();
  const Json& listed = changes["result"]["structuredContent"]["changes"];
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[4]["path"], "src/upload.go");

  // The long patch page by page until hasMore is false.
  std::string patch;
  int64_t cursor = 0;
  int pages = 0;
  for (int id = 4;; ++id) {
    Json page = s.ask(toolCall(id, "read_diff", {{"fileId", "f000005"}, {"cursor", cursor}}));
    const Json& out = page["result"]["structuredContent"];
    ASSERT_EQ(page["result"]["isError"], false) << page.dump();
    patch += out["content"].get<std::string>();
    ++pages;
    if (!out["hasMore"].get<bool>()) break;
    cursor = out["nextCursor"];
  }
  EXPECT_EQ(pages, 7);
  EXPECT_EQ(static_cast<int64_t>(patch.size()), listed[4]["diff"]["bytes"].get<int64_t>());
  EXPECT_THAT(patch, HasSubstr("+line 300 of the upload module, now retried twice\n"));

  Json meta = s.ask(toolCall(20, "read_pr_context", {{"section", "metadata"}}));
  EXPECT_THAT(meta["result"]["structuredContent"]["content"].get<std::string>(),
              HasSubstr("Retry uploads <safely> & quickly"));
  Json file = s.ask(toolCall(
      21, "read_file",
      {{"path", "notes/markup.txt"}, {"revision", "head"}, {"startLine", 1}, {"endLine", 400}}));
  EXPECT_EQ(file["result"]["structuredContent"]["endLine"], 4);
  Json search =
      s.ask(toolCall(22, "search_snapshot", {{"query", "retried"}, {"revision", "head"}}));
  EXPECT_EQ(search["result"]["structuredContent"]["matches"].size(), 15u);
  Json explain = s.ask(
      toolCall(23, "explain_diff_omissions",
               {{"decisions",
                 {{{"fileId", "f000001"}, {"category", "generated"}, {"reason", "Binary."}}}}}));
  EXPECT_EQ(explain["result"]["structuredContent"]["recorded"], 1);
  Json refused = s.ask(
      toolCall(24, "read_file",
               {{"path", "README.md"}, {"revision", "head"}, {"startLine", 1}, {"endLine", 401}}));
  EXPECT_EQ(refused["result"]["isError"], true);
  EXPECT_EQ(refused["result"]["content"][0]["text"], "invalid or unbounded file range");

  // A line over the limit is answered without an id and the session goes on.
  s.process().send(std::string(8388609, ' '));
  std::optional<std::string> tooLong = s.process().readLine();
  ASSERT_TRUE(tooLong.has_value());
  EXPECT_EQ(Json::parse(*tooLong)["id"], nullptr);
  EXPECT_EQ(Json::parse(*tooLong)["error"]["code"], -32600);
  EXPECT_EQ(s.ask(message(25, "ping"))["result"], Json::object());

  s.process().closeInput();
  EXPECT_EQ(s.process().wait(), 0);
  // Only the warning about the long line.
  EXPECT_THAT(
      s.process().errorOutput(),
      ::testing::MatchesRegex("time=[^ ]+ level=WARN msg=\"input line exceeds the message limit\" "
                              "limit=8388608\n"));
}

TEST(ContextServerProcess, ACacheThatIsALinkFailsTheStart) {
  testing::TempDir dir;
  testing::ContextFixture fx(dir.path());
  const std::string moved = dir.join("moved.git");
  std::filesystem::rename(fx.cache(), moved);
  ASSERT_EQ(::symlink(moved.c_str(), fx.cache().c_str()), 0);
  testing::ServerProcess server(TAMBERLOW_EXECUTABLE, fx.commandLine(), fx.environment());
  EXPECT_EQ(server.wait(), 1);
  EXPECT_EQ(server.errorOutput(),
            "context-server initialization failed: pinned repository cache is unavailable or "
            "unsafe\n");
  EXPECT_EQ(server.readLine(1000), std::nullopt);
}

TEST(ContextServerProcess, EndOfInputKillsARunningGitAndEndsCleanly) {
  testing::TempDir dir;
  testing::ContextFixture fx(dir.path());
  testing::FakeToolbox box(dir.join("tools"));
  const std::string started = dir.join("git-started");
  const std::string release = dir.join("git-release");
  box.tool("git").on(
      {testing::FakeArg::glob("--git-dir=*"), "--literal-pathspecs", "ls-tree", "-z", fx.head(),
       "--", "README.md"},
      testing::FakeAnswer().touch(started).waitFor(release, std::chrono::seconds(120)));
  std::vector<std::string> env = fx.environment();
  for (std::string& e : env) {
    if (e.starts_with("PATH=")) e = "PATH=" + box.binDir() + ":" + e.substr(5);
  }
  Session s(fx, env);
  s.process().send(
      toolCall(1, "read_file",
               {{"path", "README.md"}, {"revision", "head"}, {"startLine", 1}, {"endLine", 2}})
          .dump());
  ASSERT_TRUE(box.tool("git").waitForCalls(1, std::chrono::seconds(30)));
  for (int i = 0; i < 3000 && !std::filesystem::exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(started));

  s.process().closeInput();
  int status = s.process().wait();
  testing::writeFile(release, "");  // frees a fake that was not killed, whatever happened
  EXPECT_EQ(status, 0);
  EXPECT_EQ(s.process().errorOutput(), "");
  std::optional<std::string> reply = s.process().readLine(1000);
  ASSERT_TRUE(reply.has_value());
  Json r = Json::parse(*reply);
  EXPECT_EQ(r["result"]["isError"], true);
  EXPECT_EQ(r["result"]["content"][0]["text"], "locate repository file: context canceled");
  std::vector<testing::FakeCall> calls = box.tool("git").calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].finished);  // killed, not ended by itself
}

}  // namespace
}  // namespace tamberlow::app
