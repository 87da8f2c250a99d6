import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { invoke } from './bridge';

interface LauncherState {
  version: string;
  rootDir: string;
  toolsDir: string;
}

// Boot screen shown while the launcher starts.
function Boot() {
  const [state, setState] = useState<LauncherState | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    invoke<LauncherState>('launcher_state')
      .then((s) => {
        setState(s);
        return invoke('expand_window', { width: 1120, height: 760, minWidth: 900, minHeight: 620 });
      })
      .catch((e) => setError(String(e)))
      .finally(() => document.body.setAttribute('data-ready', '1'));
  }, []);
  return (
    <main style={{ color: '#e8e9ec', fontFamily: 'sans-serif', padding: 24 }}>
      <h1>Gearloft</h1>
      {state && (
        <>
          <p id="version">Version {state.version}</p>
          <p id="data-dir">{state.rootDir}</p>
        </>
      )}
      {error && <p id="error">{error}</p>}
    </main>
  );
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Boot />
  </StrictMode>,
);
