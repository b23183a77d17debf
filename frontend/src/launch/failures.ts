// The failures the page makes itself, shown like the application's: from the text of a failed
// start, cancel or query, and for a session that could not be read again.
import type { AnalysisFailure, AnalysisRun } from '../backend/records';

// Texts that say the change was too large for the harness, matched in any case.
const LIMIT_MARKERS = ['input exceeds', 'maximum length', 'max_chars', 'input_too_large'];

export const STOPPED_UNEXPECTEDLY = 'The analysis process stopped unexpectedly.';

export function clientFailure(errorText: string, hasAnalysis: boolean): AnalysisFailure {
  const lower = errorText.toLowerCase();
  if (LIMIT_MARKERS.some((m) => lower.includes(m))) {
    return {
      code: 'input_too_large',
      title: 'This change exceeded the analysis limit',
      message:
        'Tamberlow did not repeat the same oversized request. Change the analysis setup or wait for Tamberlow to create a bounded plan.',
      action: 'changeProfile',
      retryable: false,
      technicalDetails: errorText,
    };
  }
  return {
    code: 'analysis_failed',
    title: 'Analysis did not complete',
    message: hasAnalysis
      ? 'The previous guided review is still available.'
      : 'No guided review was created. Check the analysis setup and try again.',
    action: 'retry',
    retryable: true,
    technicalDetails: errorText,
  };
}

export const SESSION_RELOAD_FAILED = 'session_reload_failed';

export function sessionReloadFailure(errorText: string): AnalysisFailure {
  return {
    code: SESSION_RELOAD_FAILED,
    title: 'Analysis state could not be refreshed',
    message: 'Return to the inbox and reopen this pull request.',
    // No action: the failure panel shows no button for it.
    action: 'none' as AnalysisFailure['action'],
    retryable: false,
    technicalDetails: errorText,
  };
}

// The failure a session's latest run carries when that run failed.
export function runFailure(run: AnalysisRun | undefined): AnalysisFailure | null {
  return run && run.status === 'failed' && run.failure ? run.failure : null;
}

export type FailureAction = { kind: 'retry' | 'changeSetup' | 'settings'; label: string } | null;

// The failure panel's one action.
export function failureAction(failure: AnalysisFailure): FailureAction {
  switch (failure.action as string) {
    case 'retry':
      return { kind: 'retry', label: 'Try again' };
    case 'replan':
    case 'changeProfile':
      return { kind: 'changeSetup', label: 'Change analysis setup' };
    case 'configure':
    case 'authenticate':
      return { kind: 'settings', label: 'Open settings' };
    default:
      return null;
  }
}
