import { useState } from 'react';
import { ArrowLeft, Download, FolderOpen, Link2, Play, RefreshCw, Search, Square, Trash2, X } from 'lucide-react';
import { ToolArt } from '../art/ToolArt';
import { Button } from '../components/Button';
import { Chip } from '../components/Chip';
import { ToolIcon } from '../components/icons';
import { Modal } from '../components/Modal';
import { ProgressRow, canCancel } from '../components/Progress';
import { errorText, formatDate, formatSize } from '../lib/format';
import { useBackKeys } from '../frame/backKeys';
import { useLauncher } from '../state/LauncherProvider';
import type { DerivedTool } from '../state/types';
import { locateTool } from './locate';

// The installed version as the Details show it. A connected copy carries
// the version adoption read from it, or none when it had none to read.
export function installedVersion(tool: DerivedTool): string {
  if (!tool.installed) return '-';
  return tool.installed.version || 'Unknown';
}

// Path text that may wrap after every folder separator.
function BreakingPath({ path }: { path: string }) {
  const parts = path.split(/(?<=[\\/])/);
  return (
    <div className="path-box">
      {parts.map((p, i) => (
        <span key={i}>
          {p}
          {i < parts.length - 1 && <wbr />}
        </span>
      ))}
    </div>
  );
}

// While the tool has a progress entry the progress takes the place of the
// actions, as on its tile, so nothing can start it twice or launch or remove
// it halfway; the install can be cancelled there until it is being put in
// place. A tool that runs shows so and can be stopped instead of started.
function HeadActions({ tool, onLocate }: { tool: DerivedTool; onLocate: () => void }) {
  const { install, launch, adopt, running, starting, stopping, stop, cancelInstall } = useLauncher();
  if (tool.state === 'coming-soon') return <Chip tone="quiet">Coming soon</Chip>;
  if (tool.progress) {
    return (
      <div className="head-progress" role="group" aria-label="Progress">
        <ProgressRow progress={tool.progress} name={tool.name} />
        {canCancel(tool.progress) && (
          <Button small icon={X} onClick={() => void cancelInstall(tool.id)}>
            Cancel
          </Button>
        )}
      </div>
    );
  }
  const detected = tool.detected;
  const runs = running.has(tool.id);
  return (
    <>
      {tool.installed && runs && (
        <>
          <Chip tone="running">Running</Chip>
          <Button icon={Square} disabled={stopping.has(tool.id)} onClick={() => void stop(tool.id)}>
            {stopping.has(tool.id) ? 'Stopping' : 'Stop'}
          </Button>
        </>
      )}
      {tool.installed && !runs && (
        <Button variant="primary" icon={Play} disabled={starting.has(tool.id)} onClick={() => void launch(tool.id)}>
          {starting.has(tool.id) ? 'Starting' : 'Launch'}
        </Button>
      )}
      {tool.state === 'update-available' && (
        <Button variant="primary" className="tnum" icon={RefreshCw} onClick={() => void install(tool)}>
          Update to {tool.version}
        </Button>
      )}
      {tool.installed?.external && (
        <Button variant="ghost" icon={Download} onClick={() => void install(tool)}>
          Install a fresh copy
        </Button>
      )}
      {tool.state === 'not-installed' && (
        <>
          {detected?.exe && (
            <Button variant="primary" icon={Link2} onClick={() => void adopt(tool)}>
              Use my copy
            </Button>
          )}
          {detected && !detected.exe && (
            <Button icon={Search} onClick={onLocate}>
              Locate it
            </Button>
          )}
          <Button variant={detected ? 'ghost' : 'primary'} icon={Download} onClick={() => void install(tool)}>
            Install a fresh copy
          </Button>
        </>
      )}
    </>
  );
}

export function ToolPage({ id }: { id: string }) {
  const { tools, go, back, openPath, uninstall, adopt, pushToast, running, stopAndWait, reloadRunning } = useLauncher();
  const [confirming, setConfirming] = useState(false);
  const tool = tools.find((t) => t.id === id);

  // Escape or Alt+Left goes back, as a browser's Back would; while the
  // dialog is open Escape is the dialog's.
  useBackKeys(back, { escape: true, enabled: !confirming });

  if (!tool) {
    return (
      <div className="empty">
        <h1 className="title" tabIndex={-1}>
          Tool not found
        </h1>
        <Button small variant="ghost" onClick={() => go({ name: 'library' })}>
          Back to library
        </Button>
      </div>
    );
  }

  const external = !!tool.installed?.external;
  const detected = tool.installed ? null : tool.detected;
  const onLocate = () => {
    locateTool(tool, adopt, pushToast).catch((e) =>
      pushToast({ kind: 'err', title: 'Could not connect it', body: errorText(e) }),
    );
  };
  const onDisk = tool.installed?.sizeOnDisk ? tool.installed.sizeOnDisk : tool.size;
  const removeWord = external ? 'Disconnect' : 'Uninstall';
  // Its files cannot go while it runs from them; a connected copy is only forgotten.
  const stopFirst = !external && running.has(tool.id);

  return (
    <div className="page tool" data-tool={tool.id}>
      <Button small variant="ghost" icon={ArrowLeft} onClick={() => go({ name: 'library' })}>
        Library
      </Button>

      <div className="tool-head">
        <div className="art-wrap">
          <ToolArt id={tool.id} icon={tool.icon} />
        </div>
        <div className="who">
          <ToolIcon icon={tool.icon} large />
          <div>
            <h1 className="name" tabIndex={-1}>
              {tool.name}
            </h1>
            <p className="tagline">{tool.tagline}</p>
          </div>
        </div>
        <div className="actions">
          <HeadActions tool={tool} onLocate={onLocate} />
        </div>
      </div>

      {detected && (
        <section className="card panel" aria-label="Already on this PC">
          <span className="micro">Already on this PC</span>
          <p className="text">
            {detected.exe
              ? `Found your own copy${detected.version ? ` (version ${detected.version})` : ''}. Connect it and the launcher will start it from where it is, without downloading anything or touching your files. It will not update that copy.`
              : `${tool.name} has been used on this PC, so your settings and saves are already here, but the program itself was not where the launcher looked. Point it at the file, or install a fresh copy the launcher manages. Either way your existing data stays.`}
          </p>
          <div className="path-box">{detected.exe || detected.dataDir}</div>
        </section>
      )}

      {external && (
        <section className="card panel" aria-label="Your own copy">
          <span className="micro">Your own copy</span>
          <p className="text">
            The launcher starts this one from where you keep it. It does not update it and Disconnect will not delete
            it. Install a fresh copy if you would rather the launcher kept it current: the launcher then starts its own
            copy, and yours stays where it is.
          </p>
        </section>
      )}

      <div className="columns">
        <div>
          {tool.description && (
            <section className="card panel" aria-label="About">
              <span className="micro">About</span>
              <div className="prose">{tool.description}</div>
            </section>
          )}
          {tool.notes && (
            <section className="card panel" aria-label={`What is new in ${tool.version}`}>
              <span className="micro tnum">What is new in {tool.version}</span>
              <div className="prose">{tool.notes}</div>
            </section>
          )}
        </div>
        <section className="card panel" aria-label="Details">
          <span className="micro">Details</span>
          <dl className="details tnum">
            <dt>Category</dt>
            <dd>{tool.category}</dd>
            <dt>Latest</dt>
            <dd>{tool.version}</dd>
            <dt>Installed</dt>
            <dd>{installedVersion(tool)}</dd>
            <dt>Released</dt>
            <dd>{formatDate(tool.released)}</dd>
            <dt>Download</dt>
            <dd>{formatSize(tool.downloadSize)}</dd>
            <dt>On disk</dt>
            <dd>{formatSize(onDisk)}</dd>
          </dl>
          {tool.installed && (
            <div className="location">
              <span className="micro">Location</span>
              <BreakingPath path={tool.installed.path} />
              <div className="buttons">
                <Button small variant="ghost" icon={FolderOpen} onClick={() => void openPath(tool.installed!.path)}>
                  Open folder
                </Button>
                <Button
                  small
                  variant="danger"
                  icon={Trash2}
                  disabled={!!tool.progress}
                  // The poll of running tools may be two seconds old: a tool
                  // that ended just now must not be offered as one to stop.
                  onClick={() => void reloadRunning().finally(() => setConfirming(true))}
                >
                  {removeWord}
                </Button>
              </div>
            </div>
          )}
        </section>
      </div>

      {confirming && (
        <Modal
          title={`${removeWord} ${tool.name}`}
          body={
            external ? (
              `This only forgets where your copy is. Nothing on disk is deleted, and ${tool.name} keeps working exactly as it did before.`
            ) : (
              <>
                {stopFirst && (
                  <p className="warn">
                    {tool.name} is running. Uninstalling stops it first, and anything unsaved in it may be lost.
                  </p>
                )}
                {`This deletes the installed files under the ${tool.name} folder. Anything you saved elsewhere is untouched. You can reinstall at any time.`}
              </>
            )
          }
          onClose={() => setConfirming(false)}
          actions={
            <>
              <Button variant="ghost" data-autofocus onClick={() => setConfirming(false)}>
                Cancel
              </Button>
              <Button
                variant="danger"
                onClick={() => {
                  setConfirming(false);
                  if (!stopFirst) {
                    void uninstall(tool.id);
                    return;
                  }
                  void stopAndWait([tool.id]).then((stopped) => (stopped ? uninstall(tool.id) : undefined));
                }}
              >
                {stopFirst ? `Stop and ${removeWord.toLowerCase()}` : removeWord}
              </Button>
            </>
          }
        />
      )}
    </div>
  );
}
