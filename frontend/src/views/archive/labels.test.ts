import { describe, expect, it } from 'vitest';

import { archiveLabel, deletionLabel } from './labels';

const en = (timeZone: string) => ({ locale: 'en-US', timeZone });

describe('deletion labels', () => {
  it.each([
    ['31 January, 30 days', '2023-01-31T12:00:00Z', 30, 'UTC', 'Deletes Mar 2, 2023'],
    ['31 January of a leap year, 30 days', '2024-01-31T12:00:00Z', 30, 'UTC', 'Deletes Mar 1, 2024'],
    ['seven days, nine fraction digits', '2024-03-01T08:00:00.123456789Z', 7, 'UTC', 'Deletes Mar 8, 2024'],
    // Archived at 00:30 summer time in Berlin; thirty days of 86,400 s later it is 23:30 winter
    // time on 8 November, when the clean-up job may already delete it. The calendar would say
    // 9 November.
    ['across the autumn clock change', '2024-10-10T00:30:00+02:00', 30, 'Europe/Berlin', 'Deletes Nov 8, 2024'],
    // Across the spring change the instant is an hour later on the same calendar day.
    ['across the spring clock change', '2024-03-20T00:30:00+01:00', 30, 'Europe/Berlin', 'Deletes Apr 19, 2024'],
    ['"Never"', '2024-01-31T12:00:00Z', 'never', 'UTC', 'Kept until you delete it'],
    ['"Never" without a time', undefined, 'never', 'UTC', 'Kept until you delete it'],
    ['a missing time', undefined, 30, 'UTC', 'Deleted 30 days after archiving'],
    ['an unreadable time', 'yesterday', 90, 'UTC', 'Deleted 90 days after archiving'],
    ['the zero time', '0001-01-01T00:00:00Z', 7, 'UTC', 'Deleted 7 days after archiving'],
    ['one day without a time', undefined, 1, 'UTC', 'Deleted 1 day after archiving'],
    ['one day', '2024-03-01T08:00:00Z', 1, 'UTC', 'Deletes Mar 2, 2024'],
  ] as const)('%s', (_, archivedAt, retention, zone, want) => {
    expect(deletionLabel(archivedAt, retention, en(zone))).toBe(want);
  });
});

describe('archive labels', () => {
  it.each([
    ['2024-03-01T23:30:00Z', 'UTC', 'Archived Mar 1, 2024'],
    // The user's own day.
    ['2024-03-01T23:30:00Z', 'Europe/Berlin', 'Archived Mar 2, 2024'],
    [undefined, 'UTC', 'Archived review'],
    ['2024-13-01T00:00:00Z', 'UTC', 'Archived review'],
  ] as const)('%s in %s reads %s', (archivedAt, zone, want) => {
    expect(archiveLabel(archivedAt, en(zone))).toBe(want);
  });
});
