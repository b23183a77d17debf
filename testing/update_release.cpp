/*
 * Drives minisign and the kit's Python scripts as child processes, so that tests work with real
 * keys, signatures, archives and HTTP answers. One-shot tools go through runCommand, and a failure
 * to get a result becomes a std::runtime_error that ends the test's setup. The release host
 * instead stays running as a child, and after start-up its ReleaseServer object shares files with
 * it: routes.json, requests.jsonl and the site folder. A key pair has to exist before makeRelease
 * can sign with it, and updateTestWorld builds the shared keys and host in that order.
 */
#include "testing/update_release.h"

#include <unistd.h>

#include <stdexcept>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/temp_dir.h"

namespace tamberlow::testing {

namespace {

const std::string kKitDir = TAMBERLOW_UPDATE_RELEASE_KIT;
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kMinisign = "/usr/bin/minisign";

// Being noreturn, it lets callers use a checked value straight after the test, with no else
// branch.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("update release kit: " + what);
}

// For the Python tools argv[1] is the script's path, so the error names the script that failed and
// not just the interpreter.
CommandResult mustRun(const std::vector<std::string>& argv) {
  CommandResult r = runCommand(argv);
  if (r.status != 0) fail(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed");
  return r;
}

}  // namespace

// argv must hold at least the program's path. A non-zero exit is returned in status and not
// thrown, which minisignVerifies depends on.
CommandResult runCommand(const std::vector<std::string>& argv) {
  ServerProcess child(argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()));
  child.closeInput();
  CommandResult r;
  r.status = child.wait();
  while (std::optional<std::string> line = child.readLine(0)) r.output += *line + "\n";
  return r;
}

MinisignKey makeMinisignKey(const std::string& folder) {
  if (auto made = base::makeDirs(folder); !made) fail(made.error().text());
  MinisignKey key{folder + "/minisign.pub", folder + "/minisign.key", ""};
  // -W makes a key without a password, as nobody could type one: runCommand closes the child's
  // input. -f lets a second call on the same folder replace the pair.
  mustRun({kMinisign, "-G", "-f", "-W", "-p", key.publicKeyFile, "-s", key.secretKeyFile});
  auto text = base::readFile(key.publicKeyFile);
  if (!text) fail("read " + key.publicKeyFile);
  // The second line is the key itself.
  size_t nl = text->find('\n');
  key.publicKeyLine = std::string(base::trimSpace(std::string_view(*text).substr(nl + 1)));
  return key;
}

void minisignSign(const MinisignKey& key, const std::string& file, const std::string& signatureFile,
                  const std::string& comment, bool legacy) {
  std::vector<std::string> argv = {kMinisign,     "-S", "-s",   key.secretKeyFile, "-m", file, "-x",
                                   signatureFile, "-t", comment};
  if (legacy) argv.push_back("-l");
  mustRun(argv);
}

// 1700000000 gives "timestamp:1700000000", a tab, "file:appcast.xml", a tab and "hashed". The file
// name is fixed, whatever file is later signed with this comment.
std::string trustedComment(uint64_t timestamp) {
  return "timestamp:" + std::to_string(timestamp) + "\tfile:appcast.xml\thashed";
}

bool minisignVerifies(const MinisignKey& key, const std::string& file,
                      const std::string& signatureFile) {
  // Uses runCommand and not mustRun because a refused signature is an answer here, not an error.
  // -H accepts only prehashed signatures, so one made with legacy set gives false.
  return runCommand({kMinisign, "-V", "-H", "-q", "-p", key.publicKeyFile, "-m", file, "-x",
                     signatureFile})
             .status == 0;
}

MadeRelease makeRelease(const ReleaseSpec& spec) {
  if (spec.key == nullptr) fail("a release needs a signing key");
  std::vector<std::string> argv = {kPython,        kKitDir + "/make_release.py",
                                   "--tree",       spec.tree,
                                   "--site",       spec.site,
                                   "--base-url",   spec.baseURL,
                                   "--secret-key", spec.key->secretKeyFile,
                                   "--version",    spec.version,
                                   "--build",      spec.build};
  // Leaves out a flag whose value is empty, so the script never sees an empty argument and applies
  // its own default.
  auto add = [&](const std::string& flag, const std::string& value) {
    if (value.empty()) return;
    argv.push_back(flag);
    argv.push_back(value);
  };
  add("--platform", spec.platform);
  add("--channel", spec.channel);
  add("--notes", spec.notes);
  add("--archive", spec.archiveName);
  // The test is for presence, not for zero: a timestamp of 0 is still passed on.
  if (spec.timestamp) add("--timestamp", std::to_string(*spec.timestamp));
  CommandResult r = mustRun(argv);
  // The script's whole standard output has to be one JSON value; any other printed text makes the
  // parse fail.
  base::Expected<base::json::Value> out = base::json::parse(base::trimSpace(r.output));
  if (!out) fail("make_release.py printed no result");
  return MadeRelease{(*out)["archive"].get<std::string>(), (*out)["length"].get<uint64_t>(),
                     (*out)["sha256"].get<std::string>()};
}

ReleaseServer::ReleaseServer(const std::string& folder) : folder_(folder) {
  // Creating the site folder also creates folder_ above it, which setRoutes needs for routes.json.
  // Both are in place before the child starts.
  if (auto made = base::makeDirs(folder_ + "/site"); !made) fail(made.error().text());
  setRoutes(base::json::Value::object());
  process_ = std::make_unique<ServerProcess>(
      kPython, std::vector<std::string>{kKitDir + "/release_server.py", "--dir", folder_,
                                        "--lifetime", "600"});
  // The first line printed is a JSON object with the listeners' ports and the CA path. Waiting for
  // it means that port(), url() and caFile() have their values once the constructor returns.
  std::optional<std::string> line = process_->readLine(60000);
  if (!line) fail("the release server did not start: " + process_->errorOutput());
  base::Expected<base::json::Value> ports = base::json::parse(*line);
  if (!ports || !ports->is_object()) fail("the release server printed " + *line);
  ports_ = *ports;
}

ReleaseServer::~ReleaseServer() {
  if (process_) {
    // Closing the input is the only signal to stop given here, so it has to come before wait(),
    // which holds the destructor until the child has ended.
    process_->closeInput();
    process_->wait();
  }
}

int ReleaseServer::port(const std::string& listener) const {
  return ports_.at(listener).get<int>();
}

std::string ReleaseServer::url(const std::string& path, const std::string& listener) const {
  std::string scheme = listener == "plain" ? "http" : "https";
  return scheme + "://127.0.0.1:" + std::to_string(port(listener)) + path;
}

std::string ReleaseServer::caFile() const { return ports_.at("ca").get<std::string>(); }

std::string ReleaseServer::site() const { return folder_ + "/site"; }

void ReleaseServer::setRoutes(const base::json::Value& routes) {
  if (auto st = base::writeFileAtomic(folder_ + "/routes.json", base::json::dump(routes)); !st) {
    fail(st.error().text());
  }
}

// The result of unlink is ignored since a log that does not exist yet is already clear; requests()
// reads a missing file as an empty list.
void ReleaseServer::clearRequests() { ::unlink((folder_ + "/requests.jsonl").c_str()); }

std::vector<base::json::Value> ReleaseServer::requests() const {
  std::vector<base::json::Value> out;
  auto text = base::readFile(folder_ + "/requests.jsonl");
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // With no newline left, nl is npos and substr takes the whole remainder, so an unterminated
    // last line is still tried before the loop ends. Lines that don't parse are skipped.
    std::string_view line = rest.substr(0, nl);
    if (auto v = base::json::parse(line)) out.push_back(*v);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

void makeTar(const std::string& out, const base::json::Value& spec) {
  // The spec travels in a file beside the archive: "/t/a.tar" uses "/t/a.tar.spec.json", removed
  // once the script has succeeded.
  std::string specFile = out + ".spec.json";
  if (auto st = base::writeFileAtomic(specFile, base::json::dump(spec)); !st) {
    fail(st.error().text());
  }
  mustRun({kPython, kKitDir + "/make_tar.py", out, specFile});
  ::unlink(specFile.c_str());
}

UpdateTestWorld& updateTestWorld() {
  struct Holder {
    // Declared before world so that it is built first and destroyed last: the keys and the server
    // live inside this folder.
    TempDir dir;
    UpdateTestWorld world;
    Holder() {
      world.folder = dir.path();
      world.key = makeMinisignKey(dir.join("key"));
      world.otherKey = makeMinisignKey(dir.join("other-key"));
      world.server = std::make_unique<ReleaseServer>(dir.join("server"));
    }
    ~Holder() { world.server.reset(); }
  };
  // Ended at exit: the server first, then the folder.
  static Holder holder;
  return holder.world;
}

}  // namespace tamberlow::testing
