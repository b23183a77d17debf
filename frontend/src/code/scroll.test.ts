// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { scrollRootOf } from './scroll';

// Every read of a laid-out size, as a page would pay for it with a layout.
let layoutReads: string[] = [];
const sizes = new Map<Element, { scrollHeight: number; clientHeight: number }>();
const originals = new Map<string, PropertyDescriptor | undefined>();

beforeEach(() => {
  layoutReads = [];
  sizes.clear();
  for (const name of ['scrollHeight', 'clientHeight', 'offsetHeight'] as const) {
    originals.set(name, Object.getOwnPropertyDescriptor(Element.prototype, name) ?? Object.getOwnPropertyDescriptor(HTMLElement.prototype, name));
    Object.defineProperty(HTMLElement.prototype, name, {
      configurable: true,
      get(this: HTMLElement) {
        layoutReads.push(name);
        const size = sizes.get(this) as Record<string, number> | undefined;
        return size?.[name] ?? 0;
      },
    });
  }
  document.body.innerHTML = '';
});

afterEach(() => {
  vi.restoreAllMocks();
  for (const [name, descriptor] of originals) {
    delete (HTMLElement.prototype as unknown as Record<string, unknown>)[name];
    if (descriptor) Object.defineProperty(Element.prototype, name, descriptor);
  }
});

// Builds nested boxes from the outermost in; the last is the view.
function boxes(...specs: Array<{ mark?: boolean; overflow?: string; overflows?: boolean }>): HTMLElement[] {
  let parent: HTMLElement = document.body;
  return specs.map((spec) => {
    const el = document.createElement('div');
    if (spec.mark) el.setAttribute('data-scroll-root', '');
    if (spec.overflow) el.style.overflowY = spec.overflow;
    if (spec.overflows) sizes.set(el, { scrollHeight: 900, clientHeight: 300 });
    parent.appendChild(el);
    parent = el;
    return el;
  });
}

describe('scrollRootOf', () => {
  it.each([
    ['the marked box around the view', [{ mark: true, overflow: 'auto' }, {}, {}], 0],
    ['the nearest marked box', [{ mark: true, overflow: 'auto' }, { mark: true, overflow: 'auto' }, {}, {}], 1],
    ['the marked box, past a box between that the mark vouches for', [{ mark: true, overflow: 'auto' }, { overflow: 'auto', overflows: true }, {}], 0],
    ['the document when no box scrolls', [{}, { overflow: 'hidden' }, {}], -1],
  ] as const)('finds %s without a layout', (_, specs, want) => {
    const all = boxes(...specs);
    const view = all[all.length - 1];
    const styles = vi.spyOn(globalThis, 'getComputedStyle');
    expect(scrollRootOf(view)).toBe(want < 0 ? document : all[want]);
    expect(layoutReads).toEqual([]);
    // A marked box is found by its mark alone.
    expect(styles).toHaveBeenCalledTimes(want < 0 ? 2 : 0);
    expect(view.style.minHeight).toBe('');
  });

  it.each([
    ['an unmarked box that overflows once the view is stretched', [{ overflow: 'hidden' }, { overflow: 'auto', overflows: true }, {}], 1],
    ['the nearest of two that overflow', [{ overflow: 'auto', overflows: true }, { overflow: 'scroll', overflows: true }, {}], 1],
    ['the document past an unmarked box that grows with the view', [{ overflow: 'scroll' }, {}], -1],
  ] as const)('measures its way outside a marked box: %s', (_, specs, want) => {
    const all = boxes(...specs);
    const view = all[all.length - 1];
    view.style.minHeight = '10px';
    expect(scrollRootOf(view)).toBe(want < 0 ? document : all[want]);
    expect(layoutReads.length).toBeGreaterThan(0);
    expect(view.style.minHeight).toBe('10px');
  });
});
