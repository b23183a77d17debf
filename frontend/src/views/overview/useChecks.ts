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
  // Counts finished refreshes: a refresh that starts and fails before the page renders leaves
  // the flag as it was, and the poll must still be armed again.
  const [finished, setFinished] = useState(0);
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
      if (current()) {
        setRefreshing(false);
        setFinished((n) => n + 1);
      }
    }
  }, []);

  // Re-armed on every change of the gate status, the refreshing flag or the pull request, and
  // after every refresh; a blocked gate is not polled.
  useEffect(() => {
    if (status !== 'waiting' || refreshing) return;
    const timer = setTimeout(() => void refresh(), CHECKS_POLL_MS);
    return () => clearTimeout(timer);
  }, [status, refreshing, finished, pullRequest, refresh]);

  return { refreshing, error, refresh };
}
