import { describe, expect, it } from 'vitest';

import { gitHubUser, pullRequestRef, pullRequestSummary, repositoryRef } from '../../../e2e/fixtures/records';
import { readPullRequestSummary, type PullRequestSummary } from '../../backend/records';
import {
  ANY,
  NO_FILTERS,
  SAVED_VIEWS,
  distinctLabels,
  filterRows,
  labelOptions,
  organizationOptions,
  parseInboxView,
  repositoryOptions,
  resolveLabel,
  writeInboxView,
  type Filters,
} from './filters';

type Over = Parameters<typeof pullRequestSummary>[0];
const row = (number: number, owner = 'acme', name = 'widgets', over: Over = {}): PullRequestSummary =>
  readPullRequestSummary(pullRequestSummary({ ref: pullRequestRef(number, repositoryRef(owner, name)), ...over }));

const rows = [
  row(1, 'acme', 'widgets', { title: 'Fix the cache', labels: ['bug', 'Café'], relationships: ['reviewRequested'] }),
  row(2, 'acme', 'gadgets', { title: 'Add gadgets', labels: ['Bug'], relationships: ['selectedRepo', 'authored'], analysisStatus: 'ready' }),
  row(3, 'globex', 'api', { title: 'Rate limits', labels: ['cafe', ' '], relationships: ['assigned'], author: gitHubUser({ login: 'Zed' }) }),
  row(41, 'globex', 'api', { title: 'Docs', labels: [], relationships: ['selectedRepo'], analysisStatus: 'failed' }),
];

describe('filtering', () => {
  const numbers = (f: Partial<Filters>) => filterRows(rows, { ...NO_FILTERS, ...f }).map((r) => r.ref.number);
  it.each<[string, Partial<Filters>, number[]]>([
    ['no filter', {}, [1, 2, 3, 41]],
    ['a title, trimmed and in any case', { search: '  CACHE ' }, [1]],
    ['owner/name', { search: 'acme/gadgets' }, [2]],
    ['an author', { search: 'zed' }, [3]],
    ['a number', { search: '41' }, [41]],
    ['a label', { search: 'café' }, [1]],
    ['a relationship among several', { relationship: 'authored' }, [2]],
    ['the selected-repository relationship', { relationship: 'selectedRepo' }, [2, 41]],
    ['an organization', { organization: 'globex' }, [3, 41]],
    ['a repository', { repository: 'acme/gadgets' }, [2]],
    ['a label, case aside', { label: 'BUG' }, [1, 2]],
    ['a label with its accent', { label: 'café' }, [1]],
    ['a label without its accent', { label: 'cafe' }, [3]],
    ['an analysis state', { analysis: 'ready' }, [2]],
    ['filters together', { organization: 'acme', label: 'bug', relationship: 'reviewRequested' }, [1]],
  ])('%s', (_, f, want) => {
    expect(numbers(f)).toEqual(want);
  });
});

describe('the drop-downs', () => {
  it('offer the rows’ owners and repositories, sorted', () => {
    expect(organizationOptions(rows).map((o) => o.value)).toEqual([ANY, 'acme', 'globex']);
    expect(organizationOptions(rows)[0].label).toBe('All organizations');
    expect(repositoryOptions(rows).map((o) => o.value)).toEqual([ANY, 'acme/gadgets', 'acme/widgets', 'globex/api']);
  });

  it('keep a label and an owner named "all" apart from the choice of all', () => {
    const named = [row(1, 'all', 'x', { labels: ['all'] }), row(2, 'acme', 'y', { labels: ['bug'] })];
    const values = (options: Array<{ value: string }>) => new Set(options.map((o) => o.value)).size;
    expect(values(labelOptions(distinctLabels(named)))).toBe(3);
    expect(values(organizationOptions(named))).toBe(3);
    const numbers = (f: Partial<Filters>) => filterRows(named, { ...NO_FILTERS, ...f }).map((r) => r.ref.number);
    expect(numbers({ label: 'all' })).toEqual([1]);
    expect(numbers({ organization: 'all' })).toEqual([1]);
    expect(numbers({})).toEqual([1, 2]);
    expect(resolveLabel('all', distinctLabels(named))).toBe('all');
  });

  it('offer the labels once per spelling that differs only in case, first spelling kept, blanks left out', () => {
    expect(distinctLabels(rows)).toEqual(['bug', 'cafe', 'Café']);
    expect(labelOptions(distinctLabels(rows))[0]).toEqual({ value: ANY, label: 'All labels' });
  });

  it.each<[string, string, string]>([
    ['a listed label stays', 'bug', 'bug'],
    ['a case-only difference takes the rows’ spelling', 'BUG', 'bug'],
    ['an accent difference does not match', 'cafè', ANY],
    ['a label no row has falls back to all', 'wontfix', ANY],
    ['a label "all" no row has falls back to all', 'all', ANY],
    ['all stays all', ANY, ANY],
  ])('%s', (_, chosen, want) => {
    expect(resolveLabel(chosen, distinctLabels(rows))).toBe(want);
  });
});

describe('saved views', () => {
  it('set their filter and show pressed while it holds', () => {
    const [needs, authored, ready, allOpen] = SAVED_VIEWS;
    expect(needs.apply(NO_FILTERS).relationship).toBe('reviewRequested');
    expect(authored.apply(NO_FILTERS).relationship).toBe('authored');
    expect(ready.apply(NO_FILTERS).analysis).toBe('ready');
    const busy: Filters = { ...NO_FILTERS, search: 'x', relationship: 'authored', label: 'bug' };
    expect(allOpen.apply(busy)).toEqual(NO_FILTERS);
    expect(SAVED_VIEWS.map((v) => v.pressed(NO_FILTERS))).toEqual([false, false, false, true]);
    expect(SAVED_VIEWS.map((v) => v.pressed(busy))).toEqual([false, true, false, false]);
    expect(allOpen.pressed({ ...NO_FILTERS, search: 'x' })).toBe(false);
  });
});

describe('the stored inbox view', () => {
  const ALL3 = { relationship: 'all', label: ANY, analysis: 'all' };
  it.each<[string, string | null, object]>([
    ['missing', null, ALL3],
    ['all three', '{"relationship":"authored","label":"bug","analysis":"ready"}', { relationship: 'authored', label: 'bug', analysis: 'ready' }],
    ['some missing', '{"label":"bug"}', { ...ALL3, label: 'bug' }],
    ['unparsable text', '{label', ALL3],
    ['null', 'null', ALL3],
    ['a list', '["authored"]', ALL3],
    ['a number', '7', ALL3],
    ['a relationship no drop-down offers', '{"relationship":"watching"}', ALL3],
    ['an analysis state no drop-down offers', '{"analysis":"done","label":"x"}', { ...ALL3, label: 'x' }],
    ['values of another type', '{"relationship":1,"label":["bug"],"analysis":null}', ALL3],
    ['an empty label', '{"label":""}', ALL3],
    ['the stored choice of all labels', '{"label":"all"}', ALL3],
  ])('%s', (_, raw, want) => {
    expect(parseInboxView(raw)).toEqual(want);
  });

  // Files written before a label could be told apart from the choice of all labels, and files
  // with the member that tells them apart.
  it.each<[string, string, string]>([
    ['an old file with a label', '{"label":"bug"}', 'bug'],
    ['an old file with all labels', '{"relationship":"all","label":"all","analysis":"all"}', ANY],
    ['an old file with a blank label', '{"label":"  "}', ANY],
    ['a label chosen by name', '{"label":"bug","labelByName":true}', 'bug'],
    ['a label named "all" chosen by name', '{"label":"all","labelByName":true}', 'all'],
    ['a label named "All" chosen by name', '{"label":"All","labelByName":true}', 'All'],
    ['all labels, said so', '{"label":"all","labelByName":false}', ANY],
    ['a blank label chosen by name', '{"label":" ","labelByName":true}', ANY],
    ['no label, chosen by name', '{"labelByName":true}', ANY],
    ['a member of another type', '{"label":"all","labelByName":"yes"}', ANY],
  ])('reads the label of %s', (_, raw, want) => {
    expect(parseInboxView(raw).label).toBe(want);
  });

  it('reads back every kind of label it writes, and older code reads the file sensibly', () => {
    // What code that knows only "label" makes of a file: "all" is all labels, else the label.
    const olderRead = (raw: string) => {
      const label = (JSON.parse(raw) as { label?: unknown }).label;
      return typeof label === 'string' && label !== '' && label !== 'all' ? label : ANY;
    };
    for (const [label, olderWant] of [
      [ANY, ANY],
      ['bug', 'bug'],
      ['all', ANY],
      ['All', 'All'],
      [' all ', ' all '],
      ['Café', 'Café'],
      ['"quoted" \\ label', '"quoted" \\ label'],
      ['needs:review/ui', 'needs:review/ui'],
    ]) {
      const store = new Map<string, string>();
      writeInboxView({ setItem: (k, v) => void store.set(k, v) }, { relationship: 'authored', label, analysis: 'ready' });
      const raw = store.get('tamberlow:inbox-view')!;
      expect(parseInboxView(raw), raw).toEqual({ relationship: 'authored', label, analysis: 'ready' });
      expect(olderRead(raw), raw).toBe(olderWant);
    }
  });

  it('writes the three filters, and ignores a storage that refuses', () => {
    const store = new Map<string, string>();
    writeInboxView({ setItem: (k, v) => void store.set(k, v) }, { relationship: 'assigned', label: 'bug', analysis: 'all' });
    expect(store.get('tamberlow:inbox-view')).toBe('{"relationship":"assigned","label":"bug","labelByName":true,"analysis":"all"}');
    writeInboxView({ setItem: (k, v) => void store.set(k, v) }, NO_FILTERS);
    expect(store.get('tamberlow:inbox-view')).toBe('{"relationship":"all","label":"all","labelByName":false,"analysis":"all"}');
    expect(() =>
      writeInboxView(
        {
          setItem: () => {
            throw new Error('quota');
          },
        },
        parseInboxView(null),
      ),
    ).not.toThrow();
  });
});
