// WebKitGTK's JavaScriptCore (2.50) takes a regular expression whose first item is a group that
// may be skipped and that holds "^" — such as the line-comment rule "(^[ \t]+)?//" — for one
// anchored at the start: searched from any later position it finds nothing, so "x; // note" is
// not a comment there. A lookbehind that no character precedes means the same as "^" and keeps
// the engine from that mistake, so carets inside groups are rewritten to it.

const START = String.raw`(?<![\s\S])`;
// With the m flag "^" is the start of any line.
const LINE_START = String.raw`(?<![^\n\r\u2028\u2029])`;

// The source with every "^" assertion inside a group rewritten; carets at the top level, in
// character classes and escaped ones stay. Only the u-flag syntax is read: a source with the v
// flag, whose classes nest, is returned unchanged.
export function rewriteGroupedCarets(source: string, flags: string): string {
  if (flags.includes('v') || !source.includes('^')) return source;
  const replacement = flags.includes('m') ? LINE_START : START;
  let out = '';
  let depth = 0;
  let inClass = false;
  for (let i = 0; i < source.length; i++) {
    const c = source[i];
    if (c === '\\') {
      out += c + (source[i + 1] ?? '');
      i++;
      continue;
    }
    if (inClass) {
      if (c === ']') inClass = false;
      out += c;
      continue;
    }
    if (c === '[') inClass = true;
    else if (c === '(') depth++;
    else if (c === ')') depth = Math.max(0, depth - 1);
    else if (c === '^' && depth > 0) {
      out += replacement;
      continue;
    }
    out += c;
  }
  return out;
}

// The same regular expression with its grouped carets rewritten (a copy of its own class, so
// that an emulating subclass keeps its options), or the expression itself when nothing changes.
export function withoutGroupedCarets<R extends RegExp>(re: R): R {
  const source = rewriteGroupedCarets(re.source, re.flags);
  if (source === re.source) return re;
  const Kind = re.constructor as new (source: string, flags: string, options?: unknown) => R;
  const options = (re as { rawOptions?: unknown }).rawOptions;
  return options === undefined ? new Kind(source, re.flags) : new Kind(source, re.flags, options);
}
