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
#include "testing/server_process.h"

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

}  // namespace tamberlow::testing
