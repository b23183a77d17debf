/*
 * Refuses an analysis run whose input is incomplete or inconsistent, and prepares what an accepted
 * run starts with: an opened bundle, the context server's executable and arguments, and temporary
 * files that go away with their owner. CheckInput moves from plain field comparisons to opening
 * the bundle, then holds the snapshot against the manifest it has just opened, so its order
 * carries data as well as deciding which error is reported. The server's arguments repeat the data
 * root, bundle path and digest that the check opened with.
 */
#include "internal/agent/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/executable.h"
#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace tamberlow::agent {

namespace {

base::Error prefixed(const HarnessNames& names, std::string_view text) {
  return base::Error(fmt::format("{}: {}", names.ID, text));
}

}  // namespace

base::Expected<CheckedInput> CheckInput(const HarnessNames& names, const AnalyzeInput& input,
                                        std::string_view configuredExecutable) {
  const domain::AnalysisProfile& profile = input.Profile;
  if (profile.Harness != names.ID || base::trimSpace(profile.Model).empty() ||
      profile.Reasoning.empty()) {
    return base::fail(
        prefixed(names, fmt::format("complete {} profile is required", names.Product)));
  }
  if (input.ContextTransport != domain::ContextTransportTamberlowTools) {
    return base::fail(prefixed(names, "Tamberlow controlled context tools are required"));
  }
  base::Expected<analysisbundle::Bundle> bundle =
      analysisbundle::Open(input.DataRoot, input.Bundle.Path, input.Bundle.Digest);
  if (!bundle) {
    return base::fail(
        base::wrap(fmt::format("{}: open analysis bundle", names.ID), bundle.error()));
  }
  // Compared before the bundle is moved into the result, because this reference may point into it.
  const analysisbundle::Revisions& revisions = bundle->Manifest().Revisions;
  if (input.Snapshot.BaseSHA != revisions.Base || input.Snapshot.HeadSHA != revisions.Head ||
      !input.Snapshot.Files) {
    return base::fail(prefixed(names, "validation snapshot does not match the analysis bundle"));
  }
  std::string executable(configuredExecutable);
  if (executable.empty()) {
    // A failed lookup leaves the string empty, and the next test refuses that together with a
    // relative path.
    if (auto running = base::RunningExecutable()) executable = std::move(*running);
  }
  if (executable.empty() || executable.front() != '/') {
    return base::fail(prefixed(names, "context server executable is unavailable"));
  }
  return CheckedInput{std::move(*bundle), std::move(executable)};
}

std::vector<std::string> ContextServerArgs(const AnalyzeInput& input) {
  return {"context-server",  "--data-root", input.DataRoot,     "--bundle",
          input.Bundle.Path, "--digest",    input.Bundle.Digest};
}

std::string TemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

base::Expected<PrivateTempFile> PrivateTempFile::Create(std::string_view pattern,
                                                        std::string_view bytes,
                                                        std::string_view folder) {
  std::string dir = folder.empty() ? TemporaryFolder() : std::string(folder);
  std::string prefix(pattern);
  std::string suffix;
  // Only the last star splits the pattern: "a*b*.json" gives the prefix "a*b" and the suffix
  // ".json".
  if (size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = std::string(pattern.substr(0, star));
    suffix = std::string(pattern.substr(star + 1));
  }
  for (int attempt = 0; attempt < 10000; ++attempt) {
    TAMBERLOW_TRY_ASSIGN(std::string random, base::randomBytes(4));
    uint32_t number = 0;
    // Bytes 0, 0, 1, 2 give 258. The unsigned type keeps bytes from 0x80 up from being
    // sign-extended into the higher bits.
    for (unsigned char c : random) number = (number << 8) | c;
    std::string path = fmt::format("{}/{}{}{}", dir, prefix, number, suffix);
    // O_EXCL makes a taken name fail with EEXIST instead of opening what is there, so the loop can
    // simply draw another number.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::fail(base::sysError(fmt::format("create temporary file in {}", dir), errno));
    }
    base::UniqueFd owned(fd);
    PrivateTempFile file(std::move(path));  // removes the file on every failure below
    // The umask can clear bits of the mode given to open; fchmod sets exactly 0600.
    if (::fchmod(owned.get(), 0600) != 0) {
      return base::fail(base::sysError("set temporary file mode", errno));
    }
    if (base::Status st = base::writeAll(owned.get(), bytes); !st) {
      return base::fail(base::wrap("write temporary file", st.error()));
    }
    // Released first so that the descriptor is not closed twice; the result matters because a
    // delayed write error can surface at close.
    if (::close(owned.release()) != 0) {
      return base::fail(base::sysError("close temporary file", errno));
    }
    return file;
  }
  return base::fail(fmt::format("create temporary file in {}: no unused name", dir));
}

PrivateTempFile::~PrivateTempFile() {
  // A moved-from object has an empty path, so only the last owner removes the file.
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace tamberlow::agent
