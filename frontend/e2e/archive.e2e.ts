// The archive view against the scripted fake: the list with its dates, restoring (and the
// inbox refresh after it), deleting after the in-place question, one busy row at a time.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { bootstrapState, pullRequestRef, pullRequestSummary, repositoryRef, reviewSession } from './fixtures/records';
import { frameOperations, heading, inboxRow, openPage, startBench, stopBench, type FrameBench } from './frame';
import { fakeCalls, settle, shot, type FakeOperations } from './harness';

let bench: FrameBench;
beforeAll(async () => {
  bench = await startBench();
});
afterAll(async () => {
  await stopBench(bench);
});

const calls = async (page: Page, name: string) =>
  (await fakeCalls(page)).filter((c) => c.name === name).map((c) => c.args);

const archived = (id: string, number: number, archivedAt?: string) =>
  reviewSession(id, pullRequestSummary({ ref: pullRequestRef(number), title: `Change ${number}` }), {
    archivedAt,
    archiveReason: 'manual',
  });

const SESSIONS = [
  archived('s-7', 7, '2024-01-31T12:00:00Z'),
  archived('s-8', 8),
  reviewSession('s-9', pullRequestSummary({ ref: pullRequestRef(9, repositoryRef('octo', 'tools')), title: 'Tools' }), {
    archivedAt: '2024-02-10T09:00:00Z',
  }),
];

async function openArchive(over: FakeOperations = {}) {
  const opened = await openPage(
    bench,
    frameOperations({
      // A held inbox, so that only a restore refreshes it.
      Bootstrap: { result: bootstrapState({ environmentCached: false, inbox: [pullRequestSummary({ ref: pullRequestRef(3), title: 'Change 3' })] }) },
      ListArchivedSessions: { result: SESSIONS },
      GetArchiveRetentionDays: { result: 30 },
      ...over,
    }),
  );
  await opened.page.getByRole('button', { name: 'Archived', exact: true }).click();
  await opened.page.getByRole('heading', { name: 'Archived reviews', exact: true }).waitFor();
  return opened;
}

const row = (page: Page, id: string) => page.locator(`li.archive-row[data-session="${id}"]`);

describe('the archive', () => {
  it('lists each review with its archive and deletion dates', async () => {
    const { page, errors } = await openArchive();
    await row(page, 's-7').waitFor();
    expect(await row(page, 's-7').innerText()).toContain('acme/widgets #7');
    expect(await row(page, 's-7').innerText()).toContain('Archived Jan 31, 2024 · Deletes Mar 1, 2024');
    expect(await row(page, 's-8').innerText()).toContain('Archived review · Deleted 30 days after archiving');
    expect(await row(page, 's-9').innerText()).toContain('octo/tools #9');
    expect(await calls(page, 'GetArchiveRetentionDays')).toHaveLength(1);
    await shot(page, 'archive');
    expect(errors).toEqual([]);
  });

  it('reads "Kept until you delete it" with a stored 0', async () => {
    const { page } = await openArchive({ GetArchiveRetentionDays: { result: 0 } });
    await expect.poll(() => row(page, 's-7').innerText()).toContain('Archived Jan 31, 2024 · Kept until you delete it');
  });

  it('keeps the row of a failed restore, then restores the last one into the inbox', async () => {
    const { page, errors } = await openArchive({
      ListArchivedSessions: { result: [SESSIONS[0]] },
      RestoreSession: [{ error: 'review session is not archived' }, { result: SESSIONS[0] }],
      RefreshInbox: { result: { items: [pullRequestSummary()], errors: {}, partial: false } },
    });
    await row(page, 's-7').getByRole('button', { name: 'Restore' }).click();
    await expect.poll(() => page.getByRole('alert').innerText()).toContain('review session is not archived');
    expect(await row(page, 's-7').count()).toBe(1);
    expect(await calls(page, 'RefreshInbox')).toEqual([]);

    await row(page, 's-7').getByRole('button', { name: 'Restore' }).click();
    await heading(page, 'No archived reviews').waitFor();
    expect(await page.getByRole('alert').count()).toBe(0);
    await expect.poll(() => calls(page, 'RefreshInbox')).toEqual([[]]);
    await page.getByRole('button', { name: 'Inbox', exact: true }).click();
    await inboxRow(page, 'acme/widgets#7').waitFor();
    expect(errors).toEqual([]);
  });

  it('asks in place before deleting, and a busy row holds every row’s buttons', async () => {
    const { page, errors } = await openArchive({ DeleteArchivedSession: { deferred: true } });
    await row(page, 's-7').getByRole('button', { name: 'Delete now' }).click();
    expect(await row(page, 's-7').innerText()).toContain('Delete saved analysis, notes, drafts, and history?');
    await row(page, 's-7').getByRole('button', { name: 'Cancel' }).click();
    expect(await row(page, 's-7').getByRole('button', { name: 'Restore' }).count()).toBe(1);

    await row(page, 's-7').getByRole('button', { name: 'Delete now' }).click();
    await row(page, 's-7').getByRole('button', { name: 'Confirm delete' }).click();
    await expect.poll(() => row(page, 's-8').getByRole('button', { name: 'Restore' }).isDisabled()).toBe(true);
    expect(await row(page, 's-9').getByRole('button', { name: 'Delete now' }).isDisabled()).toBe(true);
    expect(await row(page, 's-7').locator('.spin').count()).toBe(1);
    await settle(page, 'DeleteArchivedSession', 0, { result: null });
    await row(page, 's-7').waitFor({ state: 'detached' });
    expect(await row(page, 's-8').getByRole('button', { name: 'Restore' }).isEnabled()).toBe(true);
    expect(await calls(page, 'DeleteArchivedSession')).toEqual([['s-7']]);
    expect(errors).toEqual([]);
  });

  it('keeps the keyboard focus in the row through the question: on "Cancel", then back on "Delete now"', async () => {
    const { page, errors } = await openArchive({ DeleteArchivedSession: { error: 'database is locked' } });
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement as HTMLElement | null;
        return [el?.closest('li.archive-row')?.getAttribute('data-session') ?? '', el?.textContent?.trim() ?? ''];
      });
    const deleteNow = row(page, 's-8').getByRole('button', { name: 'Delete now' });
    await deleteNow.focus();
    await page.keyboard.press('Enter');
    await row(page, 's-8').getByRole('group', { name: 'Confirm deletion' }).waitFor();
    await expect.poll(focused).toEqual(['s-8', 'Cancel']);
    await page.keyboard.press('Enter');
    await expect.poll(() => row(page, 's-8').getByRole('group', { name: 'Confirm deletion' }).count()).toBe(0);
    await expect.poll(focused).toEqual(['s-8', 'Delete now']);
    // The second press answered the question with "Cancel", never with "Confirm delete".
    expect(await calls(page, 'DeleteArchivedSession')).toEqual([]);

    // A failed deletion ends the question too, with the focus back on the row's "Delete now".
    await page.keyboard.press('Enter');
    await expect.poll(focused).toEqual(['s-8', 'Cancel']);
    await page.keyboard.press('Shift+Tab');
    expect(await focused()).toEqual(['s-8', 'Confirm delete']);
    await page.keyboard.press('Enter');
    await expect.poll(() => page.getByRole('alert').first().innerText()).toContain('database is locked');
    await expect.poll(focused).toEqual(['s-8', 'Delete now']);
    expect(errors).toEqual([]);
  });

  it('shows a failed load with "Try again", which loads both again', async () => {
    const { page } = await openArchive({
      ListArchivedSessions: [{ error: 'database is locked' }, { result: SESSIONS }],
    });
    await expect.poll(() => page.getByRole('alert').innerText()).toContain('database is locked');
    expect(await page.getByText('No archived reviews').count()).toBe(0);
    await page.getByRole('alert').getByRole('button', { name: 'Try again' }).click();
    await row(page, 's-9').waitFor();
    expect(await calls(page, 'GetArchiveRetentionDays')).toHaveLength(2);
  });
});
