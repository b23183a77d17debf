import { describe, expect, it } from 'vitest';

import { readSoftwareUpdateStatus } from '../backend/records';
import { bannerDue, bannerTexts, checkAfterMenu, installDialogTexts } from './updates';

const status = (state: string, build?: string) =>
  readSoftwareUpdateStatus({
    state,
    channel: 'beta',
    ...(build ? { release: { version: `0.2.${build}`, build, releaseNotesUrl: '' } } : {}),
  });

describe('the update banner', () => {
  it.each<[string, ReturnType<typeof status> | null, string, boolean]>([
    ['an available release', status('available', '20'), '', true],
    ['a ready release', status('ready', '20'), '', true],
    ['put off with Later', status('available', '20'), '20', false],
    ['a newer build after Later', status('available', '21'), '20', true],
    ['a check running', status('checking', '20'), '', false],
    ['downloading', status('downloading', '20'), '', false],
    ['available without a release', status('available'), '', false],
    ['unsupported', status('unsupported'), '', false],
    ['no status', null, '', false],
  ])('%s', (_, s, dismissed, want) => {
    expect(bannerDue(s, dismissed)).toBe(want);
  });

  it('says whether the release is ready or available', () => {
    expect(bannerTexts(status('ready', '20'))).toEqual({
      title: 'Tamberlow 0.2.20 is ready',
      detail: 'Restart Tamberlow to finish updating. Your local review state is preserved.',
      install: 'Install and restart…',
    });
    expect(bannerTexts(status('available', '20'))).toEqual({
      title: 'Tamberlow 0.2.20 is available',
      detail: 'Install when you are ready. Your local review state is preserved.',
      install: 'Install update…',
    });
  });

  it('gives the install dialog its texts', () => {
    expect(installDialogTexts(status('ready', '20'))).toEqual({
      title: 'Install Tamberlow 0.2.20?',
      lead: 'The update is downloaded and ready.',
      restart: 'Tamberlow will close and reopen to finish the update.',
      confirm: 'Install and restart',
    });
    expect(installDialogTexts(status('available', '20'))).toMatchObject({
      lead: 'Tamberlow will download the signed update.',
      confirm: 'Install update',
    });
  });

  it.each([
    ['idle', true],
    ['failed', true],
    ['checking', false],
    ['available', false],
    ['ready', false],
    ['unsupported', false],
  ])('checks after the menu in state %s: %s', (state, want) => {
    expect(checkAfterMenu(status(state))).toBe(want);
  });
});
