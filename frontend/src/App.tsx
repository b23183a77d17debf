import { useCallback, useEffect, useState } from 'react';

import { backend } from './backend/facade';
import type { BackendRecord } from './backend/types';
import { errorText } from './errors';
import { WindowControls, onHeaderDoubleClick } from './WindowControls';

function Mark() {
  return (
    <span className="brand-mark" aria-hidden="true">
      T
    </span>
  );
}

// The page's root: boots from the application's local state. The views are mounted here.
export function App() {
  const [bootstrap, setBootstrap] = useState<BackendRecord | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');

  const boot = useCallback(async () => {
    setLoading(true);
    setError('');
    try {
      setBootstrap(await backend.bootstrap());
    } catch (err) {
      setBootstrap(null);
      setError(errorText(err));
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void boot();
  }, [boot]);

  if (!bootstrap) {
    return (
      <div className="startup">
        <header className="startup-header" onDoubleClick={onHeaderDoubleClick}>
          <WindowControls />
        </header>
        <main className="startup-body">
          <Mark />
          {loading ? (
            <p className="startup-text">Checking your local review workspace…</p>
          ) : (
            <div className="error-banner" role="alert">
              <strong>Something went wrong</strong>
              <p>{error || 'Tamberlow could not load its local state.'}</p>
              <button type="button" onClick={() => void boot()}>
                Try again
              </button>
            </div>
          )}
        </main>
      </div>
    );
  }

  return (
    <div className="frame">
      <header className="app-header" onDoubleClick={onHeaderDoubleClick}>
        <WindowControls />
        <Mark />
        <span className="brand-name">Tamberlow</span>
      </header>
      <main className="view" aria-live="polite">
        <p className="startup-text">Your review workspace is ready.</p>
      </main>
    </div>
  );
}
