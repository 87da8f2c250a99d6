import { useEffect, useRef, useState } from 'react';
import { CircleArrowUp, PackageOpen, RefreshCw } from 'lucide-react';
import { Button } from '../components/Button';
import { useLauncher } from '../state/LauncherProvider';
import type { DerivedTool } from '../state/types';
import { FeatureCard } from './FeatureCard';
import { gridOrder, pickFeatured } from './library';
import { useSteadyGrid } from './steadyGrid';
import { ToolTile } from './ToolTile';

export function LibraryPage() {
  const {
    tools,
    offline,
    builtInCatalog,
    updateCount,
    busy,
    checking,
    running,
    starting,
    stopping,
    updateAll,
    checkForUpdates,
    refresh,
    go,
    install,
    launch,
    stop,
    adopt,
    cancelInstall,
  } = useLauncher();
  const installedCount = tools.filter((t) => t.state === 'installed' || t.state === 'update-available').length;
  const featured = pickFeatured(tools);
  const open = (t: DerivedTool) => () => go({ name: 'tool', id: t.id });
  const anyBusy = busy.size > 0;
  const steady = useSteadyGrid(gridOrder(tools).map((t) => t.id));
  const byId = new Map(tools.map((t) => [t.id, t]));
  const order = steady.order.map((id) => byId.get(id)!);
  const settling = useSettling(steady.order.join('\n'));

  return (
    <div className="page library">
      <div className="page-head">
        <div>
          <h1 tabIndex={-1}>Tools</h1>
          <p className="sub tnum">
            {installedCount} of {tools.length} installed
            {offline && !builtInCatalog ? '. Offline, showing the last known catalog' : ''}
          </p>
          {builtInCatalog && (
            <p className="sub offline-first">
              The channel could not be reached, so this is the list built into the launcher.{' '}
              <Button small variant="ghost" icon={RefreshCw} onClick={() => void refresh(true)}>
                Try again
              </Button>
            </p>
          )}
        </div>
        <div className="actions">
          {updateCount > 0 && (
            <Button
              small
              variant="primary"
              className="tnum"
              icon={CircleArrowUp}
              disabled={anyBusy}
              onClick={() => void updateAll()}
            >
              Update all ({updateCount})
            </Button>
          )}
          <Button
            small
            variant="ghost"
            icon={RefreshCw}
            className={checking ? 'working' : undefined}
            title="Ask the channel for new versions"
            disabled={checking}
            aria-busy={checking}
            onClick={() => void checkForUpdates()}
          >
            {checking ? 'Checking' : 'Check for updates'}
          </Button>
        </div>
      </div>
      {tools.length === 0 ? (
        <div className="empty">
          <div className="empty-icon">
            <PackageOpen size={24} aria-hidden="true" />
          </div>
          <div className="title">No tools yet</div>
          <p>The catalog is empty or unreachable. New tools appear here on the next start.</p>
        </div>
      ) : (
        <>
          {featured && (
            <FeatureCard
              key={featured.tool.id + featured.kind}
              tool={featured.tool}
              kind={featured.kind}
              onOpen={open(featured.tool)}
              onInstall={() => void install(featured.tool)}
              onLaunch={() => void launch(featured.tool.id)}
              launchBlocked={running.has(featured.tool.id) || starting.has(featured.tool.id)}
            />
          )}
          <div className="grid-area" ref={steady.area} {...steady.handlers}>
            <div className="grid-spacer" ref={steady.spacer} aria-hidden="true" />
            <div className={settling.on ? 'grid settling' : 'grid'} onPointerMove={settling.end}>
              {order.map((t) => (
                <ToolTile
                  key={t.id}
                  tool={t}
                  onOpen={open(t)}
                  onInstall={() => void install(t)}
                  onLaunch={() => void launch(t.id)}
                  onAdopt={() => void adopt(t)}
                  running={running.has(t.id)}
                  starting={starting.has(t.id)}
                  stopping={stopping.has(t.id)}
                  onStop={() => void stop(t.id)}
                  onCancel={() => void cancelInstall(t.id)}
                />
              ))}
            </div>
          </div>
        </>
      )}
    </div>
  );
}

// When the tiles change places, the one that moved away from under a
// resting pointer would keep its hover look until the pointer moves (the
// engine does not hit-test again after a layout change). The grid drops the
// hover look from a reorder until the pointer next moves over it.
function useSettling(orderKey: string) {
  const [on, setOn] = useState(false);
  const previous = useRef(orderKey);
  useEffect(() => {
    if (previous.current === orderKey) return;
    // Tiles appearing where there were none moved nothing.
    const moved = previous.current !== '';
    previous.current = orderKey;
    if (moved) setOn(true);
  }, [orderKey]);
  return { on, end: () => setOn(false) };
}
