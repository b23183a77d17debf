/*
 * Runs blocking HTTPS downloads through libcurl and passes the body on piece by piece.
 * fetchDocument and fetchToSink both go through transfer, which checks the address, sets up a
 * fresh handle and performs the request. While it runs, libcurl calls onData and onProgress with
 * one shared Transfer, where they count bytes, look at the stop token and leave the reason when
 * they end it. initHttps has to come before the first transfer.
 */
#include "internal/update/linux/https_fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>

namespace tamberlow::update::native {

namespace {

using EasyPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using UrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// A long because curl_easy_setopt is variadic and reads these options as long; the 1L literals and
// casts below are there for the same reason.
constexpr long kMaxRedirects = 5;

// Lives on transfer's stack and points at the caller's sink, which holds because curl_easy_perform
// returns only after the last callback.
struct Transfer {
  CURL* easy = nullptr;
  uint64_t maxBytes = 0;
  uint64_t received = 0;
  std::stop_token stop;
  const std::function<base::Status(std::string_view)>* sink = nullptr;
  // Why a callback ended the transfer; libcurl's own code says only that it was ended.
  std::optional<base::Error> failure;
};

long responseCode(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

base::Error statusError(long code) {
  return base::Error(fmt::format("the server answered HTTP {} instead of 200", code));
}

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // The body of anything but a 200 is never taken.
  if (long code = responseCode(t->easy); code != 200) {
    t->failure = statusError(code);
    return CURL_WRITEFUNC_ERROR;
  }
  // Subtracting avoids the overflow that received + n could have, and cannot wrap since received
  // never exceeds maxBytes. With a cap of 10 and 8 received, 3 more bytes are refused before the
  // sink sees them, while 2 are taken. This also covers a response that declares no length.
  if (n > t->maxBytes - t->received) {
    t->failure = base::Error(fmt::format("the response is larger than {} bytes", t->maxBytes));
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += n;
  // Pieces delivered earlier stay with the sink when a later one fails, so an error can follow a
  // partly written body.
  if (base::Status s = (*t->sink)(std::string_view(data, n)); !s) {
    t->failure = s.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl calls this about once a second even when no data moves, so a stalled transfer can be
  // cancelled too.
  if (t->stop.stop_requested()) {
    t->failure = base::ErrCanceled;
    return 1;
  }
  return 0;
}

base::Status transfer(std::string_view url, uint64_t maxBytes, const HttpsOptions& options,
                      std::stop_token stop, std::optional<std::chrono::milliseconds> timeout,
                      const std::function<base::Status(std::string_view)>& sink) {
  TAMBERLOW_TRY(checkHttpsURL(url));
  EasyPtr easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return base::fail("the HTTPS client could not be made");
  Transfer t{.easy = easy.get(), .maxBytes = maxBytes, .stop = stop, .sink = &sink};
  char errorText[CURL_ERROR_SIZE] = {};
  // A string_view need not end in a NUL, which libcurl needs; the copy also names the address in
  // errors.
  std::string address(url);

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, address.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  // checkHttpsURL sees the first address alone, so this is what stops a redirect to plain http.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Keeps libcurl from using signals for its time-outs, which does not suit a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  if (timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, options.lowSpeedLimit);
  // libcurl takes whole seconds here: 1500 ms becomes 1, and anything below a second becomes 0,
  // which turns the low-speed check off.
  curl_easy_setopt(
      e, CURLOPT_LOW_SPEED_TIME,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::seconds>(options.lowSpeedTime).count()));
  // A declared length above the cap fails before the body comes.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
  if (!options.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.userAgent.c_str());
  if (!options.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.caFile.c_str());
  if (options.noProxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Progress callbacks are off by default; without this the stop token would not be looked at.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(e);
  // Looked at before rc, which would report just a write error or an abort. Cancellation is
  // returned without the address around it.
  if (t.failure) {
    if (t.failure->sameAs(base::ErrCanceled)) return base::fail(base::ErrCanceled);
    return base::fail(base::wrap(address, *t.failure));
  }
  if (rc == CURLE_FILESIZE_EXCEEDED) {
    return base::fail(base::wrap(
        address, base::Error(fmt::format("the response is larger than {} bytes", maxBytes))));
  }
  if (rc != CURLE_OK) {
    std::string detail = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
    if (!detail.empty() && detail.back() == '\n') detail.pop_back();
    return base::fail(base::wrap(address, base::Error(detail)));
  }
  // An empty body never reaches the write callback.
  if (long code = responseCode(e); code != 200) {
    return base::fail(base::wrap(address, statusError(code)));
  }
  return {};
}

}  // namespace

void initHttps() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until it is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

base::Status checkHttpsURL(std::string_view url) {
  auto refuse = [&](std::string_view why) {
    return base::fail(fmt::format("{} is not a usable address: {}", url, why));
  };
  // libcurl's own parser reads the address, as it will for the transfer. With flags 0 it neither
  // guesses a scheme nor adds one, so "example.com/a" is refused.
  UrlPtr parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return refuse("it could not be read");
  std::string text(url);
  // c_str() would end at an embedded NUL and leave the rest unchecked.
  if (text.find('\0') != std::string::npos ||
      curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return refuse("it is not an absolute address");
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(parsed.get(), which, &value, 0) != CURLUE_OK || value == nullptr) {
      return std::nullopt;
    }
    std::string out(value);
    // libcurl allocated the string, so it is copied and then released with curl_free.
    curl_free(value);
    return out;
  };
  if (part(CURLUPART_SCHEME) != "https") return refuse("only https is allowed");
  std::optional<std::string> host = part(CURLUPART_HOST);
  if (!host || host->empty()) return refuse("it names no host");
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD)) return refuse("it holds user information");
  return {};
}

base::Expected<std::string> fetchDocument(std::string_view url, size_t maxBytes,
                                          const HttpsOptions& options, std::stop_token stop) {
  std::string body;
  std::function<base::Status(std::string_view)> sink = [&](std::string_view data) -> base::Status {
    // onData checks the cap before calling this, so the body stays within maxBytes. On failure the
    // caller gets the error and no partial text.
    body.append(data);
    return {};
  };
  TAMBERLOW_TRY(transfer(url, maxBytes, options, std::move(stop), options.documentTimeout, sink));
  return body;
}

base::Status fetchToSink(std::string_view url, uint64_t maxBytes, const HttpsOptions& options,
                         std::stop_token stop,
                         const std::function<base::Status(std::string_view)>& sink) {
  // No total time-out, as a large archive may rightly take long.
  return transfer(url, maxBytes, options, std::move(stop), std::nullopt, sink);
}

}  // namespace tamberlow::update::native
