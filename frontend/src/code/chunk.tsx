// The chunk behind the code views (index.tsx loads it on first use).
import './code.css';
import { colourService } from './colours';
import { languageForPath } from './language';

export { CodeExcerpt } from './CodeExcerpt';
export { DiffRenderer } from './DiffRenderer';
export { FileRenderer } from './FileRenderer';

// The grammars of these files, loaded and made ready in the colouring worker.
export function warmColours(paths: readonly string[]): void {
  colourService().warm(paths.map(languageForPath));
}
