/*
 * Runs the URL check and both fetch functions against a release server shared by the tests. Each
 * fetching test builds a Fixture, writes files into the server's site folder and sets routes that
 * redirect, stall or misreport a length, then fetches with testOptions or a changed copy. The
 * server records the requests it receives, so a test that inspects them has to clear the record
 * before the fetches it means to judge.
 */
#include "internal/update/linux/https_fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/json.h"
#include "testing/temp_dir.h"
#include "testing/update_release.h"

namespace tamberlow::update::native {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::updateTestWorld;

// The server's own caFile is what makes its certificate acceptable; Refusals clears that field to
// see the same address refused.
HttpsOptions testOptions() {
  HttpsOptions o;
  o.userAgent = "Tamberlow/test";
  o.caFile = updateTestWorld().server->caFile();
  o.noProxy = true;
  o.documentTimeout = 1500ms;
  return o;
}

// Holds a reference to the shared server, so only the request record starts empty: files an
// earlier test wrote to the site folder are not removed here.
struct Fixture {
  Fixture() : server(*updateTestWorld().server) {
    initHttps();
    server.clearRequests();
  }
  testing::ReleaseServer& server;
};

TEST(HttpsFetch, AddressesItTakes) {
  for (std::string url : {"https://127.0.0.1/a", "https://tamberlow.app/api/appcast.xml",
                          "HTTPS://tamberlow.app/x"}) {
    EXPECT_TRUE(checkHttpsURL(url)) << url;
  }
  for (std::string url :
       std::vector<std::string>{"http://tamberlow.app/a", "ftp://tamberlow.app/a",
                                "file:///etc/passwd", "//tamberlow.app/a", "tamberlow.app/a",
                                "https://user@tamberlow.app/a", "https://u:p@tamberlow.app/a",
                                "https://tamberlow.app/a b", "", std::string("https://a\0b", 11)}) {
    EXPECT_FALSE(checkHttpsURL(url)) << url;
  }
}

TEST(HttpsFetch, ADocumentAndWhatTheServerSaw) {
  Fixture f;
  testing::writeFile(f.server.site() + "/doc.txt", "the document");
  // /r1 reaches the document in two hops, the second answered with a 301.
  f.server.setRoutes({{"/r1", {{"redirect", f.server.url("/r2")}}},
                      {"/r2", {{"redirect", f.server.url("/doc.txt")}, {"status", 301}}},
                      {"/nolength", {{"file", "doc.txt"}, {"length", false}}}});
  for (std::string path : {"/doc.txt", "/r1", "/nolength"}) {
    auto body = fetchDocument(f.server.url(path), 100, testOptions(), {});
    ASSERT_TRUE(body) << path << ": " << body.error().text();
    EXPECT_EQ(*body, "the document");
  }
  // Exactly at the cap is taken.
  EXPECT_TRUE(fetchDocument(f.server.url("/doc.txt"), 12, testOptions(), {}));
  auto seen = f.server.requests();
  // Without this, an empty record would let the loop below pass without checking anything.
  ASSERT_FALSE(seen.empty());
  for (const auto& r : seen) {
    EXPECT_EQ(r["headers"]["User-Agent"], "Tamberlow/test");
    EXPECT_FALSE(r["headers"].contains("Cookie"));
    EXPECT_FALSE(r["headers"].contains("Authorization"));
  }
}

TEST(HttpsFetch, Refusals) {
  Fixture f;
  testing::writeFile(f.server.site() + "/doc.txt", "the document");
  testing::writeFile(f.server.site() + "/big.txt", std::string(2000, 'b'));
  base::json::Value routes = base::json::Value::object();
  // A chain of redirects: /hopN goes to /hopN-1, /hop0 is the document.
  routes["/hop0"] = {{"file", "doc.txt"}};
  // /hopN takes N redirects to reach the document, so /hop5 and /hop6 sit on either side of the
  // limit.
  for (int i = 1; i <= 6; ++i) {
    routes["/hop" + std::to_string(i)] = {
        {"redirect", f.server.url("/hop" + std::to_string(i - 1))}};
  }
  routes["/to-plain"] = {{"redirect", f.server.url("/doc.txt", "plain")}};
  routes["/missing"] = {{"status", 404}, {"body", "gone"}};
  routes["/empty-500"] = {{"status", 500}, {"body", ""}};
  routes["/big-no-length"] = {{"file", "big.txt"}, {"length", false}};
  // Only 12 bytes are sent, well under the cap of 1000, so the refusal has to come from the
  // declared 2000.
  routes["/declared-big"] = {{"file", "doc.txt"}, {"declare", 2000}, {"truncate", 12}};
  routes["/stall"] = {{"file", "doc.txt"}, {"stall", 30}, {"stall_after", 3}};
  f.server.setRoutes(routes);

  // Five redirects are followed.
  EXPECT_TRUE(fetchDocument(f.server.url("/hop5"), 100, testOptions(), {}));
  // Drops the requests of the successful chain, leaving the final check those of the table alone.
  f.server.clearRequests();

  // Differs from testOptions in caFile alone, so trust decides the outcome of its row.
  HttpsOptions systemTrust = testOptions();
  systemTrust.caFile.clear();
  struct Row {
    std::string name;
    std::string url;
    std::string error;
    // Rows that give three values get testOptions; a fourth value replaces it.
    HttpsOptions options = testOptions();
  };
  std::vector<Row> rows = {
      {"untrusted (self-signed)", f.server.url("/doc.txt", "selfsigned"), "certificate"},
      {"untrusted (the system's store)", f.server.url("/doc.txt"), "certificate", systemTrust},
      {"the wrong name", f.server.url("/doc.txt", "wrongname"), "127.0.0.1"},
      {"an http feed", f.server.url("/doc.txt", "plain"), "only https is allowed"},
      {"a redirect to http", f.server.url("/to-plain"), "http"},
      {"six redirects", f.server.url("/hop6"), "redirect"},
      {"404", f.server.url("/missing"), "HTTP 404 instead of 200"},
      {"an empty 500", f.server.url("/empty-500"), "HTTP 500 instead of 200"},
      {"oversized with a length", f.server.url("/big.txt"), "larger than 1000 bytes"},
      {"oversized without a length", f.server.url("/big-no-length"), "larger than 1000 bytes"},
      {"a declared length above the cap", f.server.url("/declared-big"), "larger than 1000 bytes"},
      {"a stall", f.server.url("/stall"), "timed out"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The cap lies between the 12-byte document and the 2000-byte file, so rows serving the
    // document cannot fail by the size of their body.
    auto body = fetchDocument(r.url, 1000, r.options, {});
    // Ends the test on an unexpected success, before error() is read from a result that holds
    // none.
    ASSERT_FALSE(body);
    EXPECT_THAT(body.error().text(), HasSubstr(r.error));
  }
  // Nothing ever reached the plain listener, not even through the redirect.
  for (const auto& r : f.server.requests()) EXPECT_NE(r["listener"], "plain");
}

TEST(HttpsFetch, ASlowDownloadIsDroppedAndAStopEndsATransfer) {
  Fixture f;
  testing::writeFile(f.server.site() + "/doc.txt", "the document");
  f.server.setRoutes({{"/stall", {{"file", "doc.txt"}, {"stall", 30}, {"stall_after", 3}}}});

  HttpsOptions slow = testOptions();
  slow.lowSpeedTime = 1s;
  // The stalls outlast the test's limits: a transfer that was not ended would succeed.
  std::string got;
  std::function<base::Status(std::string_view)> sink = [&](std::string_view d) -> base::Status {
    got.append(d);
    return {};
  };
  base::Status dropped = fetchToSink(f.server.url("/stall"), 100, slow, {}, sink);
  ASSERT_FALSE(dropped);
  // The three bytes sent before the stall reach the sink although the transfer fails later.
  EXPECT_EQ(got, "the");

  // Stopped once the first bytes are in: the transfer is under way, and the host stalls.
  std::stop_source stop;
  // Returns success after requesting the stop, so the cancellation can come only from the token
  // and not from the sink.
  std::function<base::Status(std::string_view)> stopping =
      [&](std::string_view d) -> base::Status {
    got.append(d);
    stop.request_stop();
    return {};
  };
  // The dropped transfer left its bytes here; kept, they would make the next result "thethe".
  got.clear();
  base::Status stopped =
      fetchToSink(f.server.url("/stall"), 100, testOptions(), stop.get_token(), stopping);
  EXPECT_EQ(got, "the");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(base::is(stopped.error(), base::ErrCanceled)) << stopped.error().text();

  // A sink that fails ends the transfer with its error.
  std::function<base::Status(std::string_view)> refusing = [](std::string_view) -> base::Status {
    return base::fail("disk full");
  };
  base::Status refused = fetchToSink(f.server.url("/stall"), 100, testOptions(), {}, refusing);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("disk full"));
}

}  // namespace
}  // namespace tamberlow::update::native
