// Tokenising for the file view and the code excerpt, done by the page's colouring worker
// (colours.ts). Tokens carry both themes' colours as CSS variables (--shiki-light, --shiki-dark),
// so a change of theme needs no new tokenising.
import type { ThemedToken } from 'shiki/core';

import { colourService } from './colours';

export type { ThemedToken };

// Lines longer than this are left as one plain token: a minified line would take the engine
// seconds and gain nothing from colour.
export const MAX_TOKENIZED_LINE = 4000;

// The tokeniser gives up on a line after this long and leaves its rest uncoloured. Shiki's own
// limit (half a second) is less than the first line of a grammar can take, since the expressions
// that line needs are compiled on the way: in WebKitGTK about 1 s for TypeScript and 5 s for
// C++ on first use.
export const TOKENIZE_TIME_LIMIT_MS = 15000;

// The tokens of each line of the text (lines split at "\n"); plain text for PLAIN_TEXT or a
// language without a grammar. Rejects when the grammar cannot be loaded.
export async function tokenizeLines(text: string, language: string): Promise<ThemedToken[][]> {
  const lines = await colourService().tokenize(text, language, {
    prefix: '--shiki-',
    maxLineLength: MAX_TOKENIZED_LINE,
    timeLimit: TOKENIZE_TIME_LIMIT_MS,
  });
  return lines as ThemedToken[][];
}
