// The code views for the rest of the page. Their implementation, the diff renderer and the
// highlighter live in a chunk of their own that is fetched when the page idles after its first
// screen (prepareCodeViewsWhenIdle), else on first use; until it is there, a nine-row skeleton
// stands in. A view made once the chunk is there is drawn at once: it never suspends (React
// would hold back the content of a boundary that showed its fallback for a moment).
import { Suspense, lazy, useState, type ComponentProps } from 'react';

import { CodeSkeleton } from './CodeSkeleton';

export { CodeSkeleton } from './CodeSkeleton';
export type { CodeFocus, DiffLayout } from './focus';
export { PATCH_CHARACTER_LIMIT, lineRangeText, previewSpan, splitLines } from './text';
export type { DiffRendererProps, DiffLineSelection } from './DiffRenderer';
export type { FileRendererProps } from './FileRenderer';
export type { CodeExcerptProps } from './CodeExcerpt';

type Chunk = typeof import('./chunk');

// The chunk once loaded.
let loaded: Chunk | undefined;
let loading: Promise<Chunk> | undefined;

const load = (): Promise<Chunk> => {
  loading ??= import('./chunk').then(
    (m) => (loaded = m),
    (err: unknown) => {
      loading = undefined;
      throw err;
    },
  );
  return loading;
};
const LazyDiff = lazy(() => load().then((m) => ({ default: m.DiffRenderer })));
const LazyFile = lazy(() => load().then((m) => ({ default: m.FileRenderer })));
const LazyExcerpt = lazy(() => load().then((m) => ({ default: m.CodeExcerpt })));

// The chunk's own component when the chunk was there at the view's mount (for as long as the
// view stays), else null: the view then draws the lazy one in its boundary.
function useLoaded<C>(pick: (m: Chunk) => C): C | null {
  const [own] = useState(() => (loaded ? pick(loaded) : null));
  return own;
}

export function DiffRenderer(props: ComponentProps<typeof LazyDiff>) {
  const Own = useLoaded((m) => m.DiffRenderer);
  if (Own) return <Own {...props} />;
  return (
    <Suspense fallback={<CodeSkeleton />}>
      <LazyDiff {...props} />
    </Suspense>
  );
}

export function FileRenderer(props: ComponentProps<typeof LazyFile>) {
  const Own = useLoaded((m) => m.FileRenderer);
  if (Own) return <Own {...props} />;
  return (
    <Suspense fallback={<CodeSkeleton />}>
      <LazyFile {...props} />
    </Suspense>
  );
}

export function CodeExcerpt(props: ComponentProps<typeof LazyExcerpt>) {
  const Own = useLoaded((m) => m.CodeExcerpt);
  if (Own) return <Own {...props} />;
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

// Runs `work` once the page has nothing else to do: after the next frame, when the page next
// idles (or shortly after the frame where the engine has no idle callbacks).
export function whenIdle(work: () => void): void {
  const idle = (globalThis as { requestIdleCallback?: (cb: () => void, options?: { timeout: number }) => number }).requestIdleCallback;
  const later = () => (idle ? idle(work, { timeout: 1000 }) : setTimeout(work, 50));
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(later, 0));
  else setTimeout(later, 0);
}

let prepared = false;

// Gets the code views ready while the page is idle, so that the first of them does not wait:
// their chunk, then the colouring worker with the colour themes and the diff renderer's
// highlighter, then the diff view's first-use work, each step in an idle moment of its own.
// Once per page.
export function prepareCodeViewsWhenIdle(): void {
  if (prepared) return;
  prepared = true;
  whenIdle(
    () =>
      void load()
        .then((m) =>
          whenIdle(() => {
            m.prepareColours();
            whenIdle(() => m.prepareDiffView());
          }),
        )
        .catch(() => (prepared = false)),
  );
}

// Gets the colouring of the file a view will most likely show first ready once the next frame
// is out, before the page idles: the reviewer may open it at once. Its part on the page is
// small (the grammar's fetch and its hand-over); the colouring worker does the rest.
export function warmFirstCodeView(path: string): void {
  prepareCodeViewsWhenIdle();
  if (!path) return;
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(() => warmCodeViews([path]), 0));
  else setTimeout(() => warmCodeViews([path]), 0);
}

// Gets the colouring of these files ready in an idle moment, the code views with it.
export function warmCodeViewsWhenIdle(paths: readonly string[]): void {
  prepareCodeViewsWhenIdle();
  if (paths.length > 0) whenIdle(() => warmCodeViews(paths));
}
