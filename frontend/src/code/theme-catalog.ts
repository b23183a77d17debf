// Stands in for the diff renderer's catalogue of bundled colour themes (vite.config.ts points
// "@pierre/theming/themes" here): it knows none, so only the two themes that highlighter.ts
// registers are ever bundled or loaded. The renderer asks the catalogue only through getTheme.
export const themes = {
  getTheme: (_name: string) => undefined,
  getThemes: () => [],
  getThemeNames: () => [],
  hasTheme: (_name: string) => false,
};
