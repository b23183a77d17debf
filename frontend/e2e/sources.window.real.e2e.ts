// The sources road in the real WebKitGTK window: the "noSources" world lands in Sources, syncs
// its catalogue, and saving acme/widgets fills the inbox with pull request 7.
import { statSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { outputDir } from './harness';
import { startWindowApp, until, type WindowApp } from './windowapp';

let app: WindowApp;
beforeAll(async () => {
  app = await startWindowApp('noSources');
});
afterAll(async () => {
  await app?.close();
});

describe('the sources view in the WebKitGTK window', () => {
  it('syncs the catalogue and saves acme/widgets into the inbox', async () => {
    const { client, element } = app;
    await element('.sources');
    // The sync has run when the list counts the whole catalogue and no progress is left.
    await until(
      'the synced catalogue',
      async () => {
        const count = await client.getElementText(await element('[data-testid="list-count"]', 1000));
        const syncing = (await client.findElements('css selector', '.sources-sync')).length > 0;
        return count === '120' && !syncing ? true : undefined;
      },
      60_000,
    );
    const search = await element('.sources-list input[type="search"]');
    await client.elementSendKeys(search, 'widgets');
    const box = await element('input[aria-label="Include acme/widgets"]');
    await until('acme/widgets alone', async () =>
      (await client.findElements('css selector', '.sources-list li.repository-row')).length === 1 ? true : undefined,
    );
    await client.elementClick(box);
    await until('the included count', async () =>
      (await client.getElementText(await element('.sources-count', 1000))) === '1 source included' ? true : undefined,
    );
    const save = await until('Save sources', async () => {
      const buttons = (await client.findElements('css selector', '.view-heading-actions button')) as Array<Record<string, string>>;
      for (const b of buttons) {
        const id = Object.values(b)[0];
        if ((await client.getElementText(id)).trim() === 'Save sources') return id;
      }
      return undefined;
    });
    await client.elementClick(save);
    const row = await element('li.inbox-row[data-pr="acme/widgets#7"]', 60_000);
    expect(await client.getElementText(row)).toContain('Gadgets, and the helpers renamed');

    const dir = outputDir();
    await mkdir(dir, { recursive: true });
    const path = join(dir, 'real-window-sources-saved.png');
    await writeFile(path, Buffer.from(await client.takeScreenshot(), 'base64'));
    expect(statSync(path).size).toBeGreaterThan(1000);
  });
});
