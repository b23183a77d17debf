// Dialogs (quick open, the install dialog and the review workspace's dialogs) share one
// behaviour: on opening, the element that had the focus is remembered and the first enabled
// control of the page's first dialog takes it; Escape runs the dialog's cancel action; Tab and
// Shift-Tab wrap around inside it; on closing the remembered element gets the focus back. A
// press on the backdrop itself (not one that starts inside the dialog) cancels too.
import { useEffect, useRef, type ReactNode, type RefObject } from 'react';

const FOCUSABLE = [
  'button:not([disabled])',
  'a[href]',
  'input:not([disabled])',
  'textarea:not([disabled])',
  'select:not([disabled])',
].join(', ');

function focusables(container: Element | null): HTMLElement[] {
  if (!container) return [];
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => !el.closest('[hidden]'));
}

// The focus rules for a dialog while it is mounted; `onCancel` is its cancel action.
export function useDialogFocus(dialog: RefObject<HTMLElement | null>, onCancel: () => void): void {
  const cancel = useRef(onCancel);
  cancel.current = onCancel;

  useEffect(() => {
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    focusables(document.querySelector('[role="dialog"]'))[0]?.focus();

    const onKeyDown = (event: KeyboardEvent) => {
      const el = dialog.current;
      if (!el) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        cancel.current();
        return;
      }
      if (event.key !== 'Tab') return;
      const items = focusables(el);
      if (items.length === 0) {
        event.preventDefault();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const active = document.activeElement;
      const inside = active instanceof Node && el.contains(active);
      if (event.shiftKey && (active === first || !inside)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (active === last || !inside)) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKeyDown, true);
    return () => {
      document.removeEventListener('keydown', onKeyDown, true);
      if (previous && previous.isConnected) previous.focus();
    };
  }, [dialog]);
}

export interface DialogProps {
  label: string;
  onCancel: () => void;
  className?: string;
  children: ReactNode;
}

// A modal dialog over a backdrop.
export function Dialog({ label, onCancel, className, children }: DialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  useDialogFocus(ref, onCancel);
  return (
    <div
      className="backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onCancel();
      }}
    >
      <div ref={ref} role="dialog" aria-modal="true" aria-label={label} className={`dialog${className ? ` ${className}` : ''}`}>
        {children}
      </div>
    </div>
  );
}
