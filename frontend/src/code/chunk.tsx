// The chunk behind the code views (index.tsx loads it ahead of need, else on first use).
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
