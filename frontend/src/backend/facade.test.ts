import { afterEach, describe, expect, it } from 'vitest';

import { backend, callBackend } from './facade';

type Calls = Array<{ name: string; args: unknown[] }>;

// A bound object that records every call and answers with the given results.
function bind(results: Record<string, unknown> = {}, only?: string[]): Calls {
  const calls: Calls = [];
  const App: Record<string, (...args: unknown[]) => Promise<unknown>> = {};
  const names = only ?? [
    'Bootstrap', 'ListAccessibleRepositories', 'RefreshAccessibleRepositories', 'RefreshOwnerRepositories',
    'SearchOwnerRepositories', 'GetArchiveRetentionDays', 'SetArchiveRetentionDays', 'StartAnalysis',
    'StartAnalysisWithProfile', 'SetChapterStatus', 'SetJudgmentDecision', 'SaveNote', 'SaveDraftComment',
    'GetFile', 'Fails',
  ];
  for (const name of names) {
    App[name] = async (...args: unknown[]) => {
      calls.push({ name, args });
      if (name === 'Fails') throw new Error('store closed');
      return results[name] ?? null;
    };
  }
  (globalThis as Record<string, unknown>).tamberlow = { App };
  return calls;
}

afterEach(() => {
  delete (globalThis as Record<string, unknown>).tamberlow;
});

const NOT_EXPOSED = (name: string) =>
  `The desktop backend does not expose ${name}. Rebuild the window shell bindings and try again.`;

describe('lookup', () => {
  it('fails with the does-not-expose text when the bound object is missing', async () => {
    await expect(backend.bootstrap()).rejects.toThrow(NOT_EXPOSED('Bootstrap'));
  });

  it('fails only the call whose function is missing, looked up at each call', async () => {
    bind({ Bootstrap: { gitProtocol: 'ssh' } }, ['Bootstrap']);
    await expect(backend.refreshInbox()).rejects.toThrow(NOT_EXPOSED('RefreshInbox'));
    await expect(backend.bootstrap()).resolves.toMatchObject({ gitProtocol: 'ssh', inbox: [] });
    bind({}, ['RefreshInbox']);
    await expect(backend.refreshInbox()).resolves.toEqual({ items: [], errors: {}, partial: false });
    await expect(backend.bootstrap()).rejects.toThrow(NOT_EXPOSED('Bootstrap'));
  });

  it('rejects with the error text of the reply', async () => {
    bind();
    await expect(callBackend('Fails')).rejects.toThrow('store closed');
  });

  it('turns a function that throws at once into a rejection', async () => {
    (globalThis as Record<string, unknown>).tamberlow = {
      App: { Bootstrap: () => { throw new Error('boom'); } },
    };
    await expect(backend.bootstrap()).rejects.toThrow('boom');
  });
});

describe('argument shaping', () => {
  const cases: Array<{ title: string; call: () => Promise<unknown>; name: string; args: unknown[] }> = [
    { title: 'accessible repositories with defaults', call: () => backend.listAccessibleRepositories('me'),
      name: 'ListAccessibleRepositories', args: [{ account: 'me', query: '', offset: 0 }] },
    { title: 'accessible repositories given', call: () => backend.listAccessibleRepositories('me', 'cli', 40),
      name: 'ListAccessibleRepositories', args: [{ account: 'me', query: 'cli', offset: 40 }] },
    { title: 'refresh accessible with defaults', call: () => backend.refreshAccessibleRepositories('me'),
      name: 'RefreshAccessibleRepositories', args: [{ account: 'me', syncId: '', cursor: '' }] },
    { title: 'refresh accessible given', call: () => backend.refreshAccessibleRepositories('me', 's1', 'c2'),
      name: 'RefreshAccessibleRepositories', args: [{ account: 'me', syncId: 's1', cursor: 'c2' }] },
    { title: 'refresh owner', call: () => backend.refreshOwnerRepositories('acme'),
      name: 'RefreshOwnerRepositories', args: [{ owner: 'acme', cursor: '' }] },
    { title: 'search owner with defaults', call: () => backend.searchOwnerRepositories('acme', 'api'),
      name: 'SearchOwnerRepositories', args: [{ owner: 'acme', query: 'api', cursor: '', organization: false }] },
    { title: 'search owner given', call: () => backend.searchOwnerRepositories('acme', 'api', 'c', true),
      name: 'SearchOwnerRepositories', args: [{ owner: 'acme', query: 'api', cursor: 'c', organization: true }] },
    { title: 'retention never', call: () => backend.setRetention('never'),
      name: 'SetArchiveRetentionDays', args: [0] },
    { title: 'retention days', call: () => backend.setRetention(14), name: 'SetArchiveRetentionDays', args: [14] },
    { title: 'start analysis without request', call: () => backend.startAnalysis('s1'),
      name: 'StartAnalysis', args: ['s1'] },
    { title: 'start analysis with request',
      call: () => backend.startAnalysis('s1', { profile: { harness: 'codex', model: 'm', reasoning: 'high' }, saveAsDefault: true }),
      name: 'StartAnalysisWithProfile',
      args: ['s1', { profile: { harness: 'codex', model: 'm', reasoning: 'high' }, saveAsDefault: true }] },
    { title: 'chapter status', call: () => backend.setChapterStatus('s1', 'c1', 'reviewed'),
      name: 'SetChapterStatus', args: ['s1', 'c1', 'reviewed'] },
    { title: 'judgment without note', call: () => backend.saveJudgmentDecision('s1', 'f1', 'concern'),
      name: 'SetJudgmentDecision', args: ['s1', 'f1', 'concern', ''] },
    { title: 'judgment with note', call: () => backend.saveJudgmentDecision('s1', 'f1', 'accepted', 'ok'),
      name: 'SetJudgmentDecision', args: ['s1', 'f1', 'accepted', 'ok'] },
    { title: 'new note', call: () => backend.saveNote('s1', 'c1', 'body'),
      name: 'SaveNote', args: [{ id: '', sessionId: 's1', chapterId: 'c1', body: 'body' }] },
    { title: 'existing note', call: () => backend.saveNote('s1', 'c1', 'body', 'n1'),
      name: 'SaveNote', args: [{ id: 'n1', sessionId: 's1', chapterId: 'c1', body: 'body' }] },
    { title: 'general draft', call: () => backend.saveDraft('s1', 'c1', 'hello'),
      name: 'SaveDraftComment',
      args: [{ id: '', sessionId: 's1', chapterId: 'c1', kind: 'general', body: 'hello', path: '', startSide: '', line: 0, side: 'RIGHT' }] },
    { title: 'inline draft on one line', call: () => backend.saveDraft('s1', 'c1', 'x', 'a.go', undefined, undefined, 12, 'LEFT', 'd1'),
      name: 'SaveDraftComment',
      args: [{ id: 'd1', sessionId: 's1', chapterId: 'c1', kind: 'inline', body: 'x', path: 'a.go', startSide: '', line: 12, side: 'LEFT' }] },
    { title: 'inline draft over a range, start side defaulted', call: () => backend.saveDraft('s1', 'c1', 'x', 'a.go', 10, undefined, 12),
      name: 'SaveDraftComment',
      args: [{ id: '', sessionId: 's1', chapterId: 'c1', kind: 'inline', body: 'x', path: 'a.go', startLine: 10, startSide: 'RIGHT', line: 12, side: 'RIGHT' }] },
    { title: 'inline draft over a range, start side given', call: () => backend.saveDraft('s1', 'c1', 'x', 'a.go', 10, 'LEFT', 12, 'RIGHT'),
      name: 'SaveDraftComment',
      args: [{ id: '', sessionId: 's1', chapterId: 'c1', kind: 'inline', body: 'x', path: 'a.go', startLine: 10, startSide: 'LEFT', line: 12, side: 'RIGHT' }] },
    { title: 'file at a revision', call: () => backend.getFile('s1', 'a.go', 'base'),
      name: 'GetFile', args: ['s1', 'a.go', 'base'] },
  ];
  it.each(cases)('$title', async ({ call, name, args }) => {
    const calls = bind();
    await call();
    expect(calls).toHaveLength(1);
    expect(calls[0].name).toBe(name);
    // Same values and the same key order as sent over the binding.
    expect(JSON.stringify(calls[0].args)).toBe(JSON.stringify(args));
  });

  it('reads a retention of 0 as never and any other number as days', async () => {
    bind({ GetArchiveRetentionDays: 0 });
    await expect(backend.getRetention()).resolves.toBe('never');
    bind({ GetArchiveRetentionDays: 30 });
    await expect(backend.getRetention()).resolves.toBe(30);
  });
});
