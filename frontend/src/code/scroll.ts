// Where a code view scrolls: its nearest ancestor that scrolls, else the document.
//
// A view's scrolling box says so with a data-scroll-root attribute: found by the walk up with
// no layout read. An ancestor whose overflow is "auto" only scrolls when its height is bounded
// by its own parent; one that grows with its content never does. Only such an ancestor without
// the attribute is measured: the view is stretched for the one measurement, so that a bounded
// ancestor overflows and an unbounded one grows with it (a layout of its own, and another after).
export const SCROLL_ROOT_ATTRIBUTE = 'data-scroll-root';

const scrolls = (overflowY: string) => overflowY === 'auto' || overflowY === 'scroll' || overflowY === 'overlay';

export function scrollRootOf(el: HTMLElement): HTMLElement | Document {
  const unsure: HTMLElement[] = [];
  for (let a = el.parentElement; a && a !== document.body && a !== document.documentElement; a = a.parentElement) {
    if (a.hasAttribute(SCROLL_ROOT_ATTRIBUTE)) {
      if (unsure.length === 0) return a;
      break;
    }
    if (scrolls(getComputedStyle(a).overflowY)) unsure.push(a);
  }
  if (unsure.length === 0) return document;
  return measuredRootOf(el);
}

function measuredRootOf(el: HTMLElement): HTMLElement | Document {
  const before = el.style.minHeight;
  el.style.minHeight = '200vh';
  try {
    for (let a = el.parentElement; a && a !== document.body && a !== document.documentElement; a = a.parentElement) {
      if (a.hasAttribute(SCROLL_ROOT_ATTRIBUTE)) return a;
      if (scrolls(getComputedStyle(a).overflowY) && a.scrollHeight > a.clientHeight) return a;
    }
    return document;
  } finally {
    el.style.minHeight = before;
  }
}
