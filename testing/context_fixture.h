// A real analysis bundle and repository cache for the context server, and a context-server
// child process over pipes.
//
//   testing::TempDir dir;
//   testing::ContextFixture fx(dir.path());          // origin, cache, bundle under dir
//   testing::ServerProcess server(exe, fx.commandLine());
//   server.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
//   std::string reply = server.readLine();
//   server.closeInput();
//   int status = server.wait();
//
// The fixture's pull request (github.com/Octo/Widgets#7) changes five files of a small
// repository: a modified module with a long patch (several pages at the fixture's 1024-byte
// page size), a renamed file, a deleted document, an added file whose text holds "<", ">",
// "&" and U+2028, and a binary image. Its commits, the bundle's ID and its creation time are
// fixed, so the bundle and its digest are the same on every run.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/analysisbundle/bundle.h"

namespace tamberlow::testing {

class GitFixture;

struct ContextFixtureOptions {
  // The bundle's limits; all zero means the fixture's own (page size 1024, the other limits at
  // their defaults).
  analysisbundle::Limits limits;
};

class ContextFixture {
 public:
  // Builds everything under `root` (an existing private folder, e.g. a TempDir).
  explicit ContextFixture(const std::string& root, ContextFixtureOptions options = {});
  ~ContextFixture();
  ContextFixture(const ContextFixture&) = delete;
  ContextFixture& operator=(const ContextFixture&) = delete;

  const std::string& dataRoot() const { return dataRoot_; }
  const std::string& bundle() const { return lease_->Path(); }
  const std::string& digest() const { return lease_->Digest(); }
  const std::string& cache() const { return cache_; }
  const std::string& base() const { return base_; }
  const std::string& head() const { return head_; }
  // The arguments after the executable: "context-server", "--data-root", ...
  std::vector<std::string> commandLine() const;
  // The environment for a context-server child: HOME (an empty, isolated one) and PATH.
  std::vector<std::string> environment() const;

 private:
  std::string dataRoot_;
  std::string cache_;
  std::string base_;
  std::string head_;
  std::string home_;
  std::unique_ptr<GitFixture> git_;
  std::shared_ptr<analysisbundle::Lease> lease_;
};

// One child process with its standard input, output and error on pipes.
class ServerProcess {
 public:
  // Starts `executable` with `args` (and `env`, or the test program's environment when empty).
  // Throws std::runtime_error when it cannot be started.
  ServerProcess(const std::string& executable, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Writes the text and a line feed to the child's standard input.
  void send(const std::string& line);
  // Writes raw bytes.
  void sendRaw(const std::string& bytes);
  // The next line of the child's standard output without its line feed; nullopt at its end
  // or when nothing arrives within `timeoutMs`.
  std::optional<std::string> readLine(int timeoutMs = 30000);
  void closeInput();
  // Waits for the child to end; its exit status (128 + signal when killed by one).
  int wait();
  // Everything the child wrote to standard error so far (complete after wait()).
  std::string errorOutput();
  pid_t pid() const { return pid_; }

 private:
  void pumpError(int timeoutMs);
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outBuf_;
  std::string errBuf_;
  std::optional<int> status_;
};

}  // namespace tamberlow::testing
