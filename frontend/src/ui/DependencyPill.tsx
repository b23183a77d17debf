import type { Pill } from '../root/screen';

// One tool's state in a header: marked available or not, with its name; the tooltip gives
// where it was found and why it is not usable.
export function DependencyPill({ pill }: { pill: Pill }) {
  const available = pill.state === 'available';
  return (
    <span
      className={`pill ${available ? 'pill-available' : 'pill-unavailable'}`}
      title={pill.tooltip}
      data-state={pill.state}
    >
      <span className="pill-dot" aria-hidden="true" />
      <span className="pill-name">{pill.name}</span>
      <span className="visually-hidden">{available ? ' available' : pill.state === 'signedOut' ? ' signed out' : ` ${pill.state}`}</span>
    </span>
  );
}
