import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';

import {
  CONTENT_SECURITY_POLICY,
  NO_CACHE_HEADERS,
  fakeCalls,
  installFakeShell,
  launchBrowser,
  serveDist,
  watchErrors,
  type Browser,
  type Served,
} from './harness';

let served: Served;
let browser: Browser;

beforeAll(async () => {
  served = await serveDist();
});
afterAll(async () => {
  await served?.close();
});
beforeEach(async () => {
  browser = await launchBrowser();
});
afterEach(async () => {
  await browser?.close();
});

const BOOTSTRAP = { account: { login: 'octo' }, dependencies: [], selections: [], inbox: [] };

describe('the built web UI', () => {
  it('loads at the revision path under its policy and boots from Bootstrap', async () => {
    await installFakeShell(browser.context, { Bootstrap: { result: BOOTSTRAP } });
    const page = await browser.context.newPage();
    const errors = watchErrors(page);
    const response = await page.goto(served.origin + served.revisionPath);
    expect(response?.status()).toBe(200);
    const headers = response?.headers() ?? {};
    for (const [k, v] of Object.entries(NO_CACHE_HEADERS)) expect(headers[k.toLowerCase()]).toBe(v);
    expect(headers['content-security-policy']).toBe(CONTENT_SECURITY_POLICY);
    await expect.poll(() => page.getByText('Your review workspace is ready.').count()).toBe(1);
    expect(await page.title()).toBe('Tamberlow');
    expect(await page.locator('html').getAttribute('lang')).toBe('en');
    expect(await page.locator('meta[name="theme-color"]').getAttribute('content')).toBe('#f4f6fa');
    expect((await fakeCalls(page)).map((c) => c.name)).toEqual(['Bootstrap']);
    expect(errors).toEqual([]);
  });

  it('shows a failed boot with its error text and boots again on Try again', async () => {
    await installFakeShell(browser.context, {
      Bootstrap: [{ error: 'open store: database is locked' }, { result: BOOTSTRAP }],
    });
    const page = await browser.context.newPage();
    await page.goto(served.origin + served.revisionPath);
    const alert = page.getByRole('alert');
    await expect.poll(() => alert.textContent()).toContain('open store: database is locked');
    await page.getByRole('button', { name: 'Try again' }).click();
    await expect.poll(() => page.getByText('Your review workspace is ready.').count()).toBe(1);
    expect((await fakeCalls(page)).filter((c) => c.name === 'Bootstrap')).toHaveLength(2);
  });

  it('names the missing operation when the shell binds nothing', async () => {
    const page = await browser.context.newPage();
    await page.goto(served.origin + '/');
    await expect
      .poll(() => page.getByRole('alert').textContent())
      .toContain('The desktop backend does not expose Bootstrap. Rebuild the window shell bindings and try again.');
  });

  it('drives the window through its own controls', async () => {
    await installFakeShell(browser.context, { Bootstrap: { result: BOOTSTRAP } });
    const page = await browser.context.newPage();
    await page.goto(served.origin + served.revisionPath);
    await page.getByText('Your review workspace is ready.').waitFor();
    await page.getByRole('button', { name: 'Minimize' }).click();
    await page.getByRole('button', { name: 'Zoom' }).click();
    await page.getByRole('button', { name: 'Zoom' }).dblclick();  // on a button: no toggle
    await page.locator('.app-header .brand-name').dblclick();
    await page.getByRole('button', { name: 'Close' }).click();
    const runtime = (await fakeCalls(page)).map((c) => c.name).filter((n) => n.startsWith('runtime.'));
    expect(runtime).toEqual([
      'runtime.minimise',
      'runtime.toggleMaximise',
      'runtime.toggleMaximise',
      'runtime.toggleMaximise',
      'runtime.toggleMaximise',
      'runtime.quit',
    ]);
  });

  it('applies the stored theme before the first render', async () => {
    await installFakeShell(browser.context, { Bootstrap: { result: BOOTSTRAP } });
    const page = await browser.context.newPage();
    await page.goto(served.origin + served.revisionPath);
    await page.evaluate(() => localStorage.setItem('tamberlow:theme', 'dark'));
    await page.reload();
    expect(await page.locator('html').getAttribute('data-theme')).toBe('dark');
    await page.evaluate(() => localStorage.setItem('tamberlow:theme', 'sepia'));
    await page.emulateMedia({ colorScheme: 'light' });
    await page.reload();
    expect(await page.locator('html').getAttribute('data-theme')).toBe('light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await expect.poll(() => page.locator('html').getAttribute('data-theme')).toBe('dark');
  });
});
