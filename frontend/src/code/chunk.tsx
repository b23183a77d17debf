// The chunk behind the code views (index.tsx loads it ahead of need, else on first use).
import { DIFFS_TAG_NAME } from '@pierre/diffs';

import './code.css';
import { prepareColourPool } from './colour-pool';
import { colourService } from './colours';
import { languageForPath } from './language';

export { CodeExcerpt } from './CodeExcerpt';
export { DiffRenderer } from './DiffRenderer';
export { FileRenderer } from './FileRenderer';

// The grammars of these files, loaded and made ready in the colouring worker.
export function warmColours(paths: readonly string[]): void {
  colourService().warm(paths.map(languageForPath));
}

// The colouring started ahead of need: the worker with the colour themes, and the diff
// renderer's highlighter.
export function prepareColours(): void {
  colourService().prepare();
  prepareColourPool();
}

// What the diff renderer's first view would do on its mount, done ahead of need: the view's
// element parses its style sheet when the first one is made and, once in the page, measures
// the scroll bars, which lays out the whole page. An element put into the page out of sight and
// taken out again in the same moment (never painted) does both.
export function prepareDiffView(): void {
  if (typeof document === 'undefined' || !customElements.get(DIFFS_TAG_NAME) || !document.body) return;
  try {
    const view = document.createElement(DIFFS_TAG_NAME);
    view.setAttribute('aria-hidden', 'true');
    view.style.cssText = 'position:fixed;left:-10000px;top:0;width:100px;height:100px;visibility:hidden;contain:strict';
    document.body.appendChild(view);
    view.remove();
  } catch {
    // Nothing is lost: the first view does it.
  }
}
