// Stands in for the highlighting back ends the diff renderer can load besides Shiki's JavaScript
// engine (vite.config.ts points them here): Shiki's WebAssembly engine, which the page's policy
// forbids, and a second tokeniser with its own grammars and themes. The renderer is never asked
// for either, so nothing here runs; the names are what their importers expect.
function unavailable(): never {
  throw new Error('this highlighting engine is not part of the page');
}

export const createOnigurumaEngine = unavailable;
export const loadWasm = unavailable;
export const codeToTokens = unavailable;
export const registerLanguages = unavailable;
export const isSupportedLanguage = () => false;
export class LiveTokenizer {
  constructor() {
    unavailable();
  }
}
export const themes = {};
export default unavailable;
