#include "testing/fake_tool.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/files.h"
#include "internal/process/runner.h"
#include "testing/fake_tool_format.h"
#include "testing/temp_dir.h"

namespace tamberlow::testing {

namespace ff = fakeformat;
using nlohmann::json;

namespace {

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

void mustMakeDirs(const std::string& path) {
  if (!base::makeDirs(path)) {
    std::fprintf(stderr, "fake tool: cannot create %s\n", path.c_str());
    std::abort();
  }
}

// Written under a temporary name and renamed, so a starting fake never reads half a scenario.
void writeAtomically(const std::string& path, const std::string& content, mode_t mode) {
  std::string temp = path + ".tmp";
  writeFile(temp, content);
  ::chmod(temp.c_str(), mode);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::perror("fake tool: rename");
    std::abort();
  }
}

std::optional<json> readJSON(const std::string& path) {
  auto text = base::readFile(path);
  if (!text) return std::nullopt;
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

const std::string& fakeToolProgram() {
  static const std::string path = TAMBERLOW_FAKE_TOOL_PROGRAM;
  return path;
}

FakeAnswer FakeAnswer::ok(std::string_view out) {
  FakeAnswer a;
  if (!out.empty()) a.out(out);
  return a;
}

FakeAnswer FakeAnswer::fail(int exitCode, std::string_view err) {
  FakeAnswer a;
  a.exitCode_ = exitCode;
  if (!err.empty()) a.err(err);
  return a;
}

FakeAnswer& FakeAnswer::out(std::string_view bytes) {
  steps_.push_back({ff::kOut, std::string(bytes), 0});
  return *this;
}
FakeAnswer& FakeAnswer::err(std::string_view bytes) {
  steps_.push_back({ff::kErr, std::string(bytes), 0});
  return *this;
}
FakeAnswer& FakeAnswer::outFile(std::string path) {
  steps_.push_back({ff::kOutFile, std::move(path), 0});
  return *this;
}
FakeAnswer& FakeAnswer::sleep(std::chrono::milliseconds d) {
  steps_.push_back({ff::kSleepMs, "", d.count()});
  return *this;
}
FakeAnswer& FakeAnswer::waitFor(std::string path, std::chrono::milliseconds limit) {
  steps_.push_back({ff::kWaitFor, std::move(path), limit.count()});
  return *this;
}
FakeAnswer& FakeAnswer::touch(std::string path) {
  steps_.push_back({ff::kTouch, std::move(path), 0});
  return *this;
}
FakeAnswer& FakeAnswer::exitCode(int code) {
  exitCode_ = code;
  return *this;
}
FakeAnswer& FakeAnswer::killedBy(int signal) {
  signal_ = signal;
  return *this;
}
FakeAnswer& FakeAnswer::ignoreStdin() {
  readStdin_ = false;
  return *this;
}

std::string FakeAnswer::toJSON() const {
  json a;
  a[ff::kExitCode] = exitCode_;
  if (signal_ != 0) a[ff::kSignal] = signal_;
  a[ff::kReadStdin] = readStdin_;
  a[ff::kSteps] = json::array();
  for (const Step& s : steps_) {
    json step;
    if (s.kind == ff::kOut || s.kind == ff::kErr) {
      step[s.kind] = ff::encodeBytes(s.text);
    } else if (s.kind == ff::kSleepMs) {
      step[s.kind] = s.number;
    } else if (s.kind == ff::kWaitFor) {
      step[s.kind] = s.text;
      step[ff::kWaitLimitMs] = s.number;
    } else {
      step[s.kind] = s.text;
    }
    a[ff::kSteps].push_back(std::move(step));
  }
  return a.dump();
}

std::optional<std::string> FakeCall::envValue(std::string_view name) const {
  for (const std::string& e : env) {
    if (e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0) {
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

FakeTool::FakeTool(std::string name, std::string binDir, std::string stateRoot)
    : name_(std::move(name)) {
  path_ = binDir + "/" + name_;
  scenarioPath_ = stateRoot + "/" + name_ + ".scenario.json";
  logDir_ = stateRoot + "/" + name_ + ".log";
  stateDir_ = stateRoot + "/" + name_ + ".state";
  mustMakeDirs(logDir_);
  mustMakeDirs(stateDir_);
  writeScenario();
  std::string script = "#!/bin/sh\nexec " + shellQuote(fakeToolProgram()) + " " +
                       shellQuote(scenarioPath_) + " \"$@\"\n";
  writeAtomically(path_, script, 0755);
}

void FakeTool::writeScenario() const {
  json s;
  s[ff::kName] = name_;
  s[ff::kLogDir] = logDir_;
  s[ff::kStateDir] = stateDir_;
  s[ff::kCapture] = captureGlobs_;
  s[ff::kCalls] = json::array();
  for (const Declaration& d : declarations_) {
    json entry;
    entry[ff::kArgs] = json::array();
    for (const FakeArg& a : d.args) {
      if (a.isGlob()) {
        entry[ff::kArgs].push_back({{ff::kGlob, a.text()}});
      } else {
        entry[ff::kArgs].push_back({{ff::kExact, ff::encodeBytes(a.text())}});
      }
    }
    entry[ff::kAnswers] = json::array();
    for (const std::string& answer : d.answers) entry[ff::kAnswers].push_back(json::parse(answer));
    s[ff::kCalls].push_back(std::move(entry));
  }
  writeAtomically(scenarioPath_, s.dump(2), 0600);
}

FakeTool& FakeTool::on(std::vector<FakeArg> args, FakeAnswer answer) {
  return on(std::move(args), std::vector<FakeAnswer>{std::move(answer)});
}

FakeTool& FakeTool::on(std::vector<FakeArg> args, std::vector<FakeAnswer> answers) {
  std::vector<std::string> encoded;
  for (const FakeAnswer& a : answers) encoded.push_back(a.toJSON());
  auto same = [&](const Declaration& d) {
    if (d.args.size() != args.size()) return false;
    for (size_t i = 0; i < args.size(); ++i) {
      if (d.args[i].text() != args[i].text() || d.args[i].isGlob() != args[i].isGlob()) {
        return false;
      }
    }
    return true;
  };
  auto it = std::find_if(declarations_.begin(), declarations_.end(), same);
  if (it != declarations_.end()) {
    it->answers = std::move(encoded);
    size_t index = static_cast<size_t>(it - declarations_.begin());
    ::unlink((stateDir_ + "/entry-" + std::to_string(index) + ".count").c_str());
  } else {
    declarations_.push_back({std::move(args), std::move(encoded)});
  }
  writeScenario();
  return *this;
}

FakeTool& FakeTool::captureFiles(std::string pattern) {
  captureGlobs_.push_back(std::move(pattern));
  writeScenario();
  return *this;
}

std::vector<FakeCall> FakeTool::calls() const {
  std::vector<int64_t> seqs;
  if (DIR* dir = ::opendir(logDir_.c_str())) {
    while (struct dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      const std::string suffix = ".start.json";
      if (name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        seqs.push_back(std::stoll(name.substr(0, name.size() - suffix.size())));
      }
    }
    ::closedir(dir);
  }
  std::sort(seqs.begin(), seqs.end());
  std::vector<FakeCall> out;
  for (int64_t seq : seqs) {
    std::string prefix = logDir_ + "/" + std::to_string(seq);
    auto start = readJSON(prefix + ".start.json");
    if (!start) continue;
    FakeCall call;
    call.seq = seq;
    call.pid = static_cast<pid_t>(start->value(ff::kPid, 0));
    for (const json& a : (*start)[ff::kArgs]) call.args.push_back(ff::decodeBytes(a));
    for (const json& e : (*start)[ff::kEnv]) call.env.push_back(ff::decodeBytes(e));
    call.startNs = start->value(ff::kStartNs, int64_t{0});
    call.entry = start->value(ff::kEntry, -1);
    call.answer = start->value(ff::kAnswer, -1);
    call.unexpected = start->value(ff::kUnexpected, false);
    if (start->contains(ff::kCaptured)) {
      for (auto& [path, content] : (*start)[ff::kCaptured].items()) {
        call.captured[path] = ff::decodeBytes(content);
      }
    }
    if (auto input = base::readFile(prefix + ".stdin")) {
      call.input = std::move(*input);
      call.inputRead = true;
    }
    if (auto end = readJSON(prefix + ".end.json")) {
      call.finished = true;
      call.endNs = end->value(ff::kEndNs, int64_t{0});
      call.exitCode = end->value(ff::kExitCode, 0);
    }
    out.push_back(std::move(call));
  }
  return out;
}

std::vector<FakeCall> FakeTool::callsWith(const std::vector<std::string>& args) const {
  std::vector<FakeCall> out;
  for (FakeCall& c : calls()) {
    if (c.args == args) out.push_back(std::move(c));
  }
  return out;
}

std::vector<FakeCall> FakeTool::unexpectedCalls() const {
  std::vector<FakeCall> out;
  for (FakeCall& c : calls()) {
    if (c.unexpected) out.push_back(std::move(c));
  }
  return out;
}

bool FakeTool::waitForCalls(size_t n, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (calls().size() >= n) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void FakeTool::reset() {
  removeTree(logDir_);
  removeTree(stateDir_);
  mustMakeDirs(logDir_);
  mustMakeDirs(stateDir_);
}

FakeToolbox::FakeToolbox(std::string root) : root_(std::move(root)), binDir_(root_ + "/bin") {
  mustMakeDirs(binDir_);
  mustMakeDirs(root_ + "/state");
}

FakeTool& FakeToolbox::tool(const std::string& name) {
  auto it = tools_.find(name);
  if (it == tools_.end()) {
    std::unique_ptr<FakeTool> t(new FakeTool(name, binDir_, root_ + "/state"));
    it = tools_.emplace(name, std::move(t)).first;
  }
  return *it->second;
}

base::Status FakeToolbox::installInto(process::ExecRunner& runner) const {
  for (const auto& [name, tool] : tools_) {
    if (auto st = runner.SetPath(name, tool->path()); !st) {
      return base::fail(base::wrap("install fake " + name, st.error()));
    }
  }
  return {};
}

}  // namespace tamberlow::testing
