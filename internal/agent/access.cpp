/*
 * Turns the JSON of each context-tool call into checked accounting. Record reads arguments and
 * result through the loose helpers in detail, checks file IDs against the manifest, and fills the
 * tables of listed files, read ranges and accepted decisions before it appends the access itself.
 * Coverage later walks the manifest and classes every file from those tables as read, previewed or
 * unseen. Omission decisions count only for files that an earlier list_changes result named, so
 * the order of calls matters. ContextActivityMessage uses the same helpers but keeps no state.
 */
#include "internal/agent/access.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "internal/agent/access_internal.h"
#include "internal/base/text.h"
#include "internal/domain/vocabulary.h"

namespace tamberlow::agent {

namespace detail {

namespace {

// Text the model wrote is parsed within the shared nesting bound: deeper text reads as none.
std::optional<Value> parseLoose(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  base::Expected<Value> v = base::json::parse(bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The parsed content of a string value that holds JSON, as jsonValue reads it.
std::optional<Value> stringContent(const Value& v) {
  return jsonValue(v.get_ref<const std::string&>());
}

// The search behind nestedValue and nestedStringMember, with its own stack so that deeply
// nested input cannot exhaust the task's stack.
const Value* search(const Value& root, const std::string& key, bool stringsOnly,
                    std::deque<Value>& arena) {
  std::vector<const Value*> stack{&root};
  while (!stack.empty()) {
    const Value* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      auto it = v->find(key);
      if (it != v->end()) {
        // With stringsOnly, a null member does not end the search of its object; without it,
        // {"bytes":null,"inner":{"bytes":9}} finds nothing, because continue skips the siblings
        // too.
        if (!stringsOnly) {
          if (it->is_null()) continue;
          return &*it;
        }
        // A member of another type falls through and is pushed with its siblings, so text deeper
        // inside it can still be found.
        if (it->is_string()) return &*it;
      }
      // Members are searched in their order: push them last first.
      std::vector<const Value*> members;
      members.reserve(v->size());
      for (const auto& member : *v) members.push_back(&member);
      for (auto m = members.rbegin(); m != members.rend(); ++m) stack.push_back(*m);
    } else if (v->is_array()) {
      for (auto e = v->rbegin(); e != v->rend(); ++e) stack.push_back(&*e);
    } else if (v->is_string()) {
      // Text such as "12" parses to a number, which has nothing to search and is dropped. Strings
      // inside parsed content are shorter than the text they came from, so repeated unwrapping
      // ends.
      if (std::optional<Value> parsed = stringContent(*v)) {
        // A deque keeps its elements in place when it grows at the end; a vector could move them
        // and leave the stacked pointers and the result dangling.
        arena.push_back(std::move(*parsed));
        stack.push_back(&arena.back());
      }
    }
  }
  return nullptr;
}

}  // namespace

// Unwraps one layer at most: a quoted "[1]" becomes an array, while a quoted plain word, or an
// empty string, stays a string because its content does not parse.
std::optional<Value> jsonValue(std::string_view bytes) {
  std::optional<Value> v = parseLoose(bytes);
  if (v && v->is_string()) {
    if (std::optional<Value> inner = parseLoose(v->get_ref<const std::string&>())) {
      return inner;
    }
  }
  return v;
}

Value jsonObject(std::optional<Value> value) {
  if (value && value->is_object()) return std::move(*value);
  return Value::object();
}

std::string jsonString(const Value& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

int64_t truncateToInt64(double d) {
  // 2^63 is exactly representable; every double in [-2^63, 2^63) truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  // Written as a negation so that NaN, which fails both comparisons, takes this return and never
  // reaches the cast.
  if (!(d >= -kLimit && d < kLimit)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

namespace {
// Accepts null so that a search result can be passed on unchecked. Integers go through double too:
// 9223372036854775807 rounds up to 2^63 and so comes back as the most negative value.
int64_t numberValue(const Value* v) {
  if (v == nullptr || !v->is_number()) return 0;
  return truncateToInt64(v->get<double>());
}
}  // namespace

int64_t jsonInt(const Value& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(std::string(key));
  if (it == object.end()) return 0;
  return numberValue(&*it);
}

const Value* nestedValue(const Value& root, std::string_view key, std::deque<Value>& arena) {
  return search(root, std::string(key), false, arena);
}

const Value* nestedStringMember(const Value& root, std::string_view key, std::deque<Value>& arena) {
  return search(root, std::string(key), true, arena);
}

int64_t nestedInt(const std::optional<Value>& root, std::string_view key) {
  if (!root) return 0;
  std::deque<Value> arena;
  return numberValue(nestedValue(*root, key, arena));
}

// Stops at the first non-null member of that name: when that is a list, the result is empty even
// if a string of the same name follows.
std::string nestedString(const std::optional<Value>& root, std::string_view key) {
  if (!root) return {};
  std::deque<Value> arena;
  const Value* v = nestedValue(*root, key, arena);
  if (v == nullptr || !v->is_string()) return {};
  return v->get<std::string>();
}

const Value& nestedArray(const std::optional<Value>& root, std::string_view key,
                         std::deque<Value>& arena) {
  static const Value empty = Value::array();
  if (!root) return empty;
  const Value* v = nestedValue(*root, key, arena);
  if (v == nullptr || !v->is_array()) return empty;
  return *v;
}

std::string nestedStringValue(const std::optional<Value>& root, std::string_view key) {
  if (!root) return {};
  std::deque<Value> arena;
  const Value* v = nestedStringMember(*root, key, arena);
  if (v == nullptr) return {};
  return v->get<std::string>();
}

bool isBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

bool validOmissionReason(std::string_view reason) {
  // Both limits matter: 240 two-byte characters make 480 bytes and fail here, while 241 ASCII
  // characters pass here and fail the count below. Validity comes first so that the loop decodes
  // only well-formed text.
  if (reason.empty() || reason.size() > 320 || !base::validUTF8(reason)) return false;
  size_t chars = 0;
  for (size_t i = 0; i < reason.size();) {
    base::Rune r = base::decodeRune(reason, i);
    if (r.value < 0x20 || r.value == 0x7F || isBidiControl(r.value)) return false;
    ++chars;
    i += r.size;
  }
  return chars <= 240;
}

std::string safeActivityPath(std::string_view path) {
  std::string_view p = base::trimSpace(path);
  if (p.empty()) return {};
  size_t chars = 0;
  size_t cut = 0;  // byte length of the first 159 characters
  for (size_t i = 0; i < p.size();) {
    base::Rune r = base::decodeRune(p, i);
    // Bidirectional controls would reorder the progress text around the path.
    if (r.value < 0x20 || r.value == 0x7F || isBidiControl(r.value)) return {};
    i += r.size;
    // The loop goes on after the cut is set, so a control character in the dropped tail still
    // empties the result. With 161 characters the output is 159 plus the ellipsis, 160 in all.
    if (++chars == 159) cut = i;
  }
  if (chars <= 160) return std::string(p);
  return std::string(p.substr(0, cut)) + "\u2026";
}

}  // namespace detail

using detail::jsonInt;
using detail::jsonObject;
using detail::jsonString;
using detail::jsonValue;
using detail::Value;

namespace {

constexpr std::string_view kListChanges = "list_changes";
constexpr std::string_view kReadPRContext = "read_pr_context";
constexpr std::string_view kReadDiff = "read_diff";
constexpr std::string_view kReadFile = "read_file";
constexpr std::string_view kSearchSnapshot = "search_snapshot";
constexpr std::string_view kExplainDiffOmissions = "explain_diff_omissions";

// Built once from the ordered list, so the two cannot differ. std::less<> lets contains take a
// string_view without making a string.
const std::set<std::string, std::less<>>& approvedSet() {
  static const std::set<std::string, std::less<>> set(ApprovedContextTools().begin(),
                                                      ApprovedContextTools().end());
  return set;
}

constexpr size_t kMaxDecisions = 100;

}  // namespace

// A name added here passes the check at once, but without a branch of its own Record would store
// only its kind and time, and ContextActivityMessage would give it the closing text meant for
// explain_diff_omissions.
const std::vector<std::string>& ApprovedContextTools() {
  static const std::vector<std::string> tools = {
      std::string(kListChanges), std::string(kReadPRContext),  std::string(kReadDiff),
      std::string(kReadFile),    std::string(kSearchSnapshot), std::string(kExplainDiffOmissions)};
  return tools;
}

bool IsAllowedContextTool(std::string_view name) { return approvedSet().contains(name); }

AccessTracker::AccessTracker(analysisbundle::Manifest manifest, std::shared_ptr<base::Clock> clock)
    : manifest_(std::move(manifest)), clock_(clock ? std::move(clock) : base::systemClock()) {
  for (size_t i = 0; i < manifest_.Changes.size(); ++i) {
    index_.emplace(manifest_.Changes[i].ID, i);  // the first of a repeated ID stays
  }
}

const analysisbundle::Change* AccessTracker::change(std::string_view id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return nullptr;
  return &manifest_.Changes[it->second];
}

// The access is appended at the very end, so every early return, error or silent drop, leaves no
// access behind.
base::Status AccessTracker::Record(std::string_view tool, std::string_view arguments,
                                   std::string_view result) {
  if (!IsAllowedContextTool(tool)) {
    return base::fail(fmt::format("unapproved context tool {}", base::quote(tool)));
  }
  const Value args = jsonObject(jsonValue(arguments));
  const std::optional<Value> res = jsonValue(result);
  std::deque<Value> arena;  // contents parsed out of strings while searching `res`
  domain::ContextAccess access;
  access.Kind = std::string(tool);
  access.At = clock_->now().utc();

  if (tool == kReadDiff) {
    std::string fileID = jsonString(args, "fileId");
    const analysisbundle::Change* c = change(fileID);
    if (c == nullptr) return base::fail("context event referenced an unknown changed file");
    const int64_t cursor = jsonInt(args, "cursor");
    // A missing count or cursor reads as 0; a number outside 64 bits reads as negative and is
    // refused below.
    const int64_t returned = detail::nestedInt(res, "bytes");
    const int64_t size = c->Diff.Bytes;
    if (cursor < 0 || returned < 0 || cursor > size) {
      return base::fail("context event contained an invalid diff range");
    }
    // Done even when no bytes follow: Coverage needs it to tell a file read at its end, or one
    // with an empty patch, from an unread one.
    diffRead_.insert(fileID);
    // Written so that no sum can overflow: cursor <= size here.
    const int64_t end = returned >= size - cursor ? size : cursor + returned;
    if (cursor < end) ranges_[fileID].push_back(Range{cursor, end});
    access.Path = c->Path;
    access.Bytes = end - cursor;
  } else if (tool == kReadFile) {
    access.Path = jsonString(args, "path");
    access.Revision = jsonString(args, "revision");
    access.StartLine = jsonInt(args, "startLine");
    access.EndLine = detail::nestedInt(res, "endLine");
    // The result's end line wins; 0 there means none was found, and the requested one is used.
    if (access.EndLine == 0) access.EndLine = jsonInt(args, "endLine");
    // The first string-valued "content": an envelope may also hold a "content" list.
    access.Bytes = static_cast<int64_t>(detail::nestedStringValue(res, "content").size());
  } else if (tool == kListChanges) {
    access.Bytes = static_cast<int64_t>(result.size());
    for (const Value& element : detail::nestedArray(res, "changes", arena)) {
      if (!element.is_object()) continue;
      std::string id = jsonString(element, "id");
      if (change(id) == nullptr) {
        return base::fail("context event inventoried an unknown changed file");
      }
      // Inserted one by one: when a later ID is unknown the call fails, yet the earlier ones stay
      // listed.
      listed_.insert(std::move(id));
    }
  } else if (tool == kReadPRContext) {
    access.Path = jsonString(args, "section");
    access.Bytes = detail::nestedInt(res, "bytes");
  } else if (tool == kSearchSnapshot) {
    access.Revision = jsonString(args, "revision");
    access.Bytes = static_cast<int64_t>(result.size());
  } else if (tool == kExplainDiffOmissions) {
    // The server's answer holds only the decisions it accepted, trimmed; anything else in it
    // that does not hold drops the whole call.
    const Value& list = detail::nestedArray(res, "decisions", arena);
    const size_t n = list.size();
    if (n == 0 || n > kMaxDecisions ||
        static_cast<int64_t>(n) != detail::nestedInt(res, "recorded")) {
      return {};
    }
    // Decisions wait here until the whole list has passed; decisions_ is untouched if one of them
    // fails.
    std::vector<std::pair<std::string, domain::DiffOmissionDecision>> noted;
    std::set<std::string, std::less<>> seen;
    for (const Value& element : list) {
      if (!element.is_object()) return {};
      std::string id = jsonString(element, "fileId");
      const analysisbundle::Change* c = change(id);
      if (c == nullptr || !listed_.contains(id) || seen.contains(id)) return {};
      seen.insert(id);
      std::string category = jsonString(element, "category");
      if (!domain::ValidDiffOmissionCategory(category)) return {};
      // Trimmed before the check, so the limits apply to the text that is kept.
      std::string reason(base::trimSpace(jsonString(element, "reason")));
      if (!detail::validOmissionReason(reason)) return {};
      noted.emplace_back(std::move(id), domain::DiffOmissionDecision{c->Path, std::move(category),
                                                                     std::move(reason)});
    }
    for (auto& [id, decision] : noted) decisions_[id] = std::move(decision);
  }

  accesses_.push_back(std::move(access));
  return {};
}

domain::AnalysisCoverage AccessTracker::Coverage() const {
  domain::AnalysisCoverage cov;
  cov.ChangedFilesTotal = static_cast<int64_t>(manifest_.Changes.size());
  // Left null when nothing was recorded, whereas the three path lists are marked filled so that
  // empty ones encode as [] and not null.
  if (!accesses_.empty()) cov.Accesses = base::List<domain::ContextAccess>(accesses_);
  cov.OmittedPaths.markFilled();
  cov.PreviewedPaths.markFilled();
  cov.UnseenPaths.markFilled();

  for (const analysisbundle::Change& c : manifest_.Changes) {
    cov.DiffBytesTotal += c.Diff.Bytes;
    if (diffRead_.contains(c.ID)) {
      std::vector<Range> sorted;
      if (auto it = ranges_.find(c.ID); it != ranges_.end()) sorted = it->second;
      cov.Segments += static_cast<int64_t>(sorted.size());
      // The sweep below needs ascending starts; a copy is sorted because the table keeps call
      // order.
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const Range& a, const Range& b) { return a.Start < b.Start; });
      int64_t furthest = 0;
      int64_t read = 0;
      // Counts the union: [0,400), [200,600) and [900,1000) add 400, 200 and 100, giving 700. A
      // range wholly inside what was covered adds nothing.
      for (const Range& r : sorted) {
        int64_t from = std::max(r.Start, furthest);
        if (r.End > from) {
          read += r.End - from;
          furthest = r.End;
        }
      }
      cov.DiffBytesRead += read;
      // An empty patch is complete after one read, since 0 >= 0.
      if (read >= c.Diff.Bytes) {
        ++cov.DiffFilesFullyRead;
      } else {
        ++cov.DiffFilesPartiallyRead;
      }
      // A read file skips the lists below, which also hides any decision noted for it.
      continue;
    }
    ++cov.DiffFilesUnread;
    cov.OmittedPaths.push_back(c.Path);
    if (listed_.contains(c.ID)) {
      ++cov.DiffFilesPreviewed;
      cov.PreviewedPaths.push_back(c.Path);
      if (auto it = decisions_.find(c.ID); it != decisions_.end()) {
        cov.PreviewDecisions.push_back(it->second);
      }
    } else {
      ++cov.DiffFilesUnseen;
      cov.UnseenPaths.push_back(c.Path);
    }
  }
  return cov;
}

std::string ContextActivityMessage(std::string_view tool, std::string_view arguments,
                                   const analysisbundle::Manifest& manifest) {
  if (!IsAllowedContextTool(tool)) return {};
  const Value args = jsonObject(jsonValue(arguments));
  if (tool == kListChanges) return "Listing changed files";
  if (tool == kReadPRContext) {
    std::string section = jsonString(args, "section");
    if (section == "metadata") return "Reading pull request metadata";
    if (section == "discussion") return "Reading pull request discussion";
    return "Reading pull request context";
  }
  if (tool == kReadDiff) {
    std::string fileID = jsonString(args, "fileId");
    for (const analysisbundle::Change& c : manifest.Changes) {
      if (c.ID != fileID) continue;
      std::string shown = detail::safeActivityPath(c.Path);
      if (!shown.empty()) return "Reading diff for " + shown;
      break;
    }
    return "Reading a changed-file diff";
  }
  if (tool == kReadFile) {
    std::string shown = detail::safeActivityPath(jsonString(args, "path"));
    int64_t start = jsonInt(args, "startLine");
    int64_t end = jsonInt(args, "endLine");
    // Missing or non-numeric lines read as 0, so start > 0 also filters those out.
    if (!shown.empty() && start > 0 && end >= start) {
      return fmt::format("Reading {} lines {}\u2013{}", shown, start, end);
    }
    if (!shown.empty()) return "Reading " + shown;
    return "Reading a repository file";
  }
  if (tool == kSearchSnapshot) {
    std::string revision = jsonString(args, "revision");
    if (revision == domain::RevisionBase || revision == domain::RevisionHead) {
      return "Searching the " + revision + " repository snapshot";
    }
    return "Searching the repository snapshot";
  }
  // Only explain_diff_omissions gets here; the other five names have returned above.
  return "Recording preview-only decisions";
}

}  // namespace tamberlow::agent
