import { useLauncher } from '../state/LauncherProvider';
import { Toasts } from '../components/Toasts';
import { LibraryPage } from '../pages/LibraryPage';
import { SettingsPage } from '../pages/SettingsPage';
import { ToolPage } from '../pages/ToolPage';
import { Rail } from './Rail';
import { Splash } from './Splash';
import { TitleBar, useWindowFrame, WindowFrameProvider } from './TitleBar';

function Frame() {
  const { route } = useLauncher();
  const { maximized } = useWindowFrame();
  return (
    <div className={maximized ? 'shell maximized' : 'shell'}>
      <TitleBar />
      <div className="shell-body">
        <Rail />
        <main className="main">
          {route.name === 'library' && <LibraryPage />}
          {route.name === 'settings' && <SettingsPage />}
          {route.name === 'tool' && <ToolPage key={route.id} id={route.id} />}
        </main>
      </div>
      <Toasts />
    </div>
  );
}

function Shell() {
  return (
    <WindowFrameProvider>
      <Frame />
    </WindowFrameProvider>
  );
}

export function App() {
  const { ready, splashVisible, leaving } = useLauncher();
  return (
    <>
      {ready && <Shell />}
      {splashVisible && <Splash leaving={leaving} />}
    </>
  );
}
