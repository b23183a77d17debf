/*
 * Builds small tar archives from JSON descriptions, unpacks them with extractRelease into fresh
 * temporary folders and checks the outcome: contents and modes on success, the error text on
 * refusal, and what lies beside the staging folder. entry() and executable() describe the archive
 * members. Unpacked then does a whole run in its constructor, so a test reads the stored status
 * first and looks into the tree by path afterwards. The last test calls extractRelease directly,
 * because its input is not a tar at all.
 */
#include "internal/update/linux/extract.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "testing/temp_dir.h"
#include "testing/update_release.h"

namespace tamberlow::update::native {
namespace {

using ::testing::HasSubstr;
using Json = base::json::Value;
namespace fs = std::filesystem;

// Fields in `more` are set last, so they add to the entry and would replace its name or type if
// they used those keys.
Json entry(std::string name, std::string type = "file", Json more = Json::object()) {
  Json e = {{"name", std::move(name)}, {"type", std::move(type)}};
  for (auto& [k, v] : more.items()) e[k] = v;
  return e;
}
// Lists that test some other refusal or a cap include this entry, so that a missing executable
// cannot be the reason they fail. Its data is 10 bytes long, which the byte cap test counts on.
Json executable() {
  return entry("bin/tamberlow", "file", {{"mode", 0755}, {"data", "#!/bin/sh\n"}});
}

// An archive unpacked into <tmp>/staging/tree, with a sentinel file beside the staging folder.
struct Unpacked {
  testing::TempDir tmp;
  base::Status status;

  // The status is stored, not asserted, because a refusal is the expected result in many tests.
  explicit Unpacked(const std::vector<Json>& entries, const ExtractLimits& limits = {},
                    std::string compression = "") {
    testing::writeFile(tmp.join("sentinel"), "untouched");
    base::makeDirs(tmp.join("staging/tree")).value();
    Json spec = {{"compression", compression}, {"entries", entries}};
    testing::makeTar(tmp.join("staging/archive"), spec);
    base::UniqueFd archive(::open(tmp.join("staging/archive").c_str(), O_RDONLY | O_CLOEXEC));
    base::UniqueFd tree(
        ::open(tmp.join("staging/tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Read from where the download left the descriptor: its end.
    ::lseek(archive.get(), 0, SEEK_END);
    // The offset is at the end here, so an extractor that read on from the current position would
    // see an empty archive. Both descriptors close when the constructor returns, which is why
    // later checks go through paths.
    status = extractRelease(archive.get(), tree.get(), limits);
  }
  // An empty `rel` gives the tree folder itself, without a trailing slash.
  std::string tree(const std::string& rel = "") const {
    return tmp.join("staging/tree") + (rel.empty() ? "" : "/" + rel);
  }
  // Comparing the full list of names also catches a new file beside the staging folder, not just a
  // changed sentinel. The names are sorted because directory_iterator gives them in no fixed
  // order.
  bool sentinelUntouched() const {
    auto text = base::readFile(tmp.join("sentinel"));
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(tmp.path())) beside.push_back(e.path().filename());
    std::sort(beside.begin(), beside.end());
    return text && *text == "untouched" &&
           beside == std::vector<std::string>{"sentinel", "staging"};
  }
};

// lstat reports a link itself and not its target. The mask 07777 keeps the set-id and sticky bits,
// so a set-user-id bit that survived would show as 04700 where 0700 is expected.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The entry order is deliberate: share/tamberlow comes after a file inside it, so the folder
// already exists when its own entry, with mode 0777, arrives. share and lib have no entry and must
// be made as parents. The leading "./" of lib/helper is accepted, unlike a dot segment further in.
TEST(Extract, ARelease) {
  for (std::string compression : {"xz", "gz", ""}) {
    SCOPED_TRACE(compression);
    Unpacked u({entry("bin", "dir"), executable(),
                entry("share/tamberlow/ThirdPartyNotices.txt", "file", {{"data", "notices"}}),
                entry("share/tamberlow", "dir", {{"mode", 0777}}),
                entry("./lib/helper", "file", {{"mode", 04755}, {"uid", 1234}, {"mtime", 1000}})},
               {}, compression);
    ASSERT_TRUE(u.status) << u.status.error().text();
    EXPECT_EQ(base::readFile(u.tree("bin/tamberlow")).value(), "#!/bin/sh\n");
    EXPECT_EQ(base::readFile(u.tree("share/tamberlow/ThirdPartyNotices.txt")).value(), "notices");
    // Folders 0700, executables 0700 without their set-id bit, other files 0600; no owner or
    // time from the archive.
    EXPECT_EQ(modeOf(u.tree("bin")), 0700u);
    EXPECT_EQ(modeOf(u.tree("share")), 0700u);
    EXPECT_EQ(modeOf(u.tree("share/tamberlow")), 0700u);
    EXPECT_EQ(modeOf(u.tree("bin/tamberlow")), 0700u);
    EXPECT_EQ(modeOf(u.tree("lib/helper")), 0700u);
    EXPECT_EQ(modeOf(u.tree("share/tamberlow/ThirdPartyNotices.txt")), 0600u);
    struct stat st {};
    ASSERT_EQ(::lstat(u.tree("lib/helper").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());
    // The archive says 1000 seconds after the epoch, while a file written now has a time far above
    // 1000000, so the bound tells the two apart.
    EXPECT_GT(st.st_mtime, 1000000);
    EXPECT_TRUE(u.sentinelUntouched());
  }
}

TEST(Extract, EachRefusedKindAndName) {
  struct Row {
    std::string name;
    Json bad;
    std::string error;
  };
  // Names are compared in their reduced form: "bin/" and "./bin/tamberlow" count as bin and
  // bin/tamberlow, so they are refused as duplicates and not as unclean names.
  std::vector<Row> rows = {
      {"a symbolic link", entry("bin/link", "symlink", {{"target", "../../sentinel"}}),
       "a symbolic link"},
      {"a hard link", entry("bin/hard", "hardlink", {{"target", "bin/tamberlow"}}), "a hard link"},
      {"a character device", entry("dev/null", "chr"), "a device"},
      {"a block device", entry("dev/sda", "blk"), "a device"},
      {"a FIFO", entry("bin/fifo", "fifo"), "a FIFO"},
      {"a parent segment", entry("../sentinel", "file", {{"data", "overwritten"}}),
       "not a clean relative name"},
      {"a parent segment inside", entry("bin/../../sentinel"), "not a clean relative name"},
      {"an absolute name", entry(std::string("/") + "tmp/x"), "not a clean relative name"},
      {"an empty segment", entry("bin//x"), "not a clean relative name"},
      {"a dot segment", entry("bin/./x"), "not a clean relative name"},
      {"a duplicate file", executable(), "a duplicate name"},
      {"a duplicate folder", entry("bin/", "dir"), "a duplicate name"},
      {"a duplicate through ./", entry("./bin/tamberlow"), "a duplicate name"},
      {"a file over a folder", entry("bin", "file"), "a duplicate name"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The bad entry comes third, after a folder and a file that are fine, so the duplicate rows
    // have something to collide with.
    Unpacked u({entry("bin", "dir"), executable(), r.bad});
    ASSERT_FALSE(u.status);
    EXPECT_THAT(u.status.error().text(), HasSubstr(r.error));
    EXPECT_TRUE(u.sentinelUntouched());
  }
  // A folder named after the files below it is fine.
  Unpacked later({executable(), entry("bin", "dir")});
  // In the duplicate folder row bin already had an entry of its own. Here it exists only as the
  // parent of bin/tamberlow, so its first entry is accepted.
  EXPECT_TRUE(later.status) << later.status.error().text();
}

// The list sits exactly on both caps: five entries, and 10 + 400 + 590 = 1000 bytes. Limits of 5
// and 1000 therefore pass, while 4 entries or 999 bytes fail, which pins both limits as inclusive.
TEST(Extract, TheCapsAndTheExecutable) {
  std::vector<Json> five = {entry("bin", "dir"), executable(), entry("a", "file", {{"size", 400}}),
                            entry("b", "file", {{"size", 590}}), entry("c", "dir")};
  EXPECT_TRUE(Unpacked(five, {.maxEntries = 5, .maxBytes = 1000}).status);
  const Unpacked entries(five, {.maxEntries = 4, .maxBytes = 1000});
  ASSERT_FALSE(entries.status);
  EXPECT_THAT(entries.status.error().text(), HasSubstr("more than 4 entries"));
  const Unpacked bytes(five, {.maxEntries = 5, .maxBytes = 999});
  ASSERT_FALSE(bytes.status);
  EXPECT_THAT(bytes.status.error().text(), HasSubstr("more than 999 bytes"));

  // Each case misses the rule in its own way: no such path, no execute bit, a folder of that name,
  // and the right file name outside bin.
  for (auto [name, entries] : std::vector<std::pair<std::string, std::vector<Json>>>{
           {"none", {entry("share/x")}},
           {"not executable", {entry("bin/tamberlow", "file", {{"mode", 0644}})}},
           {"a folder", {entry("bin/tamberlow", "dir")}},
           {"elsewhere", {entry("tamberlow", "file", {{"mode", 0755}})}}}) {
    const Unpacked missing(entries);
    ASSERT_FALSE(missing.status) << name;
    EXPECT_THAT(missing.status.error().text(), HasSubstr("no executable bin/tamberlow")) << name;
  }
}

TEST(Extract, NotAnArchive) {
  testing::TempDir tmp;
  testing::writeFile(tmp.join("archive"), "PK\x03\x04 this is a zip file, not a tar");
  base::makeDirs(tmp.join("tree")).value();
  base::UniqueFd archive(::open(tmp.join("archive").c_str(), O_RDONLY | O_CLOEXEC));
  base::UniqueFd tree(::open(tmp.join("tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto st = extractRelease(archive.get(), tree.get());
  ASSERT_FALSE(st);
  // The error must name the reading step; a file in another format should not be reported as a
  // release that lacks its executable.
  EXPECT_THAT(st.error().text(), HasSubstr("read release archive"));
}

}  // namespace
}  // namespace tamberlow::update::native
