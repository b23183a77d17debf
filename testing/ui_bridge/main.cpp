// Test program (never installed): the real App over a fresh world, spoken to by a browser test
// through standard input and output, one JSON message per line. No socket is opened.
//
//   tamberlow_ui_bridge --root <fresh folder> [--scenario signedIn] [--hide <operation>]...
//   tamberlow_ui_bridge context-server ...   (the fake agents start the running executable)
//
// Out, first line: {"operations": [...bound names], "policy": <the page's policy>,
//                   "pageScript": <the window's page script for these names>, "token": <its
//                   token>, "world": <the world's facts>}
//      The page script is the window shell's own; a test page runs it over a stand-in of the
//      web view's message handler and hands each message (with the token) to the bridge.
// In:  {"id": n, "call": name, "args": [...]}   a bound operation, each on a thread of its own;
//      out {"id": n, "result": value} or {"id": n, "error": text} as it finishes.
// In:  {"id": n, "control": what, ...}          answered the same way, in order:
//      "domReady"                 the window's page-ready work (the "Check for Updates…" menu
//                                 item) and App's page-ready hook, on a thread of its own
//      "scenario", "name"         the world's fakes answer as that scenario from now on
//      "signIn"                   gh answers signed in from now on (the scenario's other answers
//                                 stay)
//      "restoreAgent"             the agents answer with the world's review again
//      "hangAgent"                the agents hang after their start until "restoreAgent"
//      "moveHead"                 a new commit on pull request 7's head, changing a cited file
//      "unansweredReview", "body" GitHub creates the next review POST of pull request 7 (body
//                                 and no inline comments) but gh fails before its answer
//      "reviewPostFails", "fails"  while true, gh cannot reach GitHub for the review POSTs of
//                                 pull request 7 (nothing is created); false answers them again
//      "saveDefaultProfile", ["profile"]   SaveAnalysisDefaults through the bound table, with the
//                                 profile (by default Codex's first model at "low"); its answer
//      "menuCheckForUpdates"      chooses "Check for Updates…" in the application menu (what the
//                                 native menu does: its callback shows the window and sends the
//                                 event on a task of its own)
//      "emitTest", "name", ["payload"]   a test event through App's event sink
//      "calls"                    the log of calls received: [{"name", "args"}]
//      "ghCalls"                  the fake gh's calls: [{"args", "input", "pid", ...}]
//      "processes"                every process the world's fakes recorded, with its environment
//      "agentRuns"                what each analysis's agent read through the context server
//      "agentCalls"               the fake agents' call records: {"codex": [...], "claude": [...]}
//                                 (each as the fake wrote it: its reads, its server, its times)
//      "hooks"                    how often the page-ready hook ran: {"domReady": n}
// Out: {"event": name, "payload": value} (no "payload" for an event without one), in the order
//      App sends them.
// The scenario's data (testing/ui_world.h) is laid down through the App before the first line.
// The bridge's own temporary folder is the world's (TMPDIR), as the window program's is.
// End of standard input runs App's shutdown hook, ends the context the hooks were given, waits
// for the calls still running and exits 0, the data folder's lock released.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/context_server.h"
#include "app/frontend.h"
#include "app/operations.h"
#include "app/window_controls_linux.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/shell/bridge.h"
#include "testing/ui_world.h"

namespace {

using namespace tamberlow;
using base::json::Value;

// How long the end waits for calls that are still running, as the window shell does.
constexpr auto kCallGrace = std::chrono::seconds(10);

// Protocol lines, written whole under one lock to a descriptor nothing else writes to.
class Output {
 public:
  explicit Output(FILE* out) : out_(out) {}
  void write(const Value& message) {
    std::string line = base::json::dump(message);
    line.push_back('\n');
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 private:
  std::mutex mu_;
  FILE* out_;
};

// The threads of calls and hooks still running.
class Tasks {
 public:
  void begin() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void end() {
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  }
  bool waitIdle(std::chrono::steady_clock::duration grace) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, grace, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

// The window as far as the page-ready work and the menu item reach it: events go out as the
// App's do, the application menu keeps its items (one per id) for "menuCheckForUpdates", and
// the window itself is not there.
class BridgeWindow final : public shell::Runtime {
 public:
  explicit BridgeWindow(app::EventSink sink) : sink_(std::move(sink)) {}

  void emit(std::string_view name, const Value* payload) override { sink_(name, payload); }
  void runScript(std::string) override {}
  void show() override {}
  void unminimise() override {}
  void minimise() override {}
  void toggleMaximise() override {}
  void quit() override {}
  base::Status openURL(std::string_view) override { return {}; }
  void addApplicationMenuItem(shell::MenuItem item) override {
    std::lock_guard lock(mu_);
    for (const shell::MenuItem& i : items_) {
      if (i.id == item.id) return;
    }
    items_.push_back(std::move(item));
  }
  std::string buildType() const override { return std::string(app::buildType()); }
  std::string pageOrigin() const override { return "tamberlow://app"; }

  // Runs the item's action as the menu does; false when the menu has no such item.
  bool choose(std::string_view id) {
    std::function<void()> activate;
    {
      std::lock_guard lock(mu_);
      for (const shell::MenuItem& i : items_) {
        if (i.id == id) activate = i.activate;
      }
    }
    if (!activate) return false;
    activate();
    return true;
  }

 private:
  app::EventSink sink_;
  std::mutex mu_;
  std::vector<shell::MenuItem> items_;  // guarded by mu_
};

// The default profile "saveDefaultProfile" saves: one the world's Codex offers.
Value defaultProfile() {
  Value p = Value::object();
  p["harness"] = "codex";
  p["model"] = "gpt-6.3-astra";
  p["reasoning"] = "low";
  return p;
}

Value answer(const Value& id, const base::Expected<Value>& result) {
  Value out = Value::object();
  out["id"] = id;
  if (result) {
    out["result"] = *result;
  } else {
    out["error"] = result.error().text();
  }
  return out;
}

struct Bridge {
  std::shared_ptr<app::App> app;
  std::unique_ptr<testing::UiWorld> world;
  shell::Operations operations;
  base::Context ctx = base::Context::background();
  Output* out = nullptr;
  Tasks tasks;
  app::EventSink sink;
  std::shared_ptr<BridgeWindow> window;
  std::mutex logMu;
  Value callLog = Value::array();  // guarded by logMu
  std::atomic<int> domReadys{0};

  // Runs fn on a thread of its own and writes its answer when it returns.
  void onThread(Value id, std::function<base::Expected<Value>()> fn) {
    tasks.begin();
    std::thread([this, id = std::move(id), fn = std::move(fn)] {
      base::Expected<Value> result = base::fail("call did not answer");
      try {
        result = fn();
      } catch (const std::exception& e) {
        result = base::fail(std::string("call failed: ") + e.what());
      }
      out->write(answer(id, result));
      tasks.end();
    }).detach();
  }

  void call(const Value& id, const std::string& name, const Value& args) {
    {
      std::lock_guard lock(logMu);
      Value entry = Value::object();
      entry["name"] = name;
      entry["args"] = args;
      callLog.push_back(std::move(entry));
    }
    callUnlogged(id, name, args);
  }

  // A call the test's controls make, which the log of the page's calls leaves out.
  void callUnlogged(const Value& id, const std::string& name, const Value& args) {
    auto op = operations.find(name);
    if (op == operations.end()) {
      out->write(answer(id, base::fail("unknown operation " + name)));
      return;
    }
    shell::OperationFunc fn = op->second;
    onThread(id, [fn, args] { return fn(args); });
  }

  void control(const Value& id, const std::string& what, const Value& message) {
    if (what == "domReady") {
      onThread(id, [this]() -> base::Expected<Value> {
        app::configureNativeApplicationMenu(ctx, window);
        app->domReady(ctx);
        ++domReadys;
        return Value(nullptr);
      });
      return;
    }
    if (what == "saveDefaultProfile") {
      auto profile = message.find("profile");
      callUnlogged(id, "SaveAnalysisDefaults",
                   Value::array({profile != message.end() ? *profile : defaultProfile()}));
      return;
    }
    base::Expected<Value> result = Value(nullptr);
    if (what == "scenario") {
      auto name = message.find("name");
      if (name == message.end() || !name->is_string()) {
        result = base::fail("scenario takes a name");
      } else if (auto ok = world->setScenario(name->get<std::string>()); !ok) {
        result = base::fail(ok.error());
      }
    } else if (what == "signIn") {
      world->signIn();
    } else if (what == "restoreAgent") {
      world->restoreAgent();
    } else if (what == "hangAgent") {
      world->hangAgent();
    } else if (what == "moveHead") {
      if (auto ok = world->moveHead(); !ok) result = base::fail(ok.error());
    } else if (what == "unansweredReview") {
      auto body = message.find("body");
      if (body == message.end() || !body->is_string()) {
        result = base::fail("unansweredReview takes a body");
      } else {
        world->unansweredReview(body->get<std::string>());
      }
    } else if (what == "reviewPostFails") {
      auto fails = message.find("fails");
      if (fails == message.end() || !fails->is_boolean()) {
        result = base::fail("reviewPostFails takes fails");
      } else {
        world->reviewPostFails(fails->get<bool>());
      }
    } else if (what == "menuCheckForUpdates") {
      if (!window->choose(app::CheckForUpdatesMenuID)) {
        result = base::fail("the application menu has no Check for Updates item before domReady");
      }
    } else if (what == "emitTest") {
      auto name = message.find("name");
      if (name == message.end() || !name->is_string()) {
        result = base::fail("emitTest takes a name");
      } else {
        auto payload = message.find("payload");
        sink(name->get<std::string>(), payload == message.end() ? nullptr : &*payload);
      }
    } else if (what == "calls") {
      std::lock_guard lock(logMu);
      result = callLog;
    } else if (what == "ghCalls") {
      result = world->ghCalls();
    } else if (what == "processes") {
      result = world->processes();
    } else if (what == "agentRuns") {
      result = world->agentRuns();
    } else if (what == "agentCalls") {
      Value calls = Value::object();
      for (const testing::FakeAgent* agent : {&world->codex(), &world->claude()}) {
        Value records = Value::array();
        for (const testing::FakeAgentCall& c : agent->calls()) {
          records.push_back(Value::parse(c.record.dump()));
        }
        calls[agent->tool()] = std::move(records);
      }
      result = std::move(calls);
    } else if (what == "hooks") {
      Value hooks = Value::object();
      hooks["domReady"] = domReadys.load();
      result = hooks;
    } else {
      result = base::fail("unknown control " + what);
    }
    out->write(answer(id, result));
  }

  void handle(const std::string& line) {
    auto parsed = base::json::parse(line);
    if (!parsed || !parsed->is_object()) {
      std::fprintf(stderr, "ui bridge: malformed message: %s\n", line.c_str());
      return;
    }
    const Value& m = *parsed;
    Value id = m.contains("id") ? m["id"] : Value(nullptr);
    if (auto c = m.find("call"); c != m.end() && c->is_string()) {
      // As in the window, the arguments are a list or the message is refused.
      auto args = m.find("args");
      if (args != m.end() && !args->is_array()) {
        out->write(answer(id, base::fail("malformed page message")));
        return;
      }
      call(id, c->get<std::string>(), args != m.end() ? *args : Value::array());
    } else if (auto k = m.find("control"); k != m.end() && k->is_string()) {
      control(id, k->get<std::string>(), m);
    } else {
      out->write(answer(id, base::fail("message has neither call nor control")));
    }
  }
};

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s --root <folder> [--scenario <name>] [--hide <operation>]...\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::string_view(argv[1]) == "context-server") {
    std::vector<std::string> args(argv + 2, argv + argc);
    return app::runContextServer(args, stdin, stdout, stderr);
  }

  auto args = testing::parseUiWorldArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!args) return usage(argv[0]);

  // Protocol lines go to a copy of standard output; whatever else writes to it reaches
  // standard error instead.
  std::fflush(stdout);
  int protocolFd = ::dup(STDOUT_FILENO);
  FILE* protocol = protocolFd >= 0 ? ::fdopen(protocolFd, "w") : nullptr;
  if (protocol == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("ui bridge: standard output");
    return 1;
  }
  Output out(protocol);

  Bridge bridge;
  bridge.out = &out;
  auto world = testing::UiWorld::create(args->root, args->scenario);
  if (!world) {
    std::fprintf(stderr, "ui bridge: %s\n", world.error().text().c_str());
    return 1;
  }
  bridge.world = std::move(*world);
  // The App's own temporary files (the schema and model list it hands an agent) go to the
  // process's temporary folder, where the agents it starts look for them: as in the window,
  // that is the world's.
  ::setenv("TMPDIR", bridge.world->tmpDir().c_str(), 1);
  auto created = app::App::NewApp(bridge.world->appOptions());
  if (!created) {
    std::fprintf(stderr, "ui bridge: %s\n", created.error().text().c_str());
    return 1;
  }
  bridge.app = std::move(*created);
  if (auto ok = bridge.world->prepareApp(*bridge.app); !ok) {
    std::fprintf(stderr, "ui bridge: %s\n", ok.error().text().c_str());
    return 1;
  }
  bridge.operations = app::appOperations(*bridge.app);
  for (const std::string& name : args->hidden) bridge.operations.erase(name);
  auto token = base::randomHex(16);
  if (!token) {
    std::fprintf(stderr, "ui bridge: %s\n", token.error().text().c_str());
    return 1;
  }
  bridge.sink = [&out](std::string_view name, const Value* payload) {
    Value event = Value::object();
    event["event"] = std::string(name);
    if (payload != nullptr) event["payload"] = *payload;
    out.write(event);
  };
  bridge.app->setEventSink(bridge.sink);
  bridge.window = std::make_shared<BridgeWindow>(bridge.sink);

  auto [ctx, cancel] = base::withCancel(base::Context::background());
  bridge.ctx = ctx;
  bridge.app->startup(ctx);

  shell::PageScriptConfig page;
  page.bindingName = "App";
  for (const auto& [name, fn] : bridge.operations) {
    if (fn) page.operations.push_back(name);
  }
  page.token = *token;
  page.buildType = std::string(app::buildType());
  Value hello = Value::object();
  hello["operations"] = page.operations;
  hello["policy"] = app::frontendContentSecurityPolicy();
  hello["pageScript"] = shell::pageRuntimeScript(page);
  hello["token"] = page.token;
  hello["world"] = bridge.world->facts();
  out.write(hello);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty()) bridge.handle(line);
  }

  bridge.app->shutdown(ctx);
  cancel();
  if (!bridge.tasks.waitIdle(kCallGrace)) {
    // A call that ignores its context must not keep the process; the lock goes with it.
    std::fprintf(stderr, "ui bridge: calls still running after shutdown\n");
    std::fflush(protocol);
    std::_Exit(1);
  }
  bridge.app.reset();
  std::fclose(protocol);
  return 0;
}
