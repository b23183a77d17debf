// The patch parser: git's unified diff, cut into its file sections and read into hunks of
// numbered lines.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/domain/records.h"

namespace tamberlow::git {

// One file's section of git's patch output: a "diff --git " line and everything up to the next
// one. Text before the first such line (git never prints any) is a section of its own that
// names no paths. `Text` points into the patch it was cut from.
struct PatchSection {
  std::string_view Text;
  // The paths the section's header names, without git's "a/" and "b/" prefixes and quoting;
  // both equal for a section that is not a rename or copy. Empty unless Known.
  std::string OldPath;
  std::string NewPath;
  bool Known = false;   // the header names its paths unambiguously
  bool Moved = false;   // a rename or copy ("rename from"/"copy from" in the header)
  bool Binary = false;  // git's own binary line in the header (see ParsePatch)
};

// Cuts git's patch output into its file sections, in git's order. A line that starts with
// "diff --git " can only be a section's first line: every line of a hunk starts with " ", "+",
// "-" or "\". Linear in the patch; pure.
std::vector<PatchSection> SplitPatch(std::string_view patch);

// The sections that belong to `file`: those whose old or new path is exactly the file's path or
// its previous path (when it has one), concatenated in git's order. A pathspec also matches the
// paths below a folder of that name, and git prints a change of type (file, symbolic link,
// submodule) as a deletion and a creation, so one file's diff may hold several sections, some
// of them another path's.
std::string FilePatch(const std::vector<PatchSection>& sections, const domain::ChangedFile& file);

// The sections of one diff of a whole range, by path, to answer each changed file of the range
// from them instead of running a diff per file. The text the sections point into must outlive
// it.
class RangePatch {
 public:
  explicit RangePatch(std::vector<PatchSection> sections);

  // The text that FilePatch gives for `file` from a diff of the file's own paths, when this
  // range's sections tell it for certain: every section names its paths; a renamed file has
  // exactly one section, the rename from its previous path; any other file has one or more
  // sections, none of them a rename or copy; and no section names a path below the file's
  // paths (the file's own pathspec would take those in, and git's rename detection within it
  // could pair differently than within the whole range). Otherwise nullopt.
  std::optional<std::string> filePatch(const domain::ChangedFile& file) const;

 private:
  bool hasPathBelow(const std::string& folder) const;

  std::vector<PatchSection> sections_;
  bool allKnown_ = true;
  std::map<std::string, std::vector<size_t>, std::less<>> byPath_;  // section positions
};

// Parses a patch of one or more file sections. The result starts with `file`, an empty (filled)
// hunk list and the whole patch text, and gets every section's hunks in order. A section is
// binary when a line of its header (before its first hunk) starts with "Binary files " and ends
// with " differ", or is "GIT binary patch", as git writes them; it marks the file binary and
// adds no hunks. Lines before a section's first "@@ " header are git's file header and are
// skipped; inside a hunk every line is a context (" "), added ("+"), deleted ("-") or
// "\ No newline at end of file" line, and each hunk must hold exactly the old and new line
// counts its header declares. Errors (the result is then empty):
//   malformed diff hunk "<header>": expected -<o> +<n> lines, got -<o> +<n>
//   malformed diff hunk header "<line>"
//   malformed empty patch line
//   malformed patch line prefix '<first byte>'
// Runs in time linear in the patch; pure.
base::Expected<domain::DiffFile> ParsePatch(const domain::ChangedFile& file,
                                            std::string_view patch);

// Go's %q of one byte taken as a character: a single-quoted character literal ('+', '\t',
// '\x00', '\u0080', 'ÿ').
std::string quoteByteAsRune(unsigned char b);

}  // namespace tamberlow::git
