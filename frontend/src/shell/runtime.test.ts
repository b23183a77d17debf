import { afterEach, describe, expect, it } from 'vitest';

import { eventsOn, minimiseWindow, quitApplication, toggleMaximiseWindow } from './runtime';

afterEach(() => {
  delete (globalThis as Record<string, unknown>).tamberlow;
});

describe('event subscription', () => {
  it('does nothing without a shell, and ending it does nothing', () => {
    const off = eventsOn('tamberlow:operation:v1', () => {});
    expect(() => off()).not.toThrow();
  });

  it('passes the payload and ends the subscription once', () => {
    const listeners = new Map<string, (p?: unknown) => void>();
    let ended = 0;
    (globalThis as Record<string, unknown>).tamberlow = {
      runtime: {
        eventsOn: (name: string, cb: (p?: unknown) => void) => {
          listeners.set(name, cb);
          return () => { ended++; listeners.delete(name); };
        },
      },
    };
    const seen: unknown[] = [];
    const off = eventsOn<{ id: string }>('tamberlow:session:v1', (p) => seen.push(p));
    listeners.get('tamberlow:session:v1')?.({ id: 'a' });
    off();
    off();
    expect(seen).toEqual([{ id: 'a' }]);
    expect(ended).toBe(1);
  });
});

describe('window controls', () => {
  it('call the shell, or fail naming the missing service', async () => {
    const calls: string[] = [];
    (globalThis as Record<string, unknown>).tamberlow = {
      runtime: {
        quit: async () => { calls.push('quit'); },
        minimise: async () => { calls.push('minimise'); },
      },
    };
    await quitApplication();
    await minimiseWindow();
    await expect(toggleMaximiseWindow()).rejects.toThrow('does not expose toggleMaximise.');
    expect(calls).toEqual(['quit', 'minimise']);
  });
});
