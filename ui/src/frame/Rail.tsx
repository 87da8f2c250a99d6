import { LayoutGrid, RefreshCw, Settings, Wifi, WifiOff } from 'lucide-react';
import { useLauncher } from '../state/LauncherProvider';

export function Rail() {
  const { route, go, updateCount, channelReachable, catalog, refresh } = useLauncher();
  const onLibrary = route.name === 'library' || route.name === 'tool';
  const badge = updateCount === 1 ? '1 update ready' : `${updateCount} updates ready`;
  const count = catalog ? `${catalog.tools?.length ?? 0} tools` : 'No catalog';
  return (
    <nav className="rail" aria-label="Navigation">
      <div className="micro">Library</div>
      <button
        type="button"
        className={onLibrary ? 'nav-item active' : 'nav-item'}
        aria-current={onLibrary ? 'page' : undefined}
        onClick={() => go({ name: 'library' })}
      >
        <LayoutGrid size={16} aria-hidden="true" />
        Tools
        {updateCount > 0 && (
          <span className="badge tnum" title={badge} aria-label={badge}>
            {updateCount}
          </span>
        )}
      </button>
      <div className="micro second">System</div>
      <button
        type="button"
        className={route.name === 'settings' ? 'nav-item active' : 'nav-item'}
        aria-current={route.name === 'settings' ? 'page' : undefined}
        onClick={() => go({ name: 'settings' })}
      >
        <Settings size={16} aria-hidden="true" />
        Settings
      </button>
      <div className="rail-foot">
        {!channelReachable ? (
          <div className="line offline">
            <WifiOff size={13} aria-hidden="true" />
            Offline
          </div>
        ) : (
          <div className="line online">
            <Wifi size={13} aria-hidden="true" />
            Channel online
          </div>
        )}
        <button
          type="button"
          className="line refresh tnum"
          title="Refresh the catalog"
          aria-label={catalog ? `Refresh the catalog of ${count}` : `${count}, refresh the catalog`}
          onClick={() => void refresh(true)}
        >
          <RefreshCw size={13} aria-hidden="true" />
          {count}
        </button>
      </div>
    </nav>
  );
}
