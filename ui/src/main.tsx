import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '@fontsource-variable/inter/opsz.css';
import './styles/theme.css';
import { App } from './frame/App';
import { LauncherProvider } from './state/LauncherProvider';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <LauncherProvider>
      <App />
    </LauncherProvider>
  </StrictMode>,
);
