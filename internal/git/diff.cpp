#include "internal/git/diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "internal/base/text.h"

namespace tamberlow::git {

namespace {

constexpr std::string_view kNoNewlineMarker = "\\ No newline at end of file";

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

base::Expected<domain::DiffFile> ParsePatch(const domain::ChangedFile& file,
                                            std::string_view patch) {
  domain::DiffFile result;
  result.File = file;
  result.Hunks = base::List<domain::DiffHunk>::filledEmpty();
  result.Patch = std::string(patch);

  if (patch.find("GIT binary patch") != std::string_view::npos ||
      patch.find("Binary files ") != std::string_view::npos) {
    result.File.IsBinary = true;
    return result;
  }

  domain::DiffHunk* current = nullptr;
  int64_t oldSeen = 0;
  int64_t newSeen = 0;
  int64_t nextOld = 0;
  int64_t nextNew = 0;

  auto closeHunk = [&]() -> base::Status {
    if (current == nullptr) return {};
    if (oldSeen != current->OldLines || newSeen != current->NewLines) {
      return base::fail(fmt::format("malformed diff hunk {}: expected -{} +{} lines, got -{} +{}",
                                    base::quote(current->Header), current->OldLines,
                                    current->NewLines, oldSeen, newSeen));
    }
    return {};
  };

  size_t start = 0;
  while (start < patch.size()) {
    size_t nl = patch.find('\n', start);
    std::string_view line =
        nl == std::string_view::npos ? patch.substr(start) : patch.substr(start, nl - start);
    start = nl == std::string_view::npos ? patch.size() : nl + 1;

    if (line.starts_with("@@ ")) {
      if (auto s = closeHunk(); !s) return base::fail(s.error());
      std::optional<HunkHeader> h = parseHunkHeader(line);
      if (!h) return base::fail("malformed diff hunk header " + base::quote(line));
      domain::DiffHunk& hunk = result.Hunks.emplace_back();
      hunk.Header = std::string(line);
      hunk.OldStart = h->oldStart;
      hunk.OldLines = h->oldLines;
      hunk.NewStart = h->newStart;
      hunk.NewLines = h->newLines;
      hunk.Lines = base::List<domain::DiffLine>::filledEmpty();
      // Room for the declared lines, but never more than the rest of the patch could hold
      // (every line takes at least two bytes), so a lying header costs nothing.
      int64_t room = static_cast<int64_t>((patch.size() - start) / 2) + 1;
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
  if (auto s = closeHunk(); !s) return base::fail(s.error());
  return result;
}

}  // namespace tamberlow::git
