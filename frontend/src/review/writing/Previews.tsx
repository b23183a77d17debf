import { X } from 'lucide-react';

import type { PublishPreview, ThreadReplyPreview } from '../../backend/records';
import { Dialog } from '../../ui/Dialog';
import { confirmLabel, eventText, previewTitle } from './decision';
import { locationText } from './drafts';

export interface PublishPreviewDialogProps {
  preview: PublishPreview;
  busy: boolean;
  // A failed confirmation's message, read in the still-open preview.
  error?: string;
  // The control that started the preparation.
  returnFocus?: HTMLElement | null;
  onDiscard: () => void;
  onConfirm: () => void;
}

// What one review will publish on GitHub, shown before the explicit confirmation.
export function PublishPreviewDialog({ preview, busy, error, returnFocus, onDiscard, onConfirm }: PublishPreviewDialogProps) {
  const title = `${previewTitle(preview.event)}?`;
  const discard = () => {
    if (!busy) onDiscard();
  };
  return (
    <Dialog label={title} onCancel={discard} className="preview-dialog" returnFocus={returnFocus}>
      <header className="preview-head">
        <h2>{title}</h2>
        <button type="button" className="icon-button" aria-label="Close preview" disabled={busy} onClick={discard}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      <p>This review is externally visible on GitHub and requires your explicit confirmation.</p>
      <p className="preview-target">
        <strong>
          {preview.repository} #{preview.number}
        </strong>{' '}
        <span className="badge">{eventText(preview.event)}</span>
      </p>
      <ul className="preview-items">
        {preview.items.map((item) => (
          <li key={item.draftId}>
            <code className="muted">{locationText(item)}</code>
            <p>{item.body}</p>
          </li>
        ))}
      </ul>
      {error ? (
        <p className="dialog-error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="dialog-actions">
        <button type="button" className="button" disabled={busy} onClick={discard}>
          Keep editing
        </button>
        <button type="button" className="button button-primary" disabled={busy} onClick={onConfirm}>
          {confirmLabel(preview.event)}
        </button>
      </div>
    </Dialog>
  );
}

export interface ReplyPreviewDialogProps {
  preview: ThreadReplyPreview;
  busy: boolean;
  returnFocus?: HTMLElement | null;
  onDiscard: () => void;
  onConfirm: () => void;
}

// One thread reply, shown before it is published.
export function ReplyPreviewDialog({ preview, busy, returnFocus, onDiscard, onConfirm }: ReplyPreviewDialogProps) {
  const discard = () => {
    if (!busy) onDiscard();
  };
  return (
    <Dialog label="Publish thread reply?" onCancel={discard} className="preview-dialog" returnFocus={returnFocus}>
      <h2>Publish thread reply?</h2>
      <p>This reply will be externally visible on GitHub.</p>
      <p className="preview-target">
        <strong>
          {preview.repository} #{preview.number}
        </strong>{' '}
        <span>Reply to @{preview.rootAuthor}</span>
      </p>
      <div className="preview-items">
        <p>{preview.body}</p>
        <code className="muted">{preview.path}</code>
      </div>
      <div className="dialog-actions">
        <button type="button" className="button" disabled={busy} onClick={discard}>
          Keep editing
        </button>
        <button type="button" className="button button-primary" disabled={busy} onClick={onConfirm}>
          Confirm reply
        </button>
      </div>
    </Dialog>
  );
}
