import './skeleton.css';

// Stands in while the code views' chunk or a diff loads: nine rows of varying width.
const WIDTHS = [62, 48, 75, 40, 68, 55, 80, 35, 58];

export function CodeSkeleton({ label }: { label?: string }) {
  return (
    <div className="code-skeleton" role="status" aria-busy="true" aria-label={label ?? 'Loading code'}>
      {WIDTHS.map((w, i) => (
        <div key={i} className="code-skeleton-row" style={{ width: `${w}%` }} />
      ))}
      {label ? <p className="code-skeleton-label">{label}</p> : null}
    </div>
  );
}
