import { Download, Link2, Play, RefreshCw, Square } from 'lucide-react';
import { ToolArt } from '../art/ToolArt';
import { Button } from '../components/Button';
import { Chip } from '../components/Chip';
import { ToolIcon } from '../components/icons';
import { ProgressRow, canCancel } from '../components/Progress';
import { formatSize } from '../lib/format';
import type { DerivedTool } from '../state/types';
import { StatusChip } from './StatusChip';

interface Props {
  tool: DerivedTool;
  onOpen: () => void;
  onInstall: () => void;
  onLaunch: () => void;
  onAdopt: () => void;
  // the tool runs now / its start has not answered yet / it was asked to stop
  running?: boolean;
  starting?: boolean;
  stopping?: boolean;
  onStop?: () => void;
  onCancel?: () => void;
}

export function ToolTile({ tool, onOpen, onInstall, onLaunch, onAdopt, running, starting, stopping, onStop, onCancel }: Props) {
  const soon = tool.state === 'coming-soon';

  let actions = null;
  if (!soon) {
    if (running && tool.installed) {
      // Its update stays on offer: it asks to stop the tool first.
      actions = (
        <>
          <Button small icon={Square} aria-label={`${stopping ? 'Stopping' : 'Stop'} ${tool.name}`} disabled={stopping} onClick={onStop}>
            {stopping ? 'Stopping' : 'Stop'}
          </Button>
          {tool.state === 'update-available' && (
            <Button small variant="primary" icon={RefreshCw} title={`${tool.name} is running. Updating stops it first`} onClick={onInstall}>
              Update
            </Button>
          )}
        </>
      );
    } else if (tool.state === 'installed') {
      actions = (
        <Button small variant="primary" icon={Play} disabled={starting} onClick={onLaunch}>
          {starting ? 'Starting' : 'Launch'}
        </Button>
      );
    } else if (tool.state === 'update-available') {
      actions = (
        <>
          <Button
            small
            variant="ghost"
            icon={Play}
            title={`Launch ${tool.installed?.version ?? ''} without updating`}
            aria-label={`Launch ${tool.name} without updating`}
            disabled={starting}
            onClick={onLaunch}
          />
          <Button small variant="primary" icon={RefreshCw} onClick={onInstall}>
            Update
          </Button>
        </>
      );
    } else if (tool.detected?.exe) {
      actions = (
        <>
          <Button
            small
            variant="ghost"
            icon={Download}
            title="Install a fresh copy instead"
            aria-label={`Install a fresh copy of ${tool.name}`}
            onClick={onInstall}
          />
          <Button small variant="primary" icon={Link2} onClick={onAdopt}>
            Use my copy
          </Button>
        </>
      );
    } else {
      actions = (
        <Button small variant="primary" icon={Download} onClick={onInstall}>
          Install
        </Button>
      );
    }
  }

  // The card itself is not a control: its name is the button that opens the
  // tool page, and that button's hit area is stretched over the whole card
  // (see .tile-open in the theme). The foot's buttons sit above that layer and
  // so act on their own.
  return (
    <div
      className={soon ? 'card tile soon' : 'card tile openable'}
      data-tool={tool.id}
      data-state={tool.state}
      {...(soon ? { role: 'group', 'aria-label': `${tool.name}, coming soon`, 'aria-disabled': true } : {})}
    >
      <div className="strip">
        <div className="art-wrap">
          <ToolArt id={tool.id} icon={tool.icon} />
        </div>
        <ToolIcon icon={tool.icon} />
      </div>
      <div className="tile-body">
        <div className="name-row">
          {soon ? (
            <span className="name">{tool.name}</span>
          ) : (
            <button type="button" className="tile-open name" aria-label={`${tool.name}, open details`} onClick={onOpen}>
              {tool.name}
            </button>
          )}
          {!soon && <span className="version tnum">{tool.version}</span>}
        </div>
        <div className="tagline">{tool.tagline}</div>
      </div>
      {tool.progress ? (
        <div className="foot progress">
          <ProgressRow progress={tool.progress} name={tool.name} />
          {onCancel && canCancel(tool.progress) && (
            <Button small variant="ghost" className="cancel" aria-label={`Cancel installing ${tool.name}`} onClick={onCancel}>
              Cancel
            </Button>
          )}
        </div>
      ) : (
        <div className="foot">
          <div className="left">
            {running && tool.installed ? <Chip tone="running">Running</Chip> : <StatusChip tool={tool} />}
            {soon ? (
              <span className="meta">{tool.category}</span>
            ) : (
              <span className="meta tnum" title="Download size">
                {formatSize(tool.downloadSize)}
              </span>
            )}
          </div>
          {actions && <div className="right">{actions}</div>}
        </div>
      )}
    </div>
  );
}
