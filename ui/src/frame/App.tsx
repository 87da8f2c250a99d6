import { useEffect, useRef } from 'react';
import { useLauncher } from '../state/LauncherProvider';
import { RunningDialog } from '../components/RunningDialog';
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
  const main = useRef<HTMLElement>(null);
  const page = route.name === 'tool' ? `tool:${route.id}` : route.name;
  const shown = useRef(page);
  // A page that replaces another takes the focus on its heading, so a screen
  // reader says where the user now is and Tab goes on from the page's top.
  // The first page after the start keeps the focus where it is.
  useEffect(() => {
    if (shown.current === page) return;
    shown.current = page;
    main.current?.querySelector<HTMLElement>('h1')?.focus();
  }, [page]);
  return (
    <div className={maximized ? 'shell maximized' : 'shell'}>
      <TitleBar />
      <div className="shell-body">
        <Rail />
        <main className="main" ref={main}>
          {route.name === 'library' && <LibraryPage />}
          {route.name === 'settings' && <SettingsPage />}
          {route.name === 'tool' && <ToolPage key={route.id} id={route.id} />}
        </main>
      </div>
      <RunningDialog />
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
