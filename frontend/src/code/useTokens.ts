import { useEffect, useState } from 'react';

import { tokenizeLines, type ThemedToken } from './highlighter';

export type Highlight =
  | { state: 'highlighting' }
  | { state: 'done'; tokens: ThemedToken[][] }
  | { state: 'failed' };

// The tokens of `text` in `language`, from a fresh start whenever either changes; an answer for
// an earlier text is dropped.
export function useTokens(text: string, language: string): Highlight {
  const [result, setResult] = useState<{ text: string; language: string; highlight: Highlight }>({
    text,
    language,
    highlight: { state: 'highlighting' },
  });
  useEffect(() => {
    let current = true;
    setResult({ text, language, highlight: { state: 'highlighting' } });
    tokenizeLines(text, language).then(
      (tokens) => current && setResult({ text, language, highlight: { state: 'done', tokens } }),
      () => current && setResult({ text, language, highlight: { state: 'failed' } }),
    );
    return () => {
      current = false;
    };
  }, [text, language]);
  return result.text === text && result.language === language ? result.highlight : { state: 'highlighting' };
}
