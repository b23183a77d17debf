// Scavenging the bundle root: what is removed, what is kept, and the staging folders of builds
// that never finished.
#include "internal/analysisbundle/cleanup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/analysisbundle/bundle_internal.h"
#include "testing/bundle_testing.h"
#include "internal/base/text.h"

namespace tamberlow::analysisbundle {
namespace {

using std::chrono::hours;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::exists;
using testutil::listDir;

// Ages in these tests are counted back from this fixed instant, which is also handed to the scan
// as its clock, so results do not depend on the day the tests run.
const base::Time kNow = base::Time::fromCivil(2026, 3, 1, 12, 0, 0);

std::shared_ptr<base::Clock> clockAt(base::Time t) {
  return std::make_shared<testutil::FixedClock>(t);
}

// Sets the modification time of a path (a link itself, not its target) to kNow - age.
void age(const std::string& path, std::chrono::nanoseconds d) {
  base::Time t = kNow.add(-d);
  struct timespec times[2];
  times[0].tv_sec = t.unixSeconds();
  times[0].tv_nsec = t.nanos();
  // Access and modification time get the same value; the scan reads only the latter.
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The default length of 32 gives a name of the accepted shape; tests pass 31 or 33 to miss it by
// one.
std::string hexName(char c, size_t n = 32) { return "bundle-" + std::string(n, c); }

// Gives each test its own data folder and builder, with helpers that place entries of a chosen age
// in the bundle root.
class Scavenging : public ::testing::Test {
 protected:
  std::string root() const { return BundleRoot(fx.data.path()); }

  // A real finished bundle (read-only), last modified `d` ago.
  std::string built(std::chrono::nanoseconds d) {
    auto lease = fx.builder.Build(base::Context::background(),
                                  testutil::sampleInput({testutil::changed("a.txt", "added")}));
    // ASSERT macros need a function returning void, so a failed build is reported by throwing.
    if (!lease) throw std::runtime_error(lease.error().text());
    // Keeps the lease object alive for the whole test. The scan knows nothing of leases: only the
    // protected paths spare a stale bundle.
    leases.push_back(*lease);
    age((*lease)->Path(), d);
    return (*lease)->Path();
  }

  // A folder of a staging build with its "diffs" folder, both aged.
  std::string staging(const std::string& name, std::chrono::nanoseconds folderAge,
                      std::optional<std::chrono::nanoseconds> diffsAge) {
    std::string p = root() + "/" + name;
    testing::writeFile(p + "/pr.json", "{}");
    if (diffsAge) {
      testing::writeFile(p + "/diffs/f000001.patch", "+x\n");
      age(p + "/diffs", *diffsAge);
    }
    // Ageing has to follow the writes, because creating pr.json or "diffs" inside the folder would
    // set its modification time back to the present.
    age(p, folderAge);
    return p;
  }

  testutil::Fixture fx;
  std::vector<std::shared_ptr<Lease>> leases;
};

TEST_F(Scavenging, RemovesStaleUnprotectedBundlesAndKeepsEverythingElse) {
  std::string stale = built(hours(25));
  std::string fresh = built(hours(23));
  std::string guarded = built(hours(24 * 30));
  // Its time equals the cutoff exactly, and only a later time is kept, so this one is removed.
  std::string exactlyCutoff = built(hours(24));
  // Look-alikes of every kind, all old.
  std::string shortName = root() + "/" + hexName('a', 31);
  testing::writeFile(shortName + "/x", "");
  age(shortName, hours(48));
  std::string longName = root() + "/" + hexName('a', 33);
  testing::writeFile(longName + "/x", "");
  age(longName, hours(48));
  // Right length but a capital first letter, as the name match is case-sensitive.
  std::string capital = root() + "/Bundle-" + std::string(32, 'b');
  testing::writeFile(capital + "/x", "");
  age(capital, hours(48));
  // The name is valid and the age sufficient, so only the file type keeps this entry.
  std::string file = root() + "/" + hexName('c');
  testing::writeFile(file, "not a folder");
  age(file, hours(48));
  std::string outside = fx.data.join("outside");
  testing::writeFile(outside + "/keep.txt", "keep");
  age(outside, hours(48));
  std::string link = root() + "/" + hexName('d');
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  // Ages the link itself, so that being a link, not being recent, is what spares it.
  age(link, hours(48));
  std::string other = root() + "/notes";
  testing::writeFile(other + "/x", "");
  age(other, hours(48));

  // Zero stands for 24 hours here, which puts the cutoff at noon on 28 February.
  ScavengeResult r = ScavengeRoot(root(), {guarded}, std::chrono::nanoseconds(0), clockAt(kNow));
  ASSERT_TRUE(r.ok()) << r.Err->text();
  std::vector<std::string> removed = {exactlyCutoff, stale};
  // Build does not hand out names in a known order, so the expected list is sorted to match the
  // scan.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(r.Removed, removed);  // in name order
  EXPECT_FALSE(exists(stale));
  EXPECT_FALSE(exists(exactlyCutoff));
  for (const std::string& kept :
       {fresh, guarded, shortName, longName, capital, file, link, other}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }
  EXPECT_EQ(testutil::readAll(outside + "/keep.txt"), "keep");
  // Shows that write permission is added only to entries about to be removed.
  EXPECT_EQ(testutil::modeOf(fresh), 0500u);  // untouched
}

TEST_F(Scavenging, StaleAgeAndClock) {
  std::string a = built(hours(2));
  std::string b = built(hours(30));
  // Rejected before the root is even looked at, so both bundles are still there for the next call.
  ScavengeResult r = ScavengeRoot(root(), {}, -std::chrono::seconds(1), clockAt(kNow));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err->text(), "analysis bundle stale age cannot be negative");
  EXPECT_TRUE(exists(a));

  // The cutoff is 11:00, so the bundles last modified 2 and 30 hours before noon both go.
  r = ScavengeRoot(root(), {}, hours(1), clockAt(kNow));
  ASSERT_TRUE(r.ok()) << r.Err->text();
  EXPECT_EQ(r.Removed.size(), 2u);

  std::string c = built(hours(2));
  std::string d = built(hours(0));
  // With the clock a week ahead the cutoff is 7 March at noon, far later than both bundles.
  // Protection alone saves the second one.
  r = ScavengeRoot(root(), {d}, std::chrono::nanoseconds(0), clockAt(kNow.add(hours(24 * 7))));
  ASSERT_TRUE(r.ok()) << r.Err->text();
  EXPECT_THAT(r.Removed, ElementsAre(c));
  EXPECT_TRUE(exists(d));
}

TEST_F(Scavenging, ProtectedPathsAreComparedOnceMadeAbsolute) {
  std::string a = built(hours(48));
  std::string b = built(hours(48));
  std::string cwd = testutil::currentDir();
  // Relative protected paths resolve against the working directory, so it has to be the bundle
  // root during the scan.
  ASSERT_EQ(::chdir(root().c_str()), 0);
  // The second path also needs its dot parts removed before it can equal the scanned path. Both
  // bundles are 48 hours old and would go if either form failed to match.
  ScavengeResult r = ScavengeRoot(root(), {base::baseName(a), "./" + base::baseName(b) + "/.", ""},
                                  hours(24), clockAt(kNow));
  // Restored before the result is checked, so a failed check does not leave later tests in this
  // folder.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(r.ok()) << r.Err->text();
  EXPECT_THAT(r.Removed, IsEmpty());
  EXPECT_TRUE(exists(a));
  EXPECT_TRUE(exists(b));
}

TEST_F(Scavenging, RootChecks) {
  ScavengeResult r = ScavengeRoot(fx.data.join("missing"), {}, hours(24), clockAt(kNow));
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(r.Removed, IsEmpty());

  r = ScavengeRoot("/", {}, hours(24), clockAt(kNow));
  EXPECT_EQ(r.Err->text(), "analysis bundle root must be an absolute private directory");

  std::string stale = built(hours(48));
  std::string link = fx.data.join("linked-root");
  ASSERT_EQ(::symlink(root().c_str(), link.c_str()), 0);
  // The link leads to the real root with a stale bundle in it, yet the root is refused without
  // being opened.
  r = ScavengeRoot(link, {}, hours(24), clockAt(kNow));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err->text(), "analysis bundle root is unavailable or unsafe");
  std::string file = fx.data.join("file-root");
  testing::writeFile(file, "");
  r = ScavengeRoot(file, {}, hours(24), clockAt(kNow));
  EXPECT_EQ(r.Err->text(), "analysis bundle root is unavailable or unsafe");
  EXPECT_TRUE(exists(stale));

  // Scavenge goes to the data folder's bundle root.
  r = Scavenge(fx.data.path(), {}, hours(24), clockAt(kNow));
  ASSERT_TRUE(r.ok()) << r.Err->text();
  // The bundle that outlived the refused roots goes now, which proves it was old enough all along.
  EXPECT_THAT(r.Removed, ElementsAre(stale));
}

TEST_F(Scavenging, RemovesStaleStagingFoldersWithoutListingThem) {
  // Builds a name of the accepted staging shape: the prefix and sixteen characters.
  auto name = [](char c) { return std::string(detail::kStagingPrefix) + std::string(16, c); };
  std::string stale = staging(name('a'), hours(25), hours(25));
  std::string noDiffs = staging(name('b'), hours(25), std::nullopt);
  std::string busy = staging(name('c'), hours(25), hours(1));  // still writing patches
  // The reverse of the case above: an old "diffs" does not make up for a folder changed 1 hour
  // ago.
  std::string young = staging(name('d'), hours(1), hours(25));
  // Fifteen characters after the prefix, one too few; the next name has the right length but
  // uppercase letters.
  std::string lookalike = staging(".stage-" + std::string(15, 'e'), hours(48), hours(48));
  std::string upper = staging(".stage-" + std::string(16, 'F'), hours(48), hours(48));
  std::string outside = fx.data.join("outside");
  testing::writeFile(outside + "/diffs/keep.txt", "keep");
  age(outside, hours(48));
  std::string link = root() + "/" + name('1');
  // The target has an old "diffs" folder of its own, so following the link would make it look like
  // a stale staging folder.
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  std::string file = root() + "/" + name('2');
  testing::writeFile(file, "");
  age(file, hours(48));
  std::string bundle = built(hours(48));

  ScavengeResult r = ScavengeRoot(root(), {}, hours(24), clockAt(kNow));
  ASSERT_TRUE(r.ok()) << r.Err->text();
  // The two staging folders are deleted as well but do not appear here.
  EXPECT_THAT(r.Removed, ElementsAre(bundle));
  EXPECT_FALSE(exists(stale));
  EXPECT_FALSE(exists(noDiffs));
  for (const std::string& kept : {busy, young, lookalike, upper, link, file}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }
  EXPECT_EQ(testutil::readAll(outside + "/diffs/keep.txt"), "keep");
}

TEST_F(Scavenging, TheStagingNameTheBuildDrawsIsRecognised) {
  // The name a real build stages under, left behind as a crashed build would leave it.
  std::string stagingPath;
  // Runs while the build is under way, when its staging folder is the only entry in the root, and
  // records that name.
  fx.source->onCall = [&](int, const base::Context&) {
    std::vector<std::string> names = listDir(root());
    if (names.size() == 1) stagingPath = root() + "/" + names[0];
  };
  auto lease = fx.builder.Build(base::Context::background(),
                                testutil::sampleInput({testutil::changed("a.txt", "added")}));
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE(detail::stagingName(base::baseName(stagingPath))) << stagingPath;
  // The folder is filled by hand after the build has succeeded, and aged only once both files are
  // written.
  testing::writeFile(stagingPath + "/pr.json", "{}");
  testing::writeFile(stagingPath + "/diffs/f000001.patch", "+x\n");
  age(stagingPath + "/diffs", hours(30));
  age(stagingPath, hours(30));

  // The finished bundle was never aged, so its time has no fixed relation to kNow. Protecting it
  // makes the outcome depend on the staging folder alone.
  ScavengeResult r = ScavengeRoot(root(), {(*lease)->Path()}, hours(24), clockAt(kNow));
  ASSERT_TRUE(r.ok()) << r.Err->text();
  EXPECT_THAT(r.Removed, IsEmpty());
  // Since staging folders are not listed in the result, the root itself has to show that this one
  // is gone.
  EXPECT_THAT(listDir(root()), ElementsAre(base::baseName((*lease)->Path())));
}

}  // namespace
}  // namespace tamberlow::analysisbundle
