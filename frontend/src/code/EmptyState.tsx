// A view's stand-in when it has nothing to draw, or an alert when it refuses to.
export function EmptyState({ title, text, alert }: { title: string; text: string; alert?: boolean }) {
  return (
    <div className={alert ? 'code-empty code-alert' : 'code-empty'} role={alert ? 'alert' : 'status'}>
      <strong>{title}</strong>
      <p>{text}</p>
    </div>
  );
}
