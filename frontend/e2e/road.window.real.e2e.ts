// The start of the reviewer's road in the real WebKitGTK window, in short, on the world's
// "road" scenario: choose acme/widgets in Sources, open pull request 7 and wait for its CI
// (the overview polls every 15 s in real time here), let the analysis run by itself to the
// brief, and open the review on its first finding. A screenshot of the real window at each step
// (webkit-<step>-<state>), and the run checked for what it left behind (clean.ts).
import { statSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { outputDir } from './harness';
import { startWindowApp, until, type WindowApp } from './windowapp';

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

async function textOf(css: string): Promise<string> {
  const { client, element } = app!;
  return client.getElementText(await element(css, 1000));
}

describe('the reviewer’s road in the WebKitGTK window', () => {
  it('sources, CI, the analysis by itself and the review, then nothing left behind', async () => {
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

    const left = await app!.finish();
    app = undefined;
    expect(left).toEqual([]);
    console.log(`webkit road: ${((Date.now() - began) / 1000).toFixed(1)} s`);
  }, 300_000);

  // The writing side of the workspace is not in the application yet: one inline draft,
  // published, belongs here.
  it.todo('publishes one inline draft from the window');
});
