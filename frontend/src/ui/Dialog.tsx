// Dialogs (quick open, the install dialog and the review workspace's dialogs) are modal dialog
// primitives: on opening, the first control of the topmost dialog takes the focus; Escape runs the
// topmost dialog's cancel action only; Tab and Shift-Tab stay inside it; a press on the backdrop
// itself (not one that starts inside the dialog) cancels too. On closing, the focus goes back to
// where it was on opening, or to the control that started the action which opened the dialog,
// once that control is enabled again.
import * as RadixDialog from '@radix-ui/react-dialog';
import { useState, type ReactNode } from 'react';

// How long a return of the focus waits for its control to be enabled again.
const RETURN_WAIT_MS = 10_000;

// Focuses `el` now, or when its `disabled` attribute goes, unless the focus went elsewhere first.
export function focusWhenEnabled(el: HTMLElement | null): void {
  if (!el || !el.isConnected) return;
  const disabled = () => el.matches(':disabled');
  if (!disabled()) {
    el.focus();
    return;
  }
  const observer = new MutationObserver(() => {
    if (!el.isConnected) {
      observer.disconnect();
      return;
    }
    if (disabled()) return;
    observer.disconnect();
    const active = document.activeElement;
    if (!active || active === document.body) el.focus();
  });
  observer.observe(el, { attributes: true, attributeFilter: ['disabled'] });
  setTimeout(() => observer.disconnect(), RETURN_WAIT_MS);
}

function activeElement(): HTMLElement | null {
  const active = document.activeElement;
  return active instanceof HTMLElement && active !== document.body ? active : null;
}

export interface DialogProps {
  label: string;
  onCancel: () => void;
  className?: string;
  // The overlay's class and whether the content goes without the centred card's class
  // (the narrow window's tools panel slides in from the side).
  overlayClassName?: string;
  plain?: boolean;
  // Where the focus goes on closing, when not where it was on opening: the control that started
  // the action which opened the dialog (disabled while the action ran).
  returnFocus?: HTMLElement | null;
  // Drawn over the overlay behind the content (the tools panel's backdrop).
  backdrop?: ReactNode;
  children: ReactNode;
}

// A modal dialog over a backdrop.
export function Dialog({ label, onCancel, className, overlayClassName, plain, returnFocus, backdrop, children }: DialogProps) {
  // Taken on the first render, before the dialog moves the focus.
  const [opener] = useState(() => returnFocus ?? activeElement());
  const classes = [plain ? '' : 'dialog', className ?? ''].filter(Boolean).join(' ');
  return (
    <RadixDialog.Root
      open
      onOpenChange={(open) => {
        if (!open) onCancel();
      }}
    >
      <RadixDialog.Portal>
        <RadixDialog.Overlay className={overlayClassName ?? 'backdrop'}>
          {backdrop}
          <RadixDialog.Content
            aria-label={label}
            aria-modal="true"
            aria-describedby={undefined}
            className={classes}
            onCloseAutoFocus={(event) => {
              event.preventDefault();
              focusWhenEnabled(opener);
            }}
          >
            {children}
          </RadixDialog.Content>
        </RadixDialog.Overlay>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}
