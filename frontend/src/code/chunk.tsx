// The chunk behind the code views (index.tsx loads it on first use).
import './code.css';

export { CodeExcerpt } from './CodeExcerpt';
export { DiffRenderer } from './DiffRenderer';
export { FileRenderer } from './FileRenderer';
