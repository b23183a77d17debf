import { Inbox, RefreshCw, Search, SearchX } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { backend } from '../../backend/facade';
import type { PullRequestSummary } from '../../backend/records';
import { errorText } from '../../errors';
import { openGitHubLink } from '../../links';
import { useShell } from '../../root/shell';
import { applySession } from '../../root/sync';
import { EmptyState } from '../../ui/EmptyState';
import { ErrorBanner } from '../../ui/ErrorBanner';
import { LoadingSkeleton } from '../../ui/LoadingSkeleton';
import { Select } from '../../ui/Select';
import { pageStorage } from '../../ui/storage';
import {
  ANALYSIS_OPTIONS,
  NO_FILTERS,
  PAGE_SIZE,
  RELATIONSHIP_OPTIONS,
  SAVED_VIEWS,
  distinctLabels,
  filterRows,
  labelOptions,
  organizationOptions,
  readInboxView,
  repositoryOptions,
  resolveLabel,
  writeInboxView,
  type AnalysisFilter,
  type Filters,
  type RelationshipFilter,
} from './filters';
import { InboxRow } from './InboxRow';
import { NO_ACTIVE_OPERATION, countText, rowAction, rowKey, sortedSourceErrors, subtitle } from './rows';

// The open pull requests of the selected sources, filtered, refreshed from GitHub and acted on
// row by row. The rows are the shell's; this view only replaces or edits them through it.
export function InboxView() {
  const shell = useShell();
  const rows = shell.bootstrap.inbox;
  const [filters, setFilters] = useState<Filters>(() => ({ ...NO_FILTERS, ...readInboxView(pageStorage()) }));
  const [pageSize, setPageSize] = useState(PAGE_SIZE);
  const [refreshing, setRefreshing] = useState(false);
  const [refreshError, setRefreshError] = useState('');
  const [busyRows, setBusyRows] = useState<Record<string, boolean>>({});
  const [rowErrors, setRowErrors] = useState<Record<string, string>>({});
  const busy = useRef(new Set<string>());
  const now = Date.now();

  const labels = useMemo(() => distinctLabels(rows), [rows]);
  const matching = useMemo(() => filterRows(rows, filters), [rows, filters]);
  const shown = matching.slice(0, pageSize);

  // The three stored filters are written back on every change (not when read).
  const stored = useRef(`${filters.relationship}\n${filters.label}\n${filters.analysis}`);
  useEffect(() => {
    const current = `${filters.relationship}\n${filters.label}\n${filters.analysis}`;
    if (current === stored.current) return;
    stored.current = current;
    writeInboxView(pageStorage(), filters);
  }, [filters]);

  // A chosen label no row has any more becomes the rows' spelling of it, or "all". An empty
  // inbox (before its first refresh) keeps the stored label.
  useEffect(() => {
    if (rows.length === 0) return;
    setFilters((f) => {
      const label = resolveLabel(f.label, labels);
      return label === f.label ? f : { ...f, label };
    });
  }, [labels, rows.length]);

  // Any change of the filters, and a new list, start again at the first page.
  useEffect(() => {
    setPageSize(PAGE_SIZE);
  }, [filters, shell.inboxVersion]);

  const { replaceInbox, updateInboxRows } = shell;
  const refresh = useCallback(async () => {
    setRefreshing(true);
    setRefreshError('');
    try {
      replaceInbox(await backend.refreshInbox());
    } catch (err) {
      setRefreshError(errorText(err));
    } finally {
      setRefreshing(false);
    }
  }, [replaceInbox]);

  // Shown with an empty inbox, or emptied while shown: one refresh.
  const empty = rows.length === 0;
  useEffect(() => {
    if (empty) void refresh();
  }, [empty, refresh]);

  // One action at a time per row; its failure stays on the row until its next action.
  const runRowAction = useCallback(async (row: PullRequestSummary, action: () => Promise<void>) => {
    const key = rowKey(row);
    if (busy.current.has(key)) return;
    busy.current.add(key);
    setBusyRows((b) => ({ ...b, [key]: true }));
    setRowErrors((e) => ({ ...e, [key]: '' }));
    try {
      await action();
    } catch (err) {
      setRowErrors((e) => ({ ...e, [key]: errorText(err) }));
    } finally {
      busy.current.delete(key);
      setBusyRows((b) => ({ ...b, [key]: false }));
    }
  }, []);

  const analysisAction = (row: PullRequestSummary) => {
    const action = rowAction(row.analysisStatus);
    if (action.kind === 'open') {
      void shell.openPullRequest(row);
      return;
    }
    void runRowAction(row, async () => {
      if (action.kind === 'queue') {
        const answer = await backend.queueInboxAnalysis(row.ref);
        updateInboxRows((current) => applySession(current, answer.session));
        return;
      }
      if (!row.sessionId) throw new Error(NO_ACTIVE_OPERATION);
      const snapshot = await backend.getActiveAnalysisOperation(row.sessionId);
      if (!snapshot) throw new Error(NO_ACTIVE_OPERATION);
      await backend.cancelOperation(snapshot.operation.id);
    });
  };

  const set = (patch: Partial<Filters>) => setFilters((f) => ({ ...f, ...patch }));
  const analyzing = rows.filter((r) => r.analysisStatus === 'running').length;
  const queued = rows.filter((r) => r.analysisStatus === 'queued').length;
  const sourceErrors = sortedSourceErrors(shell.inboxRefreshErrors);
  // With a source that failed, an inbox without rows says nothing of the queue: the warning
  // stands alone.
  const unknownQueue = rows.length === 0 && sourceErrors.length > 0;

  return (
    <div className="inbox">
      <div className="view-heading">
        <div>
          <h1>Pull request inbox</h1>
          <p className="muted">{subtitle(rows)}</p>
        </div>
        <div className="view-heading-actions">
          {analyzing > 0 && <span className="counter">{analyzing} analyzing</span>}
          {queued > 0 && <span className="counter">{queued} queued</span>}
          <button type="button" className="button" onClick={() => void refresh()} disabled={refreshing}>
            <RefreshCw size={14} className={refreshing ? 'spin' : undefined} aria-hidden="true" /> Refresh
          </button>
        </div>
      </div>

      {refreshError && (
        <ErrorBanner message={refreshError} action={{ onClick: () => void refresh(), disabled: refreshing }} />
      )}
      {sourceErrors.length > 0 && (
        <section className="warning-banner" role="status" aria-label="Some sources could not be refreshed">
          <strong>Some sources could not be refreshed</strong>
          <p>Available results are shown. Tamberlow will keep these sources selected.</p>
          <ul>
            {sourceErrors.map((e) => (
              <li key={e.key}>
                <strong>{e.source}</strong>: {e.message}
              </li>
            ))}
          </ul>
          <button type="button" className="button" onClick={() => void refresh()} disabled={refreshing}>
            Retry refresh
          </button>
        </section>
      )}

      <div className="inbox-filters">
        <label className="search-field">
          <Search size={14} aria-hidden="true" />
          <input
            type="search"
            value={filters.search}
            placeholder="Search title, repository, author, PR number, or label"
            aria-label="Search pull requests"
            onChange={(e) => set({ search: e.target.value })}
          />
        </label>
        <Select
          label="Relationship"
          value={filters.relationship}
          options={RELATIONSHIP_OPTIONS}
          onChange={(v) => set({ relationship: v as RelationshipFilter })}
        />
        <Select
          label="Organization"
          value={filters.organization}
          options={organizationOptions(rows)}
          onChange={(v) => set({ organization: v })}
        />
        <Select
          label="Repository"
          value={filters.repository}
          options={repositoryOptions(rows)}
          onChange={(v) => set({ repository: v })}
        />
        <Select label="Label" value={filters.label} options={labelOptions(labels)} onChange={(v) => set({ label: v })} />
        <Select
          label="Analysis"
          value={filters.analysis}
          options={ANALYSIS_OPTIONS}
          onChange={(v) => set({ analysis: v as AnalysisFilter })}
        />
      </div>

      <div className="saved-views" role="group" aria-label="Views">
        <span className="saved-views-title">Views</span>
        {SAVED_VIEWS.map((v) => (
          <button
            key={v.label}
            type="button"
            className="chip"
            aria-pressed={v.pressed(filters)}
            onClick={() => setFilters(v.apply(filters))}
          >
            {v.label}
          </button>
        ))}
      </div>

      {!unknownQueue && (
        <p className="inbox-count">
          <span>{countText(matching.length, rows.length)}</span>
          <span className="muted">Sorted by last updated</span>
        </p>
      )}

      {shown.length > 0 ? (
        <>
          <ul className="inbox-rows" aria-label="Pull requests">
            {shown.map((row) => {
              const key = rowKey(row);
              return (
                <InboxRow
                  key={key}
                  row={row}
                  now={now}
                  busy={!!busyRows[key]}
                  error={rowErrors[key] ?? ''}
                  onOpen={() => void shell.openPullRequest(row)}
                  onAnalysisAction={() => analysisAction(row)}
                  onArchive={() => void runRowAction(row, () => shell.archivePullRequest(row))}
                  onOpenOnGitHub={() => void openGitHubLink(row.url).catch(() => {})}
                />
              );
            })}
          </ul>
          {matching.length > shown.length && (
            <div className="show-more">
              <span>
                Showing {shown.length} of {matching.length}
              </span>
              <button type="button" className="button" onClick={() => setPageSize((n) => n + PAGE_SIZE)}>
                Show more
              </button>
            </div>
          )}
        </>
      ) : rows.length === 0 && refreshing ? (
        <LoadingSkeleton rows={7} />
      ) : unknownQueue ? null : rows.length > 0 ? (
        <EmptyState
          icon={<SearchX size={28} />}
          title="No pull requests match these filters"
          text="Broaden the search or reset one of the filters."
          action={{ label: 'Reset filters', onClick: () => setFilters(NO_FILTERS) }}
        />
      ) : (
        <EmptyState
          icon={<Inbox size={28} />}
          title="Your review queue is clear"
          text="Tamberlow found no open pull requests in the selected sources. Refresh after new work is opened."
        />
      )}
    </div>
  );
}

