import { afterEach, describe, expect, it } from 'vitest';

import {
  GITHUB_LINK_ERROR,
  RELEASE_NOTES_LINK_ERROR,
  SSO_LINK_ERROR,
  checkGitHubLink,
  checkReleaseNotesLink,
  checkSSOLink,
  openGitHubLink,
} from './links';

type Row = [string, boolean];

function run(check: (raw: string) => ReturnType<typeof checkSSOLink>, rows: Row[], errorText: string) {
  it.each(rows)('%s → %s', (raw, ok) => {
    const result = check(raw);
    expect(result.ok).toBe(ok);
    if (!result.ok && !raw.startsWith('::')) expect(result.error.message).toBe(errorText);
  });
}

describe('SSO link', () => {
  run(checkSSOLink, [
    ['https://github.com/orgs/acme/sso?authorization_request=abc', true],
    ['https://GITHUB.COM/orgs/acme/sso?authorization_request=abc', true],
    ['https://github.com/orgs/acme/sso?authorization_request=', true],
    ['https://github.com/orgs/acme/sso?x=1&authorization_request=1', true],
    ['https://github.com/orgs/acme/sso', false],
    ['http://github.com/orgs/acme/sso?authorization_request=abc', false],
    ['https://github.com/orgs/acme/sso/extra?authorization_request=abc', false],
    ['https://github.com/orgs/acme/sso/?authorization_request=abc', false],
    ['https://github.com/orgs//sso?authorization_request=abc', false],
    ['https://github.com/org/acme/sso?authorization_request=abc', false],
    ['https://gist.github.com/orgs/acme/sso?authorization_request=abc', false],
    ['https://github.com.evil.example/orgs/acme/sso?authorization_request=abc', false],
  ], SSO_LINK_ERROR);

  it('gives the parser error for a text that is no URL', () => {
    const result = checkSSOLink('not a url');
    expect(result.ok).toBe(false);
    if (!result.ok) {
      expect(result.error).toBeInstanceOf(TypeError);
      expect(result.error.message).not.toBe(SSO_LINK_ERROR);
    }
  });
});

describe('GitHub link', () => {
  run(checkGitHubLink, [
    ['https://github.com/acme/api/pull/7', true],
    ['https://GitHub.com/acme/api/pull/7#discussion_r1', true],
    ['https://github.com', true],
    ['http://github.com/acme/api/pull/7', false],
    ['https://api.github.com/repos/acme/api', false],
    ['https://example.com/github.com', false],
    ['javascript:alert(1)', false],
  ], GITHUB_LINK_ERROR);

  it('opens the normalised form', () => {
    const result = checkGitHubLink('https://GITHUB.com/acme/api/pull/7');
    expect(result).toEqual({ ok: true, url: 'https://github.com/acme/api/pull/7' });
  });
});

describe('release-notes link', () => {
  run(checkReleaseNotesLink, [
    ['https://tamberlow.app/releases/v1.2.3', true],
    ['https://tamberlow.app/releases/V10.20.30', true],
    ['https://tamberlow.app/releases/v1.2.3-beta.15', true],
    ['https://tamberlow.app/releases/v1.2.3-RC-1', true],
    ['https://tamberlow.app/releases/1.2.3', false],
    ['https://tamberlow.app/releases/v1.2', false],
    ['https://tamberlow.app/releases/v1.2.3-', false],
    ['https://tamberlow.app/releases/v1.2.3_beta', false],
    ['https://tamberlow.app/releases/v1.2.3?x=1', false],
    ['https://tamberlow.app/releases/v1.2.3?', false],
    ['https://tamberlow.app/releases/v1.2.3#notes', false],
    ['https://tamberlow.app/releases/v1.2.3/', false],
    ['https://tamberlow.app/release/v1.2.3', false],
    ['http://tamberlow.app/releases/v1.2.3', false],
    ['https://tamberlow.app:8443/releases/v1.2.3', false],
    ['https://www.tamberlow.app/releases/v1.2.3', false],
  ], RELEASE_NOTES_LINK_ERROR);
});

describe('opening', () => {
  afterEach(() => {
    delete (globalThis as Record<string, unknown>).tamberlow;
  });

  it('opens a passing link through the shell and refuses a failing one without opening', async () => {
    const opened: string[] = [];
    (globalThis as Record<string, unknown>).tamberlow = {
      runtime: { openURL: async (url: string) => { opened.push(url); } },
    };
    await openGitHubLink('https://github.com/acme/api');
    await expect(openGitHubLink('https://evil.example/')).rejects.toThrow(GITHUB_LINK_ERROR);
    expect(opened).toEqual(['https://github.com/acme/api']);
  });

  it('fails with the does-not-expose text when the shell cannot open links', async () => {
    await expect(openGitHubLink('https://github.com/acme/api')).rejects.toThrow(
      'The desktop backend does not expose openURL. Rebuild the window shell bindings and try again.',
    );
  });
});
