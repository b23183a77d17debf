// The checks of the open pull request: refreshing them by hand, and every 15 seconds while the
// gate waits.
import { useCallback, useEffect, useRef, useState } from 'react';

import { backend } from '../../backend/facade';
import type { PullRequest, ReviewSession } from '../../backend/records';
import { errorText } from '../../errors';
import type { GateStatus } from './gate';

export const CHECKS_POLL_MS = 15_000;

export interface Checks {
  refreshing: boolean;
  error: string;
  refresh: () => Promise<void>;
}

export function useChecks(pullRequest: PullRequest, status: GateStatus, syncSession: (s: ReviewSession) => void): Checks {
  const [refreshing, setRefreshing] = useState(false);
  const [error, setError] = useState('');
  const latest = useRef({ pullRequest, syncSession });
  latest.current = { pullRequest, syncSession };
  const mounted = useRef(true);
  const requests = useRef(0);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const refresh = useCallback(async () => {
    const n = ++requests.current;
    const current = () => mounted.current && n === requests.current;
    setRefreshing(true);
    setError('');
    try {
      const opened = await backend.openPullRequest(latest.current.pullRequest.ref);
      const refreshed = await backend.refreshPullRequestContext(opened.id);
      if (current()) latest.current.syncSession(refreshed);
    } catch (err) {
      if (current()) setError(errorText(err));
    } finally {
      if (current()) setRefreshing(false);
    }
  }, []);

  // Re-armed on every change of the gate status, the refreshing flag or the pull request; a
  // blocked gate is not polled.
  useEffect(() => {
    if (status !== 'waiting' || refreshing) return;
    const timer = setTimeout(() => void refresh(), CHECKS_POLL_MS);
    return () => clearTimeout(timer);
  }, [status, refreshing, pullRequest, refresh]);

  return { refreshing, error, refresh };
}
