// The grammars that ship with the page, each a chunk of its own fetched on first use. The build
// points the diff renderer's "shiki/langs" here too (vite.config.ts), so that only these are
// bundled instead of every grammar Shiki knows.
import type { LanguageRegistration } from 'shiki/core';

export type GrammarModule = { default: LanguageRegistration[] };
export type GrammarLoader = () => Promise<GrammarModule>;

export const bundledLanguages: Record<string, GrammarLoader> = {
  c: () => import('shiki/dist/langs/c.mjs'),
  cmake: () => import('shiki/dist/langs/cmake.mjs'),
  cpp: () => import('shiki/dist/langs/cpp.mjs'),
  csharp: () => import('shiki/dist/langs/csharp.mjs'),
  css: () => import('shiki/dist/langs/css.mjs'),
  diff: () => import('shiki/dist/langs/diff.mjs'),
  docker: () => import('shiki/dist/langs/docker.mjs'),
  go: () => import('shiki/dist/langs/go.mjs'),
  graphql: () => import('shiki/dist/langs/graphql.mjs'),
  html: () => import('shiki/dist/langs/html.mjs'),
  ini: () => import('shiki/dist/langs/ini.mjs'),
  java: () => import('shiki/dist/langs/java.mjs'),
  javascript: () => import('shiki/dist/langs/javascript.mjs'),
  json: () => import('shiki/dist/langs/json.mjs'),
  jsonc: () => import('shiki/dist/langs/jsonc.mjs'),
  jsx: () => import('shiki/dist/langs/jsx.mjs'),
  kotlin: () => import('shiki/dist/langs/kotlin.mjs'),
  lua: () => import('shiki/dist/langs/lua.mjs'),
  make: () => import('shiki/dist/langs/make.mjs'),
  markdown: () => import('shiki/dist/langs/markdown.mjs'),
  php: () => import('shiki/dist/langs/php.mjs'),
  proto: () => import('shiki/dist/langs/proto.mjs'),
  python: () => import('shiki/dist/langs/python.mjs'),
  ruby: () => import('shiki/dist/langs/ruby.mjs'),
  rust: () => import('shiki/dist/langs/rust.mjs'),
  scss: () => import('shiki/dist/langs/scss.mjs'),
  shellscript: () => import('shiki/dist/langs/shellscript.mjs'),
  sql: () => import('shiki/dist/langs/sql.mjs'),
  swift: () => import('shiki/dist/langs/swift.mjs'),
  toml: () => import('shiki/dist/langs/toml.mjs'),
  tsx: () => import('shiki/dist/langs/tsx.mjs'),
  typescript: () => import('shiki/dist/langs/typescript.mjs'),
  xml: () => import('shiki/dist/langs/xml.mjs'),
  yaml: () => import('shiki/dist/langs/yaml.mjs'),
};

// The rest of what "shiki/langs" exports, for its importers: no aliases of its own.
export const bundledLanguagesBase = bundledLanguages;
export const bundledLanguagesAlias: Record<string, GrammarLoader> = {};
export const bundledLanguagesInfo = Object.entries(bundledLanguages).map(([id, load]) => ({ id, name: id, import: load }));
