import type { ReactNode } from 'react';

// One section of the settings: its heading, the line under it and its content.
export function Section({ title, lead, children, id }: { title: string; lead: string; children: ReactNode; id: string }) {
  return (
    <section className="panel settings-section" aria-labelledby={`settings-${id}`} data-section={id}>
      <div className="settings-section-heading">
        <h2 id={`settings-${id}`}>{title}</h2>
        <p className="muted">{lead}</p>
      </div>
      {children}
    </section>
  );
}
