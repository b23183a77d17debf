import { Search } from 'lucide-react';
import { useMemo, useState } from 'react';

import type { PullRequestSummary } from '../backend/records';
import { Dialog } from '../ui/Dialog';
import { quickOpenMatches } from './quickOpen';

export interface QuickOpenProps {
  rows: PullRequestSummary[];
  onClose: () => void;
  onChoose: (row: PullRequestSummary) => void;
}

// The palette of Control-K: the inbox rows that match the typed text.
export function QuickOpen({ rows, onClose, onChoose }: QuickOpenProps) {
  const [query, setQuery] = useState('');
  const matches = useMemo(() => quickOpenMatches(rows, query), [rows, query]);
  return (
    <Dialog label="Quick open" onCancel={onClose} className="quick-open">
      <div className="quick-open-input">
        <Search size={16} aria-hidden="true" />
        <input
          type="text"
          value={query}
          placeholder="Quick open a pull request…"
          aria-label="Quick open a pull request"
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && matches.length > 0) {
              e.preventDefault();
              onChoose(matches[0]);
            }
          }}
        />
        <kbd className="quick-open-hint">esc</kbd>
      </div>
      {matches.length === 0 ? (
        <p className="quick-open-empty">No matching pull requests.</p>
      ) : (
        <ul className="quick-open-list">
          {matches.map((row) => (
            <li key={`${row.ref.repository.owner}/${row.ref.repository.name}#${row.ref.number}`}>
              <button type="button" className="quick-open-item" onClick={() => onChoose(row)}>
                <span className="quick-open-title">
                  #{row.ref.number} {row.title}
                </span>
                <span className="quick-open-repo">
                  {row.ref.repository.owner}/{row.ref.repository.name}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </Dialog>
  );
}
