// Helpers of the fake-object tests of the application frame: one chromium for a whole file,
// a fresh context per test, and the answers every booted frame asks for.
import type { Browser as ChromiumBrowser, BrowserContext, Locator, Page } from 'playwright-core';

import { analysisConfiguration, bootstrapState, softwareUpdateStatus } from './fixtures/records';
import { installFakeShell, launchChromium, serveDist, watchErrors, type FakeOperations, type Served } from './harness';

export interface FrameBench {
  served: Served;
  chromium: ChromiumBrowser;
  context?: BrowserContext;
}

export async function startBench(): Promise<FrameBench> {
  const [served, chromium] = await Promise.all([serveDist(), launchChromium()]);
  return { served, chromium };
}

export async function stopBench(bench: FrameBench | undefined): Promise<void> {
  await bench?.context?.close();
  await bench?.chromium.close();
  await bench?.served.close();
}

// A signed-in reviewer with one enabled organization, no stored environment to refresh, an
// unsupported updater and a held analysis configuration.
export function frameOperations(over: FakeOperations = {}): FakeOperations {
  return {
    Bootstrap: { result: bootstrapState({ environmentCached: false }) },
    GetUpdateStatus: { result: softwareUpdateStatus() },
    GetAnalysisConfiguration: { result: analysisConfiguration() },
    RefreshInbox: { result: { items: [], errors: {}, partial: false } },
    ...over,
  };
}

export interface Opened {
  page: Page;
  errors: string[];
}

// A fresh context with the fake, and a page at the revision path.
export async function openPage(bench: FrameBench, operations: FakeOperations, setup?: (c: BrowserContext) => Promise<void>): Promise<Opened> {
  await bench.context?.close();
  bench.context = await bench.chromium.newContext({ viewport: { width: 1440, height: 900 } });
  await setup?.(bench.context);
  await installFakeShell(bench.context, operations);
  const page = await bench.context.newPage();
  const errors = watchErrors(page);
  await page.goto(bench.served.origin + bench.served.revisionPath);
  return { page, errors };
}

// The inbox row of a pull request ("owner/name#number").
export function inboxRow(page: Page, pr: string): Locator {
  return page.locator(`li.inbox-row[data-pr="${pr}"]`);
}

export function heading(page: Page, name: string): Locator {
  return page.getByRole('heading', { name });
}
