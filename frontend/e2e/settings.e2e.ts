// The settings view against the scripted fake: the sections in order, the theme, the
// retention, the analysis defaults, the tools, the update actions and the notices.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { analysisConfiguration, bootstrapState, dependencyStatus, release, softwareUpdateStatus } from './fixtures/records';
import { frameOperations, heading, openPage, startBench, stopBench, type FrameBench } from './frame';
import { emit, fakeCalls, settle, shot, type FakeOperations } from './harness';

let bench: FrameBench;
beforeAll(async () => {
  bench = await startBench();
});
afterAll(async () => {
  await stopBench(bench);
});

const calls = async (page: Page, name: string) =>
  (await fakeCalls(page)).filter((c) => c.name === name).map((c) => c.args);

const MB = 1024 * 1024;

async function openSettings(over: FakeOperations = {}) {
  const opened = await openPage(
    bench,
    frameOperations({ GetArchiveRetentionDays: { result: 30 }, OpenThirdPartyNotices: { result: null }, ...over }),
  );
  await opened.page.locator('.account-chip').click();
  await heading(opened.page, 'Settings').waitFor();
  return opened;
}

const section = (page: Page, id: string) => page.locator(`section[data-section="${id}"]`);

async function choose(page: Page, label: string, option: string) {
  await page.getByRole('combobox', { name: label }).click();
  await page.getByRole('option', { name: option, exact: true }).click();
}

describe('the settings', () => {
  it('shows the nine sections in order, with the tools, the account and the data folders', async () => {
    const { page, errors } = await openSettings({
      Bootstrap: {
        result: bootstrapState({
          environmentCached: false,
          gitProtocol: 'ssh',
          dependencies: [dependencyStatus('git'), dependencyStatus('gh'), dependencyStatus('codex')],
        }),
      },
    });
    await expect.poll(() => page.locator('section[data-section]').evaluateAll((s) => s.map((e) => e.getAttribute('data-section')))).toEqual([
      'appearance',
      'analysis',
      'retention',
      'connections',
      'sources',
      'updates',
      'about',
      'data',
    ]);
    const connections = section(page, 'connections');
    expect(await connections.locator('[data-dependency]').evaluateAll((r) => r.map((e) => e.getAttribute('data-dependency')))).toEqual(['git', 'gh']);
    expect(await connections.locator('[data-dependency="gh"]').innerText()).toContain('GitHub CLI');
    expect(await connections.locator('[data-dependency="gh"]').innerText()).toContain('/usr/bin/gh');
    expect(await connections.innerText()).toContain('@octo');
    expect(await connections.innerText()).toContain('Git operations: SSH');
    expect(await section(page, 'sources').innerText()).toContain('1 source selected');
    expect(await section(page, 'data').locator('code').allInnerTexts()).toEqual([
      '/home/reviewer/.local/share/tamberlow',
      '/home/reviewer/.local/share/tamberlow/repositories',
      '/home/reviewer/.local/share/tamberlow/worktrees',
      '/home/reviewer/.local/share/tamberlow/database/tamberlow.db',
      '/home/reviewer/.local/share/tamberlow/logs',
      '/home/reviewer/.local/share/tamberlow/cache',
      '$XDG_DATA_HOME/Tamberlow',
      '~/.local/share/Tamberlow',
      'XDG_DATA_HOME',
      '~/.config/Tamberlow',
      'TAMBERLOW_DATA_DIR',
      'git',
      'gh',
    ]);
    await shot(page, 'settings');
    await section(page, 'sources').getByRole('button', { name: 'Manage sources' }).click();
    await heading(page, 'Repository sources').waitFor();
    expect(errors).toEqual([]);
  });

  it('reads "Not found" for a tool without a path, and HTTPS for an empty protocol', async () => {
    const { page } = await openSettings({
      Bootstrap: {
        result: bootstrapState({
          environmentCached: false,
          gitProtocol: '' as 'https',
          dependencies: [dependencyStatus('git', { path: '', version: '' }), dependencyStatus('gh'), dependencyStatus('codex')],
        }),
      },
    });
    const git = section(page, 'connections').locator('[data-dependency="git"]');
    expect(await git.innerText()).toContain('Available');
    expect(await git.locator('code').innerText()).toBe('Not found');
    expect(await section(page, 'connections').innerText()).toContain('Git operations: HTTPS');
  });

  it('sets the theme at once, and stores it', async () => {
    const { page, errors } = await openSettings();
    const appearance = section(page, 'appearance');
    expect(await appearance.innerText()).toContain('Use a fixed theme or match your system.');
    expect(await appearance.innerText()).toContain(
      'System follows the appearance selected in your desktop settings and updates when it changes.',
    );
    await appearance.getByRole('button', { name: 'Dark' }).click();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
    expect(await appearance.getByRole('button', { name: 'Dark' }).getAttribute('aria-pressed')).toBe('true');
    expect(await page.evaluate(() => localStorage.getItem('tamberlow:theme'))).toBe('dark');
    await shot(page, 'settings-dark');
    await appearance.getByRole('button', { name: 'Light' }).click();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('light');
    expect(errors).toEqual([]);
  });

  it('sends 0 for "Never", and keeps the old value of a failed change with "Dismiss"', async () => {
    const { page, errors } = await openSettings({
      SetArchiveRetentionDays: [{ result: 0 }, { error: 'database is locked' }],
    });
    const retention = section(page, 'retention');
    await expect.poll(() => retention.getByRole('combobox').isEnabled()).toBe(true);
    await choose(page, 'Delete archived reviews after', 'Never');
    await expect.poll(() => retention.getByRole('combobox').innerText()).toBe('Never');
    await choose(page, 'Delete archived reviews after', '7 days');
    await expect.poll(() => retention.getByRole('alert').innerText()).toContain('database is locked');
    expect(await retention.getByRole('combobox').innerText()).toBe('Never');
    expect(await calls(page, 'SetArchiveRetentionDays')).toEqual([[0], [7]]);
    await retention.getByRole('button', { name: 'Dismiss' }).click();
    expect(await retention.getByRole('alert').count()).toBe(0);
    expect(errors).toEqual([]);
  });

  it('reads a stored 0 as "Never"', async () => {
    const { page } = await openSettings({ GetArchiveRetentionDays: { result: 0 } });
    await expect.poll(() => section(page, 'retention').getByRole('combobox').innerText()).toBe('Never');
  });

  it('saves the chosen analysis profile, and a change clears "Defaults saved."', async () => {
    const configuration = analysisConfiguration({
      harnesses: [
        {
          id: 'codex',
          label: 'Codex',
          availability: 'available',
          path: '/usr/bin/codex',
          version: '0.177.3',
          eligible: true,
          capabilities: { jsonSchema: true, readOnly: true, progress: true, contextTransport: ['tamberlowTools'] },
          models: [
            { id: 'gpt-5.4', label: 'GPT-5.4', reasoningLevels: [{ id: 'high', label: 'High', recommended: true }, { id: 'low', label: 'Low', recommended: false }], recommended: true },
          ],
        },
      ],
    });
    const { page, errors } = await openSettings({
      GetAnalysisConfiguration: { result: configuration },
      SaveAnalysisDefaults: { result: { ...configuration, defaultProfile: { harness: 'codex', model: 'gpt-5.4', reasoning: 'low' } } },
    });
    const analysis = section(page, 'analysis');
    await analysis.getByRole('button', { name: 'Save defaults' }).waitFor();
    expect(await analysis.innerText()).toContain('Codex 0.177.3');
    expect(await analysis.innerText()).toContain('Structured output and read-only analysis are available.');
    await choose(page, 'Reasoning', 'Low');
    await analysis.getByRole('button', { name: 'Save defaults' }).click();
    await analysis.getByText('Defaults saved.').waitFor();
    expect(await calls(page, 'SaveAnalysisDefaults')).toEqual([[{ harness: 'codex', model: 'gpt-5.4', reasoning: 'low' }]]);
    // The saved default is shown after the new configuration.
    expect(await page.getByRole('combobox', { name: 'Reasoning' }).innerText()).toBe('Low');
    await choose(page, 'Reasoning', 'High');
    expect(await analysis.getByText('Defaults saved.').count()).toBe(0);
    expect(errors).toEqual([]);
  });

  it('shows the no-harness state without the settings link', async () => {
    const { page } = await openSettings({
      // Only Claude Code, which is not installed.
      GetAnalysisConfiguration: {
        result: analysisConfiguration({ defaultProfile: undefined, harnesses: (analysisConfiguration().harnesses as unknown[]).slice(0, 1) }),
      },
      RefreshAnalysisHarnesses: { error: 'probe failed' },
    });
    const analysis = section(page, 'analysis');
    await analysis.getByText('No compatible AI harness found').waitFor();
    expect(await analysis.getByRole('button', { name: 'Open AI Analysis settings' }).count()).toBe(0);
    await analysis.getByText('Why isn’t my harness available?').click();
    expect(await analysis.innerText()).toContain('Claude Code: Claude Code is not installed.');
    await analysis.getByRole('button', { name: 'Check again' }).click();
    await expect.poll(() => analysis.getByRole('alert').innerText()).toBe('probe failed');
  });

  it('says a check of the harnesses is running, and shows what it found and when', async () => {
    const claudeOnly = (message: string, refreshedAt: string) =>
      analysisConfiguration({
        defaultProfile: undefined,
        harnesses: [{ ...(analysisConfiguration().harnesses as Array<Record<string, unknown>>)[0], message }],
        refreshedAt,
      });
    const notInstalled = 'The claude command is not installed in a supported location.';
    const { page, errors } = await openSettings({
      GetAnalysisConfiguration: { result: claudeOnly(notInstalled, '2024-03-01T12:00:00Z') },
      RefreshAnalysisHarnesses: { deferred: true },
    });
    const analysis = section(page, 'analysis');
    await analysis.getByText('No compatible AI harness found').waitFor();
    await analysis.getByText('Why isn’t my harness available?').click();
    expect(await analysis.innerText()).toContain(`Claude Code: ${notInstalled}`);
    const checked = (at: string) => page.evaluate((at) => `Last checked ${new Date(at).toLocaleTimeString()}`, at);
    expect(await analysis.getByRole('status').innerText()).toBe(await checked('2024-03-01T12:00:00Z'));

    await analysis.getByRole('button', { name: 'Check again' }).click();
    const checking = analysis.getByRole('button', { name: 'Checking again' });
    await checking.waitFor();
    expect(await checking.isDisabled()).toBe(true);
    await settle(page, 'RefreshAnalysisHarnesses', 0, { result: claudeOnly('Claude Code 0.1 is too old.', '2024-03-01T12:05:07Z') });
    await expect.poll(() => analysis.getByRole('status').innerText()).toBe(await checked('2024-03-01T12:05:07Z'));
    expect(await analysis.innerText()).toContain('Claude Code: Claude Code 0.1 is too old.');
    expect(await analysis.getByRole('button', { name: 'Check again' }).isDisabled()).toBe(false);
    expect(errors).toEqual([]);
  });

  it('calls OpenThirdPartyNotices, and says so with the file when it fails', async () => {
    const failure = 'open bundled third-party notices /opt/tamberlow/share/tamberlow/ThirdPartyNotices.txt: no viewer';
    const { page, errors } = await openSettings({ OpenThirdPartyNotices: [{ error: failure }, { result: null }] });
    await page.getByRole('button', { name: 'View notices' }).click();
    await expect.poll(() => calls(page, 'OpenThirdPartyNotices')).toEqual([[]]);
    const alert = page.getByRole('alert').filter({ hasText: 'The notices could not be opened' });
    await expect.poll(() => alert.innerText()).toBe(`The notices could not be opened: ${failure}`);
    // Opened the next time, the message goes.
    await page.getByRole('button', { name: 'View notices' }).click();
    await expect.poll(() => alert.count()).toBe(0);
    expect(errors).toEqual([]);
  });
});

describe('the software updates section', () => {
  it('reads the unsupported build with "Check now" disabled', async () => {
    const { page } = await openSettings();
    const updates = section(page, 'updates');
    expect(await updates.innerText()).toContain('Automatic updates are available in signed release builds.');
    expect(await updates.innerText()).toContain('v0.1.0-beta.15 · build 15');
    expect(await updates.getByRole('button', { name: 'Check now' }).isDisabled()).toBe(true);
    expect(await updates.getByRole('button', { name: 'Beta' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('shows a download at 5 of 20 MB at 25% with the channel and the check held', async () => {
    const { page } = await openSettings({
      GetUpdateStatus: { result: softwareUpdateStatus({ state: 'downloading', release: release(), downloadedBytes: 5 * MB, totalBytes: 20 * MB }) },
    });
    const updates = section(page, 'updates');
    await updates.getByRole('progressbar', { name: 'Download 25% complete' }).waitFor();
    expect(await updates.innerText()).toContain('Downloading Tamberlow 0.1.0-beta.16 in the background…');
    expect(await updates.getByRole('button', { name: 'Stable' }).isDisabled()).toBe(true);
    expect(await updates.getByRole('button', { name: 'Check now' }).isDisabled()).toBe(true);
  });

  it('tries again after a failure with an empty error, and changes the channel at rest', async () => {
    const { page } = await openSettings({
      GetUpdateStatus: { result: softwareUpdateStatus({ state: 'failed', channel: 'stable' }) },
      CheckForUpdates: { result: softwareUpdateStatus({ state: 'idle', channel: 'stable', lastCheckedAt: new Date().toISOString() }) },
      SetUpdateChannel: { result: softwareUpdateStatus({ state: 'idle', channel: 'beta' }) },
    });
    const updates = section(page, 'updates');
    expect(await updates.innerText()).toContain('Try again in a moment.');
    expect(await updates.innerText()).toContain('Stable receives generally available releases only.');
    await updates.getByRole('button', { name: 'Try again' }).click();
    await updates.getByText('You’re up to date.').waitFor();
    expect(await updates.innerText()).toContain('Last checked just now.');
    await updates.getByRole('button', { name: 'Beta' }).click();
    await updates.getByText('Beta builds may be less stable. Returning to Stable does not downgrade the installed app.').waitFor();
    expect(await calls(page, 'SetUpdateChannel')).toEqual([['beta']]);
  });

  it('clears the error a failed update check left once a later check succeeds', async () => {
    const { page, errors } = await openSettings({
      GetUpdateStatus: { result: softwareUpdateStatus({ state: 'idle', channel: 'stable' }) },
      CheckForUpdates: [
        { error: 'update check failed: network is unreachable' },
        { result: softwareUpdateStatus({ state: 'idle', channel: 'stable', lastCheckedAt: new Date().toISOString() }) },
      ],
      SetUpdateChannel: { result: softwareUpdateStatus({ state: 'idle', channel: 'beta' }) },
    });
    const updates = section(page, 'updates');
    const banner = page.locator('.error-banner', { hasText: 'update check failed: network is unreachable' });
    await updates.getByRole('button', { name: 'Check now' }).click();
    await banner.waitFor();
    await expect.poll(() => updates.getByRole('button', { name: 'Check now' }).isEnabled()).toBe(true);
    await updates.getByRole('button', { name: 'Check now' }).click();
    await updates.getByText('You’re up to date.').waitFor();
    await expect.poll(() => banner.count()).toBe(0);
    expect(await calls(page, 'CheckForUpdates')).toEqual([[], []]);
    expect(errors).toEqual([]);
  });

  it('ends a waiting offer with "Check now" or a change of channel', async () => {
    const offered = softwareUpdateStatus({ state: 'available', channel: 'beta', release: release('16') });
    const { page, errors } = await openSettings({
      GetUpdateStatus: { result: offered },
      CheckForUpdates: { result: softwareUpdateStatus({ state: 'checking', channel: 'beta' }) },
      SetUpdateChannel: { result: softwareUpdateStatus({ state: 'idle', channel: 'stable' }) },
    });
    const updates = section(page, 'updates');
    await updates.getByText('Tamberlow 0.1.0-beta.16 is available.').waitFor();
    expect(await updates.getByRole('button', { name: 'Install update…' }).isEnabled()).toBe(true);
    await updates.getByRole('button', { name: 'Check now' }).click();
    await updates.getByText('Checking the selected release channel…').waitFor();
    expect(await calls(page, 'CheckForUpdates')).toEqual([[]]);

    await emit(page, 'tamberlow:update:v1', offered);
    await updates.getByText('Tamberlow 0.1.0-beta.16 is available.').waitFor();
    const stable = updates.getByRole('button', { name: 'Stable' });
    expect(await stable.isEnabled()).toBe(true);
    await stable.click();
    await updates.getByText('Stable receives generally available releases only.').waitFor();
    expect(await calls(page, 'SetUpdateChannel')).toEqual([['stable']]);
    expect(await updates.getByRole('button', { name: 'Install update…' }).count()).toBe(0);
    expect(errors).toEqual([]);
  });

  it.each([
    ['available', 'Install update…', 'Install update'],
    ['ready', 'Install and restart…', 'Install and restart'],
  ])('"%s" opens the install dialog from %s', async (state, action, confirm) => {
    const { page, errors } = await openSettings({
      GetUpdateStatus: { result: softwareUpdateStatus({ state, release: release('16', { releaseNotesUrl: 'https://tamberlow.app/releases/v0.1.0-beta.16' }) }) },
      InstallUpdate: { result: null },
    });
    const updates = section(page, 'updates');
    await updates.getByRole('button', { name: 'Release notes' }).click();
    await expect.poll(() => calls(page, 'runtime.openURL')).toEqual([['https://tamberlow.app/releases/v0.1.0-beta.16']]);
    await updates.getByRole('button', { name: action }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    await dialog.getByRole('button', { name: confirm, exact: true }).click();
    await expect.poll(() => calls(page, 'InstallUpdate')).toEqual([[]]);
    expect(errors).toEqual([]);
  });
});
