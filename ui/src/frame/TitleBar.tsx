import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from 'react';
import { Bot, Copy, Minus, Square, X } from 'lucide-react';
import { bridge } from '../bridge';
import { mark, name } from '../lib/constants';
import { useLauncher } from '../state/LauncherProvider';

// Window operations go to the shell; a missing bridge or a refused call
// leaves the window as it is.
function windowCall(op: (w: ReturnType<typeof bridge>['window']) => Promise<unknown>) {
  try {
    void op(bridge().window).catch(() => {});
  } catch {
    // no bridge
  }
}

export function AgentPill() {
  const { agent, go } = useLauncher();
  if (!agent?.running) return null;
  return (
    <button
      type="button"
      className="agent-pill tnum"
      title={`An agent can drive Gearloft on 127.0.0.1 port ${agent.port}. Click to open Settings.`}
      onClick={() => go({ name: 'settings' })}
    >
      <Bot size={13} aria-hidden="true" />
      Agent {agent.port}
    </button>
  );
}

export function TitleBar() {
  const { launcher } = useLauncher();
  const { maximized, toggleMaximize } = useWindowFrame();
  const sizeLabel = maximized ? 'Restore' : 'Maximize';

  const onDragDown = (e: MouseEvent<HTMLDivElement>) => {
    if (e.button !== 0 || e.detail > 1) return;
    windowCall((w) => w.startDragging());
  };

  return (
    <header className="titlebar">
      <div className="drag" data-drag-region="" onMouseDown={onDragDown} onDoubleClick={toggleMaximize}>
        <span className="brand-mark">{mark}</span>
        <span className="brand-name">{name}</span>
        <span className="brand-version tnum">{launcher ? `v${launcher.version}` : ''}</span>
      </div>
      <AgentPill />
      <button type="button" className="win-btn" title="Minimize" aria-label="Minimize" onClick={() => windowCall((w) => w.minimize())}>
        <Minus size={15} aria-hidden="true" />
      </button>
      <button type="button" className="win-btn" title={sizeLabel} aria-label={sizeLabel} onClick={toggleMaximize}>
        {maximized ? (
          <Copy className="restore-icon" size={13} aria-hidden="true" />
        ) : (
          <Square size={13} aria-hidden="true" />
        )}
      </button>
      <button type="button" className="win-btn close" title="Close" aria-label="Close" onClick={() => windowCall((w) => w.close())}>
        <X size={16} aria-hidden="true" />
      </button>
    </header>
  );
}

export interface WindowFrame {
  maximized: boolean;
  toggleMaximize: () => void;
}

const WindowFrameContext = createContext<WindowFrame>({ maximized: false, toggleMaximize: () => {} });

export const useWindowFrame = () => useContext(WindowFrameContext);

// The window's maximised state as the shell reports it. The page asks when the
// frame appears, on every resize and after each toggle, and takes the
// "window-state" event ({ maximized }) as the shell's word whenever it comes.
// An answer to a question asked before the latest event is stale and dropped.
export function useWindowState(): WindowFrame {
  const [maximized, setMaximized] = useState(false);
  const ask = useRef<() => void>(() => {});

  useEffect(() => {
    let live = true;
    let generation = 0;
    const offs: (() => void)[] = [];
    ask.current = () => {
      const asked = generation;
      try {
        bridge()
          .window.isMaximized()
          .then((m) => {
            if (live && asked === generation) setMaximized(!!m);
          })
          .catch(() => {});
      } catch {
        // no bridge
      }
    };
    ask.current();
    try {
      const b = bridge();
      offs.push(b.window.onResized(() => ask.current()));
      offs.push(
        b.listen<{ maximized?: unknown }>('window-state', ({ payload }) => {
          generation++;
          if (typeof payload?.maximized === 'boolean') setMaximized(payload.maximized);
          else ask.current();
        }),
      );
    } catch {
      // no bridge
    }
    return () => {
      live = false;
      ask.current = () => {};
      for (const off of offs) off();
    };
  }, []);

  const toggleMaximize = useCallback(() => {
    windowCall((w) => w.toggleMaximize().then(() => ask.current()));
  }, []);

  return useMemo(() => ({ maximized, toggleMaximize }), [maximized, toggleMaximize]);
}

export function WindowFrameProvider({ children }: { children?: ReactNode }) {
  return <WindowFrameContext.Provider value={useWindowState()}>{children}</WindowFrameContext.Provider>;
}
