import { Archive, Loader2, RotateCcw, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';

import { backend, type Retention } from '../../backend/facade';
import type { ReviewSession } from '../../backend/records';
import { errorText } from '../../errors';
import { useShell } from '../../root/shell';
import { EmptyState } from '../../ui/EmptyState';
import { ErrorBanner } from '../../ui/ErrorBanner';
import { LoadingSkeleton } from '../../ui/LoadingSkeleton';
import { DEFAULT_RETENTION, rowDetail, rowTitle } from './labels';

// The archived reviews with the date each is deleted on; one can be restored to the inbox or
// deleted at once. One row acts at a time: while it does, every row's buttons wait.
export function ArchiveView() {
  const { refreshInboxAfterRestore } = useShell();
  const [sessions, setSessions] = useState<ReviewSession[]>([]);
  const [retention, setRetention] = useState<Retention>(DEFAULT_RETENTION);
  const [loading, setLoading] = useState(true);
  // Whether a load ever succeeded: until then a failure shows only its banner, not an empty
  // archive.
  const [loaded, setLoaded] = useState(false);
  const [busyId, setBusyId] = useState('');
  const [confirmId, setConfirmId] = useState('');
  const [error, setError] = useState('');

  const load = useCallback(async () => {
    setLoading(true);
    setError('');
    try {
      const [list, days] = await Promise.all([backend.listArchivedSessions(), backend.getRetention()]);
      setSessions(list);
      setRetention(days);
      setLoaded(true);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const restore = async (id: string) => {
    setBusyId(id);
    setError('');
    try {
      await backend.restoreSession(id);
      setSessions((list) => list.filter((s) => s.id !== id));
      void refreshInboxAfterRestore();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusyId('');
    }
  };

  const remove = async (id: string) => {
    setBusyId(id);
    setError('');
    try {
      await backend.deleteArchivedSession(id);
      setSessions((list) => list.filter((s) => s.id !== id));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusyId('');
      setConfirmId('');
    }
  };

  // The question takes the focus on its "Cancel" (never on "Confirm delete", so that a second
  // press cannot delete unread), and gives it back to the row's "Delete now" when it ends with
  // the row still there. A focus the user moved elsewhere stays.
  const asked = useRef('');
  useEffect(() => {
    const button = (id: string, action: string) =>
      document.querySelector<HTMLElement>(`li.archive-row[data-session="${CSS.escape(id)}"] [data-action="${action}"]`);
    const free = () => !document.activeElement || document.activeElement === document.body;
    const previous = asked.current;
    asked.current = confirmId;
    if (confirmId !== '') {
      if (free()) button(confirmId, 'cancel-delete')?.focus();
    } else if (previous !== '' && free()) {
      button(previous, 'delete')?.focus();
    }
  }, [confirmId]);

  const busy = busyId !== '';
  return (
    <div className="archive">
      <div className="view-heading">
        <div>
          <h1>Archived reviews</h1>
          <p className="muted">
            Saved decisions, notes, drafts, and publication history. Temporary analysis files have already been removed.
          </p>
        </div>
      </div>
      {error && <ErrorBanner message={error} action={{ onClick: () => void load(), disabled: loading }} />}
      {loading ? (
        <LoadingSkeleton rows={4} />
      ) : !loaded ? null : sessions.length === 0 ? (
        <EmptyState
          icon={<Archive size={28} />}
          title="No archived reviews"
          text="Archive a review whenever you want to remove it from the active inbox. You can restore it here until its retention window expires."
        />
      ) : (
        <ul className="archive-rows" aria-label="Archived reviews">
          {sessions.map((s) => (
            <li key={s.id} className="archive-row" data-session={s.id}>
              <div className="archive-row-body">
                <span className="archive-row-repository">{rowTitle(s)}</span>
                <strong className="archive-row-title">{s.pullRequest.title}</strong>
                <span className="muted archive-row-dates">{rowDetail(s, retention)}</span>
              </div>
              {confirmId === s.id ? (
                <div key="confirm" className="archive-row-actions archive-confirm" role="group" aria-label="Confirm deletion">
                  <span>Delete saved analysis, notes, drafts, and history?</span>
                  <button type="button" className="button button-danger" disabled={busy} onClick={() => void remove(s.id)}>
                    {busyId === s.id ? <Loader2 size={14} className="spin" aria-hidden="true" /> : <Trash2 size={14} aria-hidden="true" />}{' '}
                    Confirm delete
                  </button>
                  <button type="button" className="button" data-action="cancel-delete" disabled={busy} onClick={() => setConfirmId('')}>
                    Cancel
                  </button>
                </div>
              ) : (
                <div key="actions" className="archive-row-actions">
                  <button type="button" className="button" disabled={busy} onClick={() => void restore(s.id)}>
                    {busyId === s.id ? <Loader2 size={14} className="spin" aria-hidden="true" /> : <RotateCcw size={14} aria-hidden="true" />}{' '}
                    Restore
                  </button>
                  <button type="button" className="button" data-action="delete" disabled={busy} onClick={() => setConfirmId(s.id)}>
                    <Trash2 size={14} aria-hidden="true" /> Delete now
                  </button>
                </div>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
