import { describe, expect, it } from 'vitest';

import { analysisStatusLabel, riskLabel } from './labels';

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
});
