// The window-shell services the page uses besides the bindings: event subscription, opening a
// URL in the browser (only through the link checks), the window controls and the window's theme.
import { doesNotExpose, shellGlobal } from './bridge';

export type Unsubscribe = () => void;

// Subscribes to a named event; the returned function ends the subscription. Without a shell
// that offers subscriptions both do nothing.
export function eventsOn<T = unknown>(name: string, callback: (payload: T) => void): Unsubscribe {
  const subscribe = shellGlobal()?.runtime?.eventsOn;
  if (typeof subscribe !== 'function') return () => {};
  const off = subscribe(name, (...payload: unknown[]) => callback(payload[0] as T));
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    if (typeof off === 'function') off();
  };
}

function service(
  name: 'openURL' | 'quit' | 'minimise' | 'toggleMaximise' | 'setTheme',
  ...args: string[]
): Promise<void> {
  const runtime = shellGlobal()?.runtime;
  const fn = runtime?.[name] as ((...a: string[]) => Promise<unknown>) | undefined;
  if (typeof fn !== 'function') return Promise.reject(doesNotExpose(name));
  try {
    return Promise.resolve(fn(...args)).then(() => undefined);
  } catch (err) {
    return Promise.reject(err);
  }
}

// Opens a URL in the user's browser. Views call this only through the link checks.
export function openURLInBrowser(url: string): Promise<void> {
  return service('openURL', url);
}

export function quitApplication(): Promise<void> {
  return service('quit');
}

export function minimiseWindow(): Promise<void> {
  return service('minimise');
}

export function toggleMaximiseWindow(): Promise<void> {
  return service('toggleMaximise');
}

// Tells the window which theme the page has fixed, so that its title bar follows: "system"
// gives it back to the desktop's setting.
export function setWindowTheme(preference: 'light' | 'dark' | 'system'): Promise<void> {
  return service('setTheme', preference);
}
