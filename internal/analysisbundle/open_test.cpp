// Opening and reading bundles: where a bundle may lie, the manifest's digest, size and strict
// form, its checks, the layout and modes of the folder, and every artifact checked on open and
// on each read.
#include "internal/analysisbundle/open.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/bundle_testing.h"
#include "internal/base/json.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"

namespace tamberlow::analysisbundle {
namespace {

using base::json::Value;
using testutil::changed;
using testutil::editManifest;
using testutil::readAll;
using testutil::tamper;

// A fresh bundle with three text changes and a binary one.
struct Built {
  Built() {
    fx.source->answers["a.txt"].Patch = "+alpha\n";
    fx.source->answers["b.txt"].Patch = "+beta\n";
    fx.source->answers["c.txt"].Patch = "+gamma\n";
    fx.source->answers["d.bin"] = {.Patch = "Binary files differ\n", .Binary = true};
    // The order given here fixes the IDs the cases below rely on: a.txt is f000001 at index 0,
    // b.txt f000002, c.txt f000003, and the binary d.bin f000004 at index 3.
    auto lease = fx.builder.Build(
        base::Context::background(),
        testutil::sampleInput({changed("a.txt", "added"), changed("b.txt", "added"),
                               changed("c.txt", "added"), changed("d.bin", "modified")}));
    // Thrown because googletest's fatal assertions cannot be used in a constructor.
    if (!lease) throw std::runtime_error(lease.error().text());
    this->lease = *lease;
    path = this->lease->Path();
    digest = this->lease->Digest();
  }
  std::string data() const { return fx.data.path(); }
  std::string root() const { return BundleRoot(fx.data.path()); }

  // Declared first and therefore destroyed last, so the fixture outlives the lease its builder
  // handed out.
  testutil::Fixture fx;
  std::shared_ptr<Lease> lease;
  // Path and digest are copies, so they can still be used after a case has closed the lease.
  std::string path;
  std::string digest;
};

TEST(Open, AcceptsWhatWasBuiltWithTheDigestInEitherCase) {
  Built b;
  // The upper-case round passes because Open lowers the digest before comparing it with the
  // computed one.
  for (const std::string& digest : {b.digest, base::toUpperASCII(b.digest)}) {
    base::Expected<Bundle> got = Open(b.data(), b.path, digest);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->Path(), b.path);
    EXPECT_EQ(got->Manifest().BundleID, b.lease->BundleID());
    EXPECT_EQ(got->Manifest().Changes.size(), 4u);
  }
  // Also through a relative path and an unclean one.
  std::string cwd = testutil::currentDir();
  ASSERT_EQ(::chdir(b.root().c_str()), 0);
  base::Expected<Bundle> rel = Open(b.data(), "./" + base::baseName(b.path) + "/", b.digest);
  // The old working folder is restored before the result is asserted, so a failing Open does not
  // leave later tests in the wrong place.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(rel.has_value()) << rel.error().text();
  // The leading "./" and the trailing slash are gone: the bundle reports its absolute, cleaned
  // path.
  EXPECT_EQ(rel->Path(), b.path);
}

// One way of changing a built bundle and the message Open answers with.
struct Tamper {
  std::string name;
  // Changes the bundle and returns the digest (and path) to open it with.
  std::function<std::pair<std::string, std::string>(Built&)> apply;
  // Compared in full, except that an empty message asks only for the decoding prefix.
  std::string message;
};

// For changes outside the manifest: its digest still matches, so Open gets past it and has to find
// the change itself.
std::pair<std::string, std::string> same(Built& b) { return {b.path, b.digest}; }

// For changes inside the manifest: the digest of the edited text is passed on, so the refusal
// comes from decoding or a later check and not from the digest.
std::pair<std::string, std::string> editedManifest(Built& b,
                                                   const std::function<void(Value&)>& edit) {
  return {b.path, editManifest(b.path, edit)};
}

// Each case breaks one thing and leaves the rest valid, so the exact message shows which check
// answered. The cases roughly follow the order of the checks in Open; moving a check there can
// change which message a case gets.
TEST(Open, RefusesEveryChangeWithItsMessage) {
  const std::string outside = "analysis bundle is outside the private bundle root";
  const std::string folder = "analysis bundle directory is unavailable or writable by other users";
  const std::string entry = "invalid analysis bundle change entry";
  const std::string preview = "invalid analysis bundle diff preview";
  std::vector<Tamper> cases = {
      {"digest of 63 characters",
       [](Built& b) {
         // Dropping the first of 64 characters leaves 63 valid hexadecimal ones, so only the
         // length is wrong.
         return std::pair{b.path, b.digest.substr(1)};
       },
       "analysis bundle digest is invalid"},
      {"digest not hexadecimal",
       [](Built& b) {
         // GCC 12's optimiser reports an overflowing or overlapping copy of 2^63 bytes in
         // basic_string::_M_replace when a one-character literal is put in front of a string: a
         // false positive (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
         return std::pair{b.path, "g" + b.digest.substr(1)};
#pragma GCC diagnostic pop
       },
       "analysis bundle digest is invalid"},
      {"another digest",
       [](Built& b) {
         // Well formed, with 64 hexadecimal characters, so it passes the form check and fails only
         // against the manifest's own hash.
         return std::pair{b.path, base::sha256Hex("other")};
       },
       "analysis bundle manifest digest does not match"},
      {"a link to the bundle in the root",
       [](Built& b) {
         // The link lies directly in the root and has the right prefix, so the path checks accept
         // it; opening the folder is what fails.
         std::string link = b.root() + "/bundle-link";
         EXPECT_EQ(::symlink(b.path.c_str(), link.c_str()), 0);
         return std::pair{link, b.digest};
       },
       folder},
      {"a folder in a subfolder of the root",
       [](Built& b) {
         std::string sub = b.root() + "/sub";
         EXPECT_EQ(::mkdir(sub.c_str(), 0700), 0);
         // The folder keeps its name and contents. Only its parent is wrong, which is refused
         // before anything is opened.
         std::string moved = sub + "/" + base::baseName(b.path);
         EXPECT_EQ(::rename(b.path.c_str(), moved.c_str()), 0);
         return std::pair{moved, b.digest};
       },
       outside},
      {"a folder in the root without the bundle- prefix",
       [](Built& b) {
         // The parent is right this time, so the prefix check has to answer.
         std::string moved = b.root() + "/copy-" + b.lease->BundleID();
         EXPECT_EQ(::rename(b.path.c_str(), moved.c_str()), 0);
         return std::pair{moved, b.digest};
       },
       outside},
      {"the bundle root itself",
       [](Built& b) {
         // The root's parent is not the root, so it fails the same comparison as a folder lying
         // too deep.
         return std::pair{b.root(), b.digest};
       },
       outside},
      {"a bundle that is gone",
       [](Built& b) {
         // Closing the lease removes the bundle, while the copied path still names the place where
         // it was.
         EXPECT_TRUE(b.lease->Close().has_value());
         return same(b);
       },
       folder},
      {"bundle folder 0720",
       [](Built& b) {
         // Group write alone (020) is enough to refuse the folder.
         EXPECT_EQ(::chmod(b.path.c_str(), 0720), 0);
         return same(b);
       },
       folder},
      {"bundle folder 0502",
       [](Built& b) {
         // The owner can still read and enter the folder at 0502; the write bit for others (002)
         // is what counts.
         EXPECT_EQ(::chmod(b.path.c_str(), 0502), 0);
         return same(b);
       },
       folder},
      {"manifest replaced by a link",
       [](Built& b) {
         // The moved file keeps its bytes, so following the link would give a matching digest. It
         // goes to the root, one level above the bundle.
         tamper(b.path, [&] {
           std::string m = b.path + "/manifest.json";
           EXPECT_EQ(::rename(m.c_str(), (b.path + "/../real.json").c_str()), 0);
           EXPECT_EQ(::symlink((b.path + "/../real.json").c_str(), m.c_str()), 0);
         });
         return same(b);
       },
       "read analysis bundle manifest: file is unavailable, unsafe, or exceeds its limit"},
      {"manifest one byte over 8388608",
       [](Built& b) {
         std::string m = readAll(b.path + "/manifest.json");
         // Spaces after the JSON leave its meaning alone, and the digest below is taken from the
         // padded text, so size is the only reason left to refuse it.
         m.append(8388609 - m.size(), ' ');
         tamper(b.path, [&] { testing::writeFile(b.path + "/manifest.json", m); });
         return std::pair{b.path, base::sha256Hex(m)};
       },
       "read analysis bundle manifest: file is unavailable, unsafe, or exceeds its limit"},
      {"unknown key at the top",
       [](Built& b) { return editedManifest(b, [](Value& v) { v["extra"] = 1; }); },
       "decode analysis bundle manifest: json: unknown field \"extra\""},
      {"unknown key inside limits",
       [](Built& b) { return editedManifest(b, [](Value& v) { v["limits"]["burst"] = 2; }); },
       "decode analysis bundle manifest: json: unknown field \"burst\""},
      {"unknown key inside a change's artifact",
       [](Built& b) {
         // Strict decoding has to reach into the artifact record of a list element, not just the
         // top level.
         return editedManifest(b, [](Value& v) { v["changes"][1]["diff"]["mode"] = "0400"; });
       },
       "decode analysis bundle manifest: json: unknown field \"mode\""},
      {"unknown key inside the repository",
       [](Built& b) { return editedManifest(b, [](Value& v) { v["repository"]["id"] = 5; }); },
       "decode analysis bundle manifest: json: unknown field \"id\""},
      {"wrong type",
       [](Built& b) { return editedManifest(b, [](Value& v) { v["version"] = "1"; }); },
       ""},  // the decoder's own message, checked by prefix below
      {"version 2", [](Built& b) { return editedManifest(b, [](Value& v) { v["version"] = 2; }); },
       "unsupported or invalid analysis bundle manifest"},
      {"bundle ID of 31",
       [](Built& b) {
         // Cuts the ID from 32 characters to 31, all of them still hexadecimal.
         return editedManifest(
             b, [](Value& v) { v["bundleId"] = v["bundleId"].get<std::string>().substr(1); });
       },
       "unsupported or invalid analysis bundle manifest"},
      {"zero creation time",
       [](Built& b) {
         return editedManifest(b, [](Value& v) { v["createdAt"] = "0001-01-01T00:00:00Z"; });
       },
       "unsupported or invalid analysis bundle manifest"},
      {"other host",
       [](Built& b) {
         return editedManifest(b, [](Value& v) { v["repository"]["host"] = "example.com"; });
       },
       "invalid analysis bundle repository identity"},
      {"pull request 0",
       [](Built& b) {
         return editedManifest(b, [](Value& v) { v["repository"]["pullRequest"] = 0; });
       },
       "invalid analysis bundle repository identity"},
      {"head equal to base",
       [](Built& b) {
         return editedManifest(b, [](Value& v) {
           // The same commit in upper case, which only a comparison without regard to case
           // recognises as equal.
           v["revisions"]["head"] = base::toUpperASCII(v["revisions"]["base"].get<std::string>());
         });
       },
       "invalid analysis bundle revisions"},
      {"all-zero limits",
       [](Built& b) {
         // All four keys are present with the right type, so decoding succeeds and the limits' own
         // check must refuse them.
         return editedManifest(b, [](Value& v) {
           v["limits"] = Value::parse(
               R"({"pageBytes":0,"fileRangeLines":0,"maxCalls":0,"maxServedBytes":0})");
         });
       },
       "invalid analysis bundle limits"},
      {"metadata path",
       [](Built& b) {
         // It would name the same file, but the manifest's paths are compared as text.
         return editedManifest(b, [](Value& v) { v["metadata"]["path"] = "./pr.json"; });
       },
       "invalid analysis bundle metadata paths"},
      {"negative lines",
       [](Built& b) { return editedManifest(b, [](Value& v) { v["discussion"]["lines"] = -1; }); },
       "invalid analysis artifact counters"},
      {"page count",
       [](Built& b) { return editedManifest(b, [](Value& v) { v["metadata"]["pages"] = 2; }); },
       "invalid analysis artifact page count"},
      {"ids skip a number",
       [](Built& b) {
         // ID and diff path are changed together and agree with each other, so only the position
         // is wrong: the second entry has to be f000002.
         return editedManifest(b, [](Value& v) {
           v["changes"][1]["id"] = "f000003";
           v["changes"][1]["diff"]["path"] = "diffs/f000003.patch";
         });
       },
       entry},
      {"diff path of another change",
       [](Built& b) {
         // This patch exists and belongs to the first change, so it fails only because it does not
         // follow from the entry's own ID, f000002.
         return editedManifest(
             b, [](Value& v) { v["changes"][1]["diff"]["path"] = "diffs/f000001.patch"; });
       },
       entry},
      {"same path twice",
       [](Built& b) {
         // The first change has already taken a.txt, so the duplicate is found at the second
         // entry.
         return editedManifest(b, [](Value& v) { v["changes"][1]["path"] = "a.txt"; });
       },
       entry},
      {"unsafe path",
       [](Built& b) {
         return editedManifest(b, [](Value& v) { v["changes"][0]["path"] = "../a.txt"; });
       },
       entry},
      {"unsafe previous path",
       [](Built& b) {
         return editedManifest(b, [](Value& v) { v["changes"][0]["previousPath"] = "a//b"; });
       },
       entry},
      {"negative deletions",
       [](Built& b) {
         return editedManifest(b, [](Value& v) { v["changes"][2]["deletions"] = -3; });
       },
       entry},
      {"unknown status",
       [](Built& b) {
         return editedManifest(b, [](Value& v) { v["changes"][2]["status"] = "moved"; });
       },
       entry},
      {"text change without a preview",
       [](Built& b) {
         // A missing key still decodes and leaves the preview empty. The diff holds "+alpha\n", 7
         // bytes, so an empty preview is refused.
         return editedManifest(b, [](Value& v) { v["changes"][0].erase("preview"); });
       },
       preview},
      {"binary change with a preview",
       [](Built& b) {
         // Index 3 is d.bin, the one binary change of the fixture.
         return editedManifest(b, [](Value& v) { v["changes"][3]["preview"] = "x"; });
       },
       preview},
      {"preview over 768 bytes",
       [](Built& b) {
         // One byte over the limit, with everything else about the first change left valid.
         return editedManifest(
             b, [](Value& v) { v["changes"][0]["preview"] = std::string(769, 'p'); });
       },
       preview},
      {"a file in run",
       [](Built& b) {
         tamper(b.path, [&] { testing::writeFile(b.path + "/run/notes.txt", "x"); });
         return same(b);
       },
       "unexpected or unsafe analysis bundle entry \"run/notes.txt\""},
      {"an extra patch",
       [](Built& b) {
         // The name fits the pattern of a fifth patch, but the manifest lists four changes, so the
         // walk does not know it.
         tamper(b.path, [&] { testing::writeFile(b.path + "/diffs/f000005.patch", ""); });
         return same(b);
       },
       "unexpected or unsafe analysis bundle entry \"diffs/f000005.patch\""},
      {"a leftover staging file",
       [](Built& b) {
         tamper(b.path, [&] { testing::writeFile(b.path + "/.manifest.json.tmp", ""); });
         return same(b);
       },
       "unexpected or unsafe analysis bundle entry \".manifest.json.tmp\""},
      {"an artifact replaced by a link",
       [](Built& b) {
         tamper(b.path, [&] {
           // The original is kept in the root, since inside the bundle it would be an unexpected
           // entry itself. The name "pr.json" is allowed, so the refusal comes from its being a
           // link.
           std::string p = b.path + "/pr.json";
           std::string keep = b.root() + "/pr-copy.json";
           EXPECT_EQ(::rename(p.c_str(), keep.c_str()), 0);
           EXPECT_EQ(::symlink(keep.c_str(), p.c_str()), 0);
         });
         return same(b);
       },
       "unexpected or unsafe analysis bundle entry \"pr.json\""},
      {"a patch writable by its group",
       [](Built& b) {
         // Changing a mode needs ownership of the file and not write access to its folder, so this
         // works without tamper().
         EXPECT_EQ(::chmod((b.path + "/diffs/f000002.patch").c_str(), 0420), 0);
         return same(b);
       },
       "analysis bundle entry \"diffs/f000002.patch\" is unavailable or writable by other users"},
      {"run writable by others",
       [](Built& b) {
         EXPECT_EQ(::chmod((b.path + "/run").c_str(), 0502), 0);
         return same(b);
       },
       "analysis bundle entry \"run\" is unavailable or writable by other users"},
      {"diffs replaced by a file",
       [](Built& b) {
         // The name stays on the allowed list, so the walk gets as far as comparing the type it
         // finds with the type it expects.
         tamper(b.path, [&] {
           testing::removeTree(b.path + "/diffs");
           testing::writeFile(b.path + "/diffs", "");
         });
         return same(b);
       },
       "analysis bundle entry \"diffs\" has the wrong type"},
      {"a patch replaced by a folder",
       [](Built& b) {
         tamper(b.path, [&] {
           std::string p = b.path + "/diffs/f000001.patch";
           EXPECT_EQ(::unlink(p.c_str()), 0);
           EXPECT_EQ(::mkdir(p.c_str(), 0700), 0);
         });
         return same(b);
       },
       "analysis bundle entry \"diffs/f000001.patch\" has the wrong type"},
      {"a missing patch",
       [](Built& b) {
         // The walk sees only what is there and passes; the gap is found when the third patch is
         // opened for hashing.
         tamper(b.path, [&] { EXPECT_EQ(::unlink((b.path + "/diffs/f000003.patch").c_str()), 0); });
         return same(b);
       },
       "analysis artifact \"diffs/f000003.patch\" is unavailable or changed"},
      {"a byte added",
       [](Built& b) {
         // Now 7 bytes against the 6 recorded for "+beta\n", so the size check answers before any
         // hashing.
         tamper(b.path, [&] { testing::writeFile(b.path + "/diffs/f000002.patch", "+beta\n!"); });
         return same(b);
       },
       "analysis artifact \"diffs/f000002.patch\" is unavailable or changed"},
      {"a same-size rewrite",
       [](Built& b) {
         // Still 6 bytes, so the size check passes and the hash alone gives the change away.
         tamper(b.path, [&] { testing::writeFile(b.path + "/diffs/f000002.patch", "+BETA\n"); });
         return same(b);
       },
       "analysis artifact \"diffs/f000002.patch\" digest does not match"},
      {"the metadata rewritten",
       [](Built& b) {
         std::string pr = readAll(b.path + "/pr.json");
         // Replaces one byte and keeps the size. Choosing between two letters makes sure the byte
         // really differs; that the text may no longer be valid JSON does not matter, as Open only
         // hashes this file.
         pr[pr.size() - 2] = pr[pr.size() - 2] == 'x' ? 'y' : 'x';
         tamper(b.path, [&] { testing::writeFile(b.path + "/pr.json", pr); });
         return same(b);
       },
       "analysis artifact \"pr.json\" digest does not match"},
      {"an upper-case recorded hash",
       [](Built& b) {
         // The form check accepts either case, but the recorded hash is compared exactly with a
         // lower-case one. The digest passed to Open is the value for which case does not matter.
         return editedManifest(b, [](Value& v) {
           v["changes"][0]["diff"]["sha256"] =
               base::toUpperASCII(v["changes"][0]["diff"]["sha256"].get<std::string>());
         });
       },
       "analysis artifact \"diffs/f000001.patch\" digest does not match"},
      {"a recorded size over the artifact limit",
       [](Built& b) {
         return editedManifest(b, [](Value& v) {
           v["discussion"]["bytes"] = 67108865;
           // The page count is raised to match, 1025 pages of 65536 bytes, because otherwise the
           // page check would answer before the artifact limit is reached.
           v["discussion"]["pages"] = (67108865 + 65535) / 65536;
         });
       },
       "invalid analysis artifact metadata"},
  };
  for (Tamper& c : cases) {
    // A new bundle for each case, since the changes move, delete or rewrite files and are not
    // undone.
    Built b;
    auto [path, digest] = c.apply(b);
    base::Expected<Bundle> got = Open(b.data(), path, digest);
    // Fatal on purpose: the lines below read the error, which exists only when Open has failed.
    ASSERT_FALSE(got.has_value()) << c.name;
    if (c.message.empty()) {
      EXPECT_TRUE(got.error().text().starts_with("decode analysis bundle manifest: "))
          << c.name << ": " << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.message) << c.name;
    }
  }
}

TEST(Open, AcceptsOwnerWritableFoldersAndAManifestOfExactly8388608Bytes) {
  Built b;
  // Owner write is no reason to refuse, unlike the 0720 and 0502 of the cases above.
  ASSERT_EQ(::chmod(b.path.c_str(), 0700), 0);
  ASSERT_EQ(::chmod((b.path + "/run").c_str(), 0700), 0);
  base::Expected<Bundle> got = Open(b.data(), b.path, b.digest);
  ASSERT_TRUE(got.has_value()) << got.error().text();

  // Trailing white space keeps the manifest one JSON value.
  std::string m = readAll(b.path + "/manifest.json");
  // Exactly the largest accepted size; one space more is the refused case above. The digest has to
  // be computed again, because the added spaces are hashed too.
  m.append(8388608 - m.size(), ' ');
  tamper(b.path, [&] { testing::writeFile(b.path + "/manifest.json", m); });
  got = Open(b.data(), b.path, base::sha256Hex(m));
  ASSERT_TRUE(got.has_value()) << got.error().text();
}

TEST(Open, ChangesNothingOnDisk) {
  Built b;
  struct stat before {};
  ASSERT_EQ(::stat((b.path + "/diffs").c_str(), &before), 0);
  // The stray file makes Open fail halfway, after the manifest was accepted, where a tidying
  // implementation might be tempted to remove it.
  tamper(b.path, [&] { testing::writeFile(b.path + "/run/x", ""); });
  EXPECT_FALSE(Open(b.data(), b.path, b.digest).has_value());
  // The folder and the stray file must keep their modes and contents: Open reports what it finds
  // and repairs nothing.
  EXPECT_EQ(testutil::modeOf(b.path), 0500u);
  EXPECT_EQ(testutil::modeOf(b.path + "/run/x"), 0400u);
  EXPECT_EQ(readAll(b.path + "/run/x"), "");
}

TEST(ReadArtifact, ReturnsTheVerifiedBytesAndRefusesAChangedArtifactOnThatReadOnly) {
  Built b;
  base::Expected<Bundle> bundle = Open(b.data(), b.path, b.digest);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
  // Refers to the manifest inside the bundle, so the records used below are those read by Open and
  // do not follow later changes on disk.
  const Manifest& m = bundle->Manifest();

  base::Expected<std::string> got = bundle->ReadArtifact(m.Changes[1].Diff);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "+beta\n");
  got = bundle->ReadArtifact(m.Metadata);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, readAll(b.path + "/pr.json"));

  // Same size, other content: the digest fails on this read; the other artifacts still read.
  tamper(b.path, [&] { testing::writeFile(b.path + "/diffs/f000002.patch", "+bet4\n"); });
  // The bundle was opened before this rewrite, so the refusal must come from the check made on
  // each read.
  got = bundle->ReadArtifact(m.Changes[1].Diff);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "analysis artifact \"diffs/f000002.patch\" digest does not match");
  // A failed read leaves no mark on the bundle, so its other artifacts can still be read.
  got = bundle->ReadArtifact(m.Changes[0].Diff);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "+alpha\n");

  // Grown by a byte, or made writable by others: refused before anything is hashed.
  tamper(b.path, [&] { testing::writeFile(b.path + "/diffs/f000003.patch", "+gamma\n\n"); });
  // 8 bytes on disk against 7 recorded.
  got = bundle->ReadArtifact(m.Changes[2].Diff);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "analysis artifact \"diffs/f000003.patch\" is unavailable or changed");
  // This patch was read successfully just above and its bytes are unchanged, so the write bit for
  // others (002) is the only reason for the refusal.
  ASSERT_EQ(::chmod((b.path + "/diffs/f000001.patch").c_str(), 0402), 0);
  got = bundle->ReadArtifact(m.Changes[0].Diff);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "analysis artifact \"diffs/f000001.patch\" is unavailable or changed");

  // Replaced by a link to a file with the very same bytes: still refused.
  std::string copy = b.root() + "/copy.json";
  testing::writeFile(copy, readAll(b.path + "/pr.json"));
  // With the same bytes and mode 0400, the copy would pass the size, mode and hash checks if the
  // link were followed.
  ASSERT_EQ(::chmod(copy.c_str(), 0400), 0);
  tamper(b.path, [&] {
    // A fatal assertion here leaves only the lambda, not the test; the read after it still runs.
    ASSERT_EQ(::unlink((b.path + "/pr.json").c_str()), 0);
    ASSERT_EQ(::symlink(copy.c_str(), (b.path + "/pr.json").c_str()), 0);
  });
  got = bundle->ReadArtifact(m.Metadata);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "analysis artifact \"pr.json\" is unavailable or changed");
}

TEST(ReadArtifact, RefusesRecordsThatPointOutsideTheBundle) {
  Built b;
  base::Expected<Bundle> bundle = Open(b.data(), b.path, b.digest);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
  // A valid record to start from: each case below spoils one field, so its message belongs to that
  // field.
  Artifact a = bundle->Manifest().Metadata;
  struct Case {
    std::string path;
    std::string message;
  };
  // The first three paths are already clean and fail only once joined: two lead out of the bundle
  // and "." names the bundle itself. The next three differ from their cleaned form. "diffs" is
  // clean and lies inside, but it is a folder and not a regular file.
  for (const Case& c : std::vector<Case>{
           {"../bundle-other/pr.json", "analysis artifact escapes bundle"},
           {"..", "analysis artifact escapes bundle"},
           {".", "analysis artifact escapes bundle"},
           {"diffs/../pr.json", "invalid analysis artifact metadata"},
           {"./pr.json", "invalid analysis artifact metadata"},
           {"", "invalid analysis artifact metadata"},
           {"diffs", "analysis artifact \"diffs\" is unavailable or changed"},
       }) {
    Artifact x = a;
    x.Path = c.path;
    base::Expected<std::string> got = bundle->ReadArtifact(x);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().text(), c.message) << c.path;
  }
  Artifact bad = a;
  bad.SHA256 = "abc";
  EXPECT_EQ(bundle->ReadArtifact(bad).error().text(), "invalid analysis artifact metadata");
  // Starting again from the valid record restores the hash, so the negative size is the only thing
  // wrong.
  bad = a;
  bad.Bytes = -1;
  EXPECT_EQ(bundle->ReadArtifact(bad).error().text(), "invalid analysis artifact metadata");
}

}  // namespace
}  // namespace tamberlow::analysisbundle
