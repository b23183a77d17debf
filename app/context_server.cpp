#include "app/context_server.h"

#include <signal.h>
#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "internal/analysiscontext/open.h"
#include "internal/analysiscontext/server.h"
#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/process/runner.h"

namespace tamberlow::app {

namespace {

constexpr std::string_view kUsageLine =
    "context-server requires --data-root, --bundle, and --digest with no extra arguments\n";

struct Option {
  std::string_view name;
  std::string_view value;
  std::string_view help;
};

// In name order, as the option list shows them.
constexpr Option kOptions[] = {
    {"bundle", "<folder>", "absolute finalized analysis bundle"},
    {"data-root", "<folder>", "absolute Tamberlow data root"},
    {"digest", "<hex>", "expected analysis bundle manifest digest"},
};

void write(FILE* f, std::string_view text) {
  if (f != nullptr) std::fwrite(text.data(), 1, text.size(), f);
}

// Options are spelled with two dashes here and in every complaint; one dash is accepted too.
void writeOptionList(FILE* err) {
  std::string text =
      "Usage: tamberlow context-server --data-root <folder> --bundle <folder> --digest <hex>\n"
      "The read-only context server of one analysis. The agent tools start it themselves when\n"
      "Tamberlow runs an analysis; it is not meant to be run by hand.\n"
      "Options:\n";
  for (const Option& o : kOptions) {
    std::string flag = "--" + std::string(o.name) + " " + std::string(o.value);
    flag.resize(std::max<size_t>(flag.size() + 2, 22), ' ');
    text += "  " + flag + std::string(o.help) + "\n";
  }
  write(err, text);
}

struct Parsed {
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> rest;
};

// Named string options written "-name" or "--name", each with its value after "=" or as the
// next argument. Parsing stops at the first argument that is not an option ("-" alone is one)
// and after "--". A complaint and the option list go to `err`; "-h" and "-help" show the
// list and count as a failed parse.
std::optional<Parsed> parseOptions(const std::vector<std::string>& args, FILE* err) {
  Parsed p;
  size_t i = 0;
  auto complain = [&](const std::string& text) {
    write(err, text + "\n");
    writeOptionList(err);
    return std::nullopt;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return complain("bad flag syntax: " + s);
    }
    ++i;
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    bool known = false;
    for (const Option& o : kOptions) known = known || o.name == name;
    if (!known) {
      if (name == "h" || name == "help") {
        writeOptionList(err);
        return std::nullopt;
      }
      return complain("flag provided but not defined: --" + name);
    }
    if (!value) {
      if (i >= args.size()) return complain("flag needs an argument: --" + name);
      value = args[i++];
    }
    p.values[name] = *value;
  }
  p.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return p;
}

std::string valueOf(const Parsed& p, std::string_view name) {
  auto it = p.values.find(name);
  return it == p.values.end() ? std::string() : it->second;
}

// The server ends with the agent that started it. A parent-death signal would follow the agent's
// thread that started the server, not the agent, and an agent may start its tools from a thread
// that ends long before it does; so a thread of ours waits on the agent process itself. A parent
// that went before the watch began leaves the server adopted, and it ends at once.
bool endWithParent() {
  const pid_t parent = ::getppid();
  int fd = -1;
#if defined(SYS_pidfd_open)
  fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
#endif
  if (fd < 0 || ::getppid() != parent) return false;
  std::thread([fd] {
    pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
    while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
    }
    ::kill(::getpid(), SIGKILL);
  }).detach();
  return true;
}

}  // namespace

int runContextServer(const std::vector<std::string>& args, FILE* in, FILE* out, FILE* err) {
  static const bool watching = endWithParent();
  if (!watching) return 1;
  std::optional<Parsed> parsed = parseOptions(args, err);
  std::string dataRoot, bundle, digest;
  if (parsed) {
    dataRoot = valueOf(*parsed, "data-root");
    bundle = valueOf(*parsed, "bundle");
    digest = valueOf(*parsed, "digest");
  }
  if (!parsed || !parsed->rest.empty() || dataRoot.empty() || dataRoot[0] != '/' ||
      !bundle.starts_with('/') || digest.size() != 64 || !base::isHex(digest)) {
    write(err, kUsageLine);
    if (err != nullptr) std::fflush(err);
    return 2;
  }

  // Standard output carries protocol lines only: when serving on it, the protocol keeps a
  // descriptor of its own and anything else written to standard output goes to standard error.
  FILE* protocolOut = out;
  FILE* ownOut = nullptr;
  if (out == stdout && err != nullptr) {
    std::fflush(stdout);
    int fd = ::dup(STDOUT_FILENO);
    if (fd >= 0) ownOut = ::fdopen(fd, "w");
    if (ownOut != nullptr) {
      ::dup2(::fileno(err), STDOUT_FILENO);
      protocolOut = ownOut;
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  auto closeOwn = [&] {
    if (ownOut != nullptr) std::fclose(ownOut);
  };

  std::shared_ptr<process::ExecRunner> runner = process::NewExecRunner();
  base::Expected<std::shared_ptr<analysiscontext::Service>> service =
      analysiscontext::Open(dataRoot, bundle, digest, runner);
  if (!service) {
    write(err, "context-server initialization failed: " + service.error().text() + "\n");
    if (err != nullptr) std::fflush(err);
    closeOwn();
    return 1;
  }

  base::Status served =
      analysiscontext::Serve(base::Context::background(), *service, in, protocolOut, err);
  closeOwn();
  if (!served) {
    write(err, "context-server failed: " + served.error().text() + "\n");
    if (err != nullptr) std::fflush(err);
    return 1;
  }
  return 0;
}

}  // namespace tamberlow::app
