// The pinned git object reader: real bare repositories for what git stores (folders, links,
// submodules, binary and Latin-1 content, files at and over the size bound, pathspec look-alike
// names, a hostile user configuration), and a scripted runner for the exact command lines and
// the parsing of git's answers.
#include "internal/analysiscontext/git_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/git/path.h"
#include "internal/process/runner.h"
#include "testing/git_fixture.h"
#include "testing/temp_dir.h"

namespace tamberlow::analysiscontext {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::string_literals;

// Passes commands to another runner (or answers them from a script) and records them.
class RecordingRunner : public process::Runner {
 public:
  // With no next runner the answers come from the script. It implements only process::Runner, so a
  // BatchFileReader placed over it would fall back to the pinned reader.
  explicit RecordingRunner(std::shared_ptr<process::Runner> next = nullptr)
      : next_(std::move(next)) {}

  process::Outcome Run(const base::Context& ctx, const process::Command& cmd) override {
    // Held while the next runner works too, so commands from several tasks are recorded and run
    // one after another.
    std::lock_guard lock(mu_);
    commands.push_back(cmd);
    if (next_) return next_->Run(ctx, cmd);
    // A command beyond the script becomes an error result, so a reader that runs one command too
    // many shows up as a failed expectation.
    if (script.empty()) return {process::Result{}, base::Error("unexpected command")};
    process::Outcome o = script.front();
    script.pop_front();
    return o;
  }

  // The arguments of each command after the first ("--git-dir=…").
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mu_);
    std::vector<std::vector<std::string>> out;
    for (const process::Command& c : commands) {
      // Skips Args[0], which the tests compare separately. Every recorded command must therefore
      // have at least one argument.
      out.emplace_back(c.Args.begin() + 1, c.Args.end());
    }
    return out;
  }

  // Public so that tests can inspect or clear it directly. That access bypasses the mutex and
  // belongs between calls, not during them.
  std::vector<process::Command> commands;
  std::deque<process::Outcome> script;

 private:
  std::mutex mu_;
  std::shared_ptr<process::Runner> next_;
};

// An outcome without an error is what the reader treats as success, whatever the output holds.
process::Outcome answer(std::string out) {
  process::Result r;
  r.Stdout = std::move(out);
  return {r, std::nullopt};
}

// Sets both the exit code and the error, since Search looks at the code only after the outcome has
// failed. The wording matches what the exec runner reports in the batch tests further down.
process::Outcome exitWith(int code, std::string out = {}) {
  process::Result r;
  r.Stdout = std::move(out);
  r.ExitCode = code;
  return {r, base::Error(fmt::format("git exited with code {}: exit status {}", code, code))};
}

// Three different 40-digit IDs, so a mix-up between base, head and blob shows in the recorded
// arguments.
const std::string kBaseID = "0123456789abcdef0123456789abcdef01234567";
const std::string kHeadID = "89abcdef0123456789abcdef0123456789abcdef";
const std::string kBlob = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

std::shared_ptr<GitObjectReader> scripted(const std::shared_ptr<RecordingRunner>& runner) {
  auto r = NewGitObjectReader(runner, "/data/repositories/github.com/o/n.git", kBaseID, kHeadID);
  // Throws because gtest's ASSERT macros return void and cannot be used in a function that returns
  // a value.
  if (!r) throw std::runtime_error(r.error().text());
  return *r;
}

// Each refusal changes one argument of an otherwise valid call, so the shared message can be
// traced to that argument.
TEST(NewGitObjectReader, RefusesAnIncompleteConfiguration) {
  auto runner = std::make_shared<RecordingRunner>();
  const std::string msg = "invalid pinned Git object reader configuration";
  EXPECT_EQ(NewGitObjectReader(nullptr, "/c", kBaseID, kHeadID).error().text(), msg);
  EXPECT_EQ(NewGitObjectReader(runner, "", kBaseID, kHeadID).error().text(), msg);
  EXPECT_EQ(NewGitObjectReader(runner, "/c", kBaseID.substr(1), kHeadID).error().text(), msg);
  // GCC 12's optimiser reports an overflowing or overlapping copy of 2^63 bytes in
  // basic_string::_M_replace when a one-character literal is put in front of a string: a false
  // positive (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
  EXPECT_EQ(NewGitObjectReader(runner, "/c", kBaseID, "g" + kHeadID.substr(1)).error().text(), msg);
#pragma GCC diagnostic pop
  // One digit too many. Together with the 39-digit base above, this pins the length from both
  // sides.
  EXPECT_EQ(NewGitObjectReader(runner, "/c", kBaseID, kHeadID + "0").error().text(), msg);
  // Upper-case hexadecimal is accepted and kept as given, not folded to lower case.
  auto upper = NewGitObjectReader(runner, "/c", base::toUpperASCII(kBaseID), kHeadID);
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ((*upper)->Base(), base::toUpperASCII(kBaseID));
}

// Pins the exact command lines, limits and order of a successful read, so that a changed flag is
// noticed even where real git would answer the same.
TEST(ScriptedReadFile, RunsTheBoundedCommandsInOrder) {
  auto runner = std::make_shared<RecordingRunner>();
  // The s suffix keeps the NUL that ends the ls-tree entry; a plain literal would be cut off
  // there.
  runner->script = {answer("100644 blob " + kBlob + "\tsrc/a.txt\0"s), answer("6\n"),
                    answer("hello\n")};
  base::Expected<FileText> got =
      scripted(runner)->ReadFile(base::Context::background(), "head", "src/a.txt");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, (FileText{.Text = "hello\n", .Binary = false}));
  ASSERT_EQ(runner->commands.size(), 3u);
  for (const process::Command& c : runner->commands) {
    EXPECT_EQ(c.Tool, "git");
    EXPECT_EQ(c.Args[0], "--git-dir=/data/repositories/github.com/o/n.git");
    EXPECT_EQ(c.Timeout, std::chrono::seconds(30));
    // The repository is named by --git-dir alone; no working folder, input or line callback is
    // set.
    EXPECT_TRUE(c.Dir.empty());
    EXPECT_TRUE(c.Stdin.empty());
    EXPECT_FALSE(c.OnStdoutLine);
  }
  EXPECT_THAT(
      runner->calls(),
      ElementsAre(ElementsAre("--literal-pathspecs", "ls-tree", "-z", kHeadID, "--", "src/a.txt"),
                  ElementsAre("cat-file", "-s", kBlob), ElementsAre("cat-file", "blob", kBlob)));
  EXPECT_EQ(runner->commands[0].MaxOutput, 1048576);
  EXPECT_EQ(runner->commands[1].MaxOutput, 1024);
  // The content limit is one byte above the 8388608-byte bound, so a file exactly at the bound
  // stays below the runner's limit.
  EXPECT_EQ(runner->commands[2].MaxOutput, 8388609);
}

// Every case ends in a refusal. The commands column tells at which of the three steps it must
// happen: 1 for the tree entry, 2 for the size, 3 for the content.
TEST(ScriptedReadFile, RefusesWhatIsNotABlobAtThePathAndOversizedObjectsBeforeReading) {
  struct Case {
    std::string name;
    std::vector<process::Outcome> script;
    std::string message;
    size_t commands;
  };
  const std::string notFile = "path is not a file at the pinned revision";
  const std::string tooLarge = "repository file exceeds the bounded object limit";
  // Adds the ending NUL as a std::string, because appending the plain literal "\0" would add
  // nothing.
  auto tree = [](std::string entry) { return answer(entry + "\0"s); };
  std::vector<Case> cases = {
      {"absent", {answer("")}, notFile, 1},
      {"folder", {tree("040000 tree " + kBlob + "\tsrc/a.txt")}, notFile, 1},
      {"submodule", {tree("160000 commit " + kBlob + "\tsrc/a.txt")}, notFile, 1},
      {"other name", {tree("100644 blob " + kBlob + "\tsrc/a.txtx")}, notFile, 1},
      {"short object", {tree("100644 blob " + kBlob.substr(1) + "\tsrc/a.txt")}, notFile, 1},
      {"four fields", {tree("100644 blob " + kBlob + " 7\tsrc/a.txt")}, notFile, 1},
      {"no tab", {tree("100644 blob " + kBlob + " src/a.txt")}, notFile, 1},
      {"ls-tree fails",
       {exitWith(128)},
       "locate repository file: git exited with code 128: exit status 128",
       1},
      {"one byte over",
       {tree("100644 blob " + kBlob + "\tsrc/a.txt"), answer("8388609\n")},
       tooLarge,
       2},
      {"negative size",
       {tree("100644 blob " + kBlob + "\tsrc/a.txt"), answer("-1\n")},
       tooLarge,
       2},
      {"unparseable size",
       {tree("100644 blob " + kBlob + "\tsrc/a.txt"), answer("12k\n")},
       tooLarge,
       2},
      {"size fails",
       {tree("100644 blob " + kBlob + "\tsrc/a.txt"), exitWith(1)},
       "measure repository file: git exited with code 1: exit status 1",
       2},
      {"content fails",
       {tree("100644 blob " + kBlob + "\tsrc/a.txt"), answer(" 3 \n"), exitWith(1)},
       "read repository file: git exited with code 1: exit status 1",
       3},
  };
  // A new runner for every case keeps the command count and any unused answers from leaking into
  // the next one.
  for (Case& c : cases) {
    auto runner = std::make_shared<RecordingRunner>();
    runner->script.assign(c.script.begin(), c.script.end());
    base::Expected<FileText> got =
        scripted(runner)->ReadFile(base::Context::background(), "base", "src/a.txt");
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text(), c.message) << c.name;
    // The count matters as much as the message: an oversized blob must stop after two commands,
    // before its content is requested.
    EXPECT_EQ(runner->commands.size(), c.commands) << c.name;
  }
}

// Refusals here must come from the reader itself, so the runner has no script and must stay unused
// to the end.
TEST(ScriptedReadFile, ChecksPathAndRevisionBeforeAnyCommand) {
  auto runner = std::make_shared<RecordingRunner>();
  auto reader = scripted(runner);
  // Covers an empty path, an absolute one, a parent step, an empty segment, a "." segment, a
  // backslash and a control character.
  for (const char* path : {"", "/etc/passwd", "../x", "a//b", "a/./b", "a\\b", "a/\x01"}) {
    base::Expected<FileText> got = reader->ReadFile(base::Context::background(), "head", path);
    ASSERT_FALSE(got.has_value()) << path;
    // Compares the error itself and not only its text, so callers can rely on recognising it.
    EXPECT_TRUE(got.error().sameAs(git::ErrUnsafeRepositoryPath)) << path;
  }
  // Case differences and the empty string count as unknown revisions. Search is checked alongside
  // ReadFile because both resolve the revision through objectFor.
  for (const char* revision : {"Base", "HEAD", "", "main"}) {
    base::Expected<FileText> got = reader->ReadFile(base::Context::background(), revision, "a");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "revision must be base or head");
    EXPECT_EQ(reader->Search(base::Context::background(), revision, "x").error().text(),
              "revision must be base or head");
  }
  EXPECT_TRUE(runner->commands.empty());
}

// Feeds eleven rows in scrambled order. Six must come back sorted, and five must vanish without
// failing the search: line zero, no number, a signed number, an unsafe path and invalid UTF-8.
TEST(ScriptedSearch, RunsGrepWithOutputOverridesAndSortsWhateverGitPrinted) {
  auto runner = std::make_shared<RecordingRunner>();
  std::string p = kBaseID + ":";
  // The literals are split after each \0 on purpose: written together, "\03" would be read as a
  // single octal escape. The s suffix applies to the joined literal and keeps its NUL bytes.
  std::string out = p +
                    "src/z.go\0"
                    "3\0"
                    "needle three\n"s +  //
                    p +
                    "src/a.go\0"
                    "10\0"
                    "needle ten\n"s +  //
                    p +
                    "src/a.go\0"
                    "2\0"
                    "needle two\n"s +  //
                    p +
                    "Src/a.go\0"
                    "1\0"
                    "upper case sorts first\n"s +
                    p +
                    "src/a.go\0"
                    "0\0"
                    "line zero is skipped\n"s +
                    p +
                    "src/a.go\0"
                    "x\0"
                    "no number is skipped\n"s +
                    p +
                    "src/a.go\0"
                    "+4\0"
                    "a sign is skipped\n"s +
                    p +
                    "../a.go\0"
                    "4\0"
                    "an unsafe path is skipped\n"s +
                    p +
                    "src/b.go\0"
                    "5\0"
                    "caf\xe9 is skipped\n"s +
                    p +
                    "src/b.go\0"
                    "6\0"
                    "a carriage return stays\r\n"s +
                    p +
                    "src/c.go\0"
                    "7\0"
                    "the last row needs no line feed"s;
  runner->script = {answer(out)};
  base::Expected<std::vector<SearchMatch>> got =
      scripted(runner)->Search(base::Context::background(), "base", "needle");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  std::vector<std::string> rows;
  // Encoding each match as JSON checks the field names and their order together with the values.
  for (const SearchMatch& m : *got) rows.push_back(base::json::encode(m));
  EXPECT_THAT(
      rows,
      ElementsAre(R"({"path":"Src/a.go","line":1,"content":"upper case sorts first"})",
                  R"({"path":"src/a.go","line":2,"content":"needle two"})",
                  R"({"path":"src/a.go","line":10,"content":"needle ten"})",
                  R"({"path":"src/b.go","line":6,"content":"a carriage return stays\r"})",
                  R"({"path":"src/c.go","line":7,"content":"the last row needs no line feed"})",
                  R"({"path":"src/z.go","line":3,"content":"needle three"})"));
  ASSERT_EQ(runner->commands.size(), 1u);
  // The whole argument list is pinned, with the query right after -e and the commit before the
  // closing "--", where git expects a revision and not a path.
  EXPECT_THAT(runner->calls()[0], ElementsAre("grep", "--no-color", "--no-column", "-n", "--null",
                                              "-I", "-F", "-e", "needle", kBaseID, "--"));
  EXPECT_EQ(runner->commands[0].Args[0], "--git-dir=/data/repositories/github.com/o/n.git");
  EXPECT_EQ(runner->commands[0].MaxOutput, 8388608);
  EXPECT_EQ(runner->commands[0].Timeout, std::chrono::seconds(30));
}

// Separates "nothing found" from "could not search". An empty message in the table stands for
// success without matches.
TEST(ScriptedSearch, ExitCodeOneIsNoMatchAndOtherFailuresAreErrors) {
  struct Case {
    std::string name;
    process::Outcome outcome;
    std::string message;  // empty: no error, no matches
  };
  // Reused below with an error other than a plain exit, to show that exit code 1 alone does not
  // make a result empty.
  process::Result limited;
  limited.ExitCode = 1;
  std::vector<Case> cases = {
      {"no match", exitWith(1), ""},
      {"failure", exitWith(128),
       "search pinned repository snapshot: git exited with code 128: exit status 128"},
      {"over the limit",
       {limited, base::Error::withCause("git stdout exceeded the 8388608-byte output limit: "
                                        "tool output exceeded limit",
                                        process::ErrOutputLimitExceeded)},
       "search pinned repository snapshot: git stdout exceeded the 8388608-byte output limit: "
       "tool output exceeded limit"},
      {"time-out",
       {limited, base::ErrDeadlineExceeded},
       "search pinned repository snapshot: context deadline exceeded"},
      {"no second NUL",
       answer(kHeadID + ":a.go\0"
                        "1 content\n"s),
       "pinned Git search returned malformed output"},
      {"no NUL at all", answer("a.go:1:content\n"), "pinned Git search returned malformed output"},
      {"other revision",
       answer(kBaseID + ":a.go\0"
                        "1\0"
                        "x\n"s),
       "pinned Git search result did not match revision"},
      {"empty output", answer(""), ""},
  };
  // Searches head throughout, so the row carrying the base ID counts as belonging to another
  // revision.
  for (Case& c : cases) {
    auto runner = std::make_shared<RecordingRunner>();
    runner->script = {c.outcome};
    base::Expected<std::vector<SearchMatch>> got =
        scripted(runner)->Search(base::Context::background(), "head", "x");
    if (c.message.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      EXPECT_THAT(*got, IsEmpty()) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.message) << c.name;
    }
  }
  // The runner's sentinels stay visible through the wrapping.
  auto runner = std::make_shared<RecordingRunner>();
  // Index 2 is the "over the limit" case, so the position of that case in the table matters. The
  // script took a copy, which leaves the outcome usable here.
  runner->script = {cases[2].outcome};
  auto got = scripted(runner)->Search(base::Context::background(), "head", "x");
  EXPECT_TRUE(base::is(got.error(), process::ErrOutputLimitExceeded));
}

// A real bare repository with every kind of entry the reader meets.
class PinnedRepository : public ::testing::Test {
 protected:
  // Builds two commits in an origin, clones them into a bare cache and pins the reader to both.
  // The tests below depend on the exact names and contents written here.
  void SetUp() override {
    fixture = std::make_unique<testing::GitFixture>(dir.path());
    testing::GitOrigin& up = fixture->origin("Octo", "Widgets");
    up.write("src/a.txt", "one\ntwo\n");
    up.write("src/deep/b.txt", "needle in b\n");
    up.write("docs/readme.md", "needle in the docs\nsecond line\n");
    up.symlink("link", "src/a.txt");
    // The explicit length of 14 carries the bytes past the NUL; without it the string would end
    // after "needle".
    up.write("nul.bin", std::string("needle\0binary\n", 14));
    // Only the first line is invalid UTF-8. A read therefore calls the whole file binary, while a
    // search can still return the second line.
    up.write("latin1.txt", "needle caf\xe9\nneedle plain\n");
    // One file exactly at kMaxObjectBytes and one a single byte above, to test both sides of the
    // bound.
    up.write("exact.txt", std::string(8388608, 'x'));
    up.write("over.txt", std::string(8388609, 'y'));
    // A name that git would take as pathspec magic for "ab" from the top folder. Both files exist
    // with different text, so a wrong reading is visible.
    up.write(":(top)ab", "magic name\n");
    up.write("ab", "plain ab\n");
    // As a pattern this name would match "ab" as well; as a literal it is one file.
    up.write("a*", "star\n");
    up.write("sp ace/odd name.txt", "needle with odd name\n");
    // Contains the word the searches look for, but its control character makes the path unsafe, so
    // it must never appear in a result.
    up.write("tab\there.txt", "needle behind a tab\n");
    // Records a commit ID in the tree without any content, which is how git stores a submodule.
    up.addGitlink("vendor/lib", std::string(40, 'c'));
    // Names that would mean more than a path in a revision expression.
    up.write("peel^{tree}", "peeled name\n");
    up.write("at@{1}", "reflog name\n");
    up.write("tilde~1", "ancestor name\n");
    up.write("blank ", "trailing blank\n");
    up.write("empty.txt", "");
    baseSHA = up.commit("base");
    // From here on the trees differ: one file changed, one added, one removed. Each difference
    // shows which revision a read really used.
    up.write("src/a.txt", "one\nTWO\nthree\n");
    up.write("src/new.txt", "needle new at head\n");
    up.remove("docs/readme.md");
    headSHA = up.commit("head");
    cache = fixture->bareClone(up, dir.path() + "/repositories/github.com/octo/widgets.git");
    // Wraps the real runner, so git does the work while the tests can still count and inspect
    // commands.
    recorder = std::make_shared<RecordingRunner>(fixture->newRunner());
    auto r = NewGitObjectReader(recorder, cache, baseSHA, headSHA);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    reader = *r;
  }

  // Folds an error into the text with an "error: " prefix, which lets a test compare success and
  // refusal in the same way.
  FileText read(const std::string& revision, const std::string& path) {
    base::Expected<FileText> got = reader->ReadFile(base::Context::background(), revision, path);
    if (!got) return FileText{.Text = "error: " + got.error().text(), .Binary = false};
    return *got;
  }

  // Gives rows as "path:line:text". An error becomes a single row, so it cannot be mistaken for an
  // empty result.
  std::vector<std::string> search(const std::string& revision, const std::string& query) {
    base::Expected<std::vector<SearchMatch>> got =
        reader->Search(base::Context::background(), revision, query);
    if (!got) return {"error: " + got.error().text()};
    std::vector<std::string> out;
    for (const SearchMatch& m : *got)
      out.push_back(fmt::format("{}:{}:{}", m.Path, m.Line, m.Content));
    return out;
  }

  // Declared first and therefore destroyed last, after everything that uses files inside it.
  testing::TempDir dir;
  std::unique_ptr<testing::GitFixture> fixture;
  std::string baseSHA;
  std::string headSHA;
  std::string cache;
  std::shared_ptr<RecordingRunner> recorder;
  std::shared_ptr<GitObjectReader> reader;
};

// Reads the same path at both commits, then paths that exist at only one of them, so an answer
// from the wrong revision would be seen.
TEST_F(PinnedRepository, ReadsFilesAtEitherRevision) {
  EXPECT_EQ(read("base", "src/a.txt"), (FileText{"one\ntwo\n", false}));
  EXPECT_EQ(read("head", "src/a.txt"), (FileText{"one\nTWO\nthree\n", false}));
  EXPECT_EQ(read("head", "src/deep/b.txt"), (FileText{"needle in b\n", false}));
  EXPECT_EQ(read("base", "docs/readme.md").Text.substr(0, 6), "needle");
  EXPECT_EQ(read("head", "docs/readme.md").Text,
            "error: path is not a file at the pinned revision");
  EXPECT_EQ(read("base", "src/new.txt").Text, "error: path is not a file at the pinned revision");
  EXPECT_EQ(read("head", "sp ace/odd name.txt").Text, "needle with odd name\n");
  // The file does exist at head. It is refused for the tab in its name, before git is asked.
  EXPECT_EQ(read("head", "tab\there.txt").Text, "error: unsafe repository path");
}

// A symbolic link is stored as a blob holding its target path, so reading it returns "src/a.txt"
// and does not follow it.
TEST_F(PinnedRepository, FoldersAndSubmodulesAreNotFilesButALinkIsItsTarget) {
  const std::string notFile = "error: path is not a file at the pinned revision";
  EXPECT_EQ(read("head", "src").Text, notFile);
  EXPECT_EQ(read("head", "src/deep").Text, notFile);
  EXPECT_EQ(read("head", "vendor/lib").Text, notFile);
  EXPECT_EQ(read("head", "missing.txt").Text, notFile);
  EXPECT_EQ(read("head", "link"), (FileText{"src/a.txt", false}));
}

// Two separate reasons for the binary flag: a NUL byte in one file, invalid UTF-8 in the other. In
// both cases no text is handed out.
TEST_F(PinnedRepository, NulAndLatin1ContentIsBinaryWithoutText) {
  EXPECT_EQ(read("head", "nul.bin"), (FileText{"", true}));
  EXPECT_EQ(read("head", "latin1.txt"), (FileText{"", true}));
}

TEST_F(PinnedRepository, ReadsAFileAtTheBoundAndRefusesOneByteMoreWithoutReadingIt) {
  FileText exact = read("head", "exact.txt");
  EXPECT_FALSE(exact.Binary);
  EXPECT_EQ(exact.Text.size(), 8388608u);
  // Finding no other character shows that the content is complete and was not padded or altered.
  EXPECT_EQ(exact.Text.find_first_not_of('x'), std::string::npos);

  // Drops the commands of the first read, so that the count below belongs to the oversized file
  // alone.
  recorder->commands.clear();
  EXPECT_EQ(read("head", "over.txt").Text,
            "error: repository file exceeds the bounded object limit");
  std::vector<std::vector<std::string>> calls = recorder->calls();
  // Two calls mean the tree entry and the size were looked up and the content was never requested.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1][0], "cat-file");
  EXPECT_EQ(calls[1][1], "-s");
}

// The first three reads name existing files that look like patterns. The last two would match
// files as wildcards, but no file has those literal names, so they must be refused.
TEST_F(PinnedRepository, PathsAreLiteralNamesNotPathspecs) {
  EXPECT_EQ(read("head", ":(top)ab").Text, "magic name\n");
  EXPECT_EQ(read("head", "ab").Text, "plain ab\n");
  EXPECT_EQ(read("head", "a*").Text, "star\n");
  EXPECT_EQ(read("head", "a?").Text, "error: path is not a file at the pinned revision");
  EXPECT_EQ(read("head", "src/*.txt").Text, "error: path is not a file at the pinned revision");
}

// The NUL-holding file is left out by -I, the tab name by the path check and the first Latin-1
// line by the UTF-8 check, though all three contain the word.
TEST_F(PinnedRepository, SearchesTextFilesOfTheRevisionInPathAndLineOrder) {
  EXPECT_THAT(
      search("base", "needle"),
      ElementsAre("docs/readme.md:1:needle in the docs", "latin1.txt:2:needle plain",
                  "sp ace/odd name.txt:1:needle with odd name", "src/deep/b.txt:1:needle in b"));
  // The removed docs file is gone and the new file appears, so the search follows the commit it
  // was given.
  EXPECT_THAT(search("head", "needle"),
              ElementsAre("latin1.txt:2:needle plain", "sp ace/odd name.txt:1:needle with odd name",
                          "src/deep/b.txt:1:needle in b", "src/new.txt:1:needle new at head"));
  EXPECT_THAT(search("head", "one"), ElementsAre("src/a.txt:1:one"));
  EXPECT_THAT(search("base", "TWO"), IsEmpty());     // case matters
  EXPECT_THAT(search("head", "n.edle"), IsEmpty());  // a fixed string, not a pattern
  EXPECT_THAT(search("head", "-e"), IsEmpty());      // a query that looks like an option
}

// Sets user options that would colour the rows, add a column, drop line numbers or read the query
// as a pattern. The command line must win over each of them.
TEST_F(PinnedRepository, TheUsersGitConfigurationDoesNotChangeTheAnswers) {
  fixture->appendUserConfig(
      "[color]\n\tui = always\n\tgrep = always\n"
      "[grep]\n\tcolumn = true\n\tlineNumber = false\n\tfullName = true\n"
      "\tpatternType = perl\n\textendedRegexp = true\n"
      "[core]\n\tquotePath = true\n");
  // A stray column or colour code would break the number field and make the row disappear or
  // differ.
  EXPECT_THAT(search("head", "needle in"), ElementsAre("src/deep/b.txt:1:needle in b"));
  EXPECT_THAT(search("head", "one"), ElementsAre("src/a.txt:1:one"));
  EXPECT_EQ(read("head", "sp ace/odd name.txt").Text, "needle with odd name\n");
  EXPECT_EQ(read("head", ":(top)ab").Text, "magic name\n");
  // Every command names the cache folder explicitly, so no setting or working folder decides which
  // repository is read.
  for (const process::Command& c : recorder->commands) {
    EXPECT_EQ(c.Args[0], "--git-dir=" + cache);
  }
}

// The context ends before the calls. Both must fail with an error still recognisable as a
// cancellation under its prefix.
TEST_F(PinnedRepository, ACancelledContextStopsTheCall) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  base::Expected<FileText> got = reader->ReadFile(ctx, "head", "src/a.txt");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::is(got.error(), base::ErrCanceled)) << got.error().text();
  base::Expected<std::vector<SearchMatch>> found = reader->Search(ctx, "head", "needle");
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(base::is(found.error(), base::ErrCanceled)) << found.error().text();
  // The reader stays usable.
  EXPECT_EQ(read("head", "src/a.txt").Text, "one\nTWO\nthree\n");
}

// ---- one git child for many reads ----

// The reads of ReadFile and of a BatchFileReader over the same repository, as text.
std::string shown(const base::Expected<FileText>& got) {
  // The "text: " prefix keeps a file whose content is "binary" or starts with "error:" apart from
  // a real flag or failure.
  if (!got) return "error: " + got.error().text();
  return got->Binary ? "binary" : "text: " + got->Text;
}

// A table of every kind of entry: the batch reader answers each as ReadFile does, through one
// git process for the whole table, whatever the earlier answers were.
TEST_F(PinnedRepository, ABatchReaderAnswersAsReadFileThroughOneGitProcess) {
  // Misses, refusals and binary files are mixed in between good reads on purpose. If one answer
  // left bytes unread, a later row would get the wrong result.
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"base", "src/a.txt"},           {"head", "src/a.txt"},
      {"head", "src/deep/b.txt"},      {"base", "docs/readme.md"},
      {"head", "docs/readme.md"},      {"base", "src/new.txt"},
      {"head", "src/new.txt"},         {"head", "sp ace/odd name.txt"},
      {"head", "tab\there.txt"},       {"head", "src"},
      {"head", "src/deep"},            {"head", "vendor/lib"},
      {"head", "vendor/lib/inner.c"},  {"head", "missing.txt"},
      {"head", "src/a.txt/more"},      {"head", "link"},
      {"head", "nul.bin"},             {"head", "latin1.txt"},
      {"head", "exact.txt"},           {"head", "over.txt"},
      {"head", "src/a.txt"},           {"head", ":(top)ab"},
      {"head", "ab"},                  {"head", "a*"},
      {"head", "a?"},                  {"head", "src/*.txt"},
      {"head", "peel^{tree}"},         {"head", "peel^{tree}x"},
      {"head", "at@{1}"},              {"head", "tilde~1"},
      {"head", "blank "},              {"head", "blank"},
      {"head", "./src/a.txt"},         {"head", "src/../src/a.txt"},
      {"head", "/src/a.txt"},          {"head", "src/"},
      {"head", "a\nb"},                {"head", std::string("a\0b", 3)},
      {"HEAD", "src/a.txt"},           {"", "src/a.txt"},
      {"base", "empty.txt"},           {"head", "docs/readme.md"},
  };
  // A runner of its own, not the recorder: this one can stream children, and its start count
  // covers only the batch reader.
  auto exec = fixture->newRunner();
  auto pinned = NewGitObjectReader(exec, cache, baseSHA, headSHA);
  ASSERT_TRUE(pinned.has_value());
  BatchFileReader batch(*pinned);
  const int64_t before = exec->StartedCount("git");
  for (const auto& [revision, path] : reads) {
    SCOPED_TRACE(revision + " " + path);
    // The expected value comes from the one-off reader at run time, so the table checks agreement
    // and needs no expected text of its own.
    std::string old = shown(reader->ReadFile(base::Context::background(), revision, path));
    EXPECT_EQ(shown(batch.ReadFile(base::Context::background(), revision, path)), old);
  }
  // The names that could mean more than a path are the files of those names.
  for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"peel^{tree}", "text: peeled name\n"},
           {"at@{1}", "text: reflog name\n"},
           {"tilde~1", "text: ancestor name\n"},
           {"blank ", "text: trailing blank\n"},
           {":(top)ab", "text: magic name\n"},
           {"empty.txt", "text: "}}) {
    // Agreement alone would not notice both readers being wrong in the same way, so the
    // ambiguous-looking names are also checked against their known contents.
    EXPECT_EQ(shown(batch.ReadFile(base::Context::background(), "head", path)), text) << path;
  }
  // One start for the whole table shows that no refusal or miss along the way cost the child.
  EXPECT_EQ(exec->StartedCount("git") - before, 1);
  EXPECT_TRUE(batch.ChildGroup().has_value());
}

TEST_F(PinnedRepository, ABatchReaderEndsItsChildWhenCancelledOrDestroyed) {
  auto exec = fixture->newRunner();
  auto pinned = NewGitObjectReader(exec, cache, baseSHA, headSHA);
  ASSERT_TRUE(pinned.has_value());
  // Held by pointer so that the test can destroy the reader at a chosen moment.
  auto batch = std::make_unique<BatchFileReader>(*pinned);
  EXPECT_FALSE(batch->ChildGroup().has_value());  // nothing runs before the first read
  ASSERT_TRUE(batch->ReadFile(base::Context::background(), "head", "src/a.txt"));
  std::optional<int64_t> group = batch->ChildGroup();
  ASSERT_TRUE(group.has_value());

  // An ended context starts nothing and leaves the child alone.
  const int64_t started = exec->StartedCount("git");
  auto [ended, endIt] = base::withCancel(base::Context::background());
  endIt();
  base::Expected<FileText> refused = batch->ReadFile(ended, "head", "src/a.txt");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::is(refused.error(), base::ErrCanceled)) << refused.error().text();
  EXPECT_EQ(refused.error().text(), "locate repository file: context canceled");
  // The same group as before proves that the child survived and was not silently replaced.
  EXPECT_EQ(batch->ChildGroup(), group);
  EXPECT_EQ(exec->StartedCount("git"), started);

  // Destroyed, it leaves nothing behind, not even a zombie.
  batch.reset();
  // The group number is also the process ID of its leader. A zombie would still have this entry in
  // /proc, so its absence shows the child was waited for.
  EXPECT_FALSE(base::readFile("/proc/" + std::to_string(*group) + "/stat").has_value());
}

// A stand-in for git that records each NUL-ended request and its own process ID, answers the
// n-th request with the bytes of answer.<n> and exits with the code in exit.<n> instead when
// that file exists, or hangs on it when hang.<n> exists.
class ScriptedBatch : public ::testing::Test {
 protected:
  // The script counts requests from one in each process, so a new child starts again at answer.1.
  // Its list of process IDs grows across children.
  void SetUp() override {
    const std::string script = dir.join("git.sh");
    // read -d '' splits the input at NUL bytes, matching the -z protocol. The hang replaces the
    // shell by exec, so the recorded process ID is that of the sleeping process.
    testing::writeFile(script,
                       "#!/bin/bash\n"
                       "d='" + dir.path() + "'\n"
                       "echo $$ >> \"$d/pids\"\n"
                       "n=0\n"
                       "while IFS= read -r -d '' req; do\n"
                       "  n=$((n+1)); printf '%s\\n' \"$req\" >> \"$d/requests\"\n"
                       "  if [ -f \"$d/hang.$n\" ]; then exec sleep 300; fi\n"
                       "  if [ -f \"$d/exit.$n\" ]; then exit \"$(cat \"$d/exit.$n\")\"; fi\n"
                       "  cat \"$d/answer.$n\"\n"
                       "done\n");
    ::chmod(script.c_str(), 0755);
    // The environment is given in full, and its PATH lets the script find cat and sleep.
    exec = process::NewExecRunner({"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "LANG=C"}, "");
    ASSERT_TRUE(exec->SetPath("git", script));
    auto pinned = NewGitObjectReader(exec, "/data/repositories/github.com/o/n.git", kBaseID,
                                     kHeadID);
    ASSERT_TRUE(pinned.has_value());
    // The reader is declared after the folder and the runner, so it is destroyed first and its
    // child ends while the script's folder still exists.
    batch = std::make_unique<BatchFileReader>(*pinned);
  }

  // Answers for the requests from the next one on.
  void answers(const std::vector<std::string>& lines) {
    // Numbering continues from n, which must match the request count of the running child. A test
    // that loses its child has to set n back to 0.
    for (const std::string& a : lines) testing::writeFile(dir.join("answer." + std::to_string(++n)), a);
  }
  std::vector<std::string> requests() {
    auto text = base::readFile(dir.join("requests"));
    std::vector<std::string> out;
    // No file means that no request has arrived yet, which is an ordinary answer here and not a
    // failure.
    if (!text) return out;
    for (std::string_view line : base::split(base::trimRightSpace(*text), '\n')) {
      out.emplace_back(line);
    }
    return out;
  }

  testing::TempDir dir;
  std::shared_ptr<process::ExecRunner> exec;
  std::unique_ptr<BatchFileReader> batch;
  int n = 0;
};

// Each case gives the raw answers of the child and checks four things: the result, the requests
// sent, whether the child is kept, and how many were started.
TEST_F(ScriptedBatch, AsksForTheEntryThenForTheBlobAndRefusesWhatItShouldNotRead) {
  const std::string name = kHeadID + ":src/a.txt";
  const std::string info = "info " + name;
  const std::string contents = "contents " + kBlob;
  const std::string notFile = "path is not a file at the pinned revision";
  const std::string tooLarge = "repository file exceeds the bounded object limit";
  const std::string outOfStep = "git cat-file answered out of step";
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    std::string shown;
    std::vector<std::string> requests;
    bool childKept;
  };
  // A refusal whose answer is fully consumed keeps the child: missing, ambiguous, folder,
  // submodule, too large. An answer that does not fit the request ends it. The overlong line stops
  // at 50 bytes of name plus 64, that is 114 of its 200.
  const std::vector<Case> cases = {
      {"a file", {kBlob + " blob 6\n", kBlob + " blob 6\nhello\n\n"}, "text: hello\n",
       {info, contents}, true},
      {"an empty file", {kBlob + " blob 0\n", kBlob + " blob 0\n\n"}, "text: ", {info, contents},
       true},
      {"binary", {kBlob + " blob 3\n", kBlob + " blob 3\na\0b\n"s}, "binary", {info, contents},
       true},
      {"missing", {name + " missing\n"}, "error: " + notFile, {info}, true},
      {"ambiguous", {name + " ambiguous\n"}, "error: " + notFile, {info}, true},
      {"a folder", {kBlob + " tree 29\n"}, "error: " + notFile, {info}, true},
      {"a submodule", {kBlob + " commit 200\n"}, "error: " + notFile, {info}, true},
      {"at the bound", {kBlob + " blob 8388608\n", kBlob + " blob 8388608\n" +
                                                      std::string(8388608, 'x') + "\n"},
       "text: " + std::string(8388608, 'x'), {info, contents}, true},
      {"one byte over, never read", {kBlob + " blob 8388609\n"}, "error: " + tooLarge, {info},
       true},
      {"another name missing", {kBaseID + ":src/a.txt missing\n"},
       "error: locate repository file: " + outOfStep, {info}, false},
      {"a short object name", {kBlob.substr(1) + " blob 6\n"},
       "error: locate repository file: " + outOfStep, {info}, false},
      {"a size that is no number", {kBlob + " blob 12k\n"},
       "error: locate repository file: " + outOfStep, {info}, false},
      {"another blob's content", {kBlob + " blob 6\n", kBlob + " blob 7\nhello!\n\n"},
       "error: read repository file: " + outOfStep, {info, contents}, false},
      {"content without its line feed", {kBlob + " blob 6\n", kBlob + " blob 6\nhello\nX"},
       "error: read repository file: " + outOfStep, {info, contents}, false},
      {"an endless answer line", {std::string(200, 'z')},
       "error: locate repository file: git wrote a line longer than " +
           std::to_string(name.size() + 64) + " bytes",
       {info}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)std::remove(dir.join("requests").c_str());
    // Must be written before the read, since the script looks for its answer file as soon as a
    // request arrives.
    answers(c.answers);
    const int64_t started = exec->StartedCount("git");
    base::Expected<FileText> got = batch->ReadFile(base::Context::background(), "head", "src/a.txt");
    EXPECT_EQ(shown(got), c.shown);
    EXPECT_EQ(requests(), c.requests);
    // Whether a child remains is the visible difference between a refusal and a broken exchange.
    EXPECT_EQ(batch->ChildGroup().has_value(), c.childKept);
    // A child out of step is never asked again: the next case starts another, whose requests
    // count from one.
    if (!c.childKept) n = 0;
    // Zero starts when the previous case kept its child, one when it did not. More would mean a
    // retry inside a single read.
    EXPECT_LE(exec->StartedCount("git") - started, 1);
  }
}

// Goes through four children in turn: one exits at the first request, one at the second, one
// hangs, and the last one answers.
TEST_F(ScriptedBatch, AGitThatEndsOrHangsIsEndedAndTheNextReadStartsAnother) {
  // Ends while asked where the file is, then while giving its content.
  testing::writeFile(dir.join("exit.1"), "128");
  base::Expected<FileText> got = batch->ReadFile(base::Context::background(), "head", "a");
  // The prefix shows the stage that failed: "locate" for the info request here, "read" for the
  // contents request below.
  EXPECT_EQ(shown(got), "error: locate repository file: git exited with code 128: exit status 128");
  EXPECT_FALSE(batch->ChildGroup().has_value());
  (void)std::remove(dir.join("exit.1").c_str());
  // One answer for the new child's first request. Its second request meets exit.2, so the failure
  // falls between the info line and the content.
  answers({kBlob + " blob 6\n"});
  testing::writeFile(dir.join("exit.2"), "1");
  got = batch->ReadFile(base::Context::background(), "head", "a");
  EXPECT_EQ(shown(got), "error: read repository file: git exited with code 1: exit status 1");
  (void)std::remove(dir.join("exit.2").c_str());
  // The second child is gone, so the next answers must be numbered from one again.
  n = 0;

  // Hangs until the read's context ends: the child's group is killed.
  testing::writeFile(dir.join("hang.1"), "");
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::jthread canceller([&, cancel = cancel] {
    // Cancels once the child has the request: the read is past its start by then.
    for (int i = 0; i < 4000 && requests().size() < 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  (void)std::remove(dir.join("requests").c_str());
  got = batch->ReadFile(ctx, "head", "a");
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::is(got.error(), base::ErrCanceled)) << got.error().text();
  EXPECT_EQ(got.error().text(), "locate repository file: context canceled");
  // A cancelled exchange may leave a late answer in the pipe, so the child is dropped although the
  // fault was not its own.
  EXPECT_FALSE(batch->ChildGroup().has_value());
  auto pids = base::readFile(dir.join("pids"));
  ASSERT_TRUE(pids.has_value());
  std::vector<std::string_view> all = base::split(base::trimRightSpace(*pids), '\n');
  // One process ID per child so far, in starting order, which makes the third the hanging one.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_FALSE(base::readFile("/proc/" + std::string(all[2]) + "/stat").has_value())
      << "the hanging git is still there";
  (void)std::remove(dir.join("hang.1").c_str());

  // A fourth child answers.
  answers({kBlob + " blob 2\n", kBlob + " blob 2\nok\n"});
  EXPECT_EQ(shown(batch->ReadFile(base::Context::background(), "base", "a")), "text: ok");
  // Each broken child was replaced exactly once and the last read needed no further attempt.
  EXPECT_EQ(exec->StartedCount("git"), 4);
}

}  // namespace
}  // namespace tamberlow::analysiscontext
