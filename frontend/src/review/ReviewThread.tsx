import { openGitHubLink } from '../links';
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

// One existing review thread, read only: its header, "Open thread" on GitHub and its messages.
export function ReviewThread({ thread }: { thread: ReviewThreadData }) {
  const { root, replies } = thread;
  return (
    <section className="review-thread" aria-label={`${threadTitle(thread)} · ${threadLocationText(root)}`}>
      <header className="thread-header">
        <strong>{threadTitle(thread)}</strong>
        <span className="thread-location">{threadLocationText(root)}</span>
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
    </section>
  );
}
