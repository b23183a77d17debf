// The three link checks: a URL opens in the browser only when it is what its use expects.
// Views call them from click handlers and show nothing when one fails.
import { openURLInBrowser } from './shell/runtime';

export const GITHUB_WEB_HOST = 'github.com';
// The build's release host (TAMBERLOW_RELEASE_HOST, the same the updater's feed is fetched
// from); a test run that defines none uses the default one.
declare const __TAMBERLOW_RELEASE_HOST__: string | undefined;
const RELEASE_HOST =
  typeof __TAMBERLOW_RELEASE_HOST__ === 'string' && __TAMBERLOW_RELEASE_HOST__ !== ''
    ? __TAMBERLOW_RELEASE_HOST__
    : 'tamberlow.app';
export const RELEASE_SITE_ORIGIN = `https://${RELEASE_HOST}`;

export const SSO_LINK_ERROR = 'GitHub returned an invalid SSO authorization link.';
export const GITHUB_LINK_ERROR = 'GitHub returned an invalid external link.';
export const RELEASE_NOTES_LINK_ERROR = 'Tamberlow returned an invalid release notes link.';

export type LinkCheck = { ok: true; url: string } | { ok: false; error: Error };

function parse(raw: string): URL | Error {
  try {
    return new URL(raw);
  } catch (err) {
    return err instanceof Error ? err : new Error(String(err));
  }
}

function segments(url: URL): string[] {
  return url.pathname.replace(/^\//, '').split('/');
}

function refuse(text: string): LinkCheck {
  return { ok: false, error: new Error(text) };
}

export function checkSSOLink(raw: string): LinkCheck {
  const url = parse(raw);
  if (url instanceof Error) return { ok: false, error: url };
  const parts = segments(url);
  const ok =
    url.protocol === 'https:' &&
    url.hostname.toLowerCase() === GITHUB_WEB_HOST &&
    parts.length === 3 &&
    parts[0] === 'orgs' &&
    parts[1] !== '' &&
    parts[2] === 'sso' &&
    url.searchParams.has('authorization_request');
  return ok ? { ok: true, url: url.href } : refuse(SSO_LINK_ERROR);
}

export function checkGitHubLink(raw: string): LinkCheck {
  const url = parse(raw);
  if (url instanceof Error) return { ok: false, error: url };
  const ok = url.protocol === 'https:' && url.hostname.toLowerCase() === GITHUB_WEB_HOST;
  return ok ? { ok: true, url: url.href } : refuse(GITHUB_LINK_ERROR);
}

const VERSION_SEGMENT = /^[vV][0-9]+\.[0-9]+\.[0-9]+(-[A-Za-z0-9.-]+)?$/;

export function checkReleaseNotesLink(raw: string): LinkCheck {
  const url = parse(raw);
  if (url instanceof Error) return { ok: false, error: url };
  const parts = segments(url);
  // An empty query ("?") or fragment ("#") still counts as one.
  const ok =
    url.origin === RELEASE_SITE_ORIGIN &&
    parts.length === 2 &&
    parts[0] === 'releases' &&
    VERSION_SEGMENT.test(parts[1]) &&
    !url.href.includes('?') &&
    !url.href.includes('#');
  return ok ? { ok: true, url: url.href } : refuse(RELEASE_NOTES_LINK_ERROR);
}

function openChecked(check: LinkCheck): Promise<void> {
  return check.ok ? openURLInBrowser(check.url) : Promise.reject(check.error);
}

export const openSSOLink = (raw: string) => openChecked(checkSSOLink(raw));
export const openGitHubLink = (raw: string) => openChecked(checkGitHubLink(raw));
export const openReleaseNotesLink = (raw: string) => openChecked(checkReleaseNotesLink(raw));
