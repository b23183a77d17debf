import { useVirtualizer, useWindowVirtualizer, type Virtualizer } from '@tanstack/react-virtual';
import { useLayoutEffect, useRef, useState } from 'react';

import { CodeLine, type CodeLinesProps } from './CodeLines';
import { scrollRootOf } from './scroll';

// A row's height before it is measured (the code's line height); a row with threads under it
// is measured once built.
const ROW_HEIGHT = 20;
// Rows built beyond each edge of the viewport.
const OVERSCAN = 40;

export interface VirtualCodeLinesProps extends CodeLinesProps {
  // A line to bring to the centre once the rows are laid out; each new value asks again.
  centre?: number | null;
}

interface Place {
  root: HTMLElement | Document;
  // Where the rows start in the scroll root's content.
  margin: number;
}

// Rows of code like CodeLines, of which only those near the viewport are in the page. The rows
// scroll with the view's scroll root (its nearest scrolling ancestor, else the document).
export function VirtualCodeLines(props: VirtualCodeLinesProps) {
  const { theme, className } = props;
  const box = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<Place | null>(null);
  useLayoutEffect(() => {
    const el = box.current!;
    const root = scrollRootOf(el);
    const top = el.getBoundingClientRect().top;
    const margin = root instanceof Document ? top + window.scrollY : top - root.getBoundingClientRect().top + root.scrollTop;
    setPlace({ root, margin });
  }, []);
  return (
    <div ref={box} className={`code-lines ${className ?? ''}`} data-code-theme={theme}>
      {!place ? null : place.root instanceof Document ? (
        <WindowRows {...props} margin={place.margin} />
      ) : (
        <ElementRows {...props} margin={place.margin} root={place.root} />
      )}
    </div>
  );
}

type RowsProps = VirtualCodeLinesProps & { margin: number };

function WindowRows(props: RowsProps) {
  const rows = useWindowVirtualizer({
    count: props.lines.length,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
    scrollMargin: props.margin,
  });
  useCentre(rows, props);
  return <Rows {...props} rows={rows} />;
}

function ElementRows(props: RowsProps & { root: HTMLElement }) {
  const { root } = props;
  const rows = useVirtualizer({
    count: props.lines.length,
    getScrollElement: () => root,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
    scrollMargin: props.margin,
  });
  useCentre(rows, props);
  return <Rows {...props} rows={rows} />;
}

type AnyRows = Virtualizer<Window, Element> | Virtualizer<HTMLElement, Element>;

// Brings the line to centre to the middle of the view once the virtualiser is attached (after
// its own layout effect, so in the component that holds it).
function useCentre(rows: AnyRows, { centre, firstLine, lines }: RowsProps) {
  useLayoutEffect(() => {
    if (centre != null && centre >= firstLine && centre < firstLine + lines.length) rows.scrollToIndex(centre - firstLine, { align: 'center' });
  }, [centre, rows, lines, firstLine]);
}

function Rows(props: RowsProps & { rows: AnyRows }) {
  const { rows, margin, lines, tokens, firstLine } = props;
  const items = rows.getVirtualItems();
  return (
    <div style={{ position: 'relative', height: rows.getTotalSize() }}>
      <div style={{ position: 'absolute', left: 0, minWidth: '100%', top: (items[0]?.start ?? margin) - margin }}>
        {items.map((item) => (
          <div key={item.key} data-index={item.index} ref={rows.measureElement}>
            <CodeLine {...props} line={firstLine + item.index} text={lines[item.index]} lineTokens={tokens?.[item.index]} />
          </div>
        ))}
      </div>
    </div>
  );
}
