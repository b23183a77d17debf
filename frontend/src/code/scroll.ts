// Where a code view scrolls: its nearest ancestor that scrolls, else the document.
//
// A box that code views scroll with says so with a data-scroll-root attribute, and nothing
// between it and the views inside it scrolls: the nearest such box is the scroll root, found
// without reading a style or a size. Outside such a box, an ancestor whose overflow is "auto"
// only scrolls when its height is bounded by its own parent; one that grows with its content
// never does. When there is such an ancestor the view is stretched for the one measurement, so
// that a bounded ancestor overflows and an unbounded one grows with it (a layout of its own).
export const SCROLL_ROOT_ATTRIBUTE = 'data-scroll-root';

const scrolls = (overflowY: string) => overflowY === 'auto' || overflowY === 'scroll' || overflowY === 'overlay';

export function scrollRootOf(el: HTMLElement): HTMLElement | Document {
  const marked = el.parentElement?.closest<HTMLElement>(`[${SCROLL_ROOT_ATTRIBUTE}]`);
  if (marked) return marked;
  let unsure = false;
  for (let a = el.parentElement; a && a !== document.body && a !== document.documentElement && !unsure; a = a.parentElement) {
    unsure = scrolls(getComputedStyle(a).overflowY);
  }
  return unsure ? measuredRootOf(el) : document;
}

function measuredRootOf(el: HTMLElement): HTMLElement | Document {
  const before = el.style.minHeight;
  el.style.minHeight = '200vh';
  try {
    for (let a = el.parentElement; a && a !== document.body && a !== document.documentElement; a = a.parentElement) {
      if (scrolls(getComputedStyle(a).overflowY) && a.scrollHeight > a.clientHeight) return a;
    }
    return document;
  } finally {
    el.style.minHeight = before;
  }
}
