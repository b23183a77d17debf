// The page's root against the scripted fake: the boot's screens, the onboarding gate, opening
// pull requests, quick open, the dialogs' focus rules and the update flows.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import {
  bootstrapState,
  dependencyStatus,
  gitHubUser,
  pullRequestRef,
  pullRequestSummary,
  release,
  reviewSession,
  softwareUpdateStatus,
} from './fixtures/records';
import { frameOperations, heading, inboxRow, openPage, startBench, stopBench, type FrameBench } from './frame';
import { emit, fakeCalls, pageIdle, settle, shot } from './harness';

let bench: FrameBench;
beforeAll(async () => {
  bench = await startBench();
});
afterAll(async () => {
  await stopBench(bench);
});

const GH_HELP =
  "Apps started from the desktop use a limited environment. Install GitHub CLI 2.48 or newer: Debian 12's own gh is " +
  "older, so on Debian or Ubuntu add the GitHub CLI's own package repository, cli.github.com/packages, and run sudo apt " +
  'install gh. If a current gh is installed, ensure command -v gh reports a standard executable location. Then check again.';

const environment = (over: Record<string, unknown> = {}) => ({
  dependencies: [dependencyStatus('git'), dependencyStatus('gh'), dependencyStatus('codex')],
  account: gitHubUser(),
  gitProtocol: 'https',
  refreshedAt: '2024-03-01T12:00:00Z',
  ...over,
});

const callNames = async (page: Parameters<typeof fakeCalls>[0]) => (await fakeCalls(page)).map((c) => c.name);

describe('the boot', () => {
  it('shows the start-up screen while it runs, then its failure', async () => {
    const { page, errors } = await openPage(bench, frameOperations({ Bootstrap: { deferred: true } }));
    await page.getByText('Checking your local review workspace…').waitFor();
    await shot(page, 'root-starting');
    await settle(page, 'Bootstrap', 0, { error: '' });
    // Without an error text the screen says what failed.
    await expect.poll(() => page.getByRole('alert').textContent()).toContain('Tamberlow could not load its local state.');
    await shot(page, 'root-start-failed');
    expect(errors).toEqual([]);
  });
});

describe('the code views made ready ahead of need', () => {
  it('starts the colouring worker and fetches the code chunk and both colour themes once the inbox is up, before any code view', async () => {
    const { page, errors } = await openPage(bench, frameOperations());
    await heading(page, 'Pull request inbox').waitFor();
    const fetched = () => bench.served.requests.map((r) => r.path);
    await expect.poll(() => page.workers().some((w) => w.url().includes('highlight-worker')), { timeout: 10_000 }).toBe(true);
    await expect.poll(() => fetched().filter((p) => /pierre-(light|dark)/.test(p)).length, { timeout: 10_000 }).toBeGreaterThanOrEqual(2);
    expect(fetched().some((p) => /\/chunk-[^/]*\.js$/.test(p))).toBe(true);
    expect(await page.locator('.code-lines, diffs-container').count()).toBe(0);
    expect(errors).toEqual([]);
  });
});

describe('the onboarding gate', () => {
  it('lists the tools but codex with their help, and a background refresh settled after Check again is dropped', async () => {
    const broken = { state: 'broken' as const, message: 'gh 2.23.0 is too old: version 2.48 or newer is required' };
    const { page, errors } = await openPage(
      bench,
      frameOperations({
        Bootstrap: {
          result: bootstrapState({
            dependencies: [dependencyStatus('git'), dependencyStatus('gh', broken), dependencyStatus('codex', { state: 'missing' })],
            environmentCached: true,
          }),
        },
        RefreshEnvironment: [{ deferred: true }, { deferred: true }],
      }),
    );
    await heading(page, 'Connect your review workspace').waitFor();
    expect(await page.locator('.gate-title').innerText()).toBe('Your pull requests,\nready to understand.');
    const rows = page.locator('.gate-row');
    expect(await rows.evaluateAll((els) => els.map((e) => e.getAttribute('data-dependency')))).toEqual(['git', 'gh']);
    expect(await rows.nth(0).innerText()).toContain('Git\ngit version 2.39.5\n/usr/bin/git');
    const gh = rows.nth(1);
    expect(await gh.locator('strong').innerText()).toBe('GitHub CLI');
    expect(await gh.locator('.gate-detail').innerText()).toBe(broken.message);
    expect(await gh.locator('.gate-help').innerText()).toBe(GH_HELP);
    // A command's shaded box never sits inside a bracket, where its padding reads as a blank.
    const besideCode = await gh.locator('.gate-help code').evaluateAll((codes) =>
      codes.map((c) => `${c.previousSibling?.textContent?.slice(-1) ?? ''}|${c.nextSibling?.textContent?.slice(0, 1) ?? ''}`),
    );
    expect(besideCode).toEqual([' |.', ' | ']);
    expect(await page.getByText('GitHub sign-in required').count()).toBe(0);
    expect(await page.locator('.gate-header .pill').allInnerTexts()).toHaveLength(2);
    await shot(page, 'root-gate');

    // The background refresh from the boot is call 0; Check again makes call 1.
    await page.getByRole('button', { name: 'Check again' }).click();
    const checking = page.getByRole('button', { name: 'Checking again' });
    await checking.waitFor();
    expect(await checking.isDisabled()).toBe(true);
    await settle(page, 'RefreshEnvironment', 1, { result: environment() });
    await heading(page, 'Pull request inbox').waitFor();
    await settle(page, 'RefreshEnvironment', 0, {
      result: environment({ dependencies: [dependencyStatus('git'), dependencyStatus('gh', broken)] }),
    });
    // The stale answer changed nothing: the frame stays.
    await pageIdle(page);
    expect(await heading(page, 'Connect your review workspace').count()).toBe(0);
    expect(await heading(page, 'Pull request inbox').count()).toBe(1);
    expect(errors).toEqual([]);
  });

  it('shows the update state after the menu\'s "Check for Updates…", and keeps the missing mark\'s size', async () => {
    const broken = { state: 'broken' as const, message: 'gh 2.23.0 is too old: version 2.48 or newer is required' };
    const { page, errors } = await openPage(
      bench,
      frameOperations({
        Bootstrap: { result: bootstrapState({ dependencies: [dependencyStatus('git'), dependencyStatus('gh', broken)], environmentCached: true }) },
        RefreshEnvironment: { deferred: true },
        GetUpdateStatus: { result: softwareUpdateStatus({ state: 'failed', error: 'release host unreachable' }) },
        CheckForUpdates: { result: softwareUpdateStatus({ state: 'failed', error: 'release host unreachable' }) },
      }),
    );
    await heading(page, 'Connect your review workspace').waitFor();
    expect(await heading(page, 'Software updates').count()).toBe(0);
    await emit(page, 'tamberlow:check-for-updates:v1');
    await heading(page, 'Software updates').waitFor();
    const updates = page.locator('.gate-updates');
    await expect.poll(() => updates.innerText()).toContain('Tamberlow could not check for updates.');
    expect(await updates.innerText()).toContain('release host unreachable');
    // Beside the long help text the mark keeps its 18 pixels, level with its row's name.
    const mark = await page.locator('.gate-row[data-dependency="gh"] .gate-missing').boundingBox();
    const name = await page.locator('.gate-row[data-dependency="gh"] strong').boundingBox();
    expect([mark?.width, mark?.height]).toEqual([18, 18]);
    expect(Math.abs((mark?.y ?? 0) - (name?.y ?? 0))).toBeLessThan(6);
    await shot(page, 'root-gate-updates');
    expect(errors).toEqual([]);
  });

  it('asks a signed-out reviewer to sign in and shows a failed check', async () => {
    const signedOut = bootstrapState({ environmentCached: false });
    delete signedOut.account;
    const { page } = await openPage(
      bench,
      frameOperations({
        Bootstrap: { result: signedOut },
        RefreshEnvironment: [{ error: 'save environment snapshot: disk I/O error' }, { result: environment({ account: undefined }) }],
      }),
    );
    await page.getByText('GitHub sign-in required').waitFor();
    // gh's pill says what the gate says: it works, but nobody is signed in.
    expect(
      await page.locator('.gate-header .pill').evaluateAll((pills) => pills.map((p) => [p.textContent, p.getAttribute('data-state'), p.getAttribute('title')])),
    ).toEqual([
      ['git available', 'available', '/usr/bin/git'],
      ['gh signed out', 'signedOut', '/usr/bin/gh — GitHub sign-in required'],
    ]);
    expect(await page.locator('.gate-header .pill-unavailable').count()).toBe(1);
    expect(await page.locator('.gate-sign-in p').innerText()).toBe(
      'Open a terminal and run gh auth login. Tamberlow never stores your GitHub token.',
    );
    expect(await page.locator('.gate-help').count()).toBe(0);
    await page.getByRole('button', { name: 'Check again' }).click();
    await expect.poll(() => page.getByRole('alert').textContent()).toContain('save environment snapshot: disk I/O error');
    // Still signed out after the next check: the gate stays, its error cleared.
    await page.getByRole('button', { name: 'Check again' }).click();
    await expect.poll(() => page.getByRole('alert').count()).toBe(0);
    expect(await page.getByText('GitHub sign-in required').count()).toBe(1);
  });
});

describe('the onboarding gate by keyboard', () => {
  const signedOut = () => {
    const state = bootstrapState({ environmentCached: false });
    delete state.account;
    return state;
  };
  const ghMissing = () =>
    bootstrapState({ dependencies: [dependencyStatus('git'), dependencyStatus('gh', { state: 'missing', message: '' })], environmentCached: false });
  const cases: Array<[string, () => ReturnType<typeof bootstrapState>, string]> = [
    ['signed out', signedOut, 'light'],
    ['without gh', ghMissing, 'light'],
    ['without gh, dark', ghMissing, 'dark'],
  ];
  for (const [name, state, theme] of cases) {
    it(`reaches a visible control with the first Tab from the page's start (${name})`, async () => {
      const { page, errors } = await openPage(bench, frameOperations({ Bootstrap: { result: state() } }), async (c) => {
        await c.addInitScript((t) => window.localStorage.setItem('tamberlow:theme', t), theme);
      });
      await heading(page, 'Connect your review workspace').waitFor();
      expect(await page.evaluate(() => document.activeElement === document.body)).toBe(true);
      await page.keyboard.press('Tab');
      const focused = await page.evaluate(() => {
        const el = document.activeElement as HTMLElement;
        const box = el.getBoundingClientRect();
        const style = getComputedStyle(el);
        return {
          text: el.innerText,
          shown: box.width > 0 && box.height > 0 && box.bottom <= window.innerHeight && style.visibility === 'visible' && style.opacity !== '0',
          ring: el.matches(':focus-visible') && style.outlineStyle !== 'none',
        };
      });
      expect(focused).toEqual({ text: 'Check again', shown: true, ring: true });
      expect(errors).toEqual([]);
    });

    it(`shows a focus ring on every Tab stop (${name})`, async () => {
      const { page, errors } = await openPage(bench, frameOperations({ Bootstrap: { result: state() } }), async (c) => {
        await c.addInitScript((t) => window.localStorage.setItem('tamberlow:theme', t), theme);
      });
      await heading(page, 'Connect your review workspace').waitFor();
      const stops: Array<{ stop: string; ring: boolean }> = [];
      for (let i = 0; i < 10; i++) {
        await page.keyboard.press('Tab');
        const focused = await page.evaluate(() => {
          const el = document.activeElement as HTMLElement;
          if (el === document.body) return null;
          const style = getComputedStyle(el);
          return {
            stop: `${el.tagName.toLowerCase()}.${el.className}`,
            // The page's own ring: the engine's "auto" ring is not drawn on every control in the
            // window's web view.
            ring: el.matches(':focus-visible') && style.outlineStyle === 'solid' && parseFloat(style.outlineWidth) >= 2,
          };
        });
        if (!focused || stops.some((s) => s.stop === focused.stop)) break;
        stops.push(focused);
      }
      expect(stops.length).toBeGreaterThan(0);
      expect(stops.filter((s) => !s.ring)).toEqual([]);
      expect(errors).toEqual([]);
    });
  }
});

describe('opening pull requests', () => {
  const first = pullRequestSummary({ ref: pullRequestRef(7), title: 'First change' });
  const second = pullRequestSummary({ ref: pullRequestRef(8), title: 'Second change' });

  it('shows only the second of two opens when the first answers last', async () => {
    const { page, errors } = await openPage(
      bench,
      frameOperations({
        Bootstrap: { result: bootstrapState({ environmentCached: false, inbox: [first, second] }) },
        GetAnalysisConfiguration: { error: 'harness registry unavailable' },
        OpenPullRequest: [{ deferred: true }, { deferred: true }],
        RefreshPullRequestContext: { error: 'gh: HTTP 502' },
        RefreshAnalysisHarnesses: { deferred: true },
      }),
    );
    await inboxRow(page, 'acme/widgets#7').locator('.inbox-row-title').click();
    await page.getByText('Loading pull request context…').waitFor();
    expect(await page.locator('.opening-title').innerText()).toBe('First change');
    await shot(page, 'root-opening');

    // The second open, from quick open, before the first has answered.
    await page.keyboard.press('Control+k');
    await page.getByPlaceholder('Quick open a pull request…').fill('second');
    await page.getByRole('button', { name: /Second change/ }).click();
    await expect.poll(() => page.locator('.opening-title').innerText()).toBe('Second change');

    await settle(page, 'OpenPullRequest', 1, { result: reviewSession('s8', second) });
    await page.getByText('AI analysis setup could not be loaded.').waitFor();
    await settle(page, 'OpenPullRequest', 0, { result: reviewSession('s7', first) });
    await pageIdle(page);
    expect(await page.locator('.analysis-setup .opening-title').innerText()).toBe('Second change');
    const calls = await fakeCalls(page);
    expect(calls.filter((c) => c.name === 'OpenPullRequest').map((c) => (c.args[0] as { number: number }).number)).toEqual([7, 8]);
    expect(calls.filter((c) => c.name === 'RefreshPullRequestContext').map((c) => c.args)).toEqual([['s8']]);
    expect(await page.locator('.global-error').innerText()).toContain(
      'Pull request opened, but GitHub discussion and checks could not be loaded: gh: HTTP 502',
    );
    expect(await page.locator('.analysis-setup [role="alert"]').innerText()).toContain('harness registry unavailable');
    await shot(page, 'root-analysis-setup');

    // "Try again" reloads the harnesses; while that runs the page waits again.
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.getByText('Loading AI analysis setup…').waitFor();
    expect(await callNames(page)).toContain('RefreshAnalysisHarnesses');

    expect(errors).toEqual([]);
  });

  it('returns to the inbox with the error when an open fails', async () => {
    const { page } = await openPage(
      bench,
      frameOperations({
        Bootstrap: { result: bootstrapState({ environmentCached: false, inbox: [first] }) },
        OpenPullRequest: { error: 'persistence: not found' },
      }),
    );
    await inboxRow(page, 'acme/widgets#7').click();
    await expect.poll(() => page.locator('.global-error').textContent()).toContain('persistence: not found');
    expect(await page.locator('main').getAttribute('data-view')).toBe('inbox');
    await page.locator('.global-error').getByRole('button', { name: 'Dismiss' }).click();
    expect(await page.locator('.global-error').count()).toBe(0);
  });
});

describe('quick open', () => {
  const rows = Array.from({ length: 12 }, (_, i) =>
    pullRequestSummary({ ref: pullRequestRef(i + 1), title: `Widget change ${i + 1}`, updatedAt: '2024-03-01T12:00:00Z' }),
  );

  it('opens on Control-K in either case, lists ten of twelve matches and gives the focus back on Escape', async () => {
    const { page, errors } = await openPage(
      bench,
      frameOperations({ Bootstrap: { result: bootstrapState({ environmentCached: false, inbox: rows }) } }),
    );
    const search = page.getByPlaceholder('Search title, repository, author, PR number, or label');
    const dialog = page.getByRole('dialog', { name: 'Quick open' });
    const input = page.getByPlaceholder('Quick open a pull request…');
    for (const key of ['Control+K', 'Control+k', 'Meta+k']) {
      await search.focus();
      await page.keyboard.press(key);
      await dialog.waitFor();
      expect(await input.evaluate((el) => el === document.activeElement), key).toBe(true);
      await input.fill('widget change');
      expect(await dialog.locator('.quick-open-item').count()).toBe(10);
      if (key === 'Control+K') await shot(page, 'root-quick-open');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      // The dialog gives the focus back in a task after it has gone.
      await expect.poll(() => search.evaluate((el) => el === document.activeElement), { message: key }).toBe(true);
    }
    // The key's default (the browser's own search) is suppressed.
    const prevented = await page.evaluate(() => {
      const e = new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, cancelable: true, bubbles: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    });
    expect(prevented).toBe(true);
    await page.keyboard.press('Escape');

    await page.keyboard.press('Control+k');
    await input.fill('nothing like this');
    expect(await dialog.innerText()).toContain('No matching pull requests.');
    // A press that starts inside the dialog and ends on the backdrop leaves it open; one on the
    // backdrop itself closes it.
    const box = (await dialog.boundingBox())!;
    await page.mouse.move(box.x + 20, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(5, 5);
    await page.mouse.up();
    expect(await dialog.count()).toBe(1);
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: 'detached' });
    expect(errors).toEqual([]);
  });
});

describe('updates', () => {
  const offered = (build: string, state = 'available') =>
    softwareUpdateStatus({
      state,
      release: release(build, { releaseNotesUrl: `https://tamberlow.app/releases/v0.1.0-beta.${build}` }),
    });

  it('offers a release, wraps the install dialog’s focus and installs from it only', async () => {
    const { page, errors } = await openPage(
      bench,
      frameOperations({ GetUpdateStatus: { result: offered('16') }, InstallUpdate: { result: null } }),
    );
    const banner = page.getByRole('region', { name: 'Software update' });
    await banner.waitFor();
    expect(await banner.innerText()).toContain('Tamberlow 0.1.0-beta.16 is available');
    expect(await banner.innerText()).toContain('Install when you are ready. Your local review state is preserved.');
    await banner.getByRole('button', { name: 'Release notes' }).click();

    const install = banner.getByRole('button', { name: 'Install update…' });
    await install.click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    expect(await dialog.innerText()).toContain('Install Tamberlow 0.1.0-beta.16?');
    expect(await dialog.innerText()).toContain('Tamberlow will close and reopen to finish the update.');
    expect(await dialog.innerText()).not.toContain('administrator');
    await shot(page, 'root-install-dialog');
    const focused = () => page.evaluate(() => document.activeElement?.textContent ?? '');
    expect(await focused()).toBe('Cancel');
    await page.keyboard.press('Tab');
    expect(await focused()).toBe('Install update');
    await page.keyboard.press('Tab');
    expect(await focused()).toBe('Cancel');
    await page.keyboard.press('Shift+Tab');
    expect(await focused()).toBe('Install update');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => install.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await callNames(page)).not.toContain('InstallUpdate');

    await install.click();
    await dialog.getByRole('button', { name: 'Install update' }).click();
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => callNames(page)).toContain('InstallUpdate');
    const opened = (await fakeCalls(page)).filter((c) => c.name === 'runtime.openURL');
    expect(opened.map((c) => c.args)).toEqual([['https://tamberlow.app/releases/v0.1.0-beta.16']]);
    expect(errors).toEqual([]);
  });

  it('puts a build off with Later, which ends the offer, until a newer one is offered', async () => {
    const { page, errors } = await openPage(
      bench,
      frameOperations({ GetUpdateStatus: { result: offered('16') }, DismissUpdate: { result: softwareUpdateStatus({ state: 'idle' }) } }),
    );
    const banner = page.getByRole('region', { name: 'Software update' });
    await banner.getByRole('button', { name: 'Later' }).click();
    await banner.waitFor({ state: 'detached' });
    await expect.poll(() => callNames(page)).toContain('DismissUpdate');
    await emit(page, 'tamberlow:update:v1', offered('16', 'ready'));
    await pageIdle(page);
    expect(await banner.count()).toBe(0);
    await emit(page, 'tamberlow:update:v1', offered('17', 'ready'));
    await banner.waitFor();
    expect(await banner.innerText()).toContain('Tamberlow 0.1.0-beta.17 is ready');
    expect(await banner.getByRole('button', { name: 'Install and restart…' }).count()).toBe(1);
    expect(errors).toEqual([]);
  });

  it('checks from the menu only when no check is running or offered', async () => {
    const idle = softwareUpdateStatus({ state: 'idle' });
    const { page } = await openPage(
      bench,
      frameOperations({
        GetUpdateStatus: [{ result: idle }, { result: idle }, { result: offered('16') }],
        CheckForUpdates: { result: softwareUpdateStatus({ state: 'checking' }) },
      }),
    );
    await heading(page, 'Pull request inbox').waitFor();
    await emit(page, 'tamberlow:check-for-updates:v1');
    await expect.poll(() => callNames(page)).toContain('CheckForUpdates');
    expect(await page.locator('main').getAttribute('data-view')).toBe('settings');
    // The Software updates section is scrolled into view.
    const inView = () =>
      page.locator('section[data-section="updates"]').evaluate((el) => {
        const r = el.getBoundingClientRect();
        return r.top >= 0 && r.top < window.innerHeight;
      });
    await expect.poll(inView).toBe(true);
    const names = await callNames(page);
    expect(names.filter((n) => n === 'GetUpdateStatus' || n === 'CheckForUpdates')).toEqual([
      'GetUpdateStatus',
      'GetUpdateStatus',
      'CheckForUpdates',
    ]);
    // With a release on offer, the menu only shows the status.
    await emit(page, 'tamberlow:check-for-updates:v1');
    await page.getByRole('region', { name: 'Software update' }).waitFor();
    expect((await callNames(page)).filter((n) => n === 'CheckForUpdates')).toHaveLength(1);
  });
});
