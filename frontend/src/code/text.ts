// Pure rules of the code views: the patch size limit, line splitting and line ranges.

// Patches longer than this many characters (code points) are not laid out interactively.
export const PATCH_CHARACTER_LIMIT = 524288;

// Whether the text holds more than `limit` code points. The length in UTF-16 units settles most
// texts at once: a code point takes one or two units.
export function exceedsCharacterLimit(text: string, limit = PATCH_CHARACTER_LIMIT): boolean {
  if (text.length <= limit) return false;
  if (text.length > 2 * limit) return true;
  let count = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    // A high surrogate followed by a low one is one code point.
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) i++;
    }
    if (++count > limit) return true;
  }
  return false;
}

// The lines of a file's content: split at line feeds, a carriage return before a line feed
// dropped; a final line feed ends the last line instead of starting an empty one.
export function splitLines(content: string): string[] {
  if (content === '') return [];
  const lines = content.split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  return lines.map((line) => (line.endsWith('\r') ? line.slice(0, -1) : line));
}

export interface LineSpan {
  first: number;
  last: number;
}

// Context shown around a reference: three lines before its start (at least line 1) to three
// after its end (at most the file's last line).
export const CONTEXT_LINES = 3;

export function previewSpan(startLine: number, endLine: number, lineCount: number): LineSpan {
  return {
    first: Math.max(1, startLine - CONTEXT_LINES),
    last: Math.min(lineCount, Math.max(startLine, endLine) + CONTEXT_LINES),
  };
}

// "L4", or "L4–9" for a range.
export function lineRangeText(startLine: number, endLine: number): string {
  return startLine === endLine ? `L${startLine}` : `L${startLine}–${endLine}`;
}
