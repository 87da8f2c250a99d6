import { ArrowRight, Download, Play, RefreshCw } from 'lucide-react';
import { ToolArt } from '../art/ToolArt';
import { Button } from '../components/Button';
import { Chip } from '../components/Chip';
import { ToolIcon } from '../components/icons';
import { ProgressRow } from '../components/Progress';
import type { DerivedTool } from '../state/types';
import { firstSentence, type FeaturedKind } from './library';

interface Props {
  tool: DerivedTool;
  kind: FeaturedKind;
  onOpen: () => void;
  onInstall: () => void;
  onLaunch: () => void;
  // the tool runs or its start has not answered yet: Launch waits
  launchBlocked?: boolean;
}

const CHIPS = {
  update: <Chip tone="positive">Update ready</Chip>,
  progress: <Chip tone="running">Working</Chip>,
  start: <Chip tone="neutral">Start here</Chip>,
  ready: <Chip tone="positive">Ready</Chip>,
} as const;

export function FeatureCard({ tool, kind, onOpen, onInstall, onLaunch, launchBlocked }: Props) {
  const installedVersion = tool.installed?.version ?? '';
  let line = '';
  if (kind === 'update') line = firstSentence(tool.notes) || tool.tagline;
  // The launcher keeps only its own copies up to date; of a connected copy it
  // knows no more than the version it read from it, if any.
  else if (kind === 'ready' && tool.installed?.external)
    line = `Your own copy${installedVersion ? `, version ${installedVersion}` : ''}. ${tool.tagline}`;
  else if (kind === 'ready') line = `Up to date at ${installedVersion}. ${tool.tagline}`;
  else if (kind === 'start') line = tool.tagline;

  return (
    <section className="featured" aria-label={`${tool.name}, featured`} data-kind={kind}>
      <div className="art-wrap">
        <ToolArt id={tool.id} icon={tool.icon} draw />
      </div>
      <div className="body">
        <div className="title-row">
          <ToolIcon icon={tool.icon} />
          <h2 className="name">{tool.name}</h2>
          {CHIPS[kind]}
          {kind === 'update' && (
            <span className="versions tnum">
              {installedVersion}
              <ArrowRight size={14} aria-hidden="true" />
              <span className="to">{tool.version}</span>
            </span>
          )}
        </div>
        {kind === 'progress' && tool.progress ? (
          <ProgressRow progress={tool.progress} name={tool.name} />
        ) : (
          <>
            <p className="line">{line}</p>
            <div className="actions">
              {kind === 'update' && (
                <>
                  <Button variant="primary" className="tnum" icon={RefreshCw} onClick={onInstall}>
                    Update to {tool.version}
                  </Button>
                  <Button variant="ghost" className="tnum" icon={Play} disabled={launchBlocked} onClick={onLaunch}>
                    Launch {installedVersion}
                  </Button>
                </>
              )}
              {kind === 'start' && (
                <Button variant="primary" icon={Download} onClick={onInstall}>
                  Install {tool.name}
                </Button>
              )}
              {kind === 'ready' && (
                <Button variant="primary" icon={Play} disabled={launchBlocked} onClick={onLaunch}>
                  Launch
                </Button>
              )}
              <Button variant="ghost" onClick={onOpen}>
                Details
              </Button>
            </div>
          </>
        )}
      </div>
    </section>
  );
}
