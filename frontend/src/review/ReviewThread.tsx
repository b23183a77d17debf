import { useEffect, useState } from 'react';

import { openGitHubLink } from '../links';
import { ReplyComposer, type ReplyResetSignal } from './ReplyComposer';
import './thread.css';
import { localDateTime, threadLocationText, threadTitle, type ReviewThreadData, type ThreadComment } from './threads';

function Message({ comment, reply }: { comment: ThreadComment; reply: boolean }) {
  const when = localDateTime(comment.createdAt);
  return (
    <li className={reply ? 'thread-message thread-reply' : 'thread-message'}>
      <div className="thread-message-head">
        <strong>@{comment.author.login}</strong>
        {reply ? <span className="thread-reply-mark">reply</span> : null}
        {when ? <time dateTime={comment.createdAt}>{when}</time> : null}
      </div>
      <p className="thread-body">{comment.body}</p>
    </li>
  );
}

export interface ReviewThreadProps {
  thread: ReviewThreadData;
  // Given, the thread offers "Reply": the composer hands the trimmed text up.
  onReply?: (root: ThreadComment, body: string) => Promise<unknown> | void;
  replyReset?: ReplyResetSignal;
  // While another action runs, a reply waits.
  busy?: boolean;
}

// One existing review thread: its header, "Open thread" on GitHub, its messages and, when the
// workspace takes replies, the reply composer.
export function ReviewThread({ thread, onReply, replyReset, busy }: ReviewThreadProps) {
  const { root, replies } = thread;
  const [composing, setComposing] = useState(false);
  const [body, setBody] = useState('');
  // A confirmed reply on this thread clears its draft and closes the composer.
  useEffect(() => {
    if (replyReset && replyReset.rootId === root.id && replyReset.version > 0) {
      setBody('');
      setComposing(false);
    }
  }, [replyReset?.rootId, replyReset?.version, root.id]);
  return (
    <section className="review-thread" aria-label={`${threadTitle(thread)} · ${threadLocationText(root)}`}>
      <header className="thread-header">
        <strong>{threadTitle(thread)}</strong>
        <span className="thread-location">{threadLocationText(root)}</span>
        {onReply ? (
          <button type="button" className="thread-action" aria-expanded={composing} onClick={() => setComposing(!composing)}>
            Reply
          </button>
        ) : null}
        <button
          type="button"
          className="thread-action"
          disabled={!root.url}
          onClick={() => void openGitHubLink(root.url).catch(() => {})}
        >
          Open thread
        </button>
      </header>
      <ol className="thread-messages">
        <Message comment={root} reply={false} />
        {replies.map((r) => (
          <Message key={r.id} comment={r} reply />
        ))}
      </ol>
      {onReply && composing ? (
        <ReplyComposer
          rootAuthor={root.author.login}
          body={body}
          busy={busy}
          onBody={setBody}
          onReply={(text) => onReply(root, text)}
          onClose={() => setComposing(false)}
        />
      ) : null}
    </section>
  );
}
