// The reviewer's own work on a session as the page sends it: the inputs of notes and draft
// comments, their limits, and the anchoring of inline comments on the diff.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/domain/records.h"

namespace tamberlow::app {

// Limits in bytes of the UTF-8 text (the messages speak of characters).
inline constexpr size_t kMaxFindingIDBytes = 200;
inline constexpr size_t kMaxDecisionNoteBytes = 20000;
inline constexpr size_t kMaxNoteBytes = 20000;
inline constexpr size_t kMaxCommentBytes = 65536;

struct NoteInput {
  std::string ID;
  std::string SessionID;
  std::string ChapterID;
  std::string Body;
  bool operator==(const NoteInput&) const = default;
};

// Every key is always written; absent line numbers as null.
struct CommentInput {
  std::string ID;
  std::string SessionID;
  std::string ChapterID;
  std::string Kind;
  std::string Body;
  std::string Path;
  std::optional<int64_t> StartLine;
  std::string StartSide;
  std::optional<int64_t> Line;
  std::string Side;
  bool operator==(const CommentInput&) const = default;
};

TAMBERLOW_JSON_DECLARE(NoteInput);
TAMBERLOW_JSON_DECLARE(CommentInput);

// Where an inline comment sits: a line on a side, and for a range its first line and side.
struct InlineAnchor {
  std::optional<int64_t> StartLine;
  std::string StartSide;
  std::optional<int64_t> Line;
  std::string Side;
  bool operator==(const InlineAnchor&) const = default;
};

// Checks the anchor against the file's diff lines (all hunks, in order): the line must appear on
// its side ("RIGHT": the new-side number, "LEFT": the old-side one), as must a range's start.
// A lone start side is dropped, a range that starts where it ends becomes a single line, and a
// range given backwards is turned round. The two ends may lie on different sides.
base::Expected<InlineAnchor> normalizeInlineDiff(const InlineAnchor& anchor,
                                                 const domain::DiffFile& diff);

}  // namespace tamberlow::app
