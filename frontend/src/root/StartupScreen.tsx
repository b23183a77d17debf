import { ErrorBanner } from '../ui/ErrorBanner';
import { onHeaderDoubleClick } from '../ui/header';
import { Mark } from '../ui/Mark';

export interface StartupScreenProps {
  loading: boolean;
  error: string;
  onRetry: () => void;
}

// Before the first answer: the mark and a line while the boot runs, or its failure with
// "Try again".
export function StartupScreen({ loading, error, onRetry }: StartupScreenProps) {
  return (
    <div className="startup">
      <header className="startup-header" onDoubleClick={onHeaderDoubleClick} />
      <main className="startup-body">
        <Mark />
        {loading ? (
          <p className="startup-text">Checking your local review workspace…</p>
        ) : (
          <ErrorBanner message={error || 'Tamberlow could not load its local state.'} action={{ onClick: onRetry }} />
        )}
      </main>
    </div>
  );
}
