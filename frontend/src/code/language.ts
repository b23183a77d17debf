// The grammar a file is highlighted with, chosen from its name: the whole name, else a two-part
// extension, else the last extension; plain text when none of them is known. Only the grammars
// listed in grammars.ts ship with the page.

export const PLAIN_TEXT = 'text';

// Whole file names, compared exactly and then in lower case.
const BY_NAME: Record<string, string> = {
  Dockerfile: 'docker',
  Containerfile: 'docker',
  Makefile: 'make',
  GNUmakefile: 'make',
  'CMakeLists.txt': 'cmake',
  Gemfile: 'ruby',
  Rakefile: 'ruby',
  Podfile: 'ruby',
  Vagrantfile: 'ruby',
  'Cargo.lock': 'toml',
  'tsconfig.json': 'jsonc',
  'jsconfig.json': 'jsonc',
  '.bashrc': 'shellscript',
  '.bash_profile': 'shellscript',
  '.profile': 'shellscript',
  '.zshrc': 'shellscript',
  '.editorconfig': 'ini',
  '.gitconfig': 'ini',
  '.babelrc': 'json',
};

// Extensions in lower case, two-part ones included ("d.ts").
const BY_EXTENSION: Record<string, string> = {
  'd.ts': 'typescript',
  'd.mts': 'typescript',
  'd.cts': 'typescript',
  ts: 'typescript',
  mts: 'typescript',
  cts: 'typescript',
  tsx: 'tsx',
  js: 'javascript',
  mjs: 'javascript',
  cjs: 'javascript',
  jsx: 'jsx',
  json: 'json',
  jsonc: 'jsonc',
  json5: 'jsonc',
  css: 'css',
  scss: 'scss',
  html: 'html',
  htm: 'html',
  md: 'markdown',
  markdown: 'markdown',
  yaml: 'yaml',
  yml: 'yaml',
  toml: 'toml',
  xml: 'xml',
  svg: 'xml',
  xsd: 'xml',
  xsl: 'xml',
  plist: 'xml',
  py: 'python',
  pyi: 'python',
  go: 'go',
  rs: 'rust',
  c: 'c',
  h: 'cpp',
  cc: 'cpp',
  cpp: 'cpp',
  cxx: 'cpp',
  hh: 'cpp',
  hpp: 'cpp',
  hxx: 'cpp',
  ipp: 'cpp',
  inl: 'cpp',
  java: 'java',
  kt: 'kotlin',
  kts: 'kotlin',
  swift: 'swift',
  cs: 'csharp',
  rb: 'ruby',
  rake: 'ruby',
  gemspec: 'ruby',
  php: 'php',
  sh: 'shellscript',
  bash: 'shellscript',
  zsh: 'shellscript',
  ksh: 'shellscript',
  sql: 'sql',
  dockerfile: 'docker',
  mk: 'make',
  mak: 'make',
  cmake: 'cmake',
  diff: 'diff',
  patch: 'diff',
  ini: 'ini',
  cfg: 'ini',
  properties: 'ini',
  graphql: 'graphql',
  gql: 'graphql',
  proto: 'proto',
  lua: 'lua',
};

function own(table: Record<string, string>, key: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

// The grammar for a repository path ("src/x.d.ts" → "typescript"), or PLAIN_TEXT.
export function languageForPath(path: string): string {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const byName = own(BY_NAME, name) ?? own(BY_NAME, name.toLowerCase());
  if (byName) return byName;
  // A leading dot names a hidden file, not an extension.
  const parts = name.replace(/^\.+/, '').toLowerCase().split('.');
  if (parts.length >= 3) {
    const twoPart = own(BY_EXTENSION, parts.slice(-2).join('.'));
    if (twoPart) return twoPart;
  }
  if (parts.length >= 2) {
    const last = own(BY_EXTENSION, parts[parts.length - 1]);
    if (last) return last;
  }
  return PLAIN_TEXT;
}

// Every grammar a file name can choose, for the grammar list's own check.
export function chosenLanguages(): string[] {
  return [...new Set([...Object.values(BY_NAME), ...Object.values(BY_EXTENSION)])].sort();
}
