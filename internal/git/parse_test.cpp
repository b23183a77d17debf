/*
 * Feeds hand-written git output to the two listing parsers and pins the records or the exact error
 * text they return, then checks the repository, ref and commit validators declared in path.h. No
 * git process runs. Inputs that hold NUL bytes are std::string literals with the s suffix, since a
 * plain C string would end at its first NUL. The failure tables compare whole messages, so a
 * reworded error breaks them.
 */
#include "internal/git/parse.h"

#include <gtest/gtest.h>

#include "internal/git/path.h"
#include "testing/strings.h"

namespace tamberlow::git {
namespace {

using namespace std::string_literals;

TEST(ParseNameStatusTest, StatusesAndRenames) {
  // Fourteen NUL-terminated fields make six records: M, A, D and T take one path each, R and C
  // take two, the old one first.
  std::string out =
      "M\0a.txt\0A\0new file\0D\0gone\0T\0link\0R087\0old/x\0new/x\0C100\0src\0copy\0"s;
  auto r = parseNameStatus(out);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->size(), 6u);
  EXPECT_EQ((*r)[0].Status, "modified");
  EXPECT_EQ((*r)[1].Path, "new file");
  EXPECT_EQ((*r)[1].Status, "added");
  EXPECT_EQ((*r)[2].Status, "deleted");
  EXPECT_EQ((*r)[3].Status, "modified");
  EXPECT_EQ((*r)[4].Status, "renamed");
  EXPECT_EQ((*r)[4].PreviousPath, "old/x");
  EXPECT_EQ((*r)[4].Path, "new/x");
  EXPECT_EQ((*r)[5].Status, "copied");
  EXPECT_EQ((*r)[5].PreviousPath, "src");
  EXPECT_EQ((*r)[5].Path, "copy");
  for (const auto& f : *r) {
    EXPECT_EQ(f.Additions, 0);
    EXPECT_FALSE(f.IsBinary);
  }
  auto empty = parseNameStatus("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(ParseNameStatusTest, Failures) {
  struct Case {
    std::string out;
    std::string error;
  };
  // The first three rows break the framing: a letter with no path, an empty letter, and an empty
  // field where the next letter belongs. A rename or copy with a single path has its own message.
  // The "ok" row shows that a good first entry does not save the listing when a later path is
  // refused.
  const Case cases[] = {
      {"M\0"s, "malformed git name-status output"},
      {"\0a\0"s, "malformed git name-status output"},
      {"M\0a\0\0"s, "malformed git name-status output"},
      {"U\0a\0"s, R"(unsupported git file status "U")"},
      {"X\0a\0"s, R"(unsupported git file status "X")"},
      {"B057\0a\0"s, R"(unsupported git file status "B057")"},
      {"\x01\0a\0"s, R"(unsupported git file status "\x01")"},
      {"R100\0a\0"s, "malformed rename output"},
      {"C\0a\0"s, "malformed rename output"},
      {"M\0a\tb\0"s, "unsafe repository path"},
      {"M\0a\nb\0"s, "unsafe repository path"},
      {"M\0a/../b\0"s, "unsafe repository path"},
      {"M\0ok\0M\0/abs\0"s, "unsafe repository path"},
      {"R050\0../up\0in\0"s, "unsafe repository path"},
  };
  for (const Case& c : cases) {
    auto r = parseNameStatus(c.out);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
    // Path failures must also be the shared sentinel itself, so that callers can test for it
    // without comparing text.
    if (c.error == "unsafe repository path") {
      EXPECT_TRUE(r.error().sameAs(ErrUnsafeRepositoryPath));
    }
  }
}

TEST(ParseNumstatTest, CountsBinaryAndRenames) {
  // The literal is cut before "5" and "1" on purpose: written in one piece, the NUL escape
  // followed by such a digit would be read as one octal escape and the separator would be lost.
  std::string out =
      "3\t1\ta.txt\0-\t-\tpic.png\0"
      "5\t0\t\0old name\0new name\0"
      "1\t1\ta.txt\0"s;
  auto r = parseNumstat(out);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Four entries give three keys, because a.txt is listed twice.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(r->at("a.txt").additions, 1);  // the later entry wins
  EXPECT_EQ(r->at("pic.png").binary, true);
  EXPECT_EQ(r->at("pic.png").additions, 0);
  EXPECT_EQ(r->at("new name").additions, 5);
  // An empty third column announces a rename whose old and new names follow as separate fields;
  // only the new one becomes a key.
  EXPECT_FALSE(r->contains("old name"));
}

TEST(ParseNumstatTest, Failures) {
  struct Case {
    std::string out;
    std::string error;
  };
  // A row needs exactly three tab-separated columns, so both a missing path and a tab inside a
  // path are malformed. Count errors quote the offending column, even an empty one, and twenty
  // nines do not fit into 64 bits, which is reported apart from bad syntax.
  const Case cases[] = {
      {"3\t1\0"s, "malformed git numstat output"},
      {"3\t1\ta\tb\0"s, "malformed git numstat output"},
      {"5\t0\t\0old\0"s, "malformed rename numstat output"},
      {"x\t1\ta\0"s, R"(parsing "x": invalid syntax)"},
      {"1\t\ta\0"s, R"(parsing "": invalid syntax)"},
      {"99999999999999999999\t1\ta\0"s, R"(parsing "99999999999999999999": value out of range)"},
      {"1\t1\ta\\b\0"s, "unsafe repository path"},
      {"1\t1\t\0old\0new\x7f\0"s, "unsafe repository path"},
  };
  for (const Case& c : cases) {
    auto r = parseNumstat(c.out);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(IdentityChecksTest, RepositoriesRefsAndCommits) {
  auto repo = [](std::string host, std::string owner, std::string name) {
    domain::RepositoryRef r;
    r.Host = std::move(host);
    r.Owner = std::move(owner);
    r.Name = std::move(name);
    return r;
  };
  EXPECT_TRUE(ValidateRepository(repo("GitHub.com", "Octo-Cat", "My_Repo.js")).has_value());
  // Both upper bounds are accepted here, 39 bytes of owner and 100 of name; the table below
  // refuses 40 and 101.
  EXPECT_TRUE(ValidateRepository(repo("github.com", std::string(39, 'a'), std::string(100, 'b')))
                  .has_value());
  for (const auto& bad :
       {repo("github.com", std::string(40, 'a'), "r"), repo("github.com", "-octo", "r"),
        repo("github.com", "octo-", "r"), repo("github.com", "oc_to", "r"),
        repo("github.com", "", "r"), repo("github.com", "o", ".."), repo("github.com", "o", "."),
        repo("github.com", "o", ""), repo("github.com", "o", std::string(101, 'b')),
        repo("github.com", "o", "a/b"), repo("gitlab.com", "o", "r"), repo("", "o", "r")}) {
    auto s = ValidateRepository(bad);
    ASSERT_FALSE(s.has_value()) << bad.Owner << "/" << bad.Name;
    EXPECT_TRUE(s.error().sameAs(ErrInvalidRepositoryIdentity));
    EXPECT_EQ(s.error().text(), "invalid GitHub repository identity");
  }

  // A lone "@" is allowed, even at the end, because only the pair "@{" is refused.
  for (const char* good : {"main", "feature/x-1", "release/2.0", "a.b", "user@host", "x@"}) {
    EXPECT_TRUE(ValidRef(good)) << good;
  }
  // "a/x.lock" and "x.lock" both appear because the suffix is refused on a segment, whether or not
  // the name has folders.
  for (const char* bad : {"",      "-x",   "/x",    "x/",  "x.",       "a..b",   "a@{1}", "a b",
                          "a~1",   "a^",   "a:b",   "a?",  "a*",       "a[b",    "a\\b",  "a\tb",
                          "a\x7f", "a//b", "a/./b", "./a", "a/x.lock", "x.lock", "a/../b"}) {
    EXPECT_FALSE(ValidRef(bad)) << bad;
  }

  EXPECT_TRUE(ValidCommitID(std::string(40, 'a')));
  // Forty characters that mix digits with both letter cases; the lines below miss by one character
  // in length or by one that is not hexadecimal.
  EXPECT_TRUE(ValidCommitID("0123456789ABCDEFabcdef0123456789abcdef01"));
  EXPECT_FALSE(ValidCommitID(std::string(39, 'a')));
  EXPECT_FALSE(ValidCommitID(std::string(41, 'a')));
  EXPECT_FALSE(ValidCommitID(testing::repeated(39, 'a', "g")));
  EXPECT_FALSE(ValidCommitID(testing::repeated(40, 'a', " ")));
  // GCC 12's optimiser reports an overflowing or overlapping copy of 2^63 bytes in
  // basic_string::_M_replace when a one-character literal is put in front of a string: a false
  // positive (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
  EXPECT_FALSE(ValidCommitID(" " + std::string(39, 'a')));
#pragma GCC diagnostic pop
}

}  // namespace
}  // namespace tamberlow::git
