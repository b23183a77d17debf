#include "internal/git/diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "internal/base/text.h"

namespace tamberlow::git {

namespace {

constexpr std::string_view kNoNewlineMarker = "\\ No newline at end of file";
constexpr int64_t kLastLine = std::numeric_limits<int64_t>::max();

// Reads one run of ASCII digits at `pos` as a whole number; advances `pos` past it.
std::optional<int64_t> readNumber(std::string_view s, size_t& pos) {
  size_t start = pos;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  if (pos == start) return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + pos, value);
  if (ec != std::errc() || ptr != s.data() + pos) return std::nullopt;
  return value;
}

bool expect(std::string_view s, size_t& pos, std::string_view literal) {
  if (s.substr(pos, literal.size()) != literal) return false;
  pos += literal.size();
  return true;
}

struct HunkHeader {
  int64_t oldStart = 0;
  int64_t oldLines = 1;
  int64_t newStart = 0;
  int64_t newLines = 1;
};

// "@@ -<n>[,<n>] +<n>[,<n>] @@" at the start of the line; anything may follow.
std::optional<HunkHeader> parseHunkHeader(std::string_view line) {
  HunkHeader h;
  size_t pos = 0;
  if (!expect(line, pos, "@@ -")) return std::nullopt;
  auto oldStart = readNumber(line, pos);
  if (!oldStart) return std::nullopt;
  h.oldStart = *oldStart;
  if (pos < line.size() && line[pos] == ',') {
    ++pos;
    auto n = readNumber(line, pos);
    if (!n) return std::nullopt;
    h.oldLines = *n;
  }
  if (!expect(line, pos, " +")) return std::nullopt;
  auto newStart = readNumber(line, pos);
  if (!newStart) return std::nullopt;
  h.newStart = *newStart;
  if (pos < line.size() && line[pos] == ',') {
    ++pos;
    auto n = readNumber(line, pos);
    if (!n) return std::nullopt;
    h.newLines = *n;
  }
  if (!expect(line, pos, " @@")) return std::nullopt;
  return h;
}

constexpr std::string_view kSectionStart = "diff --git ";

// The lines of a text, each without its newline; a newline at the very end starts no line.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  // The next line and the offset just past it; false at the end.
  bool next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    size_t nl = text_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? text_.size() : nl;
    line = text_.substr(pos_, end - pos_);
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    return true;
  }
  size_t offset() const { return pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// A path as git writes it in a patch header: as it is, or, when it holds a double quote, a
// backslash, a control character or (with core.quotePath) a byte above 0x7f, in double quotes
// with C escapes and three-digit octal bytes.
std::optional<std::string> unquoteGitPath(std::string_view s) {
  if (!s.starts_with('"')) return std::string(s);
  if (s.size() < 2 || !s.ends_with('"')) return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i + 1 >= s.size()) return std::nullopt;
    switch (s[i]) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'v':
        out += '\v';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      default: {
        if (i + 3 > s.size() - 1) return std::nullopt;
        int value = 0;
        for (size_t k = i; k < i + 3; ++k) {
          if (s[k] < '0' || s[k] > '7') return std::nullopt;
          value = value * 8 + (s[k] - '0');
        }
        if (value > 0xff) return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
      }
    }
  }
  return out;
}

// The end of the double-quoted path at the start of `s` (just past its closing quote), or npos.
size_t quotedEnd(std::string_view s) {
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The one path of "diff --git a/<p> b/<p>" for a section that is not a rename or copy: both
// sides name the same path, so the halves are told apart by their length even when the path
// holds blanks (git does not quote those) or " b/".
std::optional<std::string> samePathOf(std::string_view rest) {
  if (rest.starts_with('"')) {
    size_t end = quotedEnd(rest);
    if (end == std::string_view::npos || rest.substr(end, 1) != " ") return std::nullopt;
    std::optional<std::string> a = unquoteGitPath(rest.substr(0, end));
    std::optional<std::string> b = unquoteGitPath(rest.substr(end + 1));
    if (!a || !b || !a->starts_with("a/") || !b->starts_with("b/")) return std::nullopt;
    if (a->compare(2, std::string::npos, *b, 2, std::string::npos) != 0) return std::nullopt;
    return a->substr(2);
  }
  if (rest.size() < 5 || (rest.size() - 5) % 2 != 0) return std::nullopt;
  size_t n = (rest.size() - 5) / 2;
  if (!rest.starts_with("a/") || rest.substr(2 + n, 3) != " b/") return std::nullopt;
  if (rest.substr(2, n) != rest.substr(5 + n)) return std::nullopt;
  return std::string(rest.substr(2, n));
}

bool isBinaryLine(std::string_view line) {
  return (line.starts_with("Binary files ") && line.ends_with(" differ")) ||
         line == "GIT binary patch";
}

// Reads a section's header: its paths and whether git wrote it as binary.
void readHeader(PatchSection& section) {
  Lines lines(section.Text);
  std::string_view line;
  std::optional<std::string_view> rest;  // after "diff --git "
  std::optional<std::string> from;
  std::optional<std::string> to;
  bool moved = false;
  for (bool first = true; lines.next(line) && !line.starts_with("@@ "); first = false) {
    if (first && line.starts_with(kSectionStart)) {
      rest = line.substr(kSectionStart.size());
      continue;
    }
    if (isBinaryLine(line)) section.Binary = true;
    for (std::string_view kind : {"rename ", "copy "}) {
      if (!line.starts_with(kind)) continue;
      std::string_view tail = line.substr(kind.size());
      if (tail.starts_with("from ")) {
        moved = true;
        from = unquoteGitPath(tail.substr(5));
      } else if (tail.starts_with("to ")) {
        moved = true;
        to = unquoteGitPath(tail.substr(3));
      }
    }
  }
  if (!rest) return;  // text before the first section names no paths
  section.Moved = moved;
  if (moved) {
    if (!from || !to) return;
    section.OldPath = std::move(*from);
    section.NewPath = std::move(*to);
  } else {
    std::optional<std::string> path = samePathOf(*rest);
    if (!path) return;
    section.OldPath = *path;
    section.NewPath = std::move(*path);
  }
  section.Known = true;
}

// Reads the hunks of one section (its header lines skipped) into `hunks`.
base::Status parseHunks(std::string_view text, base::List<domain::DiffHunk>& hunks) {
  domain::DiffHunk* current = nullptr;
  int64_t oldSeen = 0;
  int64_t newSeen = 0;
  int64_t nextOld = 0;
  int64_t nextNew = 0;

  auto miscounted = [&](int64_t oldGot, int64_t newGot) {
    return base::fail(fmt::format("malformed diff hunk {}: expected -{} +{} lines, got -{} +{}",
                                  base::quote(current->Header), current->OldLines,
                                  current->NewLines, oldGot, newGot));
  };
  auto closeHunk = [&]() -> base::Status {
    if (current == nullptr) return {};
    if (oldSeen != current->OldLines || newSeen != current->NewLines) {
      return miscounted(oldSeen, newSeen);
    }
    return {};
  };

  Lines lines(text);
  std::string_view line;
  while (lines.next(line)) {
    if (line.starts_with("@@ ")) {
      TAMBERLOW_TRY(closeHunk());
      std::optional<HunkHeader> h = parseHunkHeader(line);
      // The lines are numbered on from each start: a start the count cannot go on from is no
      // line number git prints.
      if (!h || h->oldStart > kLastLine - h->oldLines || h->newStart > kLastLine - h->newLines) {
        return base::fail("malformed diff hunk header " + base::quote(line));
      }
      domain::DiffHunk& hunk = hunks.emplace_back();
      hunk.Header = std::string(line);
      hunk.OldStart = h->oldStart;
      hunk.OldLines = h->oldLines;
      hunk.NewStart = h->newStart;
      hunk.NewLines = h->newLines;
      hunk.Lines = base::List<domain::DiffLine>::filledEmpty();
      // Room for the declared lines, but never more than the rest of the section could hold
      // (every line takes at least two bytes), so a lying header costs nothing.
      int64_t room = static_cast<int64_t>((text.size() - lines.offset()) / 2) + 1;
      int64_t declared = std::min(std::min(h->oldLines, room) + std::min(h->newLines, room), room);
      if (declared > 0) hunk.Lines.reserve(static_cast<size_t>(declared));
      current = &hunk;
      oldSeen = newSeen = 0;
      nextOld = h->oldStart;
      nextNew = h->newStart;
      continue;
    }
    if (current == nullptr) continue;  // git's file header lines

    if (line == kNoNewlineMarker) {
      domain::DiffLine& l = current->Lines.emplace_back();
      l.Kind = domain::DiffLineNoNewline;
      l.Content = std::string(line);
      continue;
    }
    if (line.empty()) return base::fail("malformed empty patch line");
    // A line past the declared counts already makes the hunk malformed; numbering it could run
    // past the largest line number.
    const bool takesOld = line.front() == ' ' || line.front() == '-';
    const bool takesNew = line.front() == ' ' || line.front() == '+';
    if ((takesOld && oldSeen == current->OldLines) || (takesNew && newSeen == current->NewLines)) {
      return miscounted(oldSeen + (takesOld ? 1 : 0), newSeen + (takesNew ? 1 : 0));
    }
    domain::DiffLine l;
    switch (line.front()) {
      case ' ':
        l.Kind = domain::DiffLineContext;
        l.OldLine = nextOld++;
        l.NewLine = nextNew++;
        ++oldSeen;
        ++newSeen;
        break;
      case '+':
        l.Kind = domain::DiffLineAdd;
        l.NewLine = nextNew++;
        ++newSeen;
        break;
      case '-':
        l.Kind = domain::DiffLineDelete;
        l.OldLine = nextOld++;
        ++oldSeen;
        break;
      default:
        return base::fail("malformed patch line prefix " +
                          quoteByteAsRune(static_cast<unsigned char>(line.front())));
    }
    l.Content = std::string(line.substr(1));
    current->Lines.push_back(std::move(l));
  }
  return closeHunk();
}
}  // namespace

std::string quoteByteAsRune(unsigned char b) {
  char32_t r = b;
  std::string out = "'";
  switch (r) {
    case '\'':
      out += "\\'";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (base::isPrintable(r)) {
        base::appendRune(out, r);
      } else if (r < ' ' || r == 0x7f) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
      } else {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
      }
  }
  out += "'";
  return out;
}

std::vector<PatchSection> SplitPatch(std::string_view patch) {
  std::vector<PatchSection> sections;
  size_t sectionStart = 0;
  auto close = [&](size_t end) {
    if (end == sectionStart) return;
    PatchSection& s = sections.emplace_back();
    s.Text = patch.substr(sectionStart, end - sectionStart);
    readHeader(s);
    sectionStart = end;
  };
  Lines lines(patch);
  std::string_view line;
  size_t lineStart = 0;
  while (lines.next(line)) {
    if (line.starts_with(kSectionStart)) close(lineStart);
    lineStart = lines.offset();
  }
  close(patch.size());
  return sections;
}

std::string FilePatch(const std::vector<PatchSection>& sections, const domain::ChangedFile& file) {
  auto ours = [&](const std::string& path) {
    return path == file.Path || (!file.PreviousPath.empty() && path == file.PreviousPath);
  };
  std::string out;
  for (const PatchSection& s : sections) {
    if (s.Known && (ours(s.OldPath) || ours(s.NewPath))) out += s.Text;
  }
  return out;
}

RangePatch::RangePatch(std::vector<PatchSection> sections) : sections_(std::move(sections)) {
  for (size_t i = 0; i < sections_.size(); ++i) {
    const PatchSection& s = sections_[i];
    if (!s.Known) {
      allKnown_ = false;
      return;
    }
    byPath_[s.OldPath].push_back(i);
    if (s.NewPath != s.OldPath) byPath_[s.NewPath].push_back(i);
  }
}

bool RangePatch::hasPathBelow(const std::string& folder) const {
  std::string prefix = folder + "/";
  auto it = byPath_.lower_bound(prefix);
  return it != byPath_.end() && it->first.starts_with(prefix);
}

std::optional<std::string> RangePatch::filePatch(const domain::ChangedFile& file) const {
  if (!allKnown_ || hasPathBelow(file.Path)) return std::nullopt;
  std::vector<size_t> found;
  if (auto it = byPath_.find(file.Path); it != byPath_.end()) found = it->second;
  if (!file.PreviousPath.empty()) {
    if (hasPathBelow(file.PreviousPath)) return std::nullopt;
    if (auto it = byPath_.find(file.PreviousPath); it != byPath_.end()) {
      found.insert(found.end(), it->second.begin(), it->second.end());
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (found.size() != 1) return std::nullopt;
    const PatchSection& s = sections_[found.front()];
    if (!s.Moved || s.OldPath != file.PreviousPath || s.NewPath != file.Path) return std::nullopt;
    return std::string(s.Text);
  }
  if (found.empty()) return std::nullopt;
  std::string out;
  for (size_t i : found) {
    if (sections_[i].Moved) return std::nullopt;
    out += sections_[i].Text;
  }
  return out;
}

base::Expected<domain::DiffFile> ParsePatch(const domain::ChangedFile& file,
                                            std::string_view patch) {
  domain::DiffFile result;
  result.File = file;
  result.Hunks = base::List<domain::DiffHunk>::filledEmpty();
  for (const PatchSection& section : SplitPatch(patch)) {
    if (section.Binary) {
      result.File.IsBinary = true;
      continue;
    }
    TAMBERLOW_TRY(parseHunks(section.Text, result.Hunks));
  }
  result.Patch = std::string(patch);
  return result;
}

}  // namespace tamberlow::git
