// Verifying and unpacking a 64 MiB release, against `tar -xf` of the same archive (the floor).
//
// The release is a tree of 64 MiB: 60 MiB of random bytes in 15 files and 4 MiB of text in 4096
// small files, packed once with `tar -cJf` (XZ_OPT=-1; the archive is about 60 MiB). Ours: the
// archive's SHA-256 and length taken over its bytes as a download writes them, then extractRelease
// into a fresh folder, every file and folder synced. tar: `tar -xf` into a fresh folder, nothing
// synced.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/sha256.h"
#include "internal/update/linux/extract.h"
#include "testing/temp_dir.h"
#include "testing/update_release.h"

namespace {

using namespace tamberlow;
namespace fs = std::filesystem;

struct Release {
  testing::TempDir dir;
  std::string archive;
  std::string sha256;
  uint64_t length = 0;

  Release() {
    std::string tree = dir.join("tree");
    testing::writeFile(tree + "/bin/tamberlow", "#!/bin/sh\n");
    fs::permissions(tree + "/bin/tamberlow", fs::perms(0755));
    for (int i = 0; i < 15; ++i) {
      testing::writeFile(tree + "/lib/blob" + std::to_string(i),
                         base::randomBytes(4 << 20).value());
    }
    const std::string text(1023, 'a');
    for (int i = 0; i < 4096; ++i) {
      testing::writeFile(
          tree + "/share/doc/" + std::to_string(i % 64) + "/page" + std::to_string(i) + ".txt",
          text + std::to_string(i));
    }
    archive = dir.join("release.tar.xz");
    ::setenv("XZ_OPT", "-1", 1);
    auto r =
        testing::runCommand({"/usr/bin/tar", "-cJf", archive, "-C", tree, "bin", "lib", "share"});
    if (r.status != 0) std::abort();
    std::string bytes = base::readFile(archive).value();
    length = bytes.size();
    sha256 = base::sha256Hex(bytes);
  }
};

Release& release() {
  static Release r;
  return r;
}

void BM_VerifyAndUnpack(benchmark::State& state) {
  Release& r = release();
  int n = 0;
  for (auto _ : state) {
    std::string out = r.dir.join("ours" + std::to_string(n++));
    base::makeDirs(out).value();
    base::UniqueFd archive(::open(r.archive.c_str(), O_RDONLY | O_CLOEXEC));
    base::UniqueFd tree(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // What a download does with every piece: hash it and count it.
    base::Sha256 digest;
    uint64_t length = 0;
    std::string buf(1 << 16, '\0');
    for (ssize_t got; (got = ::read(archive.get(), buf.data(), buf.size())) > 0;) {
      digest.update(std::string_view(buf.data(), static_cast<size_t>(got)));
      length += static_cast<uint64_t>(got);
    }
    if (length != r.length || digest.finishHex() != r.sha256) {
      state.SkipWithError("the archive changed");
      break;
    }
    if (auto st = update::native::extractRelease(archive.get(), tree.get()); !st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
    state.PauseTiming();
    testing::removeTree(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.length));
}
BENCHMARK(BM_VerifyAndUnpack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_TarExtract(benchmark::State& state) {
  Release& r = release();
  int n = 0;
  for (auto _ : state) {
    std::string out = r.dir.join("tar" + std::to_string(n++));
    base::makeDirs(out).value();
    auto done = testing::runCommand({"/usr/bin/tar", "-xf", r.archive, "-C", out});
    if (done.status != 0) {
      state.SkipWithError("tar -xf failed");
      break;
    }
    state.PauseTiming();
    testing::removeTree(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.length));
}
BENCHMARK(BM_TarExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
