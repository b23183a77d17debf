/*
 * Checks the text that crosses between page and shell, on strings alone and with no web view. URI,
 * link and message rules are tested with tables of accepted and refused inputs, where the error
 * text shows which check refused a message. The script tests look for quoted data in the generated
 * source and do not run it. The last test covers the mapping of desktop colour scheme settings,
 * which comes from a separate header.
 */
#include "internal/shell/bridge.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/shell/color_scheme.h"

namespace tamberlow::shell {
namespace {

TEST(AppOrigin, OnlyTheAppSchemeAndHost) {
  struct Case {
    const char* uri;
    bool app;
  };
  // The refused hosts guard against looser matching: "app.evil" would pass a prefix test, and
  // "app:80" and "user@app" would pass if the port or user were stripped first. "tamberlow:app/"
  // has the right scheme but no authority.
  const Case cases[] = {
      {"tamberlow://app/", true},
      {"tamberlow://app", true},
      {"TAMBERLOW://app/__frontend/abc/", true},
      {"tamberlow://app?x=1", true},
      {"tamberlow://app#top", true},
      {"tamberlow://App/", false},
      {"tamberlow://app.evil/", false},
      {"tamberlow://app:80/", false},
      {"tamberlow://user@app/", false},
      {"tamberlow:app/", false},
      {"https://app/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAppURI(c.uri), c.app) << c.uri;
}

TEST(OpenURL, OnlyHttpsWithAHost) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://github.com/orgs/acme/sso?authorization_request=1", true},
      {"HTTPS://github.com/", true},
      {"https://user@github.com/", true},
      {"http://github.com/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https:///path", false},
      {"https://@/", false},
      {"https://github.com/a b", false},
      {"https://github.com/\n", false},
      {"tamberlow://app/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto st = checkOpenURL(c.url);
    EXPECT_EQ(st.has_value(), c.ok) << c.url;
    // All refusals share one message, so the text does not tell which rule failed.
    if (!st) {
      EXPECT_EQ(st.error().text(), "only https links can be opened in the browser");
    }
  }
}

TEST(PageMessage, NeedsTheTokenAKnownKindANameAndAnArray) {
  // The arguments are a JSON string that itself holds JSON. Decoding the message removes one level
  // of escaping, so argsJson becomes [1,"a"], still as text.
  auto ok = parsePageMessage(R"({"token":"t0k","kind":"call","name":"Echo","args":"[1,\"a\"]"})",
                             "t0k");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->kind, "call");
  EXPECT_EQ(ok->name, "Echo");
  EXPECT_EQ(ok->argsJson, "[1,\"a\"]");

  struct Case {
    const char* json;
    const char* error;
  };
  // The first two cases are otherwise well formed and differ only in the token, so they get
  // "refused"; the others get "malformed". The cases with broken argument text, such as "[00]" or
  // "[1,]", sit in a valid outer message and therefore reach the second parse.
  const Case cases[] = {
      {R"({"kind":"call","name":"Echo","args":"[]"})", "page message refused"},
      {R"({"token":"other","kind":"call","name":"Echo","args":"[]"})", "page message refused"},
      {R"({"token":"t0k","kind":"eval","name":"Echo","args":"[]"})", "malformed page message"},
      {R"({"token":"t0k","kind":"call","name":"","args":"[]"})", "malformed page message"},
      {R"({"token":"t0k","kind":"call","name":"Echo","args":"{}"})", "malformed page message"},
      {R"({"token":"t0k","kind":"call","name":"Echo","args":[1]})", "malformed page message"},
      {R"({"token":"t0k","kind":"call","name":"Echo"})", "malformed page message"},
      {R"([1,2])", "malformed page message"},
      {"not json", "malformed page message"},
      // Text no JSON reader may take for a message, or for its arguments.
      {"{0", "malformed page message"},
      {R"({"\s"})", "malformed page message"},
      {R"({"token":"t0k","kind":"call","name":"Echo","args":"[]"} {})", "malformed page message"},
      {"{\"token\":\"t0k\",\"kind\":\"call\",\"name\":\"Ech\xffo\",\"args\":\"[]\"}",
       "malformed page message"},
      {R"({"token":"t0k","kind":"call","name":"Echo","args":"[00]"})", "malformed page message"},
      {R"({"token":"t0k","kind":"call","name":"Echo","args":"[1,]"})", "malformed page message"},
      {R"({"token":"t0k","kind":"call","name":"Echo","args":"[1] [2]"})", "malformed page message"},
      {R"({"token":"t0k","kind":"call","name":"Echo","args":"[{0]"})", "malformed page message"},
  };
  // The loop stops at the first message that is wrongly accepted, because reading the error of a
  // successful result would not be valid.
  for (const Case& c : cases) {
    auto r = parsePageMessage(c.json, "t0k");
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text(), c.error) << c.json;
  }
  // An empty token never matches.
  EXPECT_FALSE(parsePageMessage(R"({"token":"","kind":"call","name":"E","args":"[]"})", ""));
}

TEST(PageMessage, OneCallCarriesAtMost16MiB) {
  // A message of exactly the limit is read; one byte more is refused before it is decoded
  // (the text past the arguments would not even parse).
  const std::string head = R"({"token":"t0k","kind":"call","name":"Echo","args":"[\")";
  // head and tail enclose the filler in an array with one string, so the decoded arguments look
  // like ["xxx"]. Both have to keep the escaped quotes for the message to parse.
  const std::string tail = R"(\"]"})";
  std::string edge =
      head + std::string(kMaxPageMessageBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(edge.size(), 16u << 20);
  auto ok = parsePageMessage(edge, "t0k");
  ASSERT_TRUE(ok) << ok.error().text();
  // The filler is everything except head and tail; the 4 added characters are the decoded [" and
  // "] around it.
  EXPECT_EQ(ok->argsJson.size(), edge.size() - head.size() - tail.size() + 4);

  std::string over = edge + "x";
  auto refused = parsePageMessage(over, "t0k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "page message is larger than 16 MiB (16777216 bytes)");
  // This message is well formed but has one filler character more, so its size is the sole reason
  // to refuse it. The one above would fail to parse as well, and there the error text proves that
  // the size check comes first.
  std::string valid =
      head + std::string(kMaxPageMessageBytes - head.size() - tail.size() + 1, 'x') + tail;
  EXPECT_EQ(parsePageMessage(valid, "t0k").error().text(),
            "page message is larger than 16 MiB (16777216 bytes)");
}

TEST(PageScript, CarriesTheOperationsAsData) {
  PageScriptConfig c;
  c.bindingName = "App";
  // The name holds a quote, which could end a string literal, and U+2028, which is not ASCII and
  // must come out as an escape.
  c.operations = {"Bootstrap", "Odd\"Name</script>\u2028"};
  c.token = "abc";
  c.buildType = "dev";
  std::string s = pageRuntimeScript(c);
  // The names appear only inside the ASCII-only JSON configuration.
  EXPECT_NE(s.find(R"("operations":["Bootstrap","Odd\"Name</script>\u2028"])"), std::string::npos);
  EXPECT_NE(s.find(R"("token":"abc")"), std::string::npos);
  // The check runs over the whole script, so the fixed runtime source has to stay ASCII too, not
  // just the configuration.
  for (unsigned char ch : s) EXPECT_LT(ch, 0x80);
}

TEST(MoveToPath, QuotesThePathAndTheTarget) {
  EXPECT_EQ(moveToPathScript("/__frontend/0123456789abcdef/"),
            "if (window.location.pathname !== \"/__frontend/0123456789abcdef/\") "
            "window.location.replace(\"tamberlow://app/__frontend/0123456789abcdef/\");\n");
  // The path tries to close the string and the call. Finding the backslash before its quote shows
  // that it stays inside the literal.
  EXPECT_NE(moveToPathScript("/\");alert(1);//").find(R"(\");alert(1);//)"), std::string::npos);
}

TEST(ColorScheme, PortalAndGSettingsValues) {
  EXPECT_EQ(colorSchemeFromPortal(0), ColorScheme::NoPreference);
  EXPECT_EQ(colorSchemeFromPortal(1), ColorScheme::Dark);
  EXPECT_EQ(colorSchemeFromPortal(2), ColorScheme::Light);
  // A number outside the known values falls back to no preference instead of failing.
  EXPECT_EQ(colorSchemeFromPortal(7), ColorScheme::NoPreference);
  EXPECT_EQ(colorSchemeFromGSettings("prefer-dark"), ColorScheme::Dark);
  EXPECT_EQ(colorSchemeFromGSettings("prefer-light"), ColorScheme::Light);
  EXPECT_EQ(colorSchemeFromGSettings("default"), ColorScheme::NoPreference);
  EXPECT_TRUE(prefersDark(ColorScheme::Dark));
  // No preference counts as not dark, so dark has to be asked for explicitly.
  EXPECT_FALSE(prefersDark(ColorScheme::NoPreference));
}

}  // namespace
}  // namespace tamberlow::shell
