/*
 * Checks how a release feed's XML becomes a list of releases and how one of them is picked as the
 * offer. Tests describe entries as Item values or write raw XML; feedOf joins items into one RSS
 * text, signedFeed signs and verifies it, and parse hands the result to parseFeed for the test
 * platform. The pick is tested apart, on FeedRelease values built by hand, so it needs neither XML
 * nor a signature. The signing key and the server come from the shared updateTestWorld, so a test
 * that counts requests has to clear them first.
 */
#include "internal/update/linux/feed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/base/files.h"
#include "testing/temp_dir.h"
#include "testing/update_release.h"

namespace tamberlow::update::native {
namespace {

using ::testing::HasSubstr;
using testing::updateTestWorld;

// Goes both into a default item and into parseFeed, so the two match until a row writes
// "linux-other" into the item.
constexpr std::string_view kPlatform = "linux-test";
// 64 hexadecimal digits, the length of a SHA-256 digest in text; no archive is hashed here, so the
// value itself is arbitrary.
const std::string kDigest(64, 'a');

// The feed, signed as a release is, and verified.
VerifiedDocument signedFeed(const std::string& xml) {
  // parseFeed takes a VerifiedDocument, which verifyDocument alone can make, so even a malformed
  // text must be properly signed before the parser sees it.
  testing::TempDir tmp;
  testing::writeFile(tmp.join("appcast.xml"), xml);
  testing::minisignSign(updateTestWorld().key, tmp.join("appcast.xml"), tmp.join("s.minisig"),
                        testing::trustedComment(1800000000));
  auto sig = base::readFile(tmp.join("s.minisig")).value();
  // `xml` must be the very bytes written to the file above, or the digest would differ. A newest
  // timestamp of 0 keeps the replay check from refusing 1800000000.
  return verifyDocument(xml, sig, parsePublicKey(updateTestWorld().key.publicKeyLine).value(), 0)
      .value();
}

base::Expected<std::vector<FeedRelease>> parse(const std::string& xml) {
  return parseFeed(signedFeed(xml), kPlatform);
}

// One feed entry that parseFeed accepts as it stands, so a test changes just the field it is
// about. Numbers are held as text to let a row write "+10" or "16a". An optional without a value
// leaves its element out, while an empty string writes an empty element; the parser treats the two
// differently for the channel.
struct Item {
  std::string version = "0.2.0";
  std::string build = "16";
  std::string platform = std::string(kPlatform);
  std::optional<std::string> channel;
  std::string sha256 = kDigest;
  std::string url = "https://127.0.0.1/release.tar.xz";
  std::string length = "1000";
  std::optional<std::string> link = "https://tamberlow.app/releases/16";
  std::string extra;  // more elements inside the item

  std::string xml() const {
    // Values go in unescaped: a '<' or '&' in a field would become markup. `extra` relies on this
    // to add whole elements after the enclosure.
    std::string out = "<item><title>t</title>";
    if (link) out += "<link>" + *link + "</link>";
    out += "<tw:version>" + version + "</tw:version><tw:build>" + build +
           "</tw:build><tw:platform>" + platform + "</tw:platform>";
    if (channel) out += "<tw:channel>" + *channel + "</tw:channel>";
    out += "<tw:sha256>" + sha256 + "</tw:sha256><enclosure url=\"" + url + "\" length=\"" +
           length + "\" type=\"application/x-xz\"/>" + extra + "</item>";
    return out;
  }
};

std::string feedOf(const std::vector<Item>& items) {
  // The root binds the tw prefix that Item::xml uses; without it those elements would belong to no
  // namespace. The XML declaration and its line break take 39 characters, which the DOCTYPE test
  // counts on.
  std::string out = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:tw="urn:tamberlow:update:1"><channel><title>Tamberlow</title>)";
  for (const Item& i : items) out += i.xml();
  return out + "</channel></rss>";
}

TEST(Feed, AReleaseAsPublished) {
  Item item;
  // White space around the version must be trimmed and the digest's upper-case letters lowered, so
  // the input differs from what is expected below.
  item.version = "  0.2.0-beta.16\n";
  item.sha256 = std::string(64, 'C');
  item.channel = "beta";
  auto releases = parse(feedOf({item}));
  ASSERT_TRUE(releases) << releases.error().text();
  ASSERT_EQ(releases->size(), 1u);
  const FeedRelease& r = (*releases)[0];
  EXPECT_EQ(r.version, "0.2.0-beta.16");
  EXPECT_EQ(r.build, "16");
  // The build is kept twice: as the feed's text, and as a number that can be compared.
  EXPECT_EQ(r.buildNumber, 16u);
  EXPECT_EQ(r.channel, "beta");
  EXPECT_EQ(r.url, "https://127.0.0.1/release.tar.xz");
  EXPECT_EQ(r.length, 1000u);
  EXPECT_EQ(r.sha256, std::string(64, 'c'));
  EXPECT_EQ(r.releaseNotesURL, "https://tamberlow.app/releases/16");
}

// Each rule of an item, broken once: the item is passed over, the good one beside it stays.
TEST(Feed, EachItemRule) {
  struct Row {
    std::string name;
    std::function<void(Item&)> change;
    bool kept;
  };
  // Limits are tested from both sides: 536870912 bytes is 512 * 1024 * 1024 and is kept, one more
  // is not; 64 characters of version pass, 65 do not. A build of 19 nines would still fit a
  // uint64_t, yet is refused for its digits. A second version in the tw namespace spoils the item,
  // while one in another namespace is ignored.
  std::vector<Row> rows = {
      {"as it is", [](Item&) {}, true},
      {"no enclosure url", [](Item& i) { i.url = ""; }, false},
      {"an http enclosure", [](Item& i) { i.url = "http://127.0.0.1/r.tar.xz"; }, false},
      {"an enclosure with user info", [](Item& i) { i.url = "https://u:p@127.0.0.1/r"; }, false},
      {"a relative enclosure", [](Item& i) { i.url = "/release.tar.xz"; }, false},
      {"length 0", [](Item& i) { i.length = "0"; }, false},
      {"length 1", [](Item& i) { i.length = "1"; }, true},
      {"length 512 MiB", [](Item& i) { i.length = "536870912"; }, true},
      {"length above 512 MiB", [](Item& i) { i.length = "536870913"; }, false},
      {"a signed length", [](Item& i) { i.length = "+10"; }, false},
      {"a length with a fraction", [](Item& i) { i.length = "10.5"; }, false},
      {"an empty version", [](Item& i) { i.version = " "; }, false},
      {"a version of 64 characters", [](Item& i) { i.version = std::string(64, 'v'); }, true},
      {"a version of 65 characters", [](Item& i) { i.version = std::string(65, 'v'); }, false},
      {"a version that is not ASCII", [](Item& i) { i.version = "0.2.0\xc3\xa9"; }, false},
      {"a version with a control character", [](Item& i) { i.version = "0.2\t0"; }, false},
      {"a build of 18 digits", [](Item& i) { i.build = std::string(18, '9'); }, true},
      {"a build of 19 digits", [](Item& i) { i.build = std::string(19, '9'); }, false},
      {"a build that is not digits", [](Item& i) { i.build = "16a"; }, false},
      {"a negative build", [](Item& i) { i.build = "-16"; }, false},
      {"another platform", [](Item& i) { i.platform = "linux-other"; }, false},
      {"the beta channel", [](Item& i) { i.channel = "beta"; }, true},
      {"another channel", [](Item& i) { i.channel = "nightly"; }, false},
      {"an empty channel", [](Item& i) { i.channel = ""; }, false},
      {"a short digest", [](Item& i) { i.sha256 = std::string(63, 'a'); }, false},
      {"a digest that is not hex", [](Item& i) { i.sha256 = std::string(64, 'g'); }, false},
      {"two versions", [](Item& i) { i.extra = "<tw:version>0.3.0</tw:version>"; }, false},
      {"two enclosures",
       [](Item& i) { i.extra = R"(<enclosure url="https://127.0.0.1/b" length="5"/>)"; }, false},
      {"another namespace's version",
       [](Item& i) { i.extra = R"(<version xmlns="urn:other">9</version>)"; }, true},
      {"no link", [](Item& i) { i.link.reset(); }, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Item bad;
    // Unlike the good item's 16, so the build of the last release tells which item survived. It is
    // set before the change, which may replace it.
    bad.build = "17";
    r.change(bad);
    Item good;
    auto releases = parse(feedOf({bad, good}));
    // A broken item must not fail the whole feed. It comes first, so the parser has to carry on
    // past it to reach the good one.
    ASSERT_TRUE(releases) << releases.error().text();
    EXPECT_EQ(releases->size(), r.kept ? 2u : 1u);
    EXPECT_EQ(releases->back().build, "16");
  }
}

// A link that cannot be used costs the release its notes address, not its place in the list; a bad
// enclosure address drops the item instead.
TEST(Feed, TheReleaseNotesAddressIsKeptOnlyWhenAbsoluteHttps) {
  for (auto [link, kept] : std::vector<std::pair<std::string, std::string>>{
           {" https://tamberlow.app/r/16 ", "https://tamberlow.app/r/16"},
           {"http://tamberlow.app/r/16", ""},
           {"/r/16", ""},
           {"javascript:alert(1)", ""},
           {"", ""}}) {
    Item item;
    item.link = link;
    auto releases = parse(feedOf({item}));
    ASSERT_TRUE(releases);
    ASSERT_EQ(releases->size(), 1u) << link;
    EXPECT_EQ(releases->front().releaseNotesURL, kept) << link;
  }
}

// Signed, and still refused: no DOCTYPE is read, so no entity of any kind is declared, let alone
// expanded or fetched.
TEST(Feed, DoctypesAndEntitiesAreRefusedWithoutReadingAnything) {
  auto& server = *updateTestWorld().server;
  // The server is shared with other tests, so earlier requests are forgotten before the final
  // check that nothing was fetched.
  server.clearRequests();
  testing::TempDir tmp;
  testing::writeFile(tmp.join("secret"), "the secret");
  const std::string entityURL = server.url("/entity.xml");
  const std::string body = "<rss><channel><item><title>&x;</title></item></channel></rss>";
  // From an internal entity through file and network ones, an external subset and a parameter
  // entity to nested expansion, where &a; would become three &b;, each two &c;, so six x. The last
  // has a DOCTYPE but no entity around an otherwise good feed; substr(39) cuts off that feed's own
  // XML declaration, since a second one would be malformed by itself.
  std::vector<std::string> documents = {
      "<!DOCTYPE rss [<!ENTITY x \"inner\">]>" + body,
      "<!DOCTYPE rss [<!ENTITY x SYSTEM \"file://" + tmp.join("secret") + "\">]>" + body,
      "<!DOCTYPE rss [<!ENTITY x SYSTEM \"" + entityURL + "\">]>" + body,
      "<!DOCTYPE rss SYSTEM \"" + entityURL + "\">" + body,
      "<!DOCTYPE rss [<!ENTITY % p SYSTEM \"" + entityURL + "\"> %p;]>" + body,
      "<!DOCTYPE rss [<!ENTITY a \"&b;&b;&b;\"><!ENTITY b \"&c;&c;\"><!ENTITY c \"x\">]>" +
          std::string("<rss><channel><title>&a;</title></channel></rss>"),
      "<?xml version=\"1.0\"?>\n<!DOCTYPE rss>" + feedOf({Item()}).substr(39),
  };
  for (const std::string& doc : documents) {
    auto releases = parse(doc);
    ASSERT_FALSE(releases) << doc;
    // Compared whole, not by a part: the refusal must name the DOCTYPE, rather than come from some
    // later failure over the entity.
    EXPECT_EQ(releases.error().text(), "release feed has a DOCTYPE") << doc;
  }
  // An undeclared entity is not well-formed; XInclude is never processed.
  auto undeclared = parse("<rss><channel><title>&x;</title></channel></rss>");
  ASSERT_FALSE(undeclared);
  EXPECT_THAT(undeclared.error().text(), HasSubstr("not well-formed"));
  Item withInclude;
  withInclude.extra = "<xi:include xmlns:xi=\"http://www.w3.org/2001/XInclude\" href=\"" +
                      entityURL + "\" parse=\"text\"/>";
  auto included = parse(feedOf({withInclude}));
  ASSERT_TRUE(included);
  // The include is passed over like an unknown element, so its item is still kept.
  EXPECT_EQ(included->size(), 1u);
  EXPECT_TRUE(server.requests().empty());
}

TEST(Feed, MalformedDocuments) {
  struct Row {
    std::string doc;
    std::string error;
  };
  // The first four are not XML documents, the third because it has two roots. The others are
  // well-formed but have the wrong shape: another root name, a root in a foreign namespace, or no
  // channel directly inside rss.
  std::vector<Row> rows = {
      {"", "not well-formed"},
      {"<rss><channel></rss>", "not well-formed"},
      {"<rss><channel/></rss><rss/>", "not well-formed"},
      {"just text", "not well-formed"},
      {"<feed><channel/></feed>", "not an RSS channel"},
      {"<rss xmlns=\"urn:other\"><channel/></rss>", "not an RSS channel"},
      {"<rss><item/></rss>", "not an RSS channel"},
      {"<rss/>", "not an RSS channel"},
  };
  for (const Row& r : rows) {
    auto releases = parse(r.doc);
    ASSERT_FALSE(releases) << r.doc;
    EXPECT_THAT(releases.error().text(), HasSubstr(r.error)) << r.doc;
  }
  // A channel without items is a valid feed with nothing published yet: an empty list, not an
  // error.
  auto empty = parse("<rss><channel><title>none yet</title></channel></rss>");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Feed, TheOffer) {
  // Fills in just the fields that the pick is tested on. "0015" keeps its zeros as text but
  // becomes the number 15.
  auto release = [](std::string build, std::string channel, std::string version = "v") {
    FeedRelease r;
    r.build = build;
    r.buildNumber = std::stoull(build);
    r.channel = channel;
    r.version = version;
    return r;
  };
  // Not sorted by build, so the highest has to be searched for. The two 17s differ in version
  // alone, which shows which of them was taken.
  std::vector<FeedRelease> releases = {release("16", ""), release("18", "beta"),
                                       release("17", "", "a"), release("17", "", "b"),
                                       release("0015", "")};
  struct Row {
    uint64_t running;
    bool beta;
    std::optional<std::string> build;
    std::string version;
  };
  // An offer must be strictly newer than the running build. From 15 without beta, 18 is ruled out
  // by its channel and 0015 is no newer, which leaves 16 and the two 17s, so 17 "a" wins. From 17
  // without beta nothing is left.
  std::vector<Row> rows = {
      {15, false, "17", "a"},  // the first of equal builds
      {15, true, "18", "v"},        {17, false, std::nullopt, ""}, {17, true, "18", "v"},
      {18, true, std::nullopt, ""}, {0, false, "17", "a"},
  };
  for (const Row& r : rows) {
    auto offer = selectRelease(releases, r.running, r.beta);
    // Stops the test on a mismatch, so that `*r.build` below is read only when the row holds a
    // value.
    ASSERT_EQ(offer.has_value(), r.build.has_value()) << r.running << r.beta;
    if (offer) {
      EXPECT_EQ(offer->build, *r.build);
      EXPECT_EQ(offer->version, r.version);
    }
  }
  EXPECT_FALSE(selectRelease({}, 0, true));
}

}  // namespace
}  // namespace tamberlow::update::native
