import { Component, createRef, useEffect, useRef, type RefObject } from 'react';
import { useLauncher } from '../state/LauncherProvider';
import { RunningDialog } from '../components/RunningDialog';
import { Toasts } from '../components/Toasts';
import { LibraryPage } from '../pages/LibraryPage';
import { SettingsPage } from '../pages/SettingsPage';
import { ToolPage } from '../pages/ToolPage';
import { Rail } from './Rail';
import { Splash } from './Splash';
import { TitleBar, useWindowFrame, WindowFrameProvider } from './TitleBar';

// The tile that opens a tool page, in the library now shown.
function tileOpener(root: HTMLElement, id: string): HTMLElement | null {
  const tile = [...root.querySelectorAll<HTMLElement>('.tile[data-tool]')].find((t) => t.dataset.tool === id);
  return tile?.querySelector<HTMLElement>('.tile-open') ?? null;
}

const TOOL = 'tool:';

function Frame() {
  const { route } = useLauncher();
  const { maximized } = useWindowFrame();
  const main = useRef<HTMLElement>(null);
  const page = route.name === 'tool' ? TOOL + route.id : route.name;
  const shown = useRef(page);
  // A page that replaces another takes the focus on its heading, so a screen
  // reader says where the user now is and Tab goes on from the page's top;
  // back from a tool page the focus goes to that tool's tile instead, where
  // the user left the library. The first page after the start keeps the
  // focus where it is.
  useEffect(() => {
    const before = shown.current;
    if (before === page) return;
    shown.current = page;
    const root = main.current;
    if (!root) return;
    const fromTool = before.startsWith(TOOL) ? before.slice(TOOL.length) : null;
    const target = (page === 'library' && fromTool !== null && tileOpener(root, fromTool)) || root.querySelector<HTMLElement>('h1');
    target?.focus();
  }, [page]);
  // The title bar comes last in the document, so that Tab starts in the rail
  // and the page and reaches the window buttons last; the layout still shows
  // it on top.
  return (
    <div className={maximized ? 'shell maximized' : 'shell'}>
      <div className="shell-body">
        <Rail />
        <div className="main-column">
          <main className="main" ref={main}>
            {route.name === 'library' && <LibraryPage />}
            {route.name === 'settings' && <SettingsPage />}
            {route.name === 'tool' && <ToolPage key={route.id} id={route.id} />}
          </main>
          <ToastTray main={main} page={page} />
        </div>
      </div>
      <RunningDialog />
      <TitleBar />
    </div>
  );
}

interface EndSnapshot {
  top: number;
  tray: number;
}

// The toasts sit below the main area, which ends above them, so they cover
// nothing. When they go the main area grows, and scrolled to its end the page
// would slide down under the pointer. So the main area's place is read just
// before the toasts change (getSnapshotBeforeUpdate exists for this), and a
// spare strip at the page's end (.main::after) takes up what the main area
// gained, until the user scrolls back up. A new page starts without it.
class ToastTray extends Component<{ main: RefObject<HTMLElement | null>; page: string }> {
  private tray = createRef<HTMLDivElement>();
  private spare = 0;

  private setSpare(px: number) {
    this.spare = Math.max(0, Math.ceil(px));
    this.props.main.current?.style.setProperty('--spare', `${this.spare}px`);
  }

  // How far the view reaches past the page without the spare strip.
  private overshoot(scroller: HTMLElement, top: number) {
    return top + scroller.clientHeight - (scroller.scrollHeight - this.spare);
  }

  private scrolled = () => {
    const scroller = this.props.main.current;
    if (scroller && this.spare > 0) this.setSpare(Math.min(this.spare, this.overshoot(scroller, scroller.scrollTop)));
  };

  componentDidMount() {
    this.props.main.current?.addEventListener('scroll', this.scrolled, { passive: true });
  }

  componentWillUnmount() {
    this.props.main.current?.removeEventListener('scroll', this.scrolled);
  }

  getSnapshotBeforeUpdate(): EndSnapshot | null {
    const scroller = this.props.main.current;
    const tray = this.tray.current;
    return scroller && tray ? { top: scroller.scrollTop, tray: tray.offsetHeight } : null;
  }

  componentDidUpdate(before: { page: string }, _state: unknown, snapshot: EndSnapshot | null) {
    const scroller = this.props.main.current;
    const tray = this.tray.current;
    if (!scroller || !tray) return;
    if (before.page !== this.props.page) {
      this.setSpare(0);
      return;
    }
    if (!snapshot || tray.offsetHeight >= snapshot.tray) return;
    const needed = this.overshoot(scroller, snapshot.top);
    if (needed > this.spare) this.setSpare(needed);
    scroller.scrollTop = snapshot.top;
  }

  render() {
    return <Toasts ref={this.tray} />;
  }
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
