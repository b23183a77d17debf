// The context server's six read-only tools as operations of one Service: an inventory of the
// changed files, byte pages of the pull request's metadata and discussion and of each file's
// patch, bounded line ranges of a file at the pinned base or head, a fixed-string search over
// either pinned tree, and the agent's report of the files it left at preview-only coverage.
//
// Every operation first takes one call of the bundle's call budget and then ends in exactly one
// way: a result charged against the byte budget (the length of its JSON text), a result that is
// free (the omission report), or a failure (the call stays used, no bytes are charged). A
// result that would overflow the byte budget is withheld and not charged.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/analysisbundle/bundle.h"
#include "internal/analysisbundle/open.h"
#include "internal/analysiscontext/git_reader.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"

namespace tamberlow::analysiscontext {

inline const base::Error ErrCallBudgetExhausted =
    base::Error::sentinel("analysis context call budget exhausted");
inline const base::Error ErrByteBudgetExhausted =
    base::Error::sentinel("analysis context byte budget exhausted");
inline const base::Error ErrInvalidCursor =
    base::Error::sentinel("analysis context cursor is invalid");

// Page sizes that do not come from the bundle's limits.
inline constexpr int64_t kChangesPerPage = 100;
inline constexpr int64_t kMatchesPerPage = 50;
inline constexpr size_t kMaxOmissionDecisions = 100;
inline constexpr size_t kMinQueryBytes = 3;
inline constexpr size_t kMaxQueryBytes = 256;
inline constexpr size_t kMaxReasonBytes = 320;
inline constexpr size_t kMaxReasonCharacters = 240;

// --- Inputs ------------------------------------------------------------------------------

struct ListChangesInput {
  int64_t Cursor = 0;  // "cursor", optional
};

struct ReadPRContextInput {
  std::string Section;  // "section": "metadata" or "discussion"
  int64_t Cursor = 0;   // "cursor", optional
};

struct ReadDiffInput {
  std::string FileID;  // "fileId"
  int64_t Cursor = 0;  // "cursor", optional
};

struct ReadFileInput {
  std::string Path;
  std::string Revision;  // "base" or "head"
  int64_t StartLine = 0;
  int64_t EndLine = 0;
};

struct SearchInput {
  std::string Query;
  std::string Revision;  // "base" or "head"
  int64_t Cursor = 0;    // "cursor", optional
};

struct DiffOmissionInput {
  std::string FileID;
  std::string Category;
  std::string Reason;
  bool operator==(const DiffOmissionInput&) const = default;
};

struct ExplainDiffOmissionsInput {
  std::vector<DiffOmissionInput> Decisions;
};

// --- Outputs (JSON keys in field order; NextCursor / NextLine left out when 0) -------------

struct ListChangesOutput {
  analysisbundle::Repository Repository;
  analysisbundle::Revisions Revisions;
  std::vector<analysisbundle::Change> Changes;  // each diff's path and sha256 emptied
  int64_t NextCursor = 0;
  bool HasMore = false;
};

// A byte page of the pull request's metadata or discussion, or of one patch.
struct ReadChunkOutput {
  std::string Content;
  int64_t NextCursor = 0;  // byte offset of the next page
  bool HasMore = false;
  int64_t Bytes = 0;  // the page's length in bytes
};

struct ReadFileOutput {
  std::string Path;
  std::string Revision;
  int64_t StartLine = 0;
  int64_t EndLine = 0;   // the last line actually returned
  int64_t NextLine = 0;  // set when the file goes on after EndLine
  bool HasMore = false;
  std::string Content;  // the lines joined with line feeds, no final line feed
};

struct SearchOutput {
  std::vector<SearchMatch> Matches;
  int64_t NextCursor = 0;
  bool HasMore = false;
};

struct ExplainDiffOmissionsOutput {
  int64_t Recorded = 0;
  int64_t Ignored = 0;
  std::vector<DiffOmissionInput> Decisions;  // the accepted ones, trimmed, in input order
};

TAMBERLOW_JSON_DECLARE(ListChangesInput);
TAMBERLOW_JSON_DECLARE(ReadPRContextInput);
TAMBERLOW_JSON_DECLARE(ReadDiffInput);
TAMBERLOW_JSON_DECLARE(ReadFileInput);
TAMBERLOW_JSON_DECLARE(SearchInput);
TAMBERLOW_JSON_DECLARE(DiffOmissionInput);
TAMBERLOW_JSON_DECLARE(ExplainDiffOmissionsInput);
TAMBERLOW_JSON_DECLARE(ListChangesOutput);
TAMBERLOW_JSON_DECLARE(ReadChunkOutput);
TAMBERLOW_JSON_DECLARE(ReadFileOutput);
TAMBERLOW_JSON_DECLARE(SearchOutput);
TAMBERLOW_JSON_DECLARE(ExplainDiffOmissionsOutput);

// A successful result: the output record and its JSON text exactly as it is sent to the agent
// (and, for charged tools, exactly the bytes charged).
template <class T>
struct Served {
  T Output;
  std::string JSON;
};

// --- Helpers shared with the protocol layer and the tests ---------------------------------

// Compact JSON as the standard encoder writes it: "<", ">", "&", U+2028 and U+2029 inside
// strings as six-character \u escapes. The strings of every result are valid UTF-8.
std::string encodeStandard(const base::json::Value& value);

// One page of `bytes` from `cursor`: the longest valid UTF-8 prefix of the window
// [cursor, cursor + pageBytes), found by one forward pass. A cursor outside 0 … size is
// ErrInvalidCursor; a window that starts with bytes that are not UTF-8 (including a cursor
// inside a character) is "artifact page is not valid UTF-8".
base::Expected<ReadChunkOutput> page(std::string_view bytes, int64_t cursor, int64_t pageBytes);

// The length of the longest prefix of `s` that is valid UTF-8.
size_t validUTF8Prefix(std::string_view s);

// An omission reason, already trimmed: non-empty, valid UTF-8, at most 320 bytes and 240
// characters, with no control character, DEL or bidirectional control.
bool validOmissionReason(std::string_view reason);

// A search query: 3 to 256 bytes with no character below U+0020 and no U+007F.
bool validSearchQuery(std::string_view query);

// --- The service -------------------------------------------------------------------------

class Service {
 public:
  // Open (open.h) makes the one Service of the process; tests make their own over a bundle and
  // any reader.
  Service(analysisbundle::Bundle bundle, std::shared_ptr<const ObjectReader> reader);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  base::Expected<Served<ListChangesOutput>> ListChanges(const base::Context& ctx,
                                                        const ListChangesInput& in);
  base::Expected<Served<ReadChunkOutput>> ReadPRContext(const base::Context& ctx,
                                                        const ReadPRContextInput& in);
  base::Expected<Served<ReadChunkOutput>> ReadDiff(const base::Context& ctx,
                                                   const ReadDiffInput& in);
  base::Expected<Served<ReadFileOutput>> ReadFile(const base::Context& ctx,
                                                  const ReadFileInput& in);
  base::Expected<Served<SearchOutput>> SearchSnapshot(const base::Context& ctx,
                                                      const SearchInput& in);
  base::Expected<Served<ExplainDiffOmissionsOutput>> ExplainDiffOmissions(
      const base::Context& ctx, const ExplainDiffOmissionsInput& in);

  const analysisbundle::Bundle& Bundle() const { return bundle_; }
  const ObjectReader& Reader() const { return *reader_; }

  // The counters so far (calls admitted, result bytes served).
  int64_t Calls() const;
  int64_t ServedBytes() const;

 private:
  base::Status begin();
  template <class T>
  base::Expected<Served<T>> success(T output);
  template <class T>
  base::Expected<Served<T>> successMetadata(T output);
  template <class T>
  base::Expected<Served<T>> failed(const base::Error& err);

  base::Expected<ReadChunkOutput> readPage(const analysisbundle::Artifact& artifact,
                                           int64_t cursor) const;

  const analysisbundle::Bundle bundle_;
  const std::shared_ptr<const ObjectReader> reader_;
  const std::unordered_map<std::string, size_t> changeIndex_;  // change id -> position

  mutable std::mutex mu_;
  int64_t calls_ = 0;  // guarded by mu_
  int64_t bytes_ = 0;  // guarded by mu_
};

}  // namespace tamberlow::analysiscontext
