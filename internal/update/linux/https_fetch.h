// HTTPS transfers for the updater over libcurl: https only (redirects too, at most 5), the peer
// and its name verified against the system's CA store, TLS 1.2 or later, status 200 only, a cap
// on the bytes received, no cookies, no netrc, no user info in an address, and cancellation
// through a stop token. Proxies come from libcurl's own https_proxy and no_proxy variables.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tamberlow::update::native {

struct HttpsOptions {
  std::string userAgent;
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(15)};
  // A whole document (the feed, its signature) must arrive within this time.
  std::chrono::milliseconds documentTimeout{std::chrono::seconds(60)};
  // A download slower than lowSpeedLimit bytes a second for lowSpeedTime is dropped.
  std::chrono::milliseconds lowSpeedTime{std::chrono::seconds(60)};
  long lowSpeedLimit = 1024;
  // Tests only, never read from the environment or a setting: a CA file trusted instead of the
  // system's store, and no proxy whatever the environment says.
  std::string caFile;
  bool noProxy = false;
};

// Initialises libcurl for the process; the first call does the work, later ones nothing. Call
// it before any transfer, from the thread that starts the updater.
void initHttps();

// Nothing but an absolute https address with a host and without user info.
base::Status checkHttpsURL(std::string_view url);

// Fetches a whole document of at most maxBytes within the document time-out.
base::Expected<std::string> fetchDocument(std::string_view url, size_t maxBytes,
                                          const HttpsOptions& options, std::stop_token stop);

// Streams a body of at most maxBytes into `sink`, which may fail the transfer; no time limit but
// the low-speed one. The number of bytes delivered is the caller's to check.
base::Status fetchToSink(std::string_view url, uint64_t maxBytes, const HttpsOptions& options,
                         std::stop_token stop,
                         const std::function<base::Status(std::string_view)>& sink);

}  // namespace tamberlow::update::native
