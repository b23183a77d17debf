// Changed files, patches and file reads against real repositories.
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/git/diff.h"
#include "internal/git/manager.h"
#include "internal/git/path.h"
#include "testing/manager_test_env.h"

namespace tamberlow::git {
namespace {

using testing::GitOrigin;

// Ten distinct lines of equal length.
std::string tenLines(const std::string& tag) {
  // With a three-letter tag each line is 30 bytes long, newline included, so the share of text
  // that survives an edit follows from the number of lines kept.
  std::string s;
  for (int i = 0; i < 10; ++i) s += tag + " line " + std::to_string(i) + " of the sample text\n";
  return s;
}

// The ten lines with the first `changed` of them rewritten.
std::string changedLines(const std::string& tag, int changed) {
  std::string s;
  for (int i = 0; i < 10; ++i) {
    // The rewritten line holds neither the tag nor the sample text, so it matches no line of the
    // original and counts as fully replaced when git looks for renames.
    s += i < changed ? "rewritten " + std::to_string(i) + " completely different!!\n"
                     : tag + " line " + std::to_string(i) + " of the sample text\n";
  }
  return s;
}

// The pointer leads into the caller's vector and is valid only as long as that vector is neither
// changed nor destroyed. An absent path gives null, which most callers dereference unchecked, so
// they must ask for paths known to be listed.
const domain::ChangedFile* find(const std::vector<domain::ChangedFile>& files,
                                const std::string& path) {
  for (const auto& f : files) {
    if (f.Path == path) return &f;
  }
  return nullptr;
}

TEST(ChangedFilesTest, StatusesCountsRenamesBinariesAndModes) {
  ManagerEnv env;
  // The first callback writes the files of the base side and the second edits them into the head
  // side; the range between the two is what the manager reports.
  ManagedRepository repo = env.prepared(
      7,
      [](GitOrigin& o) {
        o.write("keep.txt", "a\nb\nc\n");
        o.write("similar.txt", tenLines("sim"));
        o.write("dissimilar.txt", tenLines("dis"));
        o.write("run.sh", "#!/bin/sh\n");
        // The length is given because the content begins with a NUL, which would otherwise end the
        // literal. That NUL is also what makes git treat the file as binary.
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

  // The ASSERT inside this lambda leaves only the lambda, so one missing path does not stop the
  // checks of the others.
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
  // Replacing b by B counts as one line added and one deleted, and the new d as a second addition.
  expect("keep.txt", "modified", 2, 1, false);
  // Four rewritten lines leave 180 of the new file's 320 bytes in common, above the 50% limit, so
  // git pairs the two names. Six rewritten lines leave 120 of 330, so that file comes out as an
  // addition and a deletion.
  expect("moved/similar.txt", "renamed", 4, 4, false, "similar.txt");  // 60% similar
  expect("moved/dissimilar.txt", "added", 10, 0, false);               // 40%: not a rename
  expect("dissimilar.txt", "deleted", 0, 10, false);
  // Only the executable bit changed, so the file is listed although no line was added or deleted.
  expect("run.sh", "modified", 0, 0, false);
  // A binary entry gets the status "binary" whether the file was changed, as here, or added, as
  // new.bin was.
  expect("pic.bin", "binary", 0, 0, true);
  expect("new.bin", "binary", 0, 0, true);
  expect("gone.txt", "deleted", 0, 1, false);
  // The old text line goes and the link's target, stored as the content of the link, comes in: one
  // addition and one deletion.
  expect("link-me.txt", "modified", 1, 1, false);  // type change
  // Nine entries and no tenth for similar.txt, which appears only as the previous path of its
  // rename.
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
  // The two listings must differ in nothing but the output format. With another rename limit or
  // another range, the counts of one could not be matched by path to the entries of the other.
  std::vector<std::string> numstat = nameStatus;
  numstat[1] = "--numstat";
  EXPECT_EQ(cmds[cmds.size() - 2], nameStatus);
  EXPECT_EQ(cmds.back(), numstat);

  // A mode-only change has an empty hunk list; a binary change has none either.
  auto mode = env.manager->DiffFile(env.ctx(), repo, *find(*files, "run.sh"), 5);
  ASSERT_TRUE(mode.has_value()) << mode.error().text();
  // The hunk list must encode as an empty array, not as null, even when the patch consists of
  // headers only.
  EXPECT_EQ(base::json::encode(mode->Hunks), "[]");
  EXPECT_NE(mode->Patch.find("new mode 100755"), std::string::npos);
  auto bin = env.manager->DiffFile(env.ctx(), repo, *find(*files, "new.bin"), 5);
  ASSERT_TRUE(bin.has_value());
  EXPECT_TRUE(bin->File.IsBinary);
  EXPECT_TRUE(bin->Hunks.empty());

  // A rename's patch is asked for with both paths.
  env.runner->clear();
  // A negative number of context lines is raised to 0, as the "--unified=0" below shows; the
  // request for 500 further down is cut to 100.
  auto renamed = env.manager->DiffFile(env.ctx(), repo, *find(*files, "moved/similar.txt"), -3);
  ASSERT_TRUE(renamed.has_value()) << renamed.error().text();
  EXPECT_NE(renamed->Patch.find("rename from similar.txt"), std::string::npos);
  ASSERT_EQ(renamed->Hunks.size(), 1u);
  // The first four lines were rewritten together, so without context they form a single hunk of
  // four old lines.
  EXPECT_EQ(renamed->Hunks[0].OldLines, 4);  // no context lines
  auto diffArgs = env.runner->subcommands().back();
  // Both names stand after "--", the old one first. Given only the new name, git would have
  // nothing to pair it with and would show the file as added.
  EXPECT_EQ(diffArgs,
            (std::vector<std::string>{
                "-c", "core.quotePath=true", "diff", "--no-color", "--no-ext-diff", "--no-textconv",
                "-O/dev/null", "--find-renames=50%", "--diff-algorithm=histogram", "--unified=0",
                repo.MergeBaseSHA, repo.HeadSHA, "--", "similar.txt", "moved/similar.txt"}));
  (void)env.manager->DiffFile(env.ctx(), repo, *find(*files, "keep.txt"), 500);
  // Index 9 is the "--unified" argument in the list spelled out above; adding an option before it
  // moves this index.
  EXPECT_EQ(env.runner->subcommands().back()[9], "--unified=100");
  auto keep = env.manager->DiffFile(env.ctx(), repo, *find(*files, "keep.txt"), 5);
  ASSERT_TRUE(keep.has_value());
  ASSERT_EQ(keep->Hunks.size(), 1u);
  // Five lines of context cover the whole small file, so the hunk spans all three old and all four
  // new lines.
  EXPECT_EQ(keep->Hunks[0].Header, "@@ -1,3 +1,4 @@");
  EXPECT_EQ(keep->File, *find(*files, "keep.txt"));

  // Unsafe paths are refused before git runs.
  env.runner->clear();
  domain::ChangedFile bad;
  bad.Path = "ok.txt";
  // The current path is acceptable and only the previous one climbs out, which shows that both are
  // checked.
  bad.PreviousPath = "../escape";
  auto refused = env.manager->DiffFile(env.ctx(), repo, bad, 5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().sameAs(ErrUnsafeRepositoryPath));
  // An empty command list proves that the refusal came first and that the bad path was not handed
  // to git.
  EXPECT_TRUE(env.runner->commands().empty());
}

TEST(ChangedFilesTest, NothingChangedIsAnEmptyList) {
  ManagerEnv env;
  ManagedRepository repo = env.prepared(
      1, [](GitOrigin& o) { o.write("a.txt", "a\n"); }, [](GitOrigin&) {});
  // An empty range is a success with no entries, not an error.
  auto files = env.manager->ChangedFiles(env.ctx(), repo);
  ASSERT_TRUE(files.has_value()) << files.error().text();
  EXPECT_TRUE(files->empty());
}

TEST(ChangedFilesTest, ControlCharactersInANameFailTheWholeListing) {
  // The three names hold the bytes 9, 10 and 7. With "-z" git prints names raw instead of quoting
  // them, so these bytes reach the path check as they are.
  for (std::string name : {"tab\there.txt", "new\nline.txt", "bell\x07.txt"}) {
    SCOPED_TRACE(base::quote(name));
    ManagerEnv env;
    ManagedRepository repo = env.prepared(
        2, [](GitOrigin& o) { o.write("a.txt", "a\n"); },
        [&](GitOrigin& o) {
          // An acceptable file sits beside the bad one to show that the listing fails as a whole
          // instead of dropping a single entry.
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
        // Each pair holds a name that is special as a git pathspec and a neighbour it would select
        // if read that way: ":evil.txt" would mean evil.txt, "a*b.txt" would take in aXb.txt, and
        // "[ab].txt" would match a.txt. The contents differ so that a mix-up shows.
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
    // One deleted and one added line is all a single file can contribute here; a neighbour matched
    // by accident would bring more hunks.
    ASSERT_EQ(diff->Hunks[0].Lines.size(), 2u) << diff->Patch;
    EXPECT_EQ(diff->Hunks[0].Lines[0].Content, tag + " base");
    EXPECT_EQ(diff->Hunks[0].Lines[1].Content, tag + " head");
    // Reading a file also takes a path argument, so the same names must be literal there too.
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
  // The files are chosen so that each can react to some of the settings made later: big.txt to a
  // low size threshold, the gitlink to the submodule options, and the two renames to a rename
  // limit of one.
  ManagedRepository repo = env.prepared(
      4,
      [](GitOrigin& o) {
        o.write("z.txt", "one\n\nthree\nfour\nfive\nsix\nseven\neight\nnine\nten\n");
        o.write("a.txt", "alpha\n");
        o.write("big.txt", std::string(3000, 'b') + "\n");
        o.write("sub/inner.txt", "inner\n");
        o.write("r1.txt", tenLines("first"));
        o.write("r2.txt", tenLines("second"));
      },
      [](GitOrigin& o) {
        // Two renames of 70 % similarity.
        o.remove("r1.txt").write("moved/r1.txt", changedLines("first", 3));
        o.remove("r2.txt").write("moved/r2.txt", changedLines("second", 3));
        o.write("z.txt", "one\n\nTHREE\nfour\nfive\nsix\nseven\neight\nNINE\nten\n");
        o.write("a.txt", "alpha\nbeta\n");
        o.write("big.txt", std::string(3000, 'c') + "\n");
        o.write("sub/inner.txt", "inner\nmore\n");
        o.addGitlink("vendor/lib", std::string(40, '1'));
      });
  ASSERT_FALSE(repo.ID.empty());
  // Puts everything the manager reports about the range into one string, so that a single
  // comparison covers all of it. Failures are added as text instead of stopping the test, which
  // makes an error in one of the two runs show up as a difference.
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
    std::string once;
    // The visitor records a file's error and still returns success, so the walk goes on to the
    // remaining files.
    auto each = env.manager->EachDiffFile(env.ctx(), repo, *files, 1,
                                          [&](size_t, const base::Expected<domain::DiffFile>& d) {
                                            if (d) {
                                              once += base::json::encode(*d);
                                            } else {
                                              once += d.error().text();
                                            }
                                            once += "\n";
                                            return base::Status();
                                          });
    // When the walk itself fails, its error takes the place of whatever was collected so far.
    all += each ? once : each.error().text();
    auto delta = env.manager->DeltaFiles(env.ctx(), repo, repo.MergeBaseSHA, repo.HeadSHA);
    all += delta ? base::json::encode(*delta) : delta.error().text();
    auto c = env.manager->ReadFile(env.ctx(), repo, "head", "z.txt");
    all += c ? c->Content : c.error().text();
    auto commits = env.manager->DeltaCommits(env.ctx(), repo, repo.MergeBaseSHA, repo.HeadSHA, 5);
    all += commits ? base::json::encode(commits->Commits) : commits.error().text();
    return all;
  };
  std::string plain = read();
  // These checks prove that the first run really holds a submodule, a blank context line and both
  // renames. Without them, two runs that failed alike would compare equal.
  EXPECT_NE(plain.find("\"path\":\"vendor/lib\""), std::string::npos) << plain;
  EXPECT_NE(plain.find("\"kind\":\"context\",\"content\":\"\""), std::string::npos) << plain;
  for (const char* renamed :
       {R"("path":"moved/r1.txt","previousPath":"r1.txt","status":"renamed")",
        R"("path":"moved/r2.txt","previousPath":"r2.txt","status":"renamed")"}) {
    EXPECT_NE(plain.find(renamed), std::string::npos) << plain;
  }

  // The attributes mark everything as binary and then give the .txt files a diff driver of their
  // own, whose text conversion is a program that fails. The order file would move z.txt to the
  // front.
  testing::writeFile(env.fx.homeDir() + "/attributes", "* binary\n*.txt diff=evil\n");
  testing::writeFile(env.fx.homeDir() + "/order", "z.txt\nsub/*\n");
  // Almost every setting here would change some part of the collected output if it took effect:
  // prefixes, file order, hunk borders, rename detection, colours, submodule text, or the form of
  // commit lines. When a git command gains a new kind of output, the settings that influence it
  // belong in this list.
  env.fx.appendUserConfig(
      "[diff]\n"
      "\tnoprefix = true\n\tmnemonicPrefix = true\n\tsuppressBlankEmpty = true\n"
      "\trelative = true\n\tsrcPrefix = SRC/\n\tdstPrefix = DST/\n"
      "\torderFile = " +
      env.fx.homeDir() +
      "/order\n"
      "\texternal = /bin/false\n\talgorithm = patience\n\tindentHeuristic = false\n"
      "\tinterHunkContext = 20\n\tignoreSubmodules = all\n\tsubmodule = log\n"
      "\tcontext = 30\n\trenames = false\n\tcolorMoved = zebra\n\trenameLimit = 1\n"
      "[diff \"evil\"]\n\ttextconv = /bin/false\n\tbinary = true\n"
      "[color]\n\tui = always\n\tdiff = always\n"
      "[core]\n\tattributesFile = " +
      env.fx.homeDir() +
      "/attributes\n"
      "\tquotePath = false\n\tbigFileThreshold = 100\n"
      "[log]\n\tshowSignature = true\n\tabbrevCommit = true\n\tdecorate = full\n"
      "[i18n]\n\tlogOutputEncoding = ISO-8859-1\n"
      "[format]\n\tpretty = oneline\n");
  // Equality is exact, so even a moved hunk border or a different order of files fails the test.
  EXPECT_EQ(read(), plain);

  // Fetches still go through the user's own address rewrites.
  env.origin.write("a.txt", "alpha\nbeta\ngamma\n");
  // A new commit after the configuration change gives the second preparation something it has not
  // fetched before.
  env.origin.commit("after");
  auto pr = env.fx.pullRequest(env.origin, 4, "main", env.origin, "feature-4");
  EXPECT_TRUE(env.prepare(pr).has_value());
}

// The paths every section of a patch names; a section that names none for certain reads "?".
std::vector<std::string> sectionPaths(std::string_view patch) {
  std::vector<std::string> out;
  for (const PatchSection& s : SplitPatch(patch)) {
    // Equal names are written once and differing ones as "old>new", so a rename would read
    // "similar.txt>moved/similar.txt".
    out.push_back(!s.Known                 ? "?"
                  : s.OldPath == s.NewPath ? s.OldPath
                                           : s.OldPath + ">" + s.NewPath);
  }
  return out;
}

// A file made a symbolic link, a link made a file, a file made a submodule (at `module`), and an
// empty and a non-empty file each replaced by a folder of the same name.
void typeChangesBase(GitOrigin& o) {
  o.write("to-link", "was a file\n");
  o.symlink("to-file", "target");
  o.write("to-module", "was a file too\n");
  o.write("empty-dir", "");
  o.write("full-dir", "a file with some text\nthat has two lines\n");
}
void typeChangesHead(GitOrigin& o, const std::string& module) {
  // The old entry is removed first because the same name is about to become another kind of file.
  o.remove("to-link").symlink("to-link", "somewhere/else");
  o.remove("to-file").write("to-file", "now a file\n");
  o.remove("to-module").addGitlink("to-module", module);
  o.remove("empty-dir").write("empty-dir/y", "inside\n");
  // The new text shares nothing with the old file. Similar text could make git report a rename
  // into the folder instead of a deletion and an addition.
  o.remove("full-dir").write("full-dir/y", "other words entirely\n");
}

TEST(DiffFileTest, TypeChangesAndFilesReplacedByFoldersHoldOnlyTheirOwnSections) {
  ManagerEnv env;
  const std::string module(40, '3');
  ManagedRepository repo = env.prepared(
      8, [](GitOrigin& o) { typeChangesBase(o); },
      [&](GitOrigin& o) { typeChangesHead(o, module); });
  auto files = env.manager->ChangedFiles(env.ctx(), repo);
  ASSERT_TRUE(files.has_value()) << files.error().text();
  std::vector<std::string> listed;
  for (const auto& f : *files) listed.push_back(f.Path + " " + f.Status);
  // The order is git's own, by path, with the deleted file ahead of the entry inside the folder
  // that replaced it.
  EXPECT_EQ(listed,
            (std::vector<std::string>{"empty-dir deleted", "empty-dir/y added", "full-dir deleted",
                                      "full-dir/y added", "to-file modified", "to-link modified",
                                      "to-module modified"}));

  struct Case {
    std::string path;
    size_t sections;
    std::vector<std::string> lines;  // kind and content of every hunk line, in order
  };
  // Git writes a change of type as two sections for the same path, a deletion and a creation,
  // hence the count of 2. A link's target is stored without a final newline, which accounts for
  // the noNewline lines, and a submodule is shown as a "Subproject commit" line. Deleting an empty
  // file leaves a section without any hunk line.
  const Case cases[] = {
      {"to-link", 2, {"delete was a file", "add somewhere/else", "noNewline"}},
      {"to-file", 2, {"delete target", "noNewline", "add now a file"}},
      {"to-module", 2, {"delete was a file too", "add Subproject commit " + module}},
      {"empty-dir", 1, {}},
      {"empty-dir/y", 1, {"add inside"}},
      {"full-dir", 1, {"delete a file with some text", "delete that has two lines"}},
      {"full-dir/y", 1, {"add other words entirely"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto diff = env.manager->DiffFile(env.ctx(), repo, *find(*files, c.path), 5);
    ASSERT_TRUE(diff.has_value()) << diff.error().text();
    // The expected value is the file's own path repeated once per section. A section of
    // empty-dir/y inside the patch of empty-dir would therefore show up, as would one whose names
    // could not be determined.
    EXPECT_EQ(sectionPaths(diff->Patch), std::vector<std::string>(c.sections, c.path))
        << diff->Patch;
    std::vector<std::string> lines;
    for (const auto& h : diff->Hunks) {
      for (const auto& l : h.Lines) {
        // The marker for a missing final newline is compared by kind only, since its content is no
        // line of the file.
        lines.push_back(l.Kind == "noNewline" ? l.Kind : l.Kind + " " + l.Content);
      }
    }
    EXPECT_EQ(lines, c.lines) << diff->Patch;
    EXPECT_FALSE(diff->File.IsBinary);
    EXPECT_EQ(diff->File, *find(*files, c.path));
  }
  auto emptied = env.manager->DiffFile(env.ctx(), repo, *find(*files, "empty-dir"), 5);
  ASSERT_TRUE(emptied.has_value());
  EXPECT_TRUE(emptied->Hunks.empty());
  // Having no hunks is an empty list and must stay distinct from a null one.
  EXPECT_FALSE(emptied->Hunks.isNull());
  EXPECT_NE(emptied->Patch.find("deleted file mode 100644\n"), std::string::npos);
}

TEST(DiffFileTest, OnlyGitsOwnBinaryLinesMarkAFileBinary) {
  ManagerEnv env;
  ManagedRepository repo = env.prepared(
      9,
      [](GitOrigin& o) {
        o.write("notes.txt", "notes\n");
        o.write("pic.bin", std::string("\0\1\2\3", 4));
      },
      [](GitOrigin& o) {
        // The head version contains, as ordinary text, the very lines git prints for binary files.
        // Inside a hunk they begin with "+", and that is what separates them from git's own
        // messages.
        o.write("notes.txt",
                "notes\nBinary files a/notes.txt and b/notes.txt differ\nGIT binary patch\n");
        o.write("pic.bin", std::string("\0\1\2\4", 4));
      });
  auto files = env.manager->ChangedFiles(env.ctx(), repo);
  ASSERT_TRUE(files.has_value()) << files.error().text();

  auto notes = env.manager->DiffFile(env.ctx(), repo, *find(*files, "notes.txt"), 5);
  ASSERT_TRUE(notes.has_value()) << notes.error().text();
  EXPECT_FALSE(notes->File.IsBinary);
  ASSERT_EQ(notes->Hunks.size(), 1u) << notes->Patch;
  // One context line and the two added ones; the look-alike lines must arrive as content instead
  // of being taken for headers.
  ASSERT_EQ(notes->Hunks[0].Lines.size(), 3u);
  EXPECT_EQ(notes->Hunks[0].Lines[1].Content, "Binary files a/notes.txt and b/notes.txt differ");
  EXPECT_EQ(notes->Hunks[0].Lines[2].Content, "GIT binary patch");

  auto pic = env.manager->DiffFile(env.ctx(), repo, *find(*files, "pic.bin"), 5);
  ASSERT_TRUE(pic.has_value()) << pic.error().text();
  EXPECT_TRUE(pic->File.IsBinary);
  EXPECT_TRUE(pic->Hunks.empty());
  // Here the same kind of line is written by git itself, outside any hunk, and it does mark the
  // file as binary.
  EXPECT_NE(pic->Patch.find("Binary files a/pic.bin and b/pic.bin differ\n"), std::string::npos);
}

// The whole-diff commands (no path after "--") and the per-file ones among the recorded commands.
std::pair<int, std::vector<std::string>> patchCommands(const RecordingRunner& runner) {
  int whole = 0;
  std::vector<std::string> single;
  for (const auto& c : runner.subcommands()) {
    // Patch commands begin with "-c" and its setting, so "diff" stands at index 2. The two listing
    // commands have it at index 0 and are skipped. The size test comes first because it guards the
    // indexes after it.
    if (c.size() < 4 || c[2] != "diff" || c[3] != "--no-color") continue;
    if (c.back() == "--") {
      ++whole;
    } else {
      // For a rename the old path comes before the new one, so the last argument is the file's
      // current path in both cases.
      single.push_back(c.back());
    }
  }
  return {whole, single};
}

TEST(EachDiffFileTest, OneDiffOfTheRangeGivesEveryFileWhatDiffFileGives) {
  ManagerEnv env;
  std::string shared;
  for (int i = 0; i < 20; ++i) shared += "line " + std::to_string(i) + " of the shared body\n";
  std::string nearly = shared;
  // One of the twenty lines changes, which keeps the second text a close but not exact match of
  // the first.
  nearly.replace(nearly.find("line 3 "), 7, "LINE 3 ");
  ManagedRepository repo = env.prepared(
      10,
      [&](GitOrigin& o) {
        o.write("keep.txt", "a\nb\nc\n");
        o.write("similar.txt", tenLines("sim"));
        o.write("src.txt", shared);
        o.write("copied-from.txt", tenLines("copy"));
        o.write("pic.bin", std::string("\0\1\2\3", 4));
        o.write("gone.bin", std::string("\0gone", 5));
        o.write("bin-old.bin", std::string("\0same\1", 6));
        o.write("run.sh", "#!/bin/sh\n");
        o.write("run2.sh", "#!/bin/sh\necho one\n");
        typeChangesBase(o);
        o.write("empty-gone", "");
        o.write("empty-filled", "");
        o.write("emptied", "had text\n");
        o.write("odd dir/a b/c.txt", "blank and b/\n");
        o.write("na\u00efve.txt", tenLines("naive"));
        o.write("gone.txt", "bye\n");
      },
      [&](GitOrigin& o) {
        o.write("keep.txt", "a\nB\nc\nd\n");
        o.remove("similar.txt").write("moved/similar.txt", changedLines("sim", 4));
        // One deleted source now has two candidates: c1.txt is identical and c2.txt nearly so.
        // Only one of them can be the rename, and the other has to be an addition.
        o.remove("src.txt").write("c1.txt", shared).write("c2.txt", nearly);
        // The source still exists unchanged at the head, so this is a plain addition: the listing
        // looks for renames, not for copies.
        o.write("copied-to.txt", tenLines("copy"));
        o.write("pic.bin", std::string("\0\1\2\4", 4));
        o.write("new.bin", std::string("\0new", 4));
        o.remove("gone.bin");
        o.move("bin-old.bin", "bin-new.bin");
        o.setExecutable("run.sh", true);
        // Content and mode change together, so the section holds mode headers as well as a hunk.
        o.write("run2.sh", "#!/bin/sh\necho two\n").setExecutable("run2.sh", true);
        typeChangesHead(o, std::string(40, '4'));
        o.write("empty-new", "");
        o.remove("empty-gone");
        o.write("empty-filled", "filled\n");
        o.write("emptied", "");
        o.write("odd dir/a b/c.txt", "blank and b/ changed\n");
        // Quotes and non-ASCII letters are escaped in patch headers under core.quotePath, so the
        // names of these sections must be decoded before they can be matched to the listed files.
        o.write("quote\"d name.txt", "quoted\n");
        o.write("caf\u00e9 \u2603.txt", "non-ASCII\n");
        o.remove("na\u00efve.txt").write("na\u00efve moved.txt", changedLines("naive", 2));
        o.remove("gone.txt");
      });
  auto files = env.manager->ChangedFiles(env.ctx(), repo);
  ASSERT_TRUE(files.has_value()) << files.error().text();
  std::map<std::string, std::string> status;
  // The blank is added even without a previous path, which is why the expected text below reads
  // "added " with a blank at the end.
  for (const auto& f : *files) status[f.Path] = f.Status + " " + f.PreviousPath;
  EXPECT_EQ(status["c1.txt"], "renamed src.txt");  // one source, two destinations
  EXPECT_EQ(status["c2.txt"], "added ");
  EXPECT_EQ(status["copied-to.txt"], "added ");
  EXPECT_EQ(status["bin-new.bin"], "binary bin-old.bin");
  EXPECT_EQ(status["moved/similar.txt"], "renamed similar.txt");
  EXPECT_EQ(status["na\u00efve moved.txt"], "renamed na\u00efve.txt");
  EXPECT_EQ(status["to-module"], "modified ");
  // The removed empty-dir and empty-gone have the same empty content as empty-new, so one of them
  // is taken up by a rename. That leaves 26 entries where 27 names were touched.
  EXPECT_EQ(files->size(), 26u) << base::json::encode(*files);

  env.runner->clear();
  std::vector<domain::DiffFile> once;
  auto s = env.manager->EachDiffFile(env.ctx(), repo, *files, 5,
                                     [&](size_t i, base::Expected<domain::DiffFile> d) {
                                       // The index must equal the number of files already stored,
                                       // which proves that the files arrive in list order without
                                       // gaps or repeats.
                                       EXPECT_EQ(i, once.size());
                                       if (!d) return base::Status(base::fail(d.error()));
                                       once.push_back(std::move(*d));
                                       return base::Status();
                                     });
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // One diff of the range; only the files whose own pathspec takes in changed paths below them
  // (a file replaced by a folder, and a rename from one) are read alone.
  std::vector<std::string> expectAlone;
  for (const auto& f : *files) {
    for (const auto& other : *files) {
      // The added slash restricts the match to real children: "full-dir/y" counts for "full-dir",
      // while a sibling that merely starts with the same letters would not. Leaving the loop at
      // the first hit keeps a file from being listed twice.
      if (other.Path.starts_with(f.Path + "/") ||
          (!f.PreviousPath.empty() && other.Path.starts_with(f.PreviousPath + "/"))) {
        expectAlone.push_back(f.Path);
        break;
      }
    }
  }
  EXPECT_EQ(expectAlone.size(), 2u);
  auto [whole, single] = patchCommands(*env.runner);
  EXPECT_EQ(whole, 1);
  // The order matters as well: files read alone are fetched in the order of the list.
  EXPECT_EQ(single, expectAlone);

  ASSERT_EQ(once.size(), files->size());
  for (size_t i = 0; i < files->size(); ++i) {
    const domain::ChangedFile& f = (*files)[i];
    SCOPED_TRACE(f.Path);
    auto alone = env.manager->DiffFile(env.ctx(), repo, f, 5);
    ASSERT_TRUE(alone.has_value()) << alone.error().text();
    // The patch text is compared before the whole record because a difference in it is easier to
    // read in the failure output.
    EXPECT_EQ(once[i].Patch, alone->Patch);
    EXPECT_EQ(once[i], *alone);
    // Two empty patches would also be equal, so this makes sure that something was compared. Even
    // a change of mode alone has header lines.
    EXPECT_FALSE(once[i].Patch.empty());
  }
}

TEST(EachDiffFileTest, FilesTheRangeDoesNotAnswerAreReadAloneAndErrorsStopTheWalk) {
  ManagerEnv env;
  ManagedRepository repo = env.prepared(
      11,
      [](GitOrigin& o) {
        o.write("a.txt", tenLines("a"));
        o.write("same.txt", "unchanged\n");
      },
      [](GitOrigin& o) {
        // Eight of the ten lines survive, enough for git to list b.txt as a rename of a.txt.
        o.remove("a.txt").write("b.txt", changedLines("a", 2));
        o.write("c.txt", "new\n");
      });
  auto files = env.manager->ChangedFiles(env.ctx(), repo);
  ASSERT_TRUE(files.has_value()) << files.error().text();
  // The deleted a.txt has no entry of its own, so the list is the rename to b.txt followed by the
  // new c.txt.
  ASSERT_EQ(files->size(), 2u);

  // A rename listed as an addition, an unchanged file and a rename git did not find are each
  // read alone, and come out exactly as DiffFile gives them.
  domain::ChangedFile asAdded = (*files)[0];
  asAdded.PreviousPath.clear();
  asAdded.Status = "added";
  domain::ChangedFile unchanged;
  unchanged.Path = "same.txt";
  unchanged.Status = "modified";
  domain::ChangedFile claimed;
  claimed.Path = "c.txt";
  // Both files exist at the head, but git reports c.txt as new. The section found for that path
  // therefore does not match the claimed previous name.
  claimed.PreviousPath = "same.txt";
  claimed.Status = "renamed";
  domain::ChangedFile unsafe;
  // This entry is last so that the loop comparing each result with DiffFile can leave it out by
  // stopping one short.
  unsafe.Path = "../out";
  std::vector<domain::ChangedFile> asked = {(*files)[0], asAdded,     unchanged,
                                            claimed,     (*files)[1], unsafe};
  env.runner->clear();
  std::vector<base::Expected<domain::DiffFile>> got;
  auto s = env.manager->EachDiffFile(env.ctx(), repo, asked, 3,
                                     [&](size_t, base::Expected<domain::DiffFile> d) {
                                       got.push_back(std::move(d));
                                       return base::Status();
                                     });
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto [whole, single] = patchCommands(*env.runner);
  EXPECT_EQ(whole, 1);
  // Six entries need only three single reads. The two genuine ones are answered by the range, and
  // the unsafe one is refused without running a command for it.
  EXPECT_EQ(single, (std::vector<std::string>{"b.txt", "same.txt", "c.txt"}));
  ASSERT_EQ(got.size(), asked.size());
  for (size_t i = 0; i + 1 < asked.size(); ++i) {
    SCOPED_TRACE(asked[i].Path);
    auto alone = env.manager->DiffFile(env.ctx(), repo, asked[i], 3);
    ASSERT_TRUE(alone.has_value() && got[i].has_value());
    EXPECT_EQ(*got[i], *alone);
  }
  // Asked for with the new path alone, git sees no source to pair it with and writes a creation.
  EXPECT_NE(got[1]->Patch.find("new file mode"), std::string::npos);
  // An unchanged file is a success with an empty patch, not an error.
  EXPECT_EQ(got[2]->Patch, "");
  // A refused path goes to the visitor as that file's own result, and the walk as a whole still
  // succeeds.
  ASSERT_FALSE(got[5].has_value());
  EXPECT_TRUE(got[5].error().sameAs(ErrUnsafeRepositoryPath));

  // The visitor's error ends the walk and is returned.
  base::Error stop("stop here");
  int visits = 0;
  auto stopped = env.manager->EachDiffFile(env.ctx(), repo, *files, 5,
                                           [&](size_t, base::Expected<domain::DiffFile>) {
                                             ++visits;
                                             return base::Status(base::fail(stop));
                                           });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().sameAs(stop));
  // The list has two files, so a single visit shows that the second was not reached.
  EXPECT_EQ(visits, 1);

  // So does a context that has ended, before any file is visited.
  auto [ctx, cancel] = base::withCancel(env.ctx());
  // Cancelling before the call means that the walk starts with a context already ended.
  cancel();
  visits = 0;
  auto cancelled = env.manager->EachDiffFile(ctx, repo, *files, 5,
                                             [&](size_t, base::Expected<domain::DiffFile>) {
                                               ++visits;
                                               return base::Status();
                                             });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().sameAs(base::ErrCanceled));
  EXPECT_EQ(visits, 0);

  // Nothing to read runs nothing.
  env.runner->clear();
  // The visitor may be null here only because an empty list never calls it.
  EXPECT_TRUE(env.manager->EachDiffFile(env.ctx(), repo, {}, 5, nullptr).has_value());
  EXPECT_TRUE(env.runner->commands().empty());
}

// ---- ReadFile ----

std::string exactLimitFile() {
  std::string s;
  // These 9999 lines of 26 bytes take 259974 bytes. The last line fills the remaining 2170 with
  // 2169 letters and a newline, so the file meets both limits exactly: 262144 bytes and 10000
  // lines.
  for (int i = 0; i < 9999; ++i) s.append(25, 'x').push_back('\n');
  s.append(262144 - s.size() - 1, 'y').push_back('\n');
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
        // One byte more gives 262145 bytes.
        o.write("too-many-bytes.txt", exact + "z");
        // At 10001 bytes this file is far below the size limit and can only fail on its number of
        // lines.
        o.write("too-many-lines.txt", std::string(10001, '\n'));
        // A last line without a newline still counts, so 9999 terminated lines and one open one
        // make exactly 10000, which is allowed.
        o.write("unterminated.txt", [] {
          std::string s;
          for (int i = 0; i < 9999; ++i) s += "a\n";
          return s + "a";
        }());
        o.write("nul.txt", std::string("a\0b\nc", 5));
        // The byte 0xE9 followed by a newline is not valid UTF-8, so this file is treated as
        // binary although it holds no NUL.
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
  // The SHA returned is the commit that was read, not the ID of the file's blob.
  EXPECT_EQ(ok->SHA, repo.HeadSHA);
  EXPECT_EQ(ok->Revision, "head");
  EXPECT_EQ(ok->Path, "exact.txt");
  EXPECT_FALSE(ok->IsBinary);
  EXPECT_EQ(read("head", "unterminated.txt")->LineCount, 10000);

  for (const char* path : {"too-many-bytes.txt", "too-many-lines.txt"}) {
    auto big = read("head", path);
    ASSERT_FALSE(big.has_value()) << path;
    // The message carries the file name after the sentinel's text, so the test asks whether the
    // error is of that kind instead of comparing it with the sentinel directly.
    EXPECT_TRUE(base::is(big.error(), ErrFileTooLarge));
    EXPECT_EQ(big.error().text(), "file is too large to display safely: " + std::string(path) +
                                      " exceeds the 256 KiB or 10000-line display limit");
  }
  // The too-large file is measured, never read.
  bool readBig = false;
  // Looks for a blob read of the oversized file. Git derives a blob's ID from its content, so the
  // ID taken from the origin is the same one the manager's copy would use.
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
    // Binary files are reported without content, yet their line count is still filled in, as the
    // next checks show.
    EXPECT_EQ(bin->Content, "") << path;
  }
  // One newline and an unterminated rest make two lines; a newline at the very end, as in one.txt,
  // does not open another.
  EXPECT_EQ(read("head", "nul.txt")->LineCount, 2);
  EXPECT_EQ(read("head", "latin1.txt")->LineCount, 1);
  EXPECT_EQ(read("head", "two.txt")->LineCount, 2);
  EXPECT_EQ(read("head", "one.txt")->LineCount, 1);
  EXPECT_EQ(read("head", "empty.txt")->LineCount, 0);
  // A link is read as the text of its target and is not followed: sub/x.txt itself contains "x"
  // and "y".
  EXPECT_EQ(read("head", "link")->Content, "sub/x.txt");
  EXPECT_EQ(read("base", "base-only.txt")->Content, "at base\n");
  EXPECT_EQ(read("base", "base-only.txt")->SHA, repo.BaseSHA);
  // The same path is read from both sides to show that the revision selects the commit.
  EXPECT_EQ(read("base", "sub/x.txt")->Content, "x\n");
  EXPECT_EQ(read("head", "sub/x.txt")->Content, "x\ny\n");

  // In turn a folder, a name that does not exist, a submodule, and the beginning of an existing
  // name. All four get the same message, so a caller cannot tell them apart by it.
  for (const char* path : {"sub", "missing.txt", "module", "exact"}) {
    auto r = read("head", path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().text(), "path is not a file at the selected revision") << path;
  }
  EXPECT_FALSE(read("base", "exact.txt").has_value());

  env.runner->clear();
  // Only "base" and "head" are read in this test; the merge base is refused as a revision even
  // though the repository record has its SHA.
  EXPECT_EQ(read("merge-base", "one.txt").error().text(), "invalid revision");
  EXPECT_TRUE(read("head", "/etc/passwd").error().sameAs(ErrUnsafeRepositoryPath));
  EXPECT_TRUE(read("head", "a\\b").error().sameAs(ErrUnsafeRepositoryPath));
  EXPECT_TRUE(env.runner->commands().empty());

  // Called on the spot, this reads one small file and keeps the last three recorded commands. The
  // copy is needed because the list they come from is local to the lambda.
  auto lsTree = [&] {
    (void)read("head", "one.txt");
    auto cmds = env.runner->subcommands();
    return std::vector<std::vector<std::string>>(cmds.end() - 3, cmds.end());
  }();
  // The order is lookup, size, content: the path is resolved to an object in the commit first, and
  // the size is known before the content is requested.
  EXPECT_EQ(lsTree[0], (std::vector<std::string>{"ls-tree", "-z", repo.HeadSHA, "--", "one.txt"}));
  EXPECT_EQ(lsTree[1][0], "cat-file");
  EXPECT_EQ(lsTree[1][1], "-s");
  EXPECT_EQ(lsTree[2][1], "blob");
  auto commands = env.runner->commands();
  // Each command has an output limit of its own: 1024 bytes are plenty for a printed size, and the
  // content may not exceed the display limit of 262144.
  EXPECT_EQ(commands[commands.size() - 2].MaxOutput, 1024);
  EXPECT_EQ(commands.back().MaxOutput, 262144);
}

}  // namespace
}  // namespace tamberlow::git
