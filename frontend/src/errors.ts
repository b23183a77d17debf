// How every failed call is shown.
export const FALLBACK_ERROR_TEXT =
  'The operation did not complete. Check the local logs and try again.';

export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === 'string' && err.trim() !== '') return err;
  return FALLBACK_ERROR_TEXT;
}
