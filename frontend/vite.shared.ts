import { fileURLToPath } from 'node:url';

import type { Alias, Plugin, UserConfig } from 'vite';

const code = (name: string) => fileURLToPath(new URL(`./src/code/${name}`, import.meta.url));

// What the diff renderer would otherwise pull into the build: Shiki's JavaScript engine at its
// default target (wrong in WebKitGTK), every grammar and colour theme Shiki and the renderer
// know (about 12 MB), and the other highlighting engines, WebAssembly among them, that the page never uses.
export const codeAliases: Alias[] = [
  { find: /^shiki\/engine\/javascript$/, replacement: code('regex-engine.ts') },
  { find: /^shiki\/langs$/, replacement: code('grammars.ts') },
  { find: /^@pierre\/theming\/themes$/, replacement: code('theme-catalog.ts') },
  { find: /^shiki\/engine\/oniguruma$/, replacement: code('unavailable.ts') },
  { find: /^shiki\/wasm$/, replacement: code('unavailable.ts') },
  { find: /^@pierre\/highlights(\/themes\/loader)?$/, replacement: code('unavailable.ts') },
];

// A chunk of grammars only is named "grammar-" and the grammar's name ("grammar-cpp-….js"), so
// that the tests can tell which grammars a page fetched.
export function chunkFileNames(chunk: { moduleIds: readonly string[] }): string {
  const grammars = chunk.moduleIds.length > 0 && chunk.moduleIds.every((id) => /\/langs\/(dist\/)?[a-z0-9-]+\.mjs$/.test(id));
  return grammars ? 'assets/grammar-[name]-[hash].js' : 'assets/[name]-[hash].js';
}

// The colouring worker is sent the grammars it needs by the page, and never loads one itself:
// should anything in it import "shiki/langs", that is an empty table rather than the page's, so
// that the build never holds a second copy of every grammar.
function withoutGrammars(): Plugin {
  const empty = '\0worker-grammars';
  const grammars = code('grammars.ts');
  return {
    name: 'worker-without-grammars',
    enforce: 'pre',
    resolveId: (id) => (id === grammars ? empty : null),
    load: (id) =>
      id === empty
        ? 'export const bundledLanguages = {}; export const bundledLanguagesBase = {}; ' +
          'export const bundledLanguagesAlias = {}; export const bundledLanguagesInfo = [];'
        : null,
  };
}

// The worker loads its parts as modules of its own, like the page.
export const workerOptions: UserConfig['worker'] = {
  format: 'es',
  plugins: () => [withoutGrammars()],
  rolldownOptions: { output: { chunkFileNames } },
};
