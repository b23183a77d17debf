// Times as the backend writes them (RFC 3339, any number of fraction digits, any offset), and
// their age as the page shows it. Date's own parser is defined only for three fraction digits,
// so the text is read here.

// 0001-01-01T00:00:00Z in milliseconds: an unset time, or a GitHub time that could not be read.
const ZERO_TIME = -62_135_596_800_000;

const RFC3339 =
  /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/;

function daysInMonth(year: number, month: number): number {
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  return [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
}

// The instant in milliseconds since the epoch, or undefined when the text is not an RFC 3339
// time or is the zero time. Fraction digits below a millisecond are dropped.
export function parseTime(value: unknown): number | undefined {
  if (typeof value !== 'string') return undefined;
  const m = RFC3339.exec(value);
  if (!m) return undefined;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number);
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return undefined;
  if (hour > 23 || minute > 59 || second > 59) return undefined;
  let offsetMinutes = 0;
  if (m[9]) {
    const oh = Number(m[10]);
    const om = Number(m[11]);
    if (oh > 23 || om > 59) return undefined;
    offsetMinutes = (m[9] === '-' ? -1 : 1) * (oh * 60 + om);
  }
  const millis = m[7] ? Number(m[7].slice(0, 3).padEnd(3, '0')) : 0;
  // setUTCFullYear, unlike Date.UTC, keeps the years 0 to 99 as they are.
  const d = new Date(0);
  d.setUTCFullYear(year, month - 1, day);
  d.setUTCHours(hour, minute, second, millis);
  const instant = d.getTime() - offsetMinutes * 60_000;
  return instant === ZERO_TIME ? undefined : instant;
}

export const UNKNOWN_TIME_TEXT = 'Unknown update time';

export interface RelativeTimeOptions {
  locale?: string;
  timeZone?: string;
}

// The age of a time: "just now" under a minute, then minutes, hours and days ("5m ago",
// "3h ago", "2d ago"), and from a week on the short month and day in the user's locale. A time
// in the future counts as now.
export function relativeTime(value: unknown, now: number, options: RelativeTimeOptions = {}): string {
  const at = parseTime(value);
  if (at === undefined) return UNKNOWN_TIME_TEXT;
  const age = Math.max(0, Math.round((now - at) / 1000));
  if (age < 60) return 'just now';
  if (age < 3600) return `${Math.floor(age / 60)}m ago`;
  if (age < 86_400) return `${Math.floor(age / 3600)}h ago`;
  if (age < 604_800) return `${Math.floor(age / 86_400)}d ago`;
  return new Intl.DateTimeFormat(options.locale, {
    month: 'short',
    day: 'numeric',
    timeZone: options.timeZone,
  }).format(at);
}

// The time of day of a time in the user's locale, or an empty text when it is none.
export function timeOfDay(value: unknown, options: RelativeTimeOptions = {}): string {
  const at = parseTime(value);
  return at === undefined ? '' : new Date(at).toLocaleTimeString(options.locale, { timeZone: options.timeZone });
}
