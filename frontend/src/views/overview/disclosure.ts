import { useState } from 'react';

// An open state that belongs to one list (its key, e.g. the IDs it shows joined): it reads
// closed again as soon as the list changes.
export function useKeyedOpen(key: string): [boolean, (open: boolean) => void] {
  const [state, setState] = useState({ key, open: false });
  const open = state.key === key && state.open;
  return [open, (next: boolean) => setState({ key, open: next })];
}
