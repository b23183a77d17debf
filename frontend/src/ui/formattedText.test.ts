import { describe, expect, it } from 'vitest';

import { httpsAddress, parseFormatted, parseInline } from './formattedText';

describe('formatted text blocks', () => {
  it('reads fences, headings, lists and paragraphs', () => {
    const text = [
      '# Title',
      'First line',
      'joins the second.',
      '',
      '## Sub',
      '### Subsub',
      '- one',
      '* two',
      'after the list',
      '```',
      '# not a heading',
      '  - kept as written',
      '```',
      '#no blank is text',
      '-no blank either',
    ].join('\r\n');
    expect(parseFormatted(text)).toEqual([
      { kind: 'heading', level: 1, content: [{ kind: 'text', text: 'Title' }] },
      { kind: 'paragraph', content: [{ kind: 'text', text: 'First line joins the second.' }] },
      { kind: 'heading', level: 2, content: [{ kind: 'text', text: 'Sub' }] },
      { kind: 'heading', level: 3, content: [{ kind: 'text', text: 'Subsub' }] },
      { kind: 'list', items: [[{ kind: 'text', text: 'one' }], [{ kind: 'text', text: 'two' }]] },
      { kind: 'paragraph', content: [{ kind: 'text', text: 'after the list' }] },
      { kind: 'code', text: '# not a heading\n  - kept as written' },
      { kind: 'paragraph', content: [{ kind: 'text', text: '#no blank is text -no blank either' }] },
    ]);
  });

  it('keeps an unclosed fence and reads "#### " as text', () => {
    expect(parseFormatted('#### four\n```js\nlet a;')).toEqual([
      { kind: 'paragraph', content: [{ kind: 'text', text: '#### four' }] },
      { kind: 'code', text: 'let a;' },
    ]);
    expect(parseFormatted('')).toEqual([]);
  });
});

describe('formatted text inside a line', () => {
  it('reads code, bold and https links', () => {
    expect(parseInline('Use `a**b` and **bold `x`** see [docs](https://example.com/a?b=1#c).')).toEqual([
      { kind: 'text', text: 'Use ' },
      { kind: 'code', text: 'a**b' },
      { kind: 'text', text: ' and ' },
      { kind: 'bold', children: [{ kind: 'text', text: 'bold ' }, { kind: 'code', text: 'x' }] },
      { kind: 'text', text: ' see ' },
      { kind: 'link', text: 'docs', url: 'https://example.com/a?b=1#c' },
      { kind: 'text', text: '.' },
    ]);
  });

  it.each([
    ['<b>x</b>'],
    ['<script>alert(1)</script>'],
    ['[a](javascript:x)'],
    ['[a](http://example.com)'],
    ['[a](HTTP://example.com)'],
    ['[a](data:text/html,x)'],
    ['[a](https://)'],
    ['[a](https://exa mple.com)'],
    ['[](https://example.com)'],
    ['unclosed `code and **bold'],
    ['[a](https://example.com'],
  ])('%s stays text', (line) => {
    expect(parseInline(line)).toEqual([{ kind: 'text', text: line }]);
  });

  it('opens only https addresses with a host', () => {
    expect(httpsAddress('HTTPS://Example.com/x')).toBe('https://example.com/x');
    expect(httpsAddress('https://user@example.com')).toBe('https://user@example.com/');
    expect(httpsAddress('https:example.com')).toBeUndefined();
    expect(httpsAddress('ftp://example.com')).toBeUndefined();
  });
});
