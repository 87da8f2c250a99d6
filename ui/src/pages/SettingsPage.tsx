import { useId, useState, type ReactNode } from 'react';
import { Bot, FolderOpen, RefreshCw } from 'lucide-react';
import { Button } from '../components/Button';
import { Chip } from '../components/Chip';
import { Toggle } from '../components/Toggle';
import { channelUrl, dataDirName } from '../lib/constants';
import { useBackKeys } from '../frame/backKeys';
import { useLauncher } from '../state/LauncherProvider';
import type { AgentState, Settings } from '../state/types';

function Row({ title, desc, children }: { title: string; desc?: ReactNode; children?: ReactNode }) {
  return (
    <div className="row">
      <div className="what">
        <div className="title">{title}</div>
        {desc}
      </div>
      {children && <div className="controls">{children}</div>}
    </div>
  );
}

// Names for a sentence: "A", "A and B", "A, B and C" (or "or" for the last).
export function joinNames(names: string[], word: 'and' | 'or' = 'and'): string {
  if (names.length < 2) return names.join('');
  return `${names.slice(0, -1).join(', ')} ${word} ${names[names.length - 1]}`;
}

// Every coding client the launcher registers with, as the agent state names
// them with their files; none when the state does not name them.
export function clientNames(agent: AgentState | null | undefined): string[] {
  return agent?.clientFiles?.map((f) => f.client) ?? [];
}

// "Found neither Claude Code nor Codex", "Found none of A, B or C".
export function foundNone(names: string[]): string {
  if (names.length === 1) return `Found no ${names[0]}`;
  if (names.length === 2) return `Found neither ${names[0]} nor ${names[1]}`;
  return `Found none of ${joinNames(names, 'or')}`;
}

// "Claude Code (~/.claude.json) and Codex (~/.codex/config.toml)": each
// registered client with the file it was written to, when the launcher names it.
export function registeredWith(agent: AgentState): string {
  return joinNames(
    agent.clients.map((name) => {
      const file = agent.clientFiles?.find((f) => f.client === name)?.file;
      return file ? `${name} (${file})` : name;
    }),
  );
}

const TOGGLES: { key: keyof Settings; title: string; desc: string }[] = [
  {
    key: 'updateLauncherOnStart',
    title: 'Update the launcher on start',
    desc: 'Checks the channel every start and installs a newer launcher before the library opens. Turning this off means new tools can stop appearing.',
  },
  {
    key: 'updateToolsOnStart',
    title: 'Update installed tools on start',
    desc: 'Installed tools are brought to the catalog version during startup, so a tool is never out of date when you press Launch.',
  },
  {
    key: 'closeOnLaunch',
    title: 'Hide the launcher when a tool starts',
    desc: 'Keeps the taskbar clean. The launcher stays running and comes back when the tool exits.',
  },
];

// The channel's base address as shown in About: without its scheme.
export function channelLabel(url: string | null | undefined): string {
  if (!url) return '-';
  return url.replace(/^https:\/\//, '');
}

export function SettingsPage() {
  const { launcher, agent, setSettings, checkForUpdates, checking: checkingTools, lastCheckedAt, updateLauncher, openPath, back } =
    useLauncher();
  const [checking, setChecking] = useState(false);
  const agentErrorId = useId();
  // Alt+Left goes back to the page Settings was opened from.
  useBackKeys(back);
  if (!launcher) return null;
  const s = launcher.settings;

  const checkLauncher = async () => {
    setChecking(true);
    try {
      await updateLauncher();
    } finally {
      setChecking(false);
    }
  };

  return (
    <div className="page settings">
      <div className="page-head">
        <div>
          <h1 tabIndex={-1}>Settings</h1>
          <p className="sub">Updates, agent access and where your tools are stored.</p>
        </div>
      </div>

      <section className="card panel" aria-label="Updates">
        <span className="micro">Updates</span>
        {TOGGLES.map((t) => (
          <Row key={t.key} title={t.title} desc={<p className="desc">{t.desc}</p>}>
            <Toggle on={!!s[t.key]} label={t.title} onClick={() => void setSettings({ [t.key]: !s[t.key] })} />
          </Row>
        ))}
        <Row
          title="Check for tool updates now"
          desc={
            <p className="desc">
              Runs on every start, and quietly every 15 minutes while the launcher is open. Use this if you want to check
              right away.
              {lastCheckedAt > 0 && ` Last checked at ${new Date(lastCheckedAt).toLocaleTimeString()}.`}
            </p>
          }
        >
          <Button
            small
            icon={RefreshCw}
            className={checkingTools ? 'working' : undefined}
            disabled={checkingTools}
            aria-busy={checkingTools}
            aria-label={checkingTools ? 'Checking for tool updates' : 'Check now for tool updates'}
            onClick={() => void checkForUpdates()}
          >
            {checkingTools ? 'Checking' : 'Check now'}
          </Button>
        </Row>
        <Row
          title="Check for a launcher update now"
          desc={<p className="desc">Normally unnecessary. The launcher checks itself on every start.</p>}
        >
          <Button
            small
            icon={RefreshCw}
            className={checking ? 'working' : undefined}
            disabled={checking}
            aria-busy={checking}
            aria-label={checking ? 'Checking for a launcher update' : 'Check now for a launcher update'}
            onClick={() => void checkLauncher()}
          >
            {checking ? 'Checking' : 'Check now'}
          </Button>
        </Row>
      </section>

      <section className="card panel" aria-label="Agents">
        <span className="micro">Agents</span>
        <Row
          title="Let AI agents drive my tools"
          desc={
            <>
              <p className="desc">
                Registers Gearloft with {joinNames(clientNames(agent)) || 'your coding clients'}, so an agent can
                install, update and run your tools and work inside them. Tools an agent starts run in the background with no window, so you do not have to keep
                them open while they work. Off means no port is opened and no agent can reach anything here.
              </p>
              {agent?.lastError && (
                <p className="desc error" id={agentErrorId} role="alert">
                  {agent.lastError}
                </p>
              )}
              {agent?.enabled && agent.clients?.length > 0 && (
                <p className="desc">Registered with {registeredWith(agent)}.</p>
              )}
              {agent?.enabled && !agent.lastError && agent.clients?.length === 0 && (agent.clientFiles?.length ?? 0) > 0 && (
                <p className="desc">
                  {foundNone(clientNames(agent))} for this user ({agent.clientFiles!.map((f) => f.file).join(', ')}), so
                  nothing was registered. Install one, then turn this off and on again.
                </p>
              )}
            </>
          }
        >
          {agent?.running && (
            <Chip tone="running">
              <Bot size={12} aria-hidden="true" />
              <span className="tnum">Port {agent.port}</span>
            </Chip>
          )}
          <Toggle
            on={!!s.agentServer}
            label="Let AI agents drive my tools"
            describedBy={agent?.lastError ? agentErrorId : undefined}
            onClick={() => void setSettings({ agentServer: !s.agentServer })}
          />
        </Row>
        {agent?.running && (
          <Row
            title="An agent can drive this launcher right now"
            desc={
              <p className="desc">
                {agent.tools} launcher tools are on offer over protocol {agent.protocol}, on 127.0.0.1 only, behind a
                token that changes every time Gearloft starts. Consent came from {agent.consent}.
              </p>
            }
          />
        )}
      </section>

      <section className="card panel" aria-label="Storage">
        <span className="micro">Storage</span>
        <Row
          title="Install location"
          desc={
            <>
              <p className="desc">Tools are portable installs owned by the launcher. Uninstalling removes the whole folder.</p>
              <div className="path-box">{launcher.toolsDir}</div>
            </>
          }
        >
          <Button small variant="ghost" icon={FolderOpen} onClick={() => void openPath(launcher.toolsDir)}>
            Open
          </Button>
        </Row>
      </section>

      <section className="card panel" aria-label="About">
        <span className="micro">About</span>
        <Row title="Launcher">
          <span className="value primary tnum">v{launcher.version}</span>
        </Row>
        <Row title="Update channel">
          <span className="value">{channelLabel(channelUrl)}</span>
        </Row>
        {launcher.rootDir ? (
          <Row title="Data folder" desc={<div className="path-box">{launcher.rootDir}</div>} />
        ) : (
          // a launcher too old to say where its data folder is
          <Row title="Data folder">
            <span className="value">{dataDirName}</span>
          </Row>
        )}
      </section>
    </div>
  );
}
