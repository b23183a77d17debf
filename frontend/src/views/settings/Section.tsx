import type { ReactNode } from 'react';

// One section of the settings: its heading, the line under it and its content. A named group,
// not a page region: the frame's own regions (the update banner) keep their names to themselves.
export function Section({ title, lead, children, id }: { title: string; lead: string; children: ReactNode; id: string }) {
  return (
    <section className="panel settings-section" role="group" aria-labelledby={`settings-${id}`} data-section={id}>
      <div className="settings-section-heading">
        <h2 id={`settings-${id}`}>{title}</h2>
        <p className="muted">{lead}</p>
      </div>
      {children}
    </section>
  );
}
