import { useEffect, useState, type MouseEvent } from 'react';
import { Bot, Minus, Square, X } from 'lucide-react';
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

  const onDragDown = (e: MouseEvent<HTMLDivElement>) => {
    if (e.button !== 0 || e.detail > 1) return;
    windowCall((w) => w.startDragging());
  };

  return (
    <header className="titlebar">
      <div className="drag" data-drag-region="" onMouseDown={onDragDown} onDoubleClick={() => windowCall((w) => w.toggleMaximize())}>
        <span className="brand-mark">{mark}</span>
        <span className="brand-name">{name}</span>
        <span className="brand-version tnum">{launcher ? `v${launcher.version}` : ''}</span>
      </div>
      <AgentPill />
      <button type="button" className="win-btn" title="Minimize" aria-label="Minimize" onClick={() => windowCall((w) => w.minimize())}>
        <Minus size={15} aria-hidden="true" />
      </button>
      <button type="button" className="win-btn" title="Maximize" aria-label="Maximize" onClick={() => windowCall((w) => w.toggleMaximize())}>
        <Square size={13} aria-hidden="true" />
      </button>
      <button type="button" className="win-btn close" title="Close" aria-label="Close" onClick={() => windowCall((w) => w.close())}>
        <X size={16} aria-hidden="true" />
      </button>
    </header>
  );
}

// The shell's maximised mark: asked when the frame appears and on every resize.
export function useMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let live = true;
    let unlisten: (() => void) | undefined;
    const ask = () => {
      try {
        bridge()
          .window.isMaximized()
          .then((m) => live && setMaximized(!!m))
          .catch(() => {});
      } catch {
        // no bridge
      }
    };
    ask();
    try {
      unlisten = bridge().window.onResized(ask);
    } catch {
      // no bridge
    }
    return () => {
      live = false;
      unlisten?.();
    };
  }, []);
  return maximized;
}
