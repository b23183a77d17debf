// The worker that colours long diffs off the main thread. The renderer lays out a long diff's
// rows as plain text at once and takes their colours when the worker has tokenised the file;
// a short diff is coloured on the main thread before its first paint, faster than a round trip.
// Should no worker start (a page that cannot run them), every diff is coloured on the main
// thread as before.
import { getOrCreateWorkerPoolSingleton, type WorkerPoolManager } from '@pierre/diffs/worker';

import { CODE_THEMES } from './themes';

// Diffs of at most this many characters (both sides) are coloured on the main thread: about a
// hundred milliseconds of tokenising in Chromium.
export const MAIN_THREAD_MAX_CHARACTERS = 20_000;

let pool: WorkerPoolManager | undefined;

// The page's one pool, started on first use and kept for the page's life (starting a worker and
// loading its grammars again for each file shown would cost more than it keeps).
export function highlightPool(): WorkerPoolManager | undefined {
  if (typeof Worker === 'undefined') return undefined;
  pool ??= getOrCreateWorkerPoolSingleton({
    poolOptions: {
      workerFactory: () => new Worker(new URL('./highlight-worker.ts', import.meta.url), { type: 'module', name: 'diff-highlighter' }),
      poolSize: 1,
      mainThreadMaxCharacters: MAIN_THREAD_MAX_CHARACTERS,
      // A worker that does not start is reported by the pool's fallback to the main thread.
      onWorkerError: (event) => event.preventDefault(),
    },
    // The renderer's own colouring options, which the pool applies to what it colours.
    highlighterOptions: { theme: CODE_THEMES, lineDiffType: 'word' },
  });
  return pool;
}

// Whether the pool will colour this diff in its worker.
export function colouredInWorker(diff: { deletionCharacterCount: number; additionCharacterCount: number }): boolean {
  const p = highlightPool();
  return !!p && p.isWorkingPool() && !p.shouldHighlightOnMainThread(diff as Parameters<WorkerPoolManager['shouldHighlightOnMainThread']>[0]);
}
