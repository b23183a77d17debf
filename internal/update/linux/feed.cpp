/*
 * Turns a signed release feed into the list of releases for one platform and picks the one to
 * offer. parseFeed takes a VerifiedDocument, parses it with libxml2 under tight options, finds
 * rss/channel and hands each item to releaseOf, which returns a fully checked FeedRelease or
 * nothing. A fault in the document fails the whole feed, while a fault in an item drops that item
 * alone. selectRelease then works on the list and relies on the channel and build number that
 * releaseOf has checked.
 */
#include "internal/update/linux/feed.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <charconv>
#include <memory>
#include <mutex>

#include "internal/base/text.h"
#include "internal/update/linux/https_fetch.h"

namespace tamberlow::update::native {

namespace {

// Never XML_PARSE_NOENT, DTDLOAD, DTDATTR, XINCLUDE or HUGE: no entity is expanded, no outside
// document is read, and libxml2's own size limits stay.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
constexpr size_t kMaxVersionBytes = 64;
// The largest 18-digit number, 10^18 - 1, fits in 64 bits, so a build that passes this limit
// cannot overflow.
constexpr size_t kMaxBuildDigits = 18;

using ParserPtr = std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)>;
using DocPtr = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

// A DOCTYPE (with or without an internal subset) ends the parse at once: the document then never
// declares an entity, and nothing of a DTD is read.
void refuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  // Stopping sets the context's error to XML_ERR_USER_STOP, which parseFeed uses to tell a DOCTYPE
  // from broken XML.
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

// Errors stay with the context (xmlCtxtGetLastError), whatever handler the process has set.
void keepError(void*, xmlErrorPtr) {}

// With `ours` the element must be in kFeedNamespace, whatever its prefix; without it, in no
// namespace at all. An unprefixed version element is thus not taken for the feed's own. The type
// test comes first because child lists also hold text and comments.
bool named(const xmlNode* node, std::string_view name, bool ours) {
  if (node->type != XML_ELEMENT_NODE) return false;
  if (std::string_view(reinterpret_cast<const char*>(node->name)) != name) return false;
  if (!ours) return node->ns == nullptr;
  return node->ns != nullptr && node->ns->href != nullptr &&
         std::string_view(reinterpret_cast<const char*>(node->ns->href)) == kFeedNamespace;
}

// xmlNodeGetContent returns an allocated copy that includes the text of nested elements, so it is
// copied into `out` before xmlFree. A blank element gives an empty string.
std::string textOf(const xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  if (content == nullptr) return {};
  std::string out(base::trimSpace(reinterpret_cast<const char*>(content)));
  xmlFree(content);
  return out;
}

// A missing attribute gives nullopt, a blank one an empty string. Attributes in a namespace are
// not matched.
std::optional<std::string> attributeOf(const xmlNode* node, const char* name) {
  xmlChar* value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return std::nullopt;
  std::string out(base::trimSpace(reinterpret_cast<const char*>(value)));
  xmlFree(value);
  return out;
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The whole text must be digits, so signs, spaces and an empty text are refused, while leading
// zeros are accepted ("007" is 7). A value beyond 64 bits makes from_chars report an error; the
// enclosure's length, which has no digit limit, depends on that.
std::optional<uint64_t> decimal(std::string_view s) {
  if (!allDigits(s)) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Bytes from 0x80 up fail whether char is signed (they are below 0x20) or unsigned (they are above
// 0x7e). An empty text passes, so releaseOf tests for that itself.
bool printableASCII(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool hexDigest(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The one child element of that name, or null when there is none or more than one (`many`).
const xmlNode* onlyChild(const xmlNode* parent, std::string_view name, bool ours, bool& many) {
  const xmlNode* found = nullptr;
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (!named(c, name, ours)) continue;
    // Null with `many` set means a repeated element; null alone means that none was found.
    if (found != nullptr) {
      many = true;
      return nullptr;
    }
    found = c;
  }
  return found;
}

// The item as a release of the platform, or nothing when it breaks a rule or is not ours.
std::optional<FeedRelease> releaseOf(const xmlNode* item, std::string_view platform) {
  // All the lookups share this flag, and onlyChild never clears it, so a repeat of any of these
  // elements drops the item. That includes the channel, which may be absent but not doubled.
  bool many = false;
  const xmlNode* enclosure = onlyChild(item, "enclosure", false, many);
  const xmlNode* version = onlyChild(item, "version", true, many);
  const xmlNode* build = onlyChild(item, "build", true, many);
  const xmlNode* itemPlatform = onlyChild(item, "platform", true, many);
  const xmlNode* channel = onlyChild(item, "channel", true, many);
  const xmlNode* sha256 = onlyChild(item, "sha256", true, many);
  if (many || !enclosure || !version || !build || !itemPlatform || !sha256) return std::nullopt;

  FeedRelease r;
  r.version = textOf(version);
  if (r.version.empty() || r.version.size() > kMaxVersionBytes || !printableASCII(r.version)) {
    return std::nullopt;
  }
  r.build = textOf(build);
  // The size is tested before the conversion, and leading zeros count towards it. "0042" keeps its
  // text in build and gives 42 as buildNumber.
  std::optional<uint64_t> buildNumber =
      r.build.size() <= kMaxBuildDigits ? decimal(r.build) : std::nullopt;
  if (!buildNumber) return std::nullopt;
  r.buildNumber = *buildNumber;
  if (textOf(itemPlatform) != platform) return std::nullopt;
  // No channel element means stable. One that is present must say beta, so an empty element drops
  // the item and does not count as stable.
  if (channel != nullptr) {
    r.channel = textOf(channel);
    if (r.channel != kBetaChannel) return std::nullopt;
  }
  r.sha256 = base::toLowerASCII(textOf(sha256));
  if (!hexDigest(r.sha256)) return std::nullopt;

  std::optional<std::string> url = attributeOf(enclosure, "url");
  std::optional<std::string> length = attributeOf(enclosure, "length");
  if (!url || !checkHttpsURL(*url) || !length) return std::nullopt;
  std::optional<uint64_t> bytes = decimal(*length);
  // Zero is refused; the upper limit is inclusive, 512 * 2^20 = 536870912 bytes.
  if (!bytes || *bytes == 0 || *bytes > kMaxReleaseBytes) return std::nullopt;
  r.url = std::move(*url);
  r.length = *bytes;

  // The release notes are only shown: a link that is not an absolute https address is dropped,
  // and the release stays.
  for (const xmlNode* c = item->children; c != nullptr; c = c->next) {
    if (!named(c, "link", false)) continue;
    std::string link = textOf(c);
    if (checkHttpsURL(link)) r.releaseNotesURL = std::move(link);
    // Only the first link counts: when it is unusable, a later one is not tried.
    break;
  }
  return r;
}

}  // namespace

// parseFeed calls this too, so a repeated call costs nothing and a missed early one only moves the
// setup to the first parse.
void initFeedParser() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

base::Expected<std::vector<FeedRelease>> parseFeed(const VerifiedDocument& document,
                                                   std::string_view platform) {
  initFeedParser();
  std::string_view bytes = document.bytes();
  // This limit also keeps the cast of the size to int below in range.
  if (bytes.size() > kMaxFeedBytes) return base::fail("release feed is larger than 1 MiB");
  ParserPtr ctxt(xmlNewParserCtxt(), xmlFreeParserCtxt);
  if (!ctxt || ctxt->sax == nullptr)
    return base::fail("release feed: the XML parser is unavailable");
  // Both handlers must be in place before the read, since parsing happens entirely inside
  // xmlCtxtReadMemory.
  ctxt->sax->internalSubset = refuseDoctype;
  ctxt->sax->serror = keepError;
  DocPtr doc(xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr,
                               nullptr, kParseOptions),
             xmlFreeDoc);
  // Tested before the general check, because a stopped parse would otherwise be reported as XML
  // that is not well-formed.
  if (ctxt->errNo == XML_ERR_USER_STOP) return base::fail("release feed has a DOCTYPE");
  if (!doc || !ctxt->wellFormed) {
    std::string why = "release feed is not well-formed XML";
    if (const xmlError* err = xmlCtxtGetLastError(ctxt.get()); err && err->message) {
      why += ": " + std::string(base::trimSpace(err->message));
    }
    return base::fail(why);
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  const xmlNode* channel = nullptr;
  if (root != nullptr && named(root, "rss", false)) {
    for (const xmlNode* c = root->children; c != nullptr && !channel; c = c->next) {
      if (named(c, "channel", false)) channel = c;
    }
  }
  if (channel == nullptr) return base::fail("release feed is not an RSS channel (rss/channel)");

  // An empty list is a success: the feed holds nothing usable for this platform. Feed order is
  // kept, which decides between equal builds in selectRelease.
  std::vector<FeedRelease> releases;
  for (const xmlNode* c = channel->children; c != nullptr; c = c->next) {
    if (!named(c, "item", false)) continue;
    if (std::optional<FeedRelease> r = releaseOf(c, platform)) releases.push_back(std::move(*r));
  }
  return releases;
}

std::optional<FeedRelease> selectRelease(const std::vector<FeedRelease>& releases,
                                         uint64_t runningBuild, bool allowsBeta) {
  // Points into `releases` and is copied on return, so the result does not depend on the caller's
  // list.
  const FeedRelease* best = nullptr;
  for (const FeedRelease& r : releases) {
    if (!r.channel.empty() && !(allowsBeta && r.channel == kBetaChannel)) continue;
    if (r.buildNumber <= runningBuild) continue;
    // The strict comparison keeps the first of equal builds. With build 40 running and stable 41,
    // beta 45 and another stable 41 listed, the first 41 is chosen, or 45 when beta is allowed.
    if (best == nullptr || r.buildNumber > best->buildNumber) best = &r;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace tamberlow::update::native
