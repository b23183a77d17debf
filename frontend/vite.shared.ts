import { fileURLToPath } from 'node:url';

import type { LanguageRegistration } from 'shiki/core';
import type { Alias, Plugin, UserConfig } from 'vite';

import { compiledTable } from './src/code/grammar-expressions.ts';
import { bundledLanguages } from './src/code/grammars.ts';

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

const EXPRESSIONS = 'virtual:grammar-expressions';
const EXPRESSIONS_ID = `\0${EXPRESSIONS}`;

// A chunk of grammars only is named "grammar-" and the grammar's name ("grammar-cpp-….js"), so
// that the tests can tell which grammars a page fetched; one of a grammar's expressions
// translated ahead, "expressions-" and the grammar's name.
export function chunkFileNames(chunk: { moduleIds: readonly string[] }): string {
  const all = (test: (id: string) => boolean) => chunk.moduleIds.length > 0 && chunk.moduleIds.every(test);
  if (all((id) => /\/langs\/(dist\/)?[a-z0-9-]+\.mjs$/.test(id))) return 'assets/grammar-[name]-[hash].js';
  if (all((id) => id.startsWith(`${EXPRESSIONS_ID}/`))) return 'assets/expressions-[name]-[hash].js';
  return 'assets/[name]-[hash].js';
}

// "virtual:grammar-expressions": for each grammar the page ships, what loads the translations
// of its expressions and of those of the grammars it embeds (grammar-expressions.ts), one
// module per grammar ("virtual:grammar-expressions/<name>"), made when the build asks for it.
export function grammarExpressions(): Plugin {
  let grammars: Promise<Map<string, { registrations: LanguageRegistration[] }>> | undefined;
  // Each shipped language with the grammars it needs, each grammar by its name.
  const load = () =>
    (grammars ??= (async () => {
      const found = new Map<string, { registrations: LanguageRegistration[] }>();
      for (const [language, loader] of Object.entries(bundledLanguages)) found.set(language, { registrations: (await loader()).default });
      return found;
    })());
  const named = async (name: string) => {
    for (const { registrations } of (await load()).values()) {
      const found = registrations.find((r) => r.name === name);
      if (found) return found;
    }
    return undefined;
  };
  return {
    name: 'grammar-expressions',
    resolveId: (id) => (id === EXPRESSIONS || id.startsWith(`${EXPRESSIONS}/`) ? `\0${id}` : null),
    async load(id) {
      if (id === EXPRESSIONS_ID) {
        const entries = [...(await load())].map(([language, { registrations }]) => {
          const imports = registrations.map((r) => `import(${JSON.stringify(`${EXPRESSIONS}/${r.name}`)})`).join(', ');
          return `  ${JSON.stringify(language)}: () => Promise.all([${imports}]).then((ms) => ms.map((m) => m.default)),`;
        });
        return `export const expressionsOf = {\n${entries.join('\n')}\n};\n`;
      }
      if (!id.startsWith(`${EXPRESSIONS_ID}/`)) return null;
      const registration = await named(id.slice(EXPRESSIONS_ID.length + 1));
      if (!registration) return null;
      return `export default JSON.parse(${JSON.stringify(JSON.stringify(compiledTable(registration)))});\n`;
    },
  };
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
