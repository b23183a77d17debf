import type { MouseEvent } from 'react';

import { toggleMaximiseWindow } from '../shell/runtime';

const INTERACTIVE = 'button, a, input, textarea, select, label';

// Double-clicking a header anywhere but on a control toggles the window between maximised and
// normal.
export function onHeaderDoubleClick(event: MouseEvent<HTMLElement>): void {
  const target = event.target as HTMLElement | null;
  if (target && target.closest(INTERACTIVE)) return;
  toggleMaximiseWindow().catch(() => {});
}
