import { describe, expect, it } from 'vitest';

import { analysisStatusLabel, riskLabel, versionText } from './labels';

describe('badge texts', () => {
  it.each([
    ['notStarted', 'Not analyzed'],
    ['queued', 'Queued'],
    ['running', 'Analyzing'],
    ['ready', 'Walkthrough ready'],
    ['failed', 'Analysis failed'],
    ['stale', 'Analysis stale'],
    ['somethingNew', 'Not analyzed'],
  ])('analysis status %s reads %s', (status, want) => {
    expect(analysisStatusLabel(status)).toBe(want);
  });

  it.each([
    ['unknown', 'Risk pending'],
    ['', 'Risk pending'],
    ['high', 'High risk'],
    ['critical', 'Critical risk'],
    ['low', 'Low risk'],
  ])('risk %j reads %s', (level, want) => {
    expect(riskLabel(level)).toBe(want);
  });

  it.each([
    ['codex-cli 0.177.3', '0.177.3'],
    ['2.1.4 (Claude Code)', '2.1.4'],
    ['v1.2.3-beta.4+build.5', '1.2.3-beta.4+build.5'],
    ['claude 1.0', '1.0'],
    ['0.9.0', '0.9.0'],
    ['  nightly  ', 'nightly'],
    ['', ''],
  ])('the version of %j reads %j', (raw, want) => {
    expect(versionText(raw)).toBe(want);
  });
});
