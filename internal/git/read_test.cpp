// Changed files, patches and file reads against real repositories.
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/git/manager.h"
#include "testing/manager_test_env.h"
#include "internal/git/path.h"

namespace tamberlow::git {
namespace {

using testing::GitOrigin;

// Ten distinct lines of equal length.
std::string tenLines(const std::string& tag) {
  std::string s;
  for (int i = 0; i < 10; ++i) s += tag + " line " + std::to_string(i) + " of the sample text\n";
  return s;
}

// The ten lines with the first `changed` of them rewritten.
std::string changedLines(const std::string& tag, int changed) {
  std::string s;
  for (int i = 0; i < 10; ++i) {
    s += i < changed ? "rewritten " + std::to_string(i) + " completely different!!\n"
                     : tag + " line " + std::to_string(i) + " of the sample text\n";
  }
  return s;
}

const domain::ChangedFile* find(const std::vector<domain::ChangedFile>& files,
                                const std::string& path) {
  for (const auto& f : files) {
    if (f.Path == path) return &f;
  }
  return nullptr;
}

TEST(ChangedFilesTest, StatusesCountsRenamesBinariesAndModes) {
  ManagerEnv env;
  ManagedRepository repo = env.prepared(
      7,
      [](GitOrigin& o) {
        o.write("keep.txt", "a\nb\nc\n");
        o.write("similar.txt", tenLines("sim"));
        o.write("dissimilar.txt", tenLines("dis"));
        o.write("run.sh", "#!/bin/sh\n");
        o.write("pic.bin", std::string("\0\1\2\3", 4));
        o.write("gone.txt", "bye\n");
        o.write("link-me.txt", "text\n");
      },
      [](GitOrigin& o) {
        o.write("keep.txt", "a\nB\nc\nd\n");
        o.remove("similar.txt").write("moved/similar.txt", changedLines("sim", 4));
        o.remove("dissimilar.txt").write("moved/dissimilar.txt", changedLines("dis", 6));
        o.setExecutable("run.sh", true);
        o.write("pic.bin", std::string("\0\1\2\4", 4));
        o.write("new.bin", std::string("\0new", 4));
        o.remove("gone.txt");
        o.remove("link-me.txt").symlink("link-me.txt", "keep.txt");
      });
  auto files = env.manager->ChangedFiles(env.ctx(), repo);
  ASSERT_TRUE(files.has_value()) << files.error().text();

  auto expect = [&](const std::string& path, std::string status, int64_t add, int64_t del,
                    bool binary, std::string previous = "") {
    const domain::ChangedFile* f = find(*files, path);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(f->Status, status) << path;
    EXPECT_EQ(f->Additions, add) << path;
    EXPECT_EQ(f->Deletions, del) << path;
    EXPECT_EQ(f->IsBinary, binary) << path;
    EXPECT_EQ(f->PreviousPath, previous) << path;
  };
  expect("keep.txt", "modified", 2, 1, false);
  expect("moved/similar.txt", "renamed", 4, 4, false, "similar.txt");  // 60% similar
  expect("moved/dissimilar.txt", "added", 10, 0, false);               // 40%: not a rename
  expect("dissimilar.txt", "deleted", 0, 10, false);
  expect("run.sh", "modified", 0, 0, false);
  expect("pic.bin", "binary", 0, 0, true);
  expect("new.bin", "binary", 0, 0, true);
  expect("gone.txt", "deleted", 0, 1, false);
  expect("link-me.txt", "modified", 1, 1, false);  // type change
  EXPECT_EQ(files->size(), 9u);

  auto cmds = env.runner->subcommands();
  std::vector<std::string> nameStatus = {"diff",
                                         "--name-status",
                                         "-z",
                                         "--no-ext-diff",
                                         "--no-textconv",
                                         "-O/dev/null",
                                         "--find-renames=50%",
                                         repo.MergeBaseSHA,
                                         repo.HeadSHA,
                                         "--"};
  std::vector<std::string> numstat = nameStatus;
  numstat[1] = "--numstat";
  EXPECT_EQ(cmds[cmds.size() - 2], nameStatus);
  EXPECT_EQ(cmds.back(), numstat);

  // A mode-only change has an empty hunk list; a binary change has none either.
  auto mode = env.manager->DiffFile(env.ctx(), repo, *find(*files, "run.sh"), 5);
  ASSERT_TRUE(mode.has_value()) << mode.error().text();
  EXPECT_EQ(base::json::encode(mode->Hunks), "[]");
  EXPECT_NE(mode->Patch.find("new mode 100755"), std::string::npos);
  auto bin = env.manager->DiffFile(env.ctx(), repo, *find(*files, "new.bin"), 5);
  ASSERT_TRUE(bin.has_value());
  EXPECT_TRUE(bin->File.IsBinary);
  EXPECT_TRUE(bin->Hunks.empty());

  // A rename's patch is asked for with both paths.
  env.runner->clear();
  auto renamed = env.manager->DiffFile(env.ctx(), repo, *find(*files, "moved/similar.txt"), -3);
  ASSERT_TRUE(renamed.has_value()) << renamed.error().text();
  EXPECT_NE(renamed->Patch.find("rename from similar.txt"), std::string::npos);
  ASSERT_EQ(renamed->Hunks.size(), 1u);
  EXPECT_EQ(renamed->Hunks[0].OldLines, 4);  // no context lines
  auto diffArgs = env.runner->subcommands().back();
  EXPECT_EQ(diffArgs,
            (std::vector<std::string>{
                "-c", "core.quotePath=true", "diff", "--no-color", "--no-ext-diff", "--no-textconv",
                "-O/dev/null", "--find-renames=50%", "--diff-algorithm=histogram", "--unified=0",
                repo.MergeBaseSHA, repo.HeadSHA, "--", "similar.txt", "moved/similar.txt"}));
  (void)env.manager->DiffFile(env.ctx(), repo, *find(*files, "keep.txt"), 500);
  EXPECT_EQ(env.runner->subcommands().back()[9], "--unified=100");
  auto keep = env.manager->DiffFile(env.ctx(), repo, *find(*files, "keep.txt"), 5);
  ASSERT_TRUE(keep.has_value());
  ASSERT_EQ(keep->Hunks.size(), 1u);
  EXPECT_EQ(keep->Hunks[0].Header, "@@ -1,3 +1,4 @@");
  EXPECT_EQ(keep->File, *find(*files, "keep.txt"));

  // Unsafe paths are refused before git runs.
  env.runner->clear();
  domain::ChangedFile bad;
  bad.Path = "ok.txt";
  bad.PreviousPath = "../escape";
  auto refused = env.manager->DiffFile(env.ctx(), repo, bad, 5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().sameAs(ErrUnsafeRepositoryPath));
  EXPECT_TRUE(env.runner->commands().empty());
}

TEST(ChangedFilesTest, NothingChangedIsAnEmptyList) {
  ManagerEnv env;
  ManagedRepository repo = env.prepared(
      1, [](GitOrigin& o) { o.write("a.txt", "a\n"); }, [](GitOrigin&) {});
  auto files = env.manager->ChangedFiles(env.ctx(), repo);
  ASSERT_TRUE(files.has_value()) << files.error().text();
  EXPECT_TRUE(files->empty());
}

TEST(ChangedFilesTest, ControlCharactersInANameFailTheWholeListing) {
  for (std::string name : {"tab\there.txt", "new\nline.txt", "bell\x07.txt"}) {
    SCOPED_TRACE(base::quote(name));
    ManagerEnv env;
    ManagedRepository repo = env.prepared(
        2, [](GitOrigin& o) { o.write("a.txt", "a\n"); },
        [&](GitOrigin& o) {
          o.write("fine.txt", "x\n");
          o.write(name, "x\n");
        });
    auto files = env.manager->ChangedFiles(env.ctx(), repo);
    ASSERT_FALSE(files.has_value());
    EXPECT_TRUE(files.error().sameAs(ErrUnsafeRepositoryPath));
    EXPECT_EQ(files.error().text(), "unsafe repository path");
  }
}

TEST(ChangedFilesTest, PathsAreNeverPatterns) {
  ManagerEnv env;
  ManagedRepository repo = env.prepared(
      3,
      [](GitOrigin& o) {
        o.write(":evil.txt", "colon base\n").write("evil.txt", "plain base\n");
        o.write("a*b.txt", "star base\n").write("aXb.txt", "x base\n");
        o.write("[ab].txt", "bracket base\n").write("a.txt", "a base\n");
      },
      [](GitOrigin& o) {
        o.write(":evil.txt", "colon head\n").write("evil.txt", "plain head\n");
        o.write("a*b.txt", "star head\n").write("aXb.txt", "x head\n");
        o.write("[ab].txt", "bracket head\n").write("a.txt", "a head\n");
      });
  auto files = env.manager->ChangedFiles(env.ctx(), repo);
  ASSERT_TRUE(files.has_value()) << files.error().text();
  ASSERT_EQ(files->size(), 6u);
  const std::pair<std::string, std::string> expected[] = {
      {":evil.txt", "colon"}, {"evil.txt", "plain"},   {"a*b.txt", "star"},
      {"aXb.txt", "x"},       {"[ab].txt", "bracket"}, {"a.txt", "a"}};
  for (const auto& [path, tag] : expected) {
    SCOPED_TRACE(path);
    auto diff = env.manager->DiffFile(env.ctx(), repo, *find(*files, path), 5);
    ASSERT_TRUE(diff.has_value()) << diff.error().text();
    ASSERT_EQ(diff->Hunks.size(), 1u) << diff->Patch;
    ASSERT_EQ(diff->Hunks[0].Lines.size(), 2u) << diff->Patch;
    EXPECT_EQ(diff->Hunks[0].Lines[0].Content, tag + " base");
    EXPECT_EQ(diff->Hunks[0].Lines[1].Content, tag + " head");
    auto head = env.manager->ReadFile(env.ctx(), repo, "head", path);
    ASSERT_TRUE(head.has_value()) << head.error().text();
    EXPECT_EQ(head->Content, tag + " head\n");
  }
}

TEST(ChangedFilesTest, AHostileUserConfigurationChangesNothing) {
  // Build one history, read it with a plain HOME, then again after the user's configuration
  // turned every output-changing knob.
  ManagerEnv env(
      [](const domain::RepositoryRef& r) { return testing::GitFixture::githubHTTPS(r); });
  ManagedRepository repo = env.prepared(
      4,
      [](GitOrigin& o) {
        o.write("z.txt", "one\n\nthree\nfour\nfive\nsix\nseven\neight\nnine\nten\n");
        o.write("a.txt", "alpha\n");
        o.write("big.txt", std::string(3000, 'b') + "\n");
        o.write("sub/inner.txt", "inner\n");
      },
      [](GitOrigin& o) {
        o.write("z.txt", "one\n\nTHREE\nfour\nfive\nsix\nseven\neight\nNINE\nten\n");
        o.write("a.txt", "alpha\nbeta\n");
        o.write("big.txt", std::string(3000, 'c') + "\n");
        o.write("sub/inner.txt", "inner\nmore\n");
        o.addGitlink("vendor/lib", std::string(40, '1'));
      });
  ASSERT_FALSE(repo.ID.empty());
  auto read = [&] {
    std::string all;
    auto files = env.manager->ChangedFiles(env.ctx(), repo);
    if (!files) return "changed files: " + files.error().text();
    all += base::json::encode(*files) + "\n";
    for (const auto& f : *files) {
      auto d = env.manager->DiffFile(env.ctx(), repo, f, 1);
      if (!d) return f.Path + ": " + d.error().text();
      all += base::json::encode(*d) + "\n";
    }
    auto c = env.manager->ReadFile(env.ctx(), repo, "head", "z.txt");
    all += c ? c->Content : c.error().text();
    auto commits = env.manager->DeltaCommits(env.ctx(), repo, repo.MergeBaseSHA, repo.HeadSHA, 5);
    all += commits ? base::json::encode(commits->Commits) : commits.error().text();
    return all;
  };
  std::string plain = read();
  EXPECT_NE(plain.find("\"path\":\"vendor/lib\""), std::string::npos) << plain;
  EXPECT_NE(plain.find("\"kind\":\"context\",\"content\":\"\""), std::string::npos) << plain;

  testing::writeFile(env.fx.homeDir() + "/attributes", "* binary\n*.txt diff=evil\n");
  testing::writeFile(env.fx.homeDir() + "/order", "z.txt\nsub/*\n");
  env.fx.appendUserConfig(
      "[diff]\n"
      "\tnoprefix = true\n\tmnemonicPrefix = true\n\tsuppressBlankEmpty = true\n"
      "\trelative = true\n\tsrcPrefix = SRC/\n\tdstPrefix = DST/\n"
      "\torderFile = " +
      env.fx.homeDir() +
      "/order\n"
      "\texternal = /bin/false\n\talgorithm = patience\n\tindentHeuristic = false\n"
      "\tinterHunkContext = 20\n\tignoreSubmodules = all\n\tsubmodule = log\n"
      "\tcontext = 30\n\trenames = false\n\tcolorMoved = zebra\n"
      "[diff \"evil\"]\n\ttextconv = /bin/false\n\tbinary = true\n"
      "[color]\n\tui = always\n\tdiff = always\n"
      "[core]\n\tattributesFile = " +
      env.fx.homeDir() +
      "/attributes\n"
      "\tquotePath = false\n\tbigFileThreshold = 100\n"
      "[log]\n\tshowSignature = true\n\tabbrevCommit = true\n\tdecorate = full\n"
      "[i18n]\n\tlogOutputEncoding = ISO-8859-1\n"
      "[format]\n\tpretty = oneline\n");
  EXPECT_EQ(read(), plain);

  // Fetches still go through the user's own address rewrites.
  env.origin.write("a.txt", "alpha\nbeta\ngamma\n");
  env.origin.commit("after");
  auto pr = env.fx.pullRequest(env.origin, 4, "main", env.origin, "feature-4");
  EXPECT_TRUE(env.prepare(pr).has_value());
}

// ---- ReadFile ----

std::string exactLimitFile() {
  std::string s;
  for (int i = 0; i < 9999; ++i) s += std::string(25, 'x') + "\n";
  s += std::string(262144 - s.size() - 1, 'y') + "\n";
  return s;
}

TEST(ReadFileTest, LimitsContentAndFailures) {
  ManagerEnv env;
  std::string exact = exactLimitFile();
  ASSERT_EQ(exact.size(), 262144u);
  ManagedRepository repo = env.prepared(
      5,
      [](GitOrigin& o) {
        o.write("base-only.txt", "at base\n");
        o.write("sub/x.txt", "x\n");
      },
      [&](GitOrigin& o) {
        o.write("exact.txt", exact);
        o.write("too-many-bytes.txt", exact + "z");
        o.write("too-many-lines.txt", std::string(10001, '\n'));
        o.write("unterminated.txt", [] {
          std::string s;
          for (int i = 0; i < 9999; ++i) s += "a\n";
          return s + "a";
        }());
        o.write("nul.txt", std::string("a\0b\nc", 5));
        o.write("latin1.txt", "caf\xe9\n");
        o.write("two.txt", "a\nb");
        o.write("one.txt", "a\n");
        o.write("empty.txt", "");
        o.symlink("link", "sub/x.txt");
        o.addGitlink("module", std::string(40, '2'));
        o.write("sub/x.txt", "x\ny\n");
      });
  auto read = [&](std::string_view revision, std::string_view path) {
    return env.manager->ReadFile(env.ctx(), repo, revision, path);
  };

  auto ok = read("head", "exact.txt");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->Content, exact);
  EXPECT_EQ(ok->LineCount, 10000);
  EXPECT_EQ(ok->SHA, repo.HeadSHA);
  EXPECT_EQ(ok->Revision, "head");
  EXPECT_EQ(ok->Path, "exact.txt");
  EXPECT_FALSE(ok->IsBinary);
  EXPECT_EQ(read("head", "unterminated.txt")->LineCount, 10000);

  for (const char* path : {"too-many-bytes.txt", "too-many-lines.txt"}) {
    auto big = read("head", path);
    ASSERT_FALSE(big.has_value()) << path;
    EXPECT_TRUE(base::is(big.error(), ErrFileTooLarge));
    EXPECT_EQ(big.error().text(), "file is too large to display safely: " + std::string(path) +
                                      " exceeds the 256 KiB or 10000-line display limit");
  }
  // The too-large file is measured, never read.
  bool readBig = false;
  for (const auto& c : env.runner->subcommands()) {
    readBig = readBig ||
              (c.size() == 3 && c[0] == "cat-file" && c[1] == "blob" &&
               c[2] == base::trimSpace(env.origin.git({"rev-parse", "HEAD:too-many-bytes.txt"})));
  }
  EXPECT_FALSE(readBig);

  for (const char* path : {"nul.txt", "latin1.txt"}) {
    auto bin = read("head", path);
    ASSERT_TRUE(bin.has_value()) << path;
    EXPECT_TRUE(bin->IsBinary) << path;
    EXPECT_EQ(bin->Content, "") << path;
  }
  EXPECT_EQ(read("head", "nul.txt")->LineCount, 2);
  EXPECT_EQ(read("head", "latin1.txt")->LineCount, 1);
  EXPECT_EQ(read("head", "two.txt")->LineCount, 2);
  EXPECT_EQ(read("head", "one.txt")->LineCount, 1);
  EXPECT_EQ(read("head", "empty.txt")->LineCount, 0);
  EXPECT_EQ(read("head", "link")->Content, "sub/x.txt");
  EXPECT_EQ(read("base", "base-only.txt")->Content, "at base\n");
  EXPECT_EQ(read("base", "base-only.txt")->SHA, repo.BaseSHA);
  EXPECT_EQ(read("base", "sub/x.txt")->Content, "x\n");
  EXPECT_EQ(read("head", "sub/x.txt")->Content, "x\ny\n");

  for (const char* path : {"sub", "missing.txt", "module", "exact"}) {
    auto r = read("head", path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().text(), "path is not a file at the selected revision") << path;
  }
  EXPECT_FALSE(read("base", "exact.txt").has_value());

  env.runner->clear();
  EXPECT_EQ(read("merge-base", "one.txt").error().text(), "invalid revision");
  EXPECT_TRUE(read("head", "/etc/passwd").error().sameAs(ErrUnsafeRepositoryPath));
  EXPECT_TRUE(read("head", "a\\b").error().sameAs(ErrUnsafeRepositoryPath));
  EXPECT_TRUE(env.runner->commands().empty());

  auto lsTree = [&] {
    (void)read("head", "one.txt");
    auto cmds = env.runner->subcommands();
    return std::vector<std::vector<std::string>>(cmds.end() - 3, cmds.end());
  }();
  EXPECT_EQ(lsTree[0], (std::vector<std::string>{"ls-tree", "-z", repo.HeadSHA, "--", "one.txt"}));
  EXPECT_EQ(lsTree[1][0], "cat-file");
  EXPECT_EQ(lsTree[1][1], "-s");
  EXPECT_EQ(lsTree[2][1], "blob");
  auto commands = env.runner->commands();
  EXPECT_EQ(commands[commands.size() - 2].MaxOutput, 1024);
  EXPECT_EQ(commands.back().MaxOutput, 262144);
}

}  // namespace
}  // namespace tamberlow::git
