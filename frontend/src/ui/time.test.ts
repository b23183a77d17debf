import { describe, expect, it } from 'vitest';

import { UNKNOWN_TIME_TEXT, parseTime, relativeTime, timeOfDay } from './time';

describe('parseTime', () => {
  const at = Date.UTC(2024, 2, 1, 12, 0, 0);
  it.each<[string, unknown, number | undefined]>([
    ['whole seconds in UTC', '2024-03-01T12:00:00Z', at],
    ['nine fraction digits', '2024-03-01T12:00:00.123456789Z', at + 123],
    ['one fraction digit', '2024-03-01T12:00:00.5Z', at + 500],
    ['an offset', '2024-03-01T14:30:00+02:30', at],
    ['a negative offset', '2024-03-01T07:00:00-05:00', at],
    ['lower-case t and z', '2024-03-01t12:00:00z', at],
    ['the zero time', '0001-01-01T00:00:00Z', undefined],
    ['the zero time with a fraction', '0001-01-01T00:00:00.000000000Z', undefined],
    ['the zero time at an offset', '0001-01-01T01:00:00+01:00', undefined],
    ['a time in year 1 that is not zero', '0001-01-01T00:00:01Z', -62_135_596_799_000],
    ['no zone', '2024-03-01T12:00:00', undefined],
    ['a date only', '2024-03-01', undefined],
    ['month 13', '2024-13-01T12:00:00Z', undefined],
    ['30 February', '2024-02-30T12:00:00Z', undefined],
    ['29 February of a leap year', '2024-02-29T00:00:00Z', Date.UTC(2024, 1, 29)],
    ['29 February otherwise', '2023-02-29T00:00:00Z', undefined],
    ['hour 24', '2024-03-01T24:00:00Z', undefined],
    ['an empty fraction', '2024-03-01T12:00:00.Z', undefined],
    ['empty text', '', undefined],
    ['not text', 1709294400000, undefined],
  ])('%s', (_, value, want) => {
    expect(parseTime(value)).toBe(want);
  });
});

describe('relativeTime', () => {
  const now = Date.UTC(2024, 2, 20, 12, 0, 0);
  const ago = (s: number) => new Date(now - s * 1000).toISOString();
  it.each<[string, unknown, string]>([
    ['59 s', ago(59), 'just now'],
    ['60 s', ago(60), '1m ago'],
    ['3599 s', ago(3599), '59m ago'],
    ['3600 s', ago(3600), '1h ago'],
    ['86399 s', ago(86_399), '23h ago'],
    ['86400 s', ago(86_400), '1d ago'],
    ['604799 s', ago(604_799), '6d ago'],
    ['604800 s', ago(604_800), 'Mar 13'],
    ['59.6 s rounds to a minute', new Date(now - 59_600).toISOString(), '1m ago'],
    ['an hour in the future', new Date(now + 3_600_000).toISOString(), 'just now'],
    ['nine fraction digits', '2024-03-20T11:55:00.000000001Z', '5m ago'],
    ['unreadable', 'yesterday', UNKNOWN_TIME_TEXT],
    ['zero', '0001-01-01T00:00:00Z', UNKNOWN_TIME_TEXT],
    ['absent', undefined, UNKNOWN_TIME_TEXT],
  ])('%s', (_, value, want) => {
    expect(relativeTime(value, now, { locale: 'en-US', timeZone: 'UTC' })).toBe(want);
  });
});

describe('timeOfDay', () => {
  it.each([
    ['a time in UTC', '2024-03-01T12:05:07Z', '12:05:07'],
    ['another offset', '2024-03-01T14:05:07.5+02:00', '12:05:07'],
    ['no time', '', ''],
    ['the zero time', '0001-01-01T00:00:00Z', ''],
  ])('%s', (_name, value, want) => {
    expect(timeOfDay(value, { locale: 'en-GB', timeZone: 'UTC' })).toBe(want);
  });
});
