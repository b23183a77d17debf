// The code views for the rest of the page. Their implementation, the diff renderer and the
// highlighter live in a chunk of their own that is fetched on first use; until it is there, a
// nine-row skeleton stands in.
import { Suspense, lazy, type ComponentProps } from 'react';

import { CodeSkeleton } from './CodeSkeleton';

export { CodeSkeleton } from './CodeSkeleton';
export type { CodeFocus, DiffLayout } from './focus';
export { PATCH_CHARACTER_LIMIT, lineRangeText, previewSpan, splitLines } from './text';
export type { DiffRendererProps, DiffLineSelection } from './DiffRenderer';
export type { FileRendererProps } from './FileRenderer';
export type { CodeExcerptProps } from './CodeExcerpt';

const load = () => import('./chunk');
const LazyDiff = lazy(() => load().then((m) => ({ default: m.DiffRenderer })));
const LazyFile = lazy(() => load().then((m) => ({ default: m.FileRenderer })));
const LazyExcerpt = lazy(() => load().then((m) => ({ default: m.CodeExcerpt })));

export function DiffRenderer(props: ComponentProps<typeof LazyDiff>) {
  return (
    <Suspense fallback={<CodeSkeleton />}>
      <LazyDiff {...props} />
    </Suspense>
  );
}

export function FileRenderer(props: ComponentProps<typeof LazyFile>) {
  return (
    <Suspense fallback={<CodeSkeleton />}>
      <LazyFile {...props} />
    </Suspense>
  );
}

export function CodeExcerpt(props: ComponentProps<typeof LazyExcerpt>) {
  return (
    <Suspense fallback={<CodeSkeleton />}>
      <LazyExcerpt {...props} />
    </Suspense>
  );
}

// Fetches the chunk ahead of need (for a view that will show code soon).
export function preloadCodeViews(): void {
  void load();
}

// Gets the colouring of these files ready ahead of need: their grammars loaded and compiled.
export function warmCodeViews(paths: readonly string[]): void {
  void load().then((m) => m.warmColours(paths));
}
