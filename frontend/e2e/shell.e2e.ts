import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';

import { analysisConfiguration, bootstrapState, pullRequestSummary, softwareUpdateStatus } from './fixtures/records';
import {
  CONTENT_SECURITY_POLICY,
  NO_CACHE_HEADERS,
  fakeCalls,
  installFakeShell,
  launchBrowser,
  serveDist,
  watchErrors,
  type Browser,
  type FakeOperations,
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

const BOOTSTRAP = bootstrapState({ environmentCached: false, inbox: [pullRequestSummary()] });

// The answers a booted frame asks for.
function frame(over: FakeOperations = {}): FakeOperations {
  return {
    Bootstrap: { result: BOOTSTRAP },
    GetUpdateStatus: { result: softwareUpdateStatus() },
    GetAnalysisConfiguration: { result: analysisConfiguration() },
    ...over,
  };
}

describe('the built web UI', () => {
  it('loads at the revision path under its policy and boots from Bootstrap and GetUpdateStatus', async () => {
    await installFakeShell(browser.context, frame());
    const page = await browser.context.newPage();
    const errors = watchErrors(page);
    const response = await page.goto(served.origin + served.revisionPath);
    expect(response?.status()).toBe(200);
    const headers = response?.headers() ?? {};
    for (const [k, v] of Object.entries(NO_CACHE_HEADERS)) expect(headers[k.toLowerCase()]).toBe(v);
    expect(headers['content-security-policy']).toBe(CONTENT_SECURITY_POLICY);
    await page.getByRole('heading', { name: 'Pull request inbox' }).waitFor();
    expect(await page.title()).toBe('Tamberlow');
    expect(await page.locator('html').getAttribute('lang')).toBe('en');
    expect(await page.locator('meta[name="theme-color"]').getAttribute('content')).toBe('#f4f6fa');
    expect((await fakeCalls(page)).map((c) => c.name)).toEqual(['Bootstrap', 'GetUpdateStatus', 'GetAnalysisConfiguration']);
    expect(errors).toEqual([]);
  });

  it('shows a failed boot with its error text and boots again on Try again', async () => {
    await installFakeShell(browser.context, frame({
      Bootstrap: [{ error: 'open store: database is locked' }, { result: BOOTSTRAP }],
    }));
    const page = await browser.context.newPage();
    await page.goto(served.origin + served.revisionPath);
    const alert = page.getByRole('alert');
    await expect.poll(() => alert.textContent()).toContain('open store: database is locked');
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.getByRole('heading', { name: 'Pull request inbox' }).waitFor();
    expect((await fakeCalls(page)).filter((c) => c.name === 'Bootstrap')).toHaveLength(2);
  });

  it('fails the boot when GetUpdateStatus fails, keeping no state', async () => {
    await installFakeShell(browser.context, frame({
      GetUpdateStatus: [{ error: 'update status unavailable' }, { result: softwareUpdateStatus() }],
    }));
    const page = await browser.context.newPage();
    await page.goto(served.origin + served.revisionPath);
    await expect.poll(() => page.getByRole('alert').textContent()).toContain('update status unavailable');
    expect(await page.getByRole('heading', { name: 'Pull request inbox' }).count()).toBe(0);
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.getByRole('heading', { name: 'Pull request inbox' }).waitFor();
    expect((await fakeCalls(page)).filter((c) => c.name === 'GetUpdateStatus')).toHaveLength(2);
  });

  it('names the missing operation when the shell binds nothing', async () => {
    const page = await browser.context.newPage();
    await page.goto(served.origin + '/');
    await expect
      .poll(() => page.getByRole('alert').textContent())
      .toContain('The desktop backend does not expose Bootstrap. Rebuild the window shell bindings and try again.');
  });

  it('toggles maximised on a double click of a header outside its controls, and draws no window controls', async () => {
    await installFakeShell(browser.context, frame());
    const page = await browser.context.newPage();
    await page.goto(served.origin + served.revisionPath);
    await page.getByRole('heading', { name: 'Pull request inbox' }).waitFor();
    for (const title of ['Close', 'Minimize', 'Zoom']) {
      expect(await page.locator(`[title="${title}"], [aria-label="${title}"]`).count(), title).toBe(0);
    }
    await page.locator('.app-header .header-spacer').dblclick();
    await page.getByRole('button', { name: 'Inbox', exact: true }).dblclick(); // a control: no toggle
    await page.locator('.app-header .account-chip').dblclick(); // a control: no toggle
    await page.locator('.app-header .header-pills').dblclick();
    const runtime = (await fakeCalls(page)).map((c) => c.name).filter((n) => n.startsWith('runtime.'));
    expect(runtime).toEqual(['runtime.toggleMaximise', 'runtime.toggleMaximise']);
  });

  it('applies the stored theme before the first render', async () => {
    await installFakeShell(browser.context, frame());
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
