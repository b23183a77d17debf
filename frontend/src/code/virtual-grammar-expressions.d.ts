// The translations of the shipped grammars' expressions, made by the build (vite.shared.ts) with
// compiledTable (grammar-expressions.ts).
declare module 'virtual:grammar-expressions' {
  // For each shipped language, what loads the tables of its grammar and those it embeds: by each
  // pattern, its translation's source, flags and, for the translator's subclass, its options.
  export const expressionsOf: Record<string, () => Promise<Array<Record<string, readonly [string, string, object?]>>>>;
}
