// The start of the reviewer's road in the real WebKitGTK window, in short, on the world's
// "road" scenario: choose acme/widgets in Sources, open pull request 7 and wait for its CI
// (the overview polls every 15 s in real time here), let the analysis run by itself to the
// brief, open the review on its first finding and its head file, and publish one inline draft
// dragged over that file's line numbers. A screenshot of the real window at each step
// (webkit-<step>-<state>), and the run checked for what it left behind (clean.ts).
import { execFileSync } from 'node:child_process';
import { statSync } from 'node:fs';
import { mkdir, readFile, readdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { outputDir } from './harness';
import { ELEMENT, startWindowApp, until, type WindowApp } from './windowapp';

let app: WindowApp | undefined;
beforeAll(async () => {
  app = await startWindowApp('road');
});
afterAll(async () => {
  await app?.close();
});

async function snap(step: number, state: string) {
  const dir = outputDir();
  await mkdir(dir, { recursive: true });
  const path = join(dir, `webkit-${step}-${state}.png`);
  await writeFile(path, Buffer.from(await app!.client.takeScreenshot(), 'base64'));
  expect(statSync(path).size).toBeGreaterThan(1000);
}

// The first button under `scope` whose text is `text`.
async function button(scope: string, text: string, ms = 30_000): Promise<string> {
  const { client } = app!;
  return until(
    `"${text}" in ${scope}`,
    async () => {
      const found = (await client.findElements('css selector', `${scope} button`)) as Array<Record<string, string>>;
      for (const b of found) {
        const id = Object.values(b)[0];
        if ((await client.getElementText(id)).trim() === text) return id;
      }
      return undefined;
    },
    ms,
  );
}

// The first enabled button under `scope` whose text (or label) is exactly `text`.
async function ready(scope: string, text: string, ms = 30_000): Promise<string> {
  return until(
    `the enabled "${text}" in ${scope}`,
    async () => {
      const found = (await app!.client.executeScript(
        `const [scope, text] = arguments;
         const root = document.querySelector(scope);
         return root ? [...root.querySelectorAll('button')].find((b) =>
           !b.disabled && (b.textContent.trim() === text || b.getAttribute('aria-label') === text)) ?? null : null;`,
        [scope, text],
      )) as Record<string, string> | null;
      return found?.[ELEMENT];
    },
    ms,
  );
}

async function textOf(css: string): Promise<string> {
  const { client, element } = app!;
  return client.getElementText(await element(css, 1000));
}

// The review bodies the fake gh read from its standard input, in call order.
async function reviewBodies(root: string): Promise<Array<Record<string, unknown>>> {
  const log = join(root, 'state', 'gh.log');
  const names = (await readdir(log)).filter((n) => n.endsWith('.stdin')).sort((a, b) => parseInt(a) - parseInt(b));
  const bodies: Array<Record<string, unknown>> = [];
  for (const name of names) {
    const text = await readFile(join(log, name), 'utf8');
    if (text.includes('"commit_id"')) bodies.push(JSON.parse(text) as Record<string, unknown>);
  }
  return bodies;
}

describe('the reviewer’s road in the WebKitGTK window', () => {
  it('sources, CI, the analysis by itself, the review and one inline draft published, then nothing left behind', async () => {
    const began = Date.now();
    const { client, element } = app!;
    // 1. Sources: the catalogue synced, acme/widgets included and saved into the inbox.
    await element('.sources');
    await until('the synced catalogue', async () => {
      const syncing = (await client.findElements('css selector', '.sources-sync')).length > 0;
      return (await textOf('[data-testid="list-count"]')) === '120' && !syncing ? true : undefined;
    }, 60_000);
    await client.elementSendKeys(await element('.sources-list input[type="search"]'), 'widgets');
    await until('acme/widgets alone', async () =>
      (await client.findElements('css selector', '.sources-list li.repository-row')).length === 1 ? true : undefined,
    );
    await client.elementClick(await element('input[aria-label="Include acme/widgets"]'));
    await client.elementClick(await button('.view-heading-actions', 'Save sources'));
    const row = await element('li.inbox-row[data-pr="acme/widgets#7"]', 60_000);
    expect(await client.getElementText(row)).toContain('Gadgets, and the helpers renamed');
    await snap(1, 'inbox');

    // 2. The overview waits for CI, polls 15 s later, and the run starts by itself.
    await client.elementClick(await element('li.inbox-row[data-pr="acme/widgets#7"] .inbox-row-title'));
    await until('the CI gate', async () =>
      (await textOf('.overview')).includes('Waiting for CI before deep review') ? true : undefined,
    );
    await snap(2, 'waiting-for-ci');
    await until('the brief', async () => ((await textOf('.overview')).includes('Agent review complete') ? true : undefined), 120_000);
    expect(await textOf('.brief-panel')).toMatch(/\d+ of 6 changed file diffs read in full\./);
    await snap(2, 'brief');

    // 3. The review opens on its first finding, with the head file around its evidence.
    await client.elementClick(await button('.overview-top-bar', 'Open review'));
    await element('[aria-label="Finding walk"]');
    await snap(3, 'finding');
    await client.elementClick(await button('body', 'Open surrounding code'));
    await element('.code-line[data-marked]');
    expect(await textOf('[aria-label="Code"]')).toContain('Copies at most n bytes and ends the name.');
    await snap(3, 'surrounding-code');

    // Pressed on head line 3, moved over 4 to 5, released there: one inline draft, previewed
    // and published, and the review body the fake gh was given.
    const line = (n: number) => element(`button[aria-label="Comment on head line ${n}"]`);
    const [three, four, five] = [await line(3), await line(4), await line(5)];
    const at = (id: string) => ({ type: 'pointerMove', duration: 50, origin: { [ELEMENT]: id }, x: 0, y: 0 });
    await client.performActions([
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [at(three), { type: 'pointerDown', button: 0 }, at(four), at(five), { type: 'pointerUp', button: 0 }],
      },
    ]);
    await client.releaseActions();
    await until('the draft target', async () =>
      (await textOf('[aria-label="Review drafts"]')).includes('src/helpers.c:3–5') ? true : undefined,
    );
    await client.elementSendKeys(await element('[aria-label="Review drafts"] textarea'), 'End the copied name.');
    await client.elementClick(await ready('[aria-label="Review drafts"]', 'Save inline draft'));
    await snap(3, 'draft');
    await client.elementClick(await ready('[aria-label="Review drafts"]', 'Preview 1 comment'));
    await element('[role="dialog"]');
    await snap(3, 'publish-preview');
    await client.elementClick(await ready('[role="dialog"]', 'Confirm publish comments'));
    await until('the published draft', async () =>
      (await textOf('[aria-label="Review drafts"]')).includes('Published from Tamberlow') ? true : undefined,
    );
    await snap(3, 'published');
    const { root } = app!;
    const head = execFileSync('git', ['-C', join(root, 'origins', 'acme', 'widgets.git'), 'rev-parse', 'feature'], { encoding: 'utf8' }).trim();
    const [sent] = await reviewBodies(root);
    expect(sent.commit_id).toBe(head);
    expect(sent.event).toBe('COMMENT');
    expect(sent.comments).toEqual([
      expect.objectContaining({ path: 'src/helpers.c', start_line: 3, start_side: 'RIGHT', line: 5, side: 'RIGHT', body: 'End the copied name.' }),
    ]);

    const left = await app!.finish();
    app = undefined;
    expect(left).toEqual([]);
    console.log(`webkit road: ${((Date.now() - began) / 1000).toFixed(1)} s`);
  }, 300_000);
});
