#include "internal/update/linux/feed_signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/files.h"
#include "testing/temp_dir.h"
#include "testing/update_release.h"

namespace tamberlow::update::native {
namespace {

using ::testing::HasSubstr;
using testing::minisignSign;
using testing::minisignVerifies;
using testing::trustedComment;
using testing::updateTestWorld;

constexpr uint64_t kSigned = 1800000000;

std::string read(const std::string& path) { return base::readFile(path).value(); }

PublicKey keyOf(const testing::MinisignKey& key) {
  return parsePublicKey(key.publicKeyLine).value();
}

TEST(FeedSignature, PublicKeyLines) {
  const std::string good = updateTestWorld().key.publicKeyLine;
  struct Row {
    std::string line;
    bool ok;
  };
  // GCC 12's optimiser reports an overflowing or overlapping copy of 2^63 bytes in
  // basic_string::_M_replace when a string is replaced by a one-character literal (the last row): a
  // false positive (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
  std::vector<Row> rows = {
      {good, true},
      {"  " + good + "\n", true},
      {"", false},
      {"RWQ", false},                            // not whole base64 quanta
      {good.substr(0, good.size() - 4), false},  // too short
      {good + "AAAA", false},                    // too long
      {"untrusted comment: minisign public key " + good, false},
      // 42 bytes that do not start with "Ed".
      {"RURH9vYNsZDQeiTzAHsiEBHEU3OMIn0NAqS9M19QF1/kRUJrjgMLz7OF", false},
      {std::string(good).replace(5, 1, "*"), false},
  };
#pragma GCC diagnostic pop
  for (const Row& r : rows) {
    auto key = parsePublicKey(r.line);
    EXPECT_EQ(key.has_value(), r.ok) << r.line;
    if (!r.ok && !key) {
      EXPECT_EQ(key.error().text(), "the update public key is not a minisign public key");
    }
  }
  // The ID is the 8 bytes after "Ed", as minisign names the key: one hexadecimal number of
  // the bytes in reverse order, without leading zeros (the world's key is new on every run, so
  // one in sixteen starts with a zero digit).
  auto key = parsePublicKey(good).value();
  std::string pub = read(updateTestWorld().key.publicKeyFile);
  std::string shown;
  for (auto it = key.id.rbegin(); it != key.id.rend(); ++it) shown += fmt::format("{:02X}", *it);
  shown.erase(0, std::min(shown.find_first_not_of('0'), shown.size() - 1));
  EXPECT_THAT(pub, HasSubstr("minisign public key " + shown));
}

// Every case is a verdict of ours beside minisign's own (`minisign -V -H`). The document is
// not XML at all: a refusal must come from the signature, before anything would parse it.
TEST(FeedSignature, VerdictsAgreeWithMinisign) {
  testing::TempDir tmp;
  const auto& world = updateTestWorld();
  const std::string document = "<rss><channel> not parsed here & not well-formed";
  const std::string file = tmp.join("appcast.xml");
  testing::writeFile(file, document);
  minisignSign(world.key, file, tmp.join("good.minisig"), trustedComment(kSigned));
  minisignSign(world.key, file, tmp.join("legacy.minisig"), trustedComment(kSigned), true);
  minisignSign(world.otherKey, file, tmp.join("other.minisig"), trustedComment(kSigned));
  const std::string good = read(tmp.join("good.minisig"));

  struct Row {
    std::string name;
    std::string document;
    std::string signature;
    std::string error;  // empty: verified
  };
  std::string editedComment = good;
  editedComment.replace(editedComment.find("timestamp:") + 10, 1, "9");
  // What the fetch would cut off at 4 KiB; minisign refuses its overlong comment line.
  std::string oversized =
      "untrusted comment: " + std::string(kMaxSignatureBytes, 'c') + good.substr(good.find('\n'));
  std::string changed = document;
  changed[5] ^= 0x01;
  std::string badGlobal = good;
  badGlobal[badGlobal.size() - 5] = badGlobal[badGlobal.size() - 5] == 'A' ? 'B' : 'A';
  // The good signature with its line `n` (from 0) replaced.
  auto withLine = [&](size_t n, const std::string& text) {
    std::vector<std::string> lines;
    for (std::string_view rest = good; !rest.empty();) {
      size_t end = std::min(rest.find('\n'), rest.size());
      lines.emplace_back(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    lines.at(n) = text;
    std::string joined;
    for (const std::string& line : lines) joined += line + "\n";
    return joined;
  };
  const std::string signatureLine = [&] {
    size_t start = good.find('\n') + 1;
    return good.substr(start, good.find('\n', start) - start);
  }();
  std::vector<Row> rows = {
      {"good", document, good, ""},
      {"CRLF line ends", document,
       [&] {
         std::string crlf;
         for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }(),
       ""},
      {"legacy", document, read(tmp.join("legacy.minisig")), "legacy format"},
      {"the other key", document, read(tmp.join("other.minisig")), "signed by another key"},
      {"a feed byte changed", changed, good, "does not match the feed"},
      {"an edited trusted comment", document, editedComment, "trusted comment was changed"},
      {"a changed global signature", document, badGlobal, "trusted comment was changed"},
      {"missing", document, "", "malformed"},
      {"oversized", document, oversized, "larger than 4 KiB"},
      {"no untrusted comment", document, good.substr(good.find('\n') + 1), "malformed"},
      // Lines that are not what they must be, each in a signature otherwise whole.
      {"a signature line that is not base64", document, withLine(1, "RW!!" + signatureLine),
       "the signature line is not valid"},
      {"a signature line cut short", document,
       withLine(1, signatureLine.substr(0, signatureLine.size() - 4)),
       "the signature line is not valid"},
      {"no trusted comment", document, withLine(2, "comment: timestamp:1800000000"),
       "the third line is not a trusted comment"},
      {"a global signature that is not base64", document, withLine(3, "%%%%"),
       "the global signature is not valid"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto verified = verifyDocument(r.document, r.signature, keyOf(world.key), 0);
    if (r.error.empty()) {
      ASSERT_TRUE(verified) << verified.error().text();
      EXPECT_EQ(verified->bytes(), r.document);
      EXPECT_EQ(verified->timestamp(), kSigned);
    } else {
      ASSERT_FALSE(verified);
      EXPECT_THAT(verified.error().text(), HasSubstr(r.error));
      EXPECT_THAT(verified.error().text(), HasSubstr("release feed"));
    }
    testing::writeFile(tmp.join("case.xml"), r.document);
    testing::writeFile(tmp.join("case.minisig"), r.signature);
    EXPECT_EQ(minisignVerifies(world.key, tmp.join("case.xml"), tmp.join("case.minisig")),
              r.error.empty());
  }
}

TEST(FeedSignature, AnOlderFeedThanOneAcceptedIsRefused) {
  testing::TempDir tmp;
  const auto& world = updateTestWorld();
  const std::string file = tmp.join("appcast.xml");
  testing::writeFile(file, "<rss/>");
  auto signedAt = [&](const std::string& comment) {
    minisignSign(world.key, file, tmp.join("s.minisig"), comment);
    return read(tmp.join("s.minisig"));
  };
  PublicKey key = keyOf(world.key);
  std::string at = signedAt(trustedComment(kSigned));
  EXPECT_TRUE(verifyDocument("<rss/>", at, key, kSigned - 1));
  EXPECT_TRUE(verifyDocument("<rss/>", at, key, kSigned));  // the same feed again
  auto replayed = verifyDocument("<rss/>", at, key, kSigned + 1);
  ASSERT_FALSE(replayed);
  EXPECT_THAT(replayed.error().text(), HasSubstr("an old feed is being served"));

  // The timestamp is found among the comment's tab-separated fields; without one there is
  // nothing to hold against a replay.
  auto later = verifyDocument("<rss/>", signedAt("file:appcast.xml\ttimestamp:7"), key, 0);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->timestamp(), 7u);
  for (std::string comment : {"file:appcast.xml", "timestamp:", "timestamp:12x", "xtimestamp:12",
                              "timestamp:99999999999999999999999"}) {
    auto none = verifyDocument("<rss/>", signedAt(comment), key, 0);
    ASSERT_FALSE(none) << comment;
    EXPECT_THAT(none.error().text(), HasSubstr("has no timestamp")) << comment;
  }
}

}  // namespace
}  // namespace tamberlow::update::native
