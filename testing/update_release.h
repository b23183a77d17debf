// The updater's test kit: minisign key pairs and signatures made with Debian's `minisign`, signed
// releases made by testing/update_release/make_release.py (tar -cJf, the feed, minisign -S),
// and the loopback release host testing/update_release/release_server.py.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "testing/server_process.h"

namespace tamberlow::testing {

// A program's exit status and standard output.
struct CommandResult {
  int status = -1;
  std::string output;
};
// Runs the program (argv[0] is its path) with no standard input and waits for it.
CommandResult runCommand(const std::vector<std::string>& argv);

// A key pair without a password (`minisign -G -W`) in its own folder.
struct MinisignKey {
  std::string publicKeyFile;
  std::string secretKeyFile;
  std::string publicKeyLine;  // the base64 line of the public key file
};
MinisignKey makeMinisignKey(const std::string& folder);

// Signs `file` into `signatureFile` with the trusted comment (`-t`); legacy writes the old "Ed"
// form over the whole file (`-l`).
void minisignSign(const MinisignKey& key, const std::string& file, const std::string& signatureFile,
                  const std::string& trustedComment, bool legacy = false);
// The trusted comment minisign writes itself, with the given signing time.
std::string trustedComment(uint64_t timestamp);
// What `minisign -V -H` says of the file and signature: true when it verifies.
bool minisignVerifies(const MinisignKey& key, const std::string& file,
                      const std::string& signatureFile);

// A release made by make_release.py.
struct MadeRelease {
  std::string archive;  // its file name in the site folder
  uint64_t length = 0;
  std::string sha256;
};
struct ReleaseSpec {
  std::string tree;  // the folder packed
  std::string site;  // where the archive, appcast.xml and appcast.xml.minisig go
  std::string baseURL;
  const MinisignKey* key = nullptr;
  std::string version;
  std::string build;
  std::string platform;  // empty: this machine's
  std::string channel;
  std::string notes;
  std::optional<uint64_t> timestamp;
  std::string archiveName;
};
MadeRelease makeRelease(const ReleaseSpec& spec);

// The release host on 127.0.0.1, started for the test and ended with it.
class ReleaseServer {
 public:
  // Makes its certificates and listens; folder is the server's own.
  explicit ReleaseServer(const std::string& folder);
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // "tls", "selfsigned", "wrongname" or "plain".
  int port(const std::string& listener = "tls") const;
  // The address of the path on the listener: https, or http for "plain".
  std::string url(const std::string& path, const std::string& listener = "tls") const;
  // The test CA that signed the "tls" and "wrongname" certificates.
  std::string caFile() const;
  // The folder served by default.
  std::string site() const;
  // Replaces the routes (see release_server.py) and the request log.
  void setRoutes(const base::json::Value& routes);
  void clearRequests();
  // Every request so far, in order.
  std::vector<base::json::Value> requests() const;

 private:
  std::string folder_;
  std::unique_ptr<ServerProcess> process_;
  base::json::Value ports_;
};

// Writes a tar archive from a spec (see update_release/make_tar.py) to `out`.
void makeTar(const std::string& out, const base::json::Value& spec);

// What the updater's tests share in one test program: a folder, two key pairs ("the key" and
// "another key") and one release host, made on first use and ended with the program.
struct UpdateTestWorld {
  std::string folder;
  MinisignKey key;
  MinisignKey otherKey;
  std::unique_ptr<ReleaseServer> server;
};
UpdateTestWorld& updateTestWorld();

}  // namespace tamberlow::testing
