import { describe, expect, it } from 'vitest';

import { bundledLanguages } from './grammars';
import { PLAIN_TEXT, chosenLanguages, languageForPath } from './language';

describe('languageForPath', () => {
  it.each([
    // The whole name first.
    ['Dockerfile', 'docker'],
    ['services/api/Dockerfile', 'docker'],
    ['Makefile', 'make'],
    ['CMakeLists.txt', 'cmake'],
    ['notes.txt', PLAIN_TEXT],
    ['tsconfig.json', 'jsonc'],
    ['package.json', 'json'],
    ['.bashrc', 'shellscript'],
    // Then a two-part extension, then the last one.
    ['types/x.d.ts', 'typescript'],
    ['a.tar.gz', PLAIN_TEXT],
    ['src/view.test.tsx', 'tsx'],
    ['lib/Main.CPP', 'cpp'],
    ['include/shell.h', 'cpp'],
    ['.eslintrc.json', 'json'],
    // Unknown names, a folder with a dot and a hidden file without extension.
    ['LICENSE', PLAIN_TEXT],
    ['a.unknownext', PLAIN_TEXT],
    ['build.d/run', PLAIN_TEXT],
    ['.gitignore', PLAIN_TEXT],
    ['', PLAIN_TEXT],
    // Names of the object's own properties are no grammar.
    ['x.constructor', PLAIN_TEXT],
    ['__proto__', PLAIN_TEXT],
  ])('%s → %s', (path, want) => {
    expect(languageForPath(path)).toBe(want);
  });

  it('chooses only grammars that ship, and every shipped grammar can be chosen', () => {
    expect(chosenLanguages()).toEqual(Object.keys(bundledLanguages).sort());
  });
});
