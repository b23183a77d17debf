/*
 * Answers requests about one bundle and its repository with JSON results, cut into pages and held
 * to a call budget and a byte budget. An operation takes its call in begin(), checks its input,
 * fills an output record from the manifest, an artifact or the reader, and hands it to success(),
 * which encodes and charges it, or to successMetadata(), which only encodes. Lists are paged by
 * position, artifacts by byte offset and files by line, and where a page ends is where the caller
 * resumes. The mutex guards just the two counters; bundle, reader pointer and index are const
 * members, read without it.
 */
#include "internal/analysiscontext/service.h"

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/domain/vocabulary.h"

namespace tamberlow::analysiscontext {

using base::json::field;
using base::json::kOmitEmpty;

namespace {

const auto kListChangesInputFields = std::make_tuple(field("cursor", &ListChangesInput::Cursor));
const auto kReadPRContextInputFields = std::make_tuple(
    field("section", &ReadPRContextInput::Section), field("cursor", &ReadPRContextInput::Cursor));
const auto kReadDiffInputFields = std::make_tuple(field("fileId", &ReadDiffInput::FileID),
                                                  field("cursor", &ReadDiffInput::Cursor));
const auto kReadFileInputFields = std::make_tuple(
    field("path", &ReadFileInput::Path), field("revision", &ReadFileInput::Revision),
    field("startLine", &ReadFileInput::StartLine), field("endLine", &ReadFileInput::EndLine));
const auto kSearchInputFields =
    std::make_tuple(field("query", &SearchInput::Query), field("revision", &SearchInput::Revision),
                    field("cursor", &SearchInput::Cursor));
const auto kDiffOmissionInputFields = std::make_tuple(
    field("fileId", &DiffOmissionInput::FileID), field("category", &DiffOmissionInput::Category),
    field("reason", &DiffOmissionInput::Reason));
const auto kExplainDiffOmissionsInputFields =
    std::make_tuple(field("decisions", &ExplainDiffOmissionsInput::Decisions));

// Leaving out a zero nextCursor loses nothing: when hasMore is true the next position is at least
// 1, so 0 can only mean that there is no next page. hasMore itself is written even when false.
const auto kListChangesOutputFields =
    std::make_tuple(field("repository", &ListChangesOutput::Repository),
                    field("revisions", &ListChangesOutput::Revisions),
                    field("changes", &ListChangesOutput::Changes),
                    field("nextCursor", &ListChangesOutput::NextCursor, kOmitEmpty),
                    field("hasMore", &ListChangesOutput::HasMore));
const auto kReadChunkOutputFields = std::make_tuple(
    field("content", &ReadChunkOutput::Content),
    field("nextCursor", &ReadChunkOutput::NextCursor, kOmitEmpty),
    field("hasMore", &ReadChunkOutput::HasMore), field("bytes", &ReadChunkOutput::Bytes));
const auto kReadFileOutputFields = std::make_tuple(
    field("path", &ReadFileOutput::Path), field("revision", &ReadFileOutput::Revision),
    field("startLine", &ReadFileOutput::StartLine), field("endLine", &ReadFileOutput::EndLine),
    field("nextLine", &ReadFileOutput::NextLine, kOmitEmpty),
    field("hasMore", &ReadFileOutput::HasMore), field("content", &ReadFileOutput::Content));
const auto kSearchOutputFields =
    std::make_tuple(field("matches", &SearchOutput::Matches),
                    field("nextCursor", &SearchOutput::NextCursor, kOmitEmpty),
                    field("hasMore", &SearchOutput::HasMore));
const auto kExplainDiffOmissionsOutputFields =
    std::make_tuple(field("recorded", &ExplainDiffOmissionsOutput::Recorded),
                    field("ignored", &ExplainDiffOmissionsOutput::Ignored),
                    field("decisions", &ExplainDiffOmissionsOutput::Decisions));

const base::Error ErrSection("section must be metadata or discussion");

// Maps each change ID to its position in m.Changes. emplace keeps an existing entry, so the first
// of two equal IDs wins. The constructor passes bundle_, not its moved-from parameter; this works
// because bundle_ is declared before changeIndex_ and so is initialized first.
std::unordered_map<std::string, size_t> indexChanges(const analysisbundle::Manifest& m) {
  std::unordered_map<std::string, size_t> index;
  index.reserve(m.Changes.size());
  for (size_t i = 0; i < m.Changes.size(); ++i) index.emplace(m.Changes[i].ID, i);
  return index;
}

bool validRevision(std::string_view r) {
  return r == domain::RevisionBase || r == domain::RevisionHead;
}

// The Unicode marks, embeddings, overrides and isolates that change the direction of displayed
// text. They are invisible and could make a reason read differently from its stored order.
bool bidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

// These stand outside the unnamed namespace because the header declares their counterparts in the
// enclosing one, and below the field tables because they name them.
TAMBERLOW_JSON_DEFINE(ListChangesInput, kListChangesInputFields)
TAMBERLOW_JSON_DEFINE(ReadPRContextInput, kReadPRContextInputFields)
TAMBERLOW_JSON_DEFINE(ReadDiffInput, kReadDiffInputFields)
TAMBERLOW_JSON_DEFINE(ReadFileInput, kReadFileInputFields)
TAMBERLOW_JSON_DEFINE(SearchInput, kSearchInputFields)
TAMBERLOW_JSON_DEFINE(DiffOmissionInput, kDiffOmissionInputFields)
TAMBERLOW_JSON_DEFINE(ExplainDiffOmissionsInput, kExplainDiffOmissionsInputFields)
TAMBERLOW_JSON_DEFINE(ListChangesOutput, kListChangesOutputFields)
TAMBERLOW_JSON_DEFINE(ReadChunkOutput, kReadChunkOutputFields)
TAMBERLOW_JSON_DEFINE(ReadFileOutput, kReadFileOutputFields)
TAMBERLOW_JSON_DEFINE(SearchOutput, kSearchOutputFields)
TAMBERLOW_JSON_DEFINE(ExplainDiffOmissionsOutput, kExplainDiffOmissionsOutputFields)

// --- Helpers -----------------------------------------------------------------------------

std::string encodeStandard(const base::json::Value& value) {
  // The characters escaped here never stand outside a string in JSON text, so the escapes can
  // be applied to the compact text as a whole.
  const std::string compact = base::json::dump(value);
  std::string out;
  // The extra sixteenth is only headroom for escapes: an escaped ASCII character grows from one
  // byte to six. The string still grows by itself if that is too little.
  out.reserve(compact.size() + compact.size() / 16);
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      default:
        break;
    }
    // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. The length test comes first so
    // that a lead byte near the end is not read past, and i += 2 plus the loop's own step skips
    // all three bytes.
    if (c == '\xE2' && i + 2 < compact.size() && compact[i + 1] == '\x80' &&
        (compact[i + 2] == '\xA8' || compact[i + 2] == '\xA9')) {
      out += compact[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

size_t validUTF8Prefix(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      ++pos;
      continue;
    }
    base::Rune r = base::decodeRune(s, pos);
    // The value alone does not prove an error, since the replacement character may itself be
    // properly encoded in the text, in more than one byte. Size 1 is what marks a failed decode.
    // For the bytes 61 E2 82, a character cut short after "a", the result is 1.
    if (r.value == base::kRuneError && r.size == 1) break;  // invalid or cut off
    pos += r.size;
  }
  return pos;
}

base::Expected<ReadChunkOutput> page(std::string_view bytes, int64_t cursor, int64_t pageBytes) {
  const int64_t size = static_cast<int64_t>(bytes.size());
  // Must precede the subtraction and substr below, which rely on a cursor within the text. A
  // cursor equal to size is accepted and gives an empty final page.
  if (cursor < 0 || cursor > size) return base::fail(ErrInvalidCursor);
  const int64_t window = std::min(pageBytes, size - cursor);
  const std::string_view w = bytes.substr(static_cast<size_t>(cursor), static_cast<size_t>(window));
  const int64_t valid = static_cast<int64_t>(validUTF8Prefix(w));
  // Without this, an empty page would name its own cursor as the next one and the caller would
  // never advance. It also catches a pageBytes too small for the first character.
  if (valid == 0 && cursor < size) return base::fail("artifact page is not valid UTF-8");
  ReadChunkOutput out;
  out.Content = std::string(w.substr(0, static_cast<size_t>(valid)));
  out.Bytes = valid;
  // A character split by the window is left for the next page. With pageBytes 3 and the seven
  // bytes of "h€llo", the pages are "h" (next 1), "€" (next 4) and "llo" (no next).
  const int64_t end = cursor + valid;
  out.HasMore = end < size;
  if (out.HasMore) out.NextCursor = end;
  return out;
}

bool validOmissionReason(std::string_view reason) {
  // Validity is settled before the loop so that it can step by whole characters. Both limits
  // matter: 241 ASCII letters pass the byte limit but fail the character count, while 107
  // three-byte characters make 321 bytes and fail here.
  if (reason.empty() || reason.size() > kMaxReasonBytes || !base::validUTF8(reason)) return false;
  size_t characters = 0;
  for (size_t pos = 0; pos < reason.size();) {
    base::Rune r = base::decodeRune(reason, pos);
    if (r.value < 0x20 || r.value == 0x7F || bidiControl(r.value)) return false;
    pos += r.size;
    ++characters;
  }
  return characters <= kMaxReasonCharacters;
}

bool validSearchQuery(std::string_view query) {
  if (query.size() < kMinQueryBytes || query.size() > kMaxQueryBytes) return false;
  return std::none_of(query.begin(), query.end(), [](char c) {
    // Where plain char is signed, bytes from 0x80 up are negative and would count as below 0x20,
    // rejecting all non-ASCII queries. The cast prevents that. Line feeds are refused, so a query
    // stays within one line.
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// --- The service -------------------------------------------------------------------------

Service::Service(analysisbundle::Bundle bundle, std::shared_ptr<const ObjectReader> reader)
    : bundle_(std::move(bundle)),
      reader_(std::move(reader)),
      changeIndex_(indexChanges(bundle_.Manifest())) {}

// Includes calls that later failed, but not those begin() refused. Calls() and ServedBytes() lock
// separately, so under concurrent use the two values may come from different moments.
int64_t Service::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int64_t Service::ServedBytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

// Test and increment share one lock, so two threads cannot both take the last call. With MaxCalls
// 5, the sixth attempt fails and calls_ stays at 5.
base::Status Service::begin() {
  std::lock_guard lock(mu_);
  if (calls_ >= bundle_.Manifest().Limits.MaxCalls) return base::fail(ErrCallBudgetExhausted);
  ++calls_;
  return {};
}

// Encoding happens before the lock is taken, so other threads wait only for the check and the
// addition, which must stay together. The limit is inclusive: with 900 of 1000 bytes used, a
// 100-byte result passes and a 101-byte one is refused. A refusal leaves bytes_ alone, so a
// smaller result may still fit later.
template <class T>
base::Expected<Served<T>> Service::success(T output) {
  std::string text = encodeStandard(base::json::toValue(output));
  const int64_t length = static_cast<int64_t>(text.size());
  std::lock_guard lock(mu_);
  if (bytes_ + length > bundle_.Manifest().Limits.MaxServedBytes) {
    return base::fail(ErrByteBudgetExhausted);
  }
  bytes_ += length;
  return Served<T>{std::move(output), std::move(text)};
}

// Does not look at the byte counter, so such a result is still delivered when the byte budget is
// spent.
template <class T>
base::Expected<Served<T>> Service::successMetadata(T output) {
  std::string text = encodeStandard(base::json::toValue(output));
  return Served<T>{std::move(output), std::move(text)};
}

// T cannot be deduced from the error, so callers name it. Failures of begin() bypass this
// function, because no call was counted for them.
template <class T>
base::Expected<Served<T>> Service::failed(const base::Error& err) {
  // The call stays counted; nothing is charged.
  return base::fail(err);
}

// Reads the artifact anew for each page and cuts it in memory. page() copies its part into the
// result, so the local buffer may go away on return.
base::Expected<ReadChunkOutput> Service::readPage(const analysisbundle::Artifact& artifact,
                                                  int64_t cursor) const {
  TAMBERLOW_TRY_ASSIGN(std::string bytes, bundle_.ReadArtifact(artifact));
  return page(bytes, cursor, bundle_.Manifest().Limits.PageBytes);
}

base::Expected<Served<ListChangesOutput>> Service::ListChanges(const base::Context&,
                                                               const ListChangesInput& in) {
  if (auto s = begin(); !s) return base::fail(s.error());
  const analysisbundle::Manifest& m = bundle_.Manifest();
  const int64_t total = static_cast<int64_t>(m.Changes.size());
  if (in.Cursor < 0 || in.Cursor > total) return failed<ListChangesOutput>(ErrInvalidCursor);
  // The cursor is already known to be within 0 and total, so the sum stays small. With 250 changes
  // the pages hold 100, 100 and 50, and cursor 250 gives an empty page.
  const int64_t end = std::min(total, in.Cursor + kChangesPerPage);
  ListChangesOutput out;
  out.Repository = m.Repository;
  out.Revisions = m.Revisions;
  out.Changes.reserve(static_cast<size_t>(end - in.Cursor));
  for (int64_t i = in.Cursor; i < end; ++i) {
    // A copy, because the manifest must keep the artifact details that ReadDiff passes on to read
    // the patch.
    analysisbundle::Change c = m.Changes[static_cast<size_t>(i)];
    c.Diff.Path.clear();
    c.Diff.SHA256.clear();
    out.Changes.push_back(std::move(c));
  }
  out.HasMore = end < total;
  if (out.HasMore) out.NextCursor = end;
  return success(std::move(out));
}

base::Expected<Served<ReadChunkOutput>> Service::ReadPRContext(const base::Context&,
                                                               const ReadPRContextInput& in) {
  if (auto s = begin(); !s) return base::fail(s.error());
  const analysisbundle::Manifest& m = bundle_.Manifest();
  const analysisbundle::Artifact* artifact = nullptr;
  if (in.Section == "metadata") {
    artifact = &m.Metadata;
  } else if (in.Section == "discussion") {
    artifact = &m.Discussion;
  } else {
    return failed<ReadChunkOutput>(ErrSection);
  }
  base::Expected<ReadChunkOutput> out = readPage(*artifact, in.Cursor);
  if (!out) return failed<ReadChunkOutput>(out.error());
  return success(std::move(*out));
}

base::Expected<Served<ReadChunkOutput>> Service::ReadDiff(const base::Context&,
                                                          const ReadDiffInput& in) {
  if (auto s = begin(); !s) return base::fail(s.error());
  // The ID is matched exactly as given; unlike ExplainDiffOmissions, nothing is trimmed.
  auto it = changeIndex_.find(in.FileID);
  if (it == changeIndex_.end()) {
    return failed<ReadChunkOutput>(base::Error("unknown changed-file identifier"));
  }
  base::Expected<ReadChunkOutput> out =
      readPage(bundle_.Manifest().Changes[it->second].Diff, in.Cursor);
  if (!out) return failed<ReadChunkOutput>(out.error());
  return success(std::move(*out));
}

base::Expected<Served<ReadFileOutput>> Service::ReadFile(const base::Context& ctx,
                                                         const ReadFileInput& in) {
  if (auto s = begin(); !s) return base::fail(s.error());
  const analysisbundle::Limits& limits = bundle_.Manifest().Limits;
  // Rejects a bad range before the reader is used. The order of the tests keeps the subtraction
  // from overflowing. Both ends count, so 10 to 19 is ten lines. An EndLine beyond the end of the
  // file is allowed and clamped later.
  if (!validRevision(in.Revision) || in.StartLine < 1 || in.EndLine < in.StartLine ||
      in.EndLine - in.StartLine + 1 > limits.FileRangeLines) {
    return failed<ReadFileOutput>(base::Error("invalid or unbounded file range"));
  }
  base::Expected<FileText> file = reader_->ReadFile(ctx, in.Revision, in.Path);
  if (!file) return failed<ReadFileOutput>(file.error());
  if (file->Binary) {
    return failed<ReadFileOutput>(base::Error("binary repository file cannot be read as text"));
  }
  const std::string& text = file->Text;

  // Line starts, up to the last line the range may take; a final line feed starts no line and
  // an empty file has one empty line.
  std::vector<size_t> starts{0};
  size_t totalLines = 1;
  for (size_t pos = text.find('\n'); pos != std::string::npos; pos = text.find('\n', pos + 1)) {
    if (pos + 1 == text.size()) break;
    ++totalLines;
    // totalLines counts the whole file, but starts stops at EndLine + 1 entries. The extra one is
    // needed because a line's end is found from the start of the next. For "a\nb\nc\n" and EndLine
    // 2, starts is 0, 2, 4 and totalLines is 3.
    if (static_cast<int64_t>(starts.size()) <= in.EndLine) starts.push_back(pos + 1);
  }
  const int64_t n = static_cast<int64_t>(totalLines);
  // Also guards the lookup of starts[StartLine - 1] below.
  if (in.StartLine > n) {
    return failed<ReadFileOutput>(base::Error("file range starts beyond end of file"));
  }
  auto lineEnd = [&](int64_t line) -> size_t {  // 1-based line; end without its line feed
    if (line < n) return starts[static_cast<size_t>(line)] - 1;
    return !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
  };
  const int64_t last = std::min(in.EndLine, n);
  const size_t from = starts[static_cast<size_t>(in.StartLine - 1)];
  int64_t taken = in.StartLine - 1;
  for (int64_t line = in.StartLine; line <= last; ++line) {
    if (static_cast<int64_t>(lineEnd(line) - from) > limits.PageBytes) break;
    taken = line;
  }
  // taken began one before StartLine, so this means that not even the first line fitted. An empty
  // result would send the caller back to the same line.
  if (taken < in.StartLine) {
    return failed<ReadFileOutput>(
        base::Error("a single source line exceeds the context page limit"));
  }
  ReadFileOutput out;
  out.Path = in.Path;
  out.Revision = in.Revision;
  out.StartLine = in.StartLine;
  out.EndLine = taken;
  out.HasMore = taken < n;
  if (out.HasMore) out.NextLine = taken + 1;
  out.Content = text.substr(from, lineEnd(taken) - from);
  return success(std::move(out));
}

base::Expected<Served<SearchOutput>> Service::SearchSnapshot(const base::Context& ctx,
                                                             const SearchInput& in) {
  if (auto s = begin(); !s) return base::fail(s.error());
  if (!validRevision(in.Revision) || !validSearchQuery(in.Query)) {
    return failed<SearchOutput>(base::Error("invalid fixed-string search query"));
  }
  // The search runs again for each page and the cursor is a position in its list, so pages fit
  // together only if the reader repeats the same order. The cursor can be checked only afterwards,
  // once the list's length is known.
  base::Expected<std::vector<SearchMatch>> matches = reader_->Search(ctx, in.Revision, in.Query);
  if (!matches) return failed<SearchOutput>(matches.error());
  const int64_t total = static_cast<int64_t>(matches->size());
  if (in.Cursor < 0 || in.Cursor > total) return failed<SearchOutput>(ErrInvalidCursor);
  const int64_t end = std::min(total, in.Cursor + kMatchesPerPage);
  SearchOutput out;
  out.Matches.assign(std::make_move_iterator(matches->begin() + in.Cursor),
                     std::make_move_iterator(matches->begin() + end));
  out.HasMore = end < total;
  if (out.HasMore) out.NextCursor = end;
  return success(std::move(out));
}

base::Expected<Served<ExplainDiffOmissionsOutput>> Service::ExplainDiffOmissions(
    const base::Context&, const ExplainDiffOmissionsInput& in) {
  if (auto s = begin(); !s) return base::fail(s.error());
  // An empty or oversized batch fails as a whole, whereas a bad entry within an accepted batch is
  // merely counted as ignored.
  if (in.Decisions.empty() || in.Decisions.size() > kMaxOmissionDecisions) {
    return failed<ExplainDiffOmissionsOutput>(
        base::Error("one to 100 omission decisions are required"));
  }
  ExplainDiffOmissionsOutput out;
  std::vector<std::string> claimed;  // at most 100 entries
  for (const DiffOmissionInput& d : in.Decisions) {
    // Trimming comes before the duplicate test, so " f1 " and "f1" are the same file.
    DiffOmissionInput t{.FileID = std::string(base::trimSpace(d.FileID)),
                        .Category = std::string(base::trimSpace(d.Category)),
                        .Reason = std::string(base::trimSpace(d.Reason))};
    // The first decision for a file claims it, accepted or not.
    if (std::find(claimed.begin(), claimed.end(), t.FileID) != claimed.end()) continue;
    claimed.push_back(t.FileID);
    if (!changeIndex_.contains(t.FileID) || !domain::ValidDiffOmissionCategory(t.Category) ||
        !validOmissionReason(t.Reason)) {
      continue;
    }
    out.Decisions.push_back(std::move(t));
  }
  out.Recorded = static_cast<int64_t>(out.Decisions.size());
  // Covers duplicates and rejected entries alike. For f1 with a bad category, f1 again but valid,
  // and a valid f2, Recorded is 1 and Ignored is 2. The Service stores none of this, so a later
  // call starts with no files claimed.
  out.Ignored = static_cast<int64_t>(in.Decisions.size()) - out.Recorded;
  return successMetadata(std::move(out));
}

}  // namespace tamberlow::analysiscontext
