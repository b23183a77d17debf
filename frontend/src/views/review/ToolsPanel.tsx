import { useRef, type KeyboardEvent, type ReactNode } from 'react';

import { Dialog } from '../../ui/Dialog';
import { tabForKey } from './walk';

export interface ToolTab {
  id: string;
  label: string;
  content: ReactNode;
}

export interface ToolsPanelProps {
  tabs: readonly ToolTab[];
  active: string;
  onActive: (id: string) => void;
}

// The tools panel's tabs: the arrow keys move between them (wrapping), Home and End go to the
// ends; the tab moved to takes the focus and shows its panel.
export function ToolsPanel({ tabs, active, onActive }: ToolsPanelProps) {
  const list = useRef<HTMLDivElement>(null);
  const current = tabs.find((t) => t.id === active) ?? tabs[0];
  const onKeyDown = (event: KeyboardEvent) => {
    const index = tabs.findIndex((t) => t.id === current.id);
    const next = tabForKey(event.key, index, tabs.length);
    if (next === null) return;
    event.preventDefault();
    onActive(tabs[next].id);
    list.current?.querySelectorAll<HTMLElement>('[role="tab"]')[next]?.focus();
  };
  return (
    <div className="tools-panel">
      <div ref={list} className="tools-tabs" role="tablist" aria-label="Review tools" onKeyDown={onKeyDown}>
        {tabs.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            id={`tools-tab-${t.id}`}
            aria-selected={t.id === current.id}
            aria-controls={`tools-panel-${t.id}`}
            tabIndex={t.id === current.id ? 0 : -1}
            className="tools-tab"
            onClick={() => onActive(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div className="tools-body" role="tabpanel" id={`tools-panel-${current.id}`} aria-labelledby={`tools-tab-${current.id}`}>
        {current.content}
      </div>
    </div>
  );
}

// The tools panel over the page on narrow windows: the focus moves into it and stays there,
// Escape or the backdrop closes it.
export function ToolsDialog({ onClose, children }: { onClose: () => void; children: ReactNode }) {
  return (
    <Dialog
      label="Review tools"
      onCancel={onClose}
      overlayClassName="tools-overlay"
      className="tools-dialog"
      plain
      backdrop={<div className="tools-backdrop" aria-hidden="true" />}
    >
      {children}
    </Dialog>
  );
}
