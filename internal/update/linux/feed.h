// The release feed: an RSS 2.0 document (docs/releases.md), RSS's own elements where they fit
// and the namespace "urn:tamberlow:update:1" for the rest. It is parsed only once its signature
// held, with a parser that reaches no network, loads no DTD and refuses any DOCTYPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/update/linux/feed_signature.h"

namespace tamberlow::update::native {

inline constexpr std::string_view kFeedNamespace = "urn:tamberlow:update:1";
inline constexpr size_t kMaxFeedBytes = 1 << 20;
inline constexpr uint64_t kMaxReleaseBytes = uint64_t{512} << 20;
inline constexpr std::string_view kBetaChannel = "beta";

// One release of the feed, every text trimmed.
struct FeedRelease {
  std::string version;          // tw:version, 1 to 64 printable ASCII characters
  std::string build;            // tw:build as written, 1 to 18 digits
  uint64_t buildNumber = 0;     // its value
  std::string channel;          // empty for stable, or "beta"
  std::string url;              // the enclosure's https address
  uint64_t length = 0;          // the enclosure's length, 1 byte to 512 MiB
  std::string sha256;           // tw:sha256 in lower case
  std::string releaseNotesURL;  // the item's link when it is an absolute https address, else ""
};

// Makes libxml2 ready for use from any thread; call once before the first parse, from the thread
// that starts the updater.
void initFeedParser();

// The releases of the feed for the platform: items that break a rule, or name another platform
// or channel, are passed over. The document fails when it is not well-formed, has a DOCTYPE or is
// not rss/channel.
base::Expected<std::vector<FeedRelease>> parseFeed(const VerifiedDocument& document,
                                                   std::string_view platform);

// The offer: the release with the highest build above the running one, stable releases always
// and beta ones when allowed, the first of equal builds.
std::optional<FeedRelease> selectRelease(const std::vector<FeedRelease>& releases,
                                         uint64_t runningBuild, bool allowsBeta);

}  // namespace tamberlow::update::native
