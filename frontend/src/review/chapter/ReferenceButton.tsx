import { AlertTriangle } from 'lucide-react';

import type { EvidenceReference } from '../../backend/records';
import { isValidReference, referenceText } from './chapter';

export interface ReferenceButtonProps {
  reference: EvidenceReference;
  onActivate: (reference: EvidenceReference) => void;
  pressed?: boolean;
}

// A cited line range as a button: its path and lines; an invalid one is disabled and marked
// "Unverified", with the validation message as its tooltip.
export function ReferenceButton({ reference, onActivate, pressed }: ReferenceButtonProps) {
  const valid = isValidReference(reference);
  return (
    <button
      type="button"
      className={valid ? 'reference' : 'reference reference-invalid'}
      disabled={!valid}
      aria-pressed={pressed}
      title={reference.validationMessage || undefined}
      onClick={() => onActivate(reference)}
    >
      {valid ? null : <AlertTriangle size={12} aria-hidden="true" />}
      <span className="reference-text">{referenceText(reference)}</span>
      {valid ? null : <span className="reference-unverified">Unverified</span>}
    </button>
  );
}
