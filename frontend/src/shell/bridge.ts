// The objects the window shell defines in the page: the bound application object and the
// runtime services. Looked up at each use, never cached, so a page without them (a plain
// browser) fails each call on its own.

export type BoundFunction = (...args: unknown[]) => Promise<unknown>;

export interface ShellRuntime {
  eventsOn?: (name: string, callback: (...payload: unknown[]) => void) => () => void;
  openURL?: (url: string) => Promise<unknown>;
  quit?: () => Promise<unknown>;
  minimise?: () => Promise<unknown>;
  toggleMaximise?: () => Promise<unknown>;
  setTheme?: (preference: string) => Promise<unknown>;
  buildType?: string;
}

export interface ShellGlobal {
  App?: Record<string, BoundFunction | undefined>;
  runtime?: ShellRuntime;
}

export function shellGlobal(): ShellGlobal | undefined {
  return (globalThis as { tamberlow?: ShellGlobal }).tamberlow;
}

// The error of a missing bound operation or shell service.
export function doesNotExpose(name: string): Error {
  return new Error(
    `The desktop backend does not expose ${name}. Rebuild the window shell bindings and try again.`,
  );
}
