#include "testing/fake_agents/fake_agent.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "internal/base/files.h"
#include "internal/process/runner.h"

namespace tamberlow::testing {

namespace {

const nlohmann::json kNull;

std::vector<std::string> strings(const nlohmann::json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::vector<std::string> FakeAgentCall::args() const { return strings((*this)["argv"]); }
std::vector<std::string> FakeAgentCall::env() const { return strings((*this)["env"]); }
std::vector<std::string> FakeAgentCall::problems() const { return strings((*this)["problems"]); }
pid_t FakeAgentCall::pid() const {
  const auto& p = (*this)["pid"];
  return p.is_number_integer() ? p.get<pid_t>() : 0;
}
bool FakeAgentCall::finished() const {
  const auto& f = (*this)["finished"];
  return f.is_boolean() && f.get<bool>();
}
const nlohmann::json& FakeAgentCall::operator[](const char* key) const {
  if (!record.is_object()) return kNull;
  auto it = record.find(key);
  return it == record.end() ? kNull : *it;
}

std::string fakeAgentScript(std::string_view tool) {
  return std::string(TAMBERLOW_FAKE_AGENTS_DIR) + "/fake_" + std::string(tool) + ".py";
}

std::string fakeAgentSamples() { return std::string(TAMBERLOW_FAKE_AGENTS_DIR) + "/samples"; }

FakeAgent::FakeAgent(std::string tool, std::string binDir)
    : tool_(std::move(tool)), path_(binDir + "/" + tool_) {
  if (auto st = base::makeDirs(binDir); !st) throw std::runtime_error(st.error().text());
  ::unlink(path_.c_str());
  if (::symlink(fakeAgentScript(tool_).c_str(), path_.c_str()) != 0) {
    throw std::runtime_error("link fake " + tool_ + ": " + std::strerror(errno));
  }
}

void FakeAgent::setScenario(std::string_view json) {
  if (auto st = base::writeFileAtomic(path_ + ".scenario.json", json); !st) {
    throw std::runtime_error(st.error().text());
  }
}

std::vector<FakeAgentCall> FakeAgent::calls() const {
  std::vector<FakeAgentCall> out;
  std::string dir = path_ + ".calls";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || !name.ends_with(".json")) continue;
    nlohmann::json record = nlohmann::json::parse(slurp(dir + "/" + name), nullptr, false);
    if (record.is_discarded()) continue;
    out.push_back(FakeAgentCall{std::move(record)});
  }
  ::closedir(d);
  std::stable_sort(out.begin(), out.end(), [](const FakeAgentCall& a, const FakeAgentCall& b) {
    const auto& sa = a["startNs"];
    const auto& sb = b["startNs"];
    return (sa.is_number() ? sa.get<int64_t>() : 0) < (sb.is_number() ? sb.get<int64_t>() : 0);
  });
  return out;
}

void FakeAgent::clearCalls() const {
  std::string dir = path_ + ".calls";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") ::unlink((dir + "/" + name).c_str());
  }
  ::closedir(d);
}

bool FakeAgent::waitFor(const std::function<bool(const std::vector<FakeAgentCall>&)>& done,
                        std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done(calls())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

base::Status FakeAgent::installInto(process::ExecRunner& runner) const {
  return runner.SetPath(tool_, path_);
}

bool processGone(pid_t pid) {
  if (pid <= 0) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // A zombie has ended; only its parent's wait is missing.
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

}  // namespace tamberlow::testing
