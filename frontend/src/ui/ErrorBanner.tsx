import { AlertTriangle } from 'lucide-react';

export interface ErrorBannerProps {
  title?: string;
  message: string;
  // The optional action; its label defaults to "Try again".
  action?: { label?: string; onClick: () => void; disabled?: boolean };
  className?: string;
}

// A failure: its title, the message and an optional action, announced as an alert.
export function ErrorBanner({ title = 'Something went wrong', message, action, className }: ErrorBannerProps) {
  return (
    <div className={`error-banner${className ? ` ${className}` : ''}`} role="alert">
      <AlertTriangle className="error-banner-icon" aria-hidden="true" size={18} />
      <div className="error-banner-body">
        <strong>{title}</strong>
        <p>{message}</p>
      </div>
      {action && (
        <button type="button" className="button" onClick={action.onClick} disabled={action.disabled}>
          {action.label ?? 'Try again'}
        </button>
      )}
    </div>
  );
}
