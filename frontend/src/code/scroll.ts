// Where a code view scrolls: its nearest ancestor that scrolls, else the document.
//
// An ancestor whose overflow is "auto" only scrolls when its height is bounded by its own
// parent; one that grows with its content never does. The view is stretched for the one
// measurement, so that a bounded ancestor overflows and an unbounded one grows with it.
export function scrollRootOf(el: HTMLElement): HTMLElement | Document {
  const before = el.style.minHeight;
  el.style.minHeight = '200vh';
  try {
    for (let a = el.parentElement; a && a !== document.body && a !== document.documentElement; a = a.parentElement) {
      const { overflowY } = getComputedStyle(a);
      const scrolls = overflowY === 'auto' || overflowY === 'scroll' || overflowY === 'overlay';
      if (scrolls && a.scrollHeight > a.clientHeight) return a;
    }
    return document;
  } finally {
    el.style.minHeight = before;
  }
}
