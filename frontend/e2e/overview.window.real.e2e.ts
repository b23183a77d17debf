// The overview's "checksPending" road in the real WebKitGTK window: pull request 7 waits for
// its one check, the page polls it on the real clock (every 15 s) until it passes, the analysis
// starts by itself and the brief follows. Screenshots of the gate, the progress and the brief,
// each from the driver (the web view) and, for the gate and the brief, of the whole screen.
import { execFileSync } from 'node:child_process';
import { statSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { outputDir } from './harness';
import { required, startWindowApp, until, type WindowApp } from './windowapp';

let app: WindowApp;
beforeAll(async () => {
  app = await startWindowApp('checksPending');
});
afterAll(async () => {
  await app?.close();
});

const out = outputDir();

async function screenshots(name: string, screen: boolean): Promise<void> {
  await mkdir(out, { recursive: true });
  const view = join(out, `real-window-overview-${name}.png`);
  await writeFile(view, Buffer.from(await app.client.takeScreenshot(), 'base64'));
  expect(statSync(view).size).toBeGreaterThan(1000);
  if (!screen) return;
  const whole = join(out, `real-window-overview-${name}-screen.png`);
  execFileSync(required('WINDOW_SCREENSHOT'), [whole, '30'], { stdio: 'inherit' });
  expect(statSync(whole).size).toBeGreaterThan(1000);
}

describe('the overview in the WebKitGTK window', () => {
  it('"checksPending": waits for CI, polls until the check passes, runs once and shows the brief', async () => {
    const { client, element } = app;
    await client.elementClick(await element('li.inbox-row[data-pr="acme/widgets#7"] .inbox-row-title', 60_000));

    const gate = await element('.gate-panel-ci[data-gate="waiting"]');
    const gateText = await client.getElementText(gate);
    expect(gateText).toContain('Waiting for CI before deep review');
    expect(gateText).toContain('build');
    expect(gateText).toContain('In progress');
    const waitingSince = Date.now();
    await screenshots('gate', true);

    // The check passes on the third read: the page's own and two polls 15 s apart.
    const analyzing = await element('li.progress-row[data-label="Analyzing the change"][data-status="running"]', 90_000);
    expect(Date.now() - waitingSince).toBeGreaterThanOrEqual(29_000);
    expect(await client.getElementText(await element('.launch-panel > h2', 1000))).toBe('Building the guided review');
    expect(await client.getElementText(analyzing)).toContain('Analyzing the change');
    await screenshots('progress', false);

    const brief = await element('.brief-panel', 60_000);
    await until('the finished brief', async () => ((await client.getElementText(brief)).includes('Agent review complete') ? true : undefined));
    expect(await client.getElementText(brief)).toContain('5 of 6 changed file diffs read in full.');
    // One run only: the page shows no failure and offers the review.
    expect(await client.findElements('css selector', '.failure-panel')).toEqual([]);
    await screenshots('brief', true);
  });
});
