// The formatted text of outside writing (a pull request's description, an analysis summary):
// a small line grammar read into blocks and inline spans, never into HTML. Code fences,
// "# "/"## "/"### " headings, "- " and "* " list items, blank lines between paragraphs; inside
// a line, `code`, **bold** and [text](https://address) links. Only https addresses become
// links (the window opens nothing else); any other bracketed link stays as it was written.

export type Inline =
  | { kind: 'text'; text: string }
  | { kind: 'code'; text: string }
  | { kind: 'bold'; children: Inline[] }
  | { kind: 'link'; text: string; url: string };

export type Block =
  | { kind: 'code'; text: string }
  | { kind: 'heading'; level: 1 | 2 | 3; content: Inline[] }
  | { kind: 'list'; items: Inline[][] }
  | { kind: 'paragraph'; content: Inline[] };

// The address when it is an absolute https URL with a host and nothing that would end it
// early; else none.
export function httpsAddress(raw: string): string | undefined {
  if (!/^https:\/\//i.test(raw) || /[\s\u0000-\u001f\u007f]/.test(raw)) return undefined;
  let url: URL;
  try {
    url = new URL(raw);
  } catch {
    return undefined;
  }
  return url.protocol === 'https:' && url.hostname !== '' ? url.href : undefined;
}

function pushText(out: Inline[], text: string): void {
  if (text === '') return;
  const last = out[out.length - 1];
  if (last?.kind === 'text') last.text += text;
  else out.push({ kind: 'text', text });
}

// [text](address) at `at`: the link and where it ends, or none.
function linkAt(line: string, at: number): { text: string; url: string; end: number } | undefined {
  const close = line.indexOf('](', at + 1);
  if (close < 0) return undefined;
  const text = line.slice(at + 1, close);
  if (text === '' || text.includes('[') || text.includes(']')) return undefined;
  const end = line.indexOf(')', close + 2);
  if (end < 0) return undefined;
  const url = httpsAddress(line.slice(close + 2, end));
  return url ? { text, url, end: end + 1 } : undefined;
}

export function parseInline(line: string, bold = true): Inline[] {
  const out: Inline[] = [];
  let i = 0;
  while (i < line.length) {
    const ch = line[i];
    if (ch === '`') {
      const end = line.indexOf('`', i + 1);
      if (end > i + 1) {
        out.push({ kind: 'code', text: line.slice(i + 1, end) });
        i = end + 1;
        continue;
      }
    } else if (bold && line.startsWith('**', i)) {
      const end = line.indexOf('**', i + 2);
      if (end > i + 2) {
        out.push({ kind: 'bold', children: parseInline(line.slice(i + 2, end), false) });
        i = end + 2;
        continue;
      }
    } else if (ch === '[') {
      const link = linkAt(line, i);
      if (link) {
        out.push({ kind: 'link', text: link.text, url: link.url });
        i = link.end;
        continue;
      }
    }
    pushText(out, ch);
    i++;
  }
  return out;
}

const FENCE = '```';
const HEADING = /^(#{1,3}) (.*)$/;
const ITEM = /^[-*] (.*)$/;

export function parseFormatted(source: string): Block[] {
  const blocks: Block[] = [];
  let paragraph: string[] = [];
  let list: Inline[][] | undefined;
  let code: string[] | undefined;

  const endParagraph = () => {
    if (paragraph.length > 0) blocks.push({ kind: 'paragraph', content: parseInline(paragraph.join(' ')) });
    paragraph = [];
  };
  const endList = () => {
    if (list) blocks.push({ kind: 'list', items: list });
    list = undefined;
  };

  for (const line of source.split(/\r?\n|\r/)) {
    if (code) {
      if (line.startsWith(FENCE)) {
        blocks.push({ kind: 'code', text: code.join('\n') });
        code = undefined;
      } else {
        code.push(line);
      }
      continue;
    }
    if (line.startsWith(FENCE)) {
      endParagraph();
      endList();
      code = [];
      continue;
    }
    if (line.trim() === '') {
      endParagraph();
      endList();
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      endParagraph();
      endList();
      blocks.push({ kind: 'heading', level: heading[1].length as 1 | 2 | 3, content: parseInline(heading[2]) });
      continue;
    }
    const item = ITEM.exec(line);
    if (item) {
      endParagraph();
      (list ??= []).push(parseInline(item[1]));
      continue;
    }
    endList();
    paragraph.push(line.trim());
  }
  // An unclosed fence still shows what it held.
  if (code) blocks.push({ kind: 'code', text: code.join('\n') });
  endParagraph();
  endList();
  return blocks;
}
