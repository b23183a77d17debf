// The browser tests' own server, on its own.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterEach, describe, it } from 'vitest';

import { serveDist } from './harness';

describe('the served pages', () => {
  let dir = '';
  afterEach(() => rmSync(dir, { recursive: true, force: true }));

  it('close while the browser holds connections, one of them with no request yet', async () => {
    dir = mkdtempSync(join(tmpdir(), 'served-'));
    writeFileSync(join(dir, 'index.html'), '<!doctype html><title>served</title>');
    const served = await serveDist({ dir });
    const { hostname, port } = new URL(served.origin);
    // A connection made ahead of need, as a browser makes them, and one that asked for a page.
    const ahead = connect(Number(port), hostname);
    await new Promise((ok) => ahead.once('connect', ok));
    const used = await fetch(served.origin + served.revisionPath);
    await used.text();
    const ended = new Promise((ok) => ahead.once('close', ok));
    // Without closing those connections itself, the server waits a minute for the first.
    await served.close();
    await ended;
  }, 10_000);
});
