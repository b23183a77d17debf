// Test support for the context server, used by the Node interop test and to capture sample
// tool results:
//
//   context_server_fixture serve
//       Builds the fixture bundle (testing/context_fixture.h) in a temporary folder, prints one
//       JSON line {"dataRoot", "bundle", "digest", "environment"} and keeps everything until
//       its standard input ends; then removes it all.
//   context_server_fixture samples <tamberlow executable> <output folder>
//       Runs one scripted session against the real executable over pipes and writes every tool
//       call with its arguments and the result exactly as the server answered it, one file per
//       call, plus the whole transcript.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "testing/context_fixture.h"
#include "testing/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;
using tamberlow::testing::ContextFixture;
using tamberlow::testing::ServerProcess;
using tamberlow::testing::TempDir;

// The locals are destroyed in reverse order, so the fixture closes its lease before the temporary
// folder goes away.
int serve() {
  TempDir dir;
  ContextFixture fx(dir.path());
  Json line = {{"dataRoot", fx.dataRoot()},
               {"bundle", fx.bundle()},
               {"digest", fx.digest()},
               {"environment", fx.environment()}};
  // std::endl flushes. The reader waits for this line on a pipe while the process stays alive, so
  // an unflushed line could leave both sides waiting.
  std::cout << line.dump() << std::endl;
  char buf[4096];
  // Input is read only to notice its end, and its content is ignored. Both end of input (0) and a
  // read error (-1) end the loop.
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}

struct Step {
  std::string name;  // file name without ".json"
  Json request;      // without jsonrpc and id
};

// Wraps a tool name and its arguments as a tools/call request; jsonrpc and id are added later,
// when samples() sends it.
Json call(const std::string& tool, Json arguments) {
  return {{"method", "tools/call"},
          {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}};
}

// The file IDs below rely on the fixture's changed files being numbered by path: f000001
// assets/logo.png, f000002 docs/gone.md, f000003 notes/markup.txt, f000004 src/new_name.go,
// f000005 src/upload.go. Adding or renaming a file in the fixture can shift them. A step's place
// also sets the number in its output file name, so inserting one renames all later samples.
std::vector<Step> script() {
  std::vector<Step> s;
  s.push_back({"initialize",
               {{"method", "initialize"},
                {"params",
                 {{"protocolVersion", "2025-06-18"},
                  {"capabilities", Json::object()},
                  {"clientInfo", {{"name", "samples"}, {"version", "1"}}}}}}});
  s.push_back({"tools-list", {{"method", "tools/list"}}});
  s.push_back({"list_changes", call("list_changes", Json::object())});
  // The fixture changes five files, so a cursor of 5 stands just past the last one.
  s.push_back({"list_changes-end", call("list_changes", {{"cursor", 5}})});
  s.push_back({"read_pr_context-metadata", call("read_pr_context", {{"section", "metadata"}})});
  // The cursor 1024 is the fixture's page size, so it asks for what follows the first page.
  s.push_back({"read_pr_context-metadata-page2",
               call("read_pr_context", {{"section", "metadata"}, {"cursor", 1024}})});
  s.push_back({"read_pr_context-discussion", call("read_pr_context", {{"section", "discussion"}})});
  s.push_back({"read_diff-page1", call("read_diff", {{"fileId", "f000005"}})});
  s.push_back({"read_diff-page2", call("read_diff", {{"fileId", "f000005"}, {"cursor", 1024}})});
  // 6144 is 6 x 1024, the start of the seventh page. Which page is last depends on the patch
  // length, so check this number after changing moduleText or the page size.
  s.push_back(
      {"read_diff-last-page", call("read_diff", {{"fileId", "f000005"}, {"cursor", 6144}})});
  s.push_back({"read_diff-markup", call("read_diff", {{"fileId", "f000003"}})});
  s.push_back({"read_diff-binary", call("read_diff", {{"fileId", "f000001"}})});
  s.push_back(
      {"read_file-range",
       call("read_file",
            {{"path", "src/upload.go"}, {"revision", "head"}, {"startLine", 1}, {"endLine", 5}})});
  // README.md has three lines, so endLine 400 reaches far past its end. The file is not among the
  // changed ones, which shows a read outside the diff.
  s.push_back(
      {"read_file-whole",
       call("read_file",
            {{"path", "README.md"}, {"revision", "base"}, {"startLine", 1}, {"endLine", 400}})});
  // Only the changed module holds this phrase, on 15 lines of the head; the same query on the base
  // further down has nothing to find.
  s.push_back({"search_snapshot",
               call("search_snapshot", {{"query", "retried twice"}, {"revision", "head"}})});
  // All 300 lines of the base module contain this query, so matches remain beyond cursor 250.
  s.push_back({"search_snapshot-page",
               call("search_snapshot",
                    {{"query", "upload module"}, {"revision", "base"}, {"cursor", 250}})});
  s.push_back({"search_snapshot-none",
               call("search_snapshot", {{"query", "retried twice"}, {"revision", "base"}})});
  // One call mixes several cases: a reason with blanks at both ends, a plain decision, a second
  // decision for f000002 and an ID that no file has.
  s.push_back(
      {"explain_diff_omissions",
       call("explain_diff_omissions",
            {{"decisions", Json::array({{{"fileId", "f000002"},
                                         {"category", "documentation"},
                                         {"reason", "  Deleted page of retired docs only.  "}},
                                        {{"fileId", "f000001"},
                                         {"category", "generated"},
                                         {"reason", "Binary logo asset; no reviewable text."}},
                                        {{"fileId", "f000002"},
                                         {"category", "other"},
                                         {"reason", "Second decision for the same file."}},
                                        {{"fileId", "f999999"},
                                         {"category", "other"},
                                         {"reason", "No such file."}}})}})});
  s.push_back({"error-unknown-file", call("read_diff", {{"fileId", "f999999"}})});
  // The revision here is a branch name, while the other reads use "base" or "head".
  s.push_back(
      {"error-file-range",
       call("read_file",
            {{"path", "README.md"}, {"revision", "main"}, {"startLine", 1}, {"endLine", 2}})});
  s.push_back(
      {"error-search-query", call("search_snapshot", {{"query", "ab"}, {"revision", "head"}})});
  s.push_back({"error-cursor", call("read_diff", {{"fileId", "f000005"}, {"cursor", -1}})});
  // The cursor is a string here, unlike the negative number in the step above, so its type is at
  // fault and not its range.
  s.push_back({"error-schema", call("read_diff", {{"fileId", "f000005"}, {"cursor", "0"}})});
  s.push_back({"error-unknown-tool", call("write_file", {{"path", "x"}})});
  s.push_back({"error-unknown-method", {{"method", "server/discover"}}});
  return s;
}

int samples(const std::string& executable, const std::string& output) {
  TempDir dir;
  ContextFixture fx(dir.path());
  // Existing files are not cleared: samples with the same names are overwritten, and others from
  // an earlier run stay.
  if (auto s = tamberlow::base::makeDirs(output, 0755); !s) {
    std::cerr << "create " << output << ": " << s.error().text() << "\n";
    return 1;
  }
  // Declared after the fixture and so destroyed before it, while the bundle the server reads is
  // still there.
  ServerProcess server(executable, fx.commandLine(), fx.environment());
  std::ofstream transcript(output + "/transcript.jsonl");
  int id = 0;
  int number = 0;
  std::string raw;  // the last reply line exactly as the server wrote it
  // Sends one request and waits for one reply line before returning, so replies need no matching
  // by ID. A message that gets no answer must not go through here, as readLine would wait for a
  // reply to it.
  auto exchange = [&](Json request) -> Json {
    Json message = {{"jsonrpc", "2.0"}, {"id", ++id}};
    for (auto& [k, v] : request.items()) message[k] = v;
    std::string line = message.dump();
    server.send(line);
    transcript << Json({{"send", message}}).dump() << "\n";
    std::optional<std::string> reply = server.readLine();
    // The exception carries the server's error output up to main, and the temporary folder is
    // cleaned up on the way.
    if (!reply) throw std::runtime_error("no reply to " + line + "\n" + server.errorOutput());
    // Kept as text because parsing and dumping again can change spacing and escapes; the
    // transcript holds only the parsed form.
    raw = *reply;
    Json response = Json::parse(raw);
    transcript << Json({{"receive", response}}).dump() << "\n";
    return response;
  };
  server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  for (const Step& step : script()) {
    Json response = exchange(step.request);
    Json sample = Json::object();
    // Tool calls are stored with tool and arguments, while other requests are stored by method
    // name alone.
    if (step.request["method"] == "tools/call") {
      sample["tool"] = step.request["params"]["name"];
      sample["arguments"] = step.request["params"]["arguments"];
    } else {
      sample["method"] = step.request["method"];
    }
    // A JSON-RPC reply carries either a result or an error, so the lack of a result selects the
    // error.
    if (response.contains("result")) {
      sample["result"] = response["result"];
    } else {
      sample["error"] = response["error"];
    }
    // The reply line exactly as the server wrote it.
    sample["line"] = raw;
    char name[16];
    // Two digits keep the files in script order when sorted by name: the first step gives
    // 01-initialize.json. This holds up to 99 steps.
    std::snprintf(name, sizeof name, "%02d-", ++number);
    std::ofstream(output + "/" + name + step.name + ".json") << sample.dump(2) << "\n";
  }
  // The end of its input tells the server to finish, so this must come before wait(), which could
  // otherwise block for good.
  server.closeInput();
  int status = server.wait();
  // A bad exit status fails the run even when every request was answered; the samples already
  // written stay in place.
  if (status != 0) {
    std::cerr << "context server ended with status " << status << "\n" << server.errorOutput();
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Catching here makes sure the stack unwinds, so the temporary folder and the child process are
  // cleaned up; an uncaught exception might end the program without running destructors.
  try {
    if (args.size() == 1 && args[0] == "serve") return serve();
    if (args.size() == 3 && args[0] == "samples") return samples(args[1], args[2]);
  } catch (const std::exception& e) {
    std::cerr << "context_server_fixture: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: context_server_fixture serve | samples <tamberlow> <output folder>\n";
  // Status 2 means wrong arguments, while 1 means that the work itself failed.
  return 2;
}
