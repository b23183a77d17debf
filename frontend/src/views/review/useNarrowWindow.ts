import { useEffect, useState } from 'react';

import { NARROW_WINDOW } from './walk';

const QUERY = `(max-width: ${NARROW_WINDOW}px)`;

// Whether the window is at most NARROW_WINDOW pixels wide, following resizes.
export function useNarrowWindow(): boolean {
  const [narrow, setNarrow] = useState(() => typeof window !== 'undefined' && window.matchMedia(QUERY).matches);
  useEffect(() => {
    const query = window.matchMedia(QUERY);
    const onChange = () => setNarrow(query.matches);
    onChange();
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, []);
  return narrow;
}
