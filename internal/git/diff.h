// The patch parser: one file's unified diff, as git prints it, into hunks of numbered lines.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/domain/records.h"

namespace tamberlow::git {

// Parses one file's patch. The result starts with `file`, an empty (filled) hunk list and the
// whole patch text. A patch mentioning "GIT binary patch" or "Binary files " marks the file
// binary and has no hunks. Lines before the first "@@ " header are git's file header and are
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
