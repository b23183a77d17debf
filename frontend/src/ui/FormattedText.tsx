import type { MouseEvent, ReactNode } from 'react';

import { openURLInBrowser } from '../shell/runtime';
import { parseFormatted, type Block, type Inline } from './formattedText';

function open(event: MouseEvent<HTMLAnchorElement>, url: string) {
  event.preventDefault();
  openURLInBrowser(url).catch(() => {});
}

function inline(nodes: Inline[]): ReactNode[] {
  return nodes.map((n, i) => {
    switch (n.kind) {
      case 'text':
        return n.text;
      case 'code':
        return <code key={i}>{n.text}</code>;
      case 'bold':
        return <strong key={i}>{inline(n.children)}</strong>;
      case 'link':
        return (
          <a
            key={i}
            href={n.url}
            title={n.url}
            rel="noreferrer noopener"
            onClick={(event) => open(event, n.url)}
            onAuxClick={(event) => event.preventDefault()}
          >
            {n.text}
          </a>
        );
    }
  });
}

function block(b: Block, i: number): ReactNode {
  switch (b.kind) {
    case 'code':
      return (
        <pre key={i} className="formatted-code">
          <code>{b.text}</code>
        </pre>
      );
    case 'heading':
      return b.level === 1 ? <h3 key={i}>{inline(b.content)}</h3> : <h4 key={i}>{inline(b.content)}</h4>;
    case 'list':
      return (
        <ul key={i}>
          {b.items.map((item, j) => (
            <li key={j}>{inline(item)}</li>
          ))}
        </ul>
      );
    case 'paragraph':
      return <p key={i}>{inline(b.content)}</p>;
  }
}

// Outside writing shown with its small formatting; everything else stays text.
export function FormattedText({ text, className }: { text: string; className?: string }) {
  return <div className={`formatted${className ? ` ${className}` : ''}`}>{parseFormatted(text).map(block)}</div>;
}
