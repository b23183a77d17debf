// The diff renderer's highlighting worker. Built from here rather than from the package's file
// so that it takes the page's aliases (vite.shared.ts): the page's regular-expression engine,
// and no grammar of its own (the page sends the grammars a diff needs).
import '@pierre/diffs/worker/worker.js';
