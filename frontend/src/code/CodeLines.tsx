import { Fragment, type ReactNode } from 'react';

import type { Theme } from '../theme';
import type { ThemedToken } from './highlighter';

export interface CodeLinesProps {
  // The lines' texts and, when highlighted, their tokens (same count); line numbers start at
  // firstLine.
  lines: readonly string[];
  tokens?: readonly ThemedToken[][];
  firstLine: number;
  theme: Theme;
  // The marked lines, inclusive.
  marked?: { first: number; last: number } | null;
  // What to show under a line (review threads).
  below?: (line: number) => ReactNode;
  // Turns each line number into a button with this label and action.
  lineNumberLabel?: (line: number) => string;
  onLineNumber?: (line: number) => void;
  // Picking lines with the pointer: the primary button pressed on a line number, and the pointer
  // moving over another. With these, a click reports a line only from the keyboard.
  onLinePress?: (line: number) => void;
  onLineEnter?: (line: number) => void;
  // The lines picked so far, marked apart from the focus.
  picked?: { first: number; last: number } | null;
  className?: string;
}

// Rows of code: each line's number and its text, as React text nodes only (a token's colours
// arrive as CSS variables of both themes).
export function CodeLines(props: CodeLinesProps) {
  const { lines, tokens, firstLine, theme, className } = props;
  return (
    <div className={`code-lines ${className ?? ''}`} data-code-theme={theme}>
      {lines.map((text, i) => (
        <Fragment key={firstLine + i}>
          <CodeLine {...props} line={firstLine + i} text={text} lineTokens={tokens?.[i]} />
        </Fragment>
      ))}
    </div>
  );
}

// One line's row, and what is shown under it.
export function CodeLine(props: CodeLinesProps & { line: number; text: string; lineTokens?: readonly ThemedToken[] }) {
  const { line: n, text, lineTokens, marked, below, lineNumberLabel, onLineNumber, onLinePress, onLineEnter, picked } = props;
  const isMarked = marked != null && n >= marked.first && n <= marked.last;
  const isPicked = picked != null && n >= picked.first && n <= picked.last;
  const extra = below?.(n);
  return (
    <>
      <div className="code-line" data-line={n} data-marked={isMarked ? '' : undefined} data-picked={isPicked ? '' : undefined}>
        {onLineNumber ? (
          <button
            type="button"
            className="code-line-number"
            aria-label={lineNumberLabel?.(n)}
            onClick={(e) => {
              // A pointer's click was a press and a release: the drag reported it.
              if (!onLinePress || e.detail === 0) onLineNumber(n);
            }}
            onPointerDown={
              onLinePress
                ? (e) => {
                    if (e.button !== 0) return;
                    e.preventDefault();
                    onLinePress(n);
                  }
                : undefined
            }
            onPointerEnter={onLineEnter ? () => onLineEnter(n) : undefined}
          >
            {n}
          </button>
        ) : (
          <span className="code-line-number" aria-hidden="true">
            {n}
          </span>
        )}
        <span className="code-line-text">
          {lineTokens
            ? lineTokens.map((t, j) => (
                <span key={j} style={t.htmlStyle as React.CSSProperties | undefined}>
                  {t.content}
                </span>
              ))
            : text}
        </span>
      </div>
      {extra ? <div className="code-line-extra">{extra}</div> : null}
    </>
  );
}
