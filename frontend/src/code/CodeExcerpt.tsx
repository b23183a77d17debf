import { useMemo } from 'react';

import type { Theme } from '../theme';
import { CodeLines } from './CodeLines';
import { languageForPath } from './language';
import { splitLines } from './text';
import { useTokens } from './useTokens';

export interface CodeExcerptProps {
  path: string;
  content: string;
  // The lines shown, inclusive, clipped to the file.
  firstLine: number;
  lastLine: number;
  // The lines marked, inclusive.
  focusStart: number;
  focusEnd: number;
  theme: Theme;
}

// A few lines of a file, highlighted as in the whole-file view, each with its number.
export function CodeExcerpt({ path, content, firstLine, lastLine, focusStart, focusEnd, theme }: CodeExcerptProps) {
  const all = useMemo(() => splitLines(content), [content]);
  const first = Math.max(1, firstLine);
  const last = Math.min(all.length, lastLine);
  // Everything up to the last line shown is tokenised, so that a line inside a comment or a
  // string opened above the excerpt is coloured as such.
  const text = useMemo(() => all.slice(0, Math.max(0, last)).join('\n'), [all, last]);
  const highlight = useTokens(text, languageForPath(path));
  if (highlight.state === 'highlighting') return <p className="code-highlighting">Highlighting code…</p>;
  const lines = last >= first ? all.slice(first - 1, last) : [];
  return (
    <div className="code-excerpt">
      <CodeLines
        lines={lines}
        tokens={highlight.state === 'done' ? highlight.tokens.slice(first - 1, last) : undefined}
        firstLine={first}
        theme={theme}
        marked={{ first: Math.min(focusStart, focusEnd), last: Math.max(focusStart, focusEnd) }}
      />
    </div>
  );
}
