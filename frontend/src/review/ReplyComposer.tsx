import { useState } from 'react';

import { REPLY_LIMIT, clampCodePoints, isBlank } from './writing/drafts';

export interface ReplyResetSignal {
  rootId: number;
  version: number;
}

export interface ReplyComposerProps {
  rootAuthor: string;
  // The thread's reply draft, kept by the thread while its renderer is shown.
  body: string;
  // Another action is running.
  busy?: boolean;
  onBody: (body: string) => void;
  // Prepares the reply preview with the trimmed text; the composer waits for it.
  onReply: (body: string) => Promise<unknown> | void;
  onClose: () => void;
}

// The reply field of one review thread.
export function ReplyComposer({ rootAuthor, body, busy, onBody: setBody, onReply, onClose }: ReplyComposerProps) {
  const [waiting, setWaiting] = useState(false);
  return (
    <div className="thread-composer">
      <textarea
        aria-label="Reply"
        value={body}
        placeholder={`Reply to @${rootAuthor}…`}
        onChange={(e) => setBody(clampCodePoints(e.target.value, REPLY_LIMIT))}
      />
      <div className="thread-composer-actions">
        <button
          type="button"
          className="thread-action"
          onClick={() => {
            setBody('');
            onClose();
          }}
        >
          Cancel
        </button>
        <button
          type="button"
          className="thread-action thread-action-primary"
          disabled={isBlank(body) || waiting || busy}
          onClick={() => {
            setWaiting(true);
            void Promise.resolve(onReply(body.trim()))
              .catch(() => {})
              .finally(() => setWaiting(false));
          }}
        >
          {waiting ? 'Preparing…' : 'Review reply'}
        </button>
      </div>
    </div>
  );
}
