/*
 * Turns NUL-separated git output into typed records: parseNameStatus builds a list of changed
 * files in output order, parseNumstat a map from path to line counts. Both first cut the output
 * into pieces, then walk them with an index that moves on by as many pieces as the record used.
 * The pieces are views into the caller's buffer, so paths are copied into strings before they are
 * stored. The first malformed record or rejected path fails the whole parse, with no partial
 * result.
 */
#include "internal/git/parse.h"

#include <charconv>

#include "internal/base/text.h"
#include "internal/git/path.h"

namespace tamberlow::git {

namespace {

// The output cut at every NUL byte, with one empty piece at the very end dropped.
std::vector<std::string_view> pieces(std::string_view output) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // start may equal the size: after a final NUL the rest is an empty view, so "a\0" gives "a" and
  // "", and the last is then dropped. Empty output ends as no pieces, which both parsers turn into
  // an empty result, not an error.
  while (start <= output.size()) {
    size_t nul = output.find('\0', start);
    if (nul == std::string_view::npos) {
      out.push_back(output.substr(start));
      break;
    }
    out.push_back(output.substr(start, nul - start));
    start = nul + 1;
  }
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// A decimal whole number, with the errors a number parser gives.
base::Expected<int64_t> parseCount(std::string_view text) {
  int64_t value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  const char* digits = begin;
  if (digits != end && (*digits == '+' || *digits == '-')) ++digits;
  // Starts false for empty text or a lone sign, so neither passes as a number.
  bool allDigits = digits != end;
  for (const char* p = digits; p != end; ++p) allDigits = allDigits && *p >= '0' && *p <= '9';
  if (!allDigits) return base::fail("parsing " + base::quote(text) + ": invalid syntax");
  // from_chars accepts a leading minus but not a plus, so the plus is skipped here; the digit
  // check has already ruled out "+-5".
  if (*begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec == std::errc::result_out_of_range) {
    return base::fail("parsing " + base::quote(text) + ": value out of range");
  }
  if (ec != std::errc() || ptr != end) {
    return base::fail("parsing " + base::quote(text) + ": invalid syntax");
  }
  return value;
}

}  // namespace

base::Expected<std::vector<domain::ChangedFile>> parseNameStatus(std::string_view output) {
  std::vector<std::string_view> parts = pieces(output);
  std::vector<domain::ChangedFile> files;
  for (size_t i = 0; i < parts.size();) {
    std::string_view status = parts[i];
    if (status.empty() || i + 1 >= parts.size()) {
      return base::fail("malformed git name-status output");
    }
    domain::ChangedFile file;
    bool twoPaths = false;
    // Only the first letter counts, so a score after it, as in "R087", is ignored.
    switch (status.front()) {
      case 'A':
        file.Status = domain::FileAdded;
        break;
      case 'C':
        file.Status = domain::FileCopied;
        twoPaths = true;
        break;
      case 'D':
        file.Status = domain::FileDeleted;
        break;
      case 'M':
      case 'T':
        file.Status = domain::FileModified;
        break;
      case 'R':
        file.Status = domain::FileRenamed;
        twoPaths = true;
        break;
      default:
        return base::fail("unsupported git file status " + base::quote(status));
    }
    // Copies and renames take three pieces, old path before new: "R087", "a", "b" gives
    // PreviousPath "a" and Path "b".
    if (twoPaths) {
      if (i + 2 >= parts.size()) return base::fail("malformed rename output");
      file.PreviousPath = std::string(parts[i + 1]);
      file.Path = std::string(parts[i + 2]);
      i += 3;
    } else {
      file.Path = std::string(parts[i + 1]);
      i += 2;
    }
    if (auto s = ValidatePath(file.Path); !s) return base::fail(s.error());
    if (!file.PreviousPath.empty()) {
      if (auto s = ValidatePath(file.PreviousPath); !s) return base::fail(s.error());
    }
    files.push_back(std::move(file));
  }
  return files;
}

base::Expected<std::map<std::string, FileStat, std::less<>>> parseNumstat(std::string_view output) {
  std::vector<std::string_view> parts = pieces(output);
  std::map<std::string, FileStat, std::less<>> stats;
  for (size_t i = 0; i < parts.size();) {
    std::string_view piece = parts[i];
    size_t tab1 = piece.find('\t');
    // A missing first tab carries npos over to tab2, so the next check covers both.
    size_t tab2 = tab1 == std::string_view::npos ? tab1 : piece.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos || piece.find('\t', tab2 + 1) != std::string_view::npos) {
      return base::fail("malformed git numstat output");
    }
    std::string_view added = piece.substr(0, tab1);
    std::string_view deleted = piece.substr(tab1 + 1, tab2 - tab1 - 1);
    std::string_view path = piece.substr(tab2 + 1);
    // An empty path field marks a rename spread over three pieces: "3\t1\t", "a", "b" is stored
    // under the new path "b", the same one parseNameStatus puts in Path.
    if (!path.empty()) {
      i += 1;
    } else {
      if (i + 2 >= parts.size()) return base::fail("malformed rename numstat output");
      path = parts[i + 2];
      i += 3;
    }
    if (auto s = ValidatePath(path); !s) return base::fail(s.error());
    FileStat stat;
    // A dash in place of a count means binary, and must be caught before parseCount, which would
    // reject it.
    if (added == "-" || deleted == "-") {
      stat.binary = true;
    } else {
      TAMBERLOW_TRY_ASSIGN(int64_t a, parseCount(added));
      TAMBERLOW_TRY_ASSIGN(int64_t d, parseCount(deleted));
      stat.additions = a;
      stat.deletions = d;
    }
    // std::less<> lets find take the view without building a string; for a repeated path the last
    // record wins.
    auto it = stats.find(path);
    if (it != stats.end()) {
      it->second = stat;
    } else {
      stats.emplace(std::string(path), stat);
    }
  }
  return stats;
}

}  // namespace tamberlow::git
