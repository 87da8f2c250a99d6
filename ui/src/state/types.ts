// Records the page holds, and the interface the state container offers to the
// screens. Native records carry more fields than listed; the page reads these.

export interface Settings {
  updateLauncherOnStart: boolean;
  updateToolsOnStart: boolean;
  closeOnLaunch: boolean;
  agentServer: boolean;
}

export interface InstalledTool {
  id: string;
  version: string;
  path: string;
  exe?: string;
  external: boolean;
  installedAt: number;
  sizeOnDisk: number;
  args?: string[];
}

export interface LauncherState {
  version: string;
  // the data folder; absent from older launchers
  rootDir?: string;
  toolsDir: string;
  settings: Settings;
  installed: InstalledTool[];
  // the update channel's base address, when the native side reports it
}

export interface Detect {
  registry?: string[];
  paths?: string[];
  dataDirs?: string[];
}

export type ToolStatus = 'available' | 'coming-soon' | (string & {});

export interface CatalogTool {
  id: string;
  name: string;
  tagline: string;
  description: string;
  category: string;
  version: string;
  released: string;
  size: number;
  downloadSize: number;
  sha256?: string;
  file?: string;
  exe: string;
  args?: string[];
  icon: string;
  notes: string;
  status: ToolStatus;
  detect?: Detect | null;
}

export interface Catalog {
  schema?: number;
  generated?: string;
  tools: CatalogTool[];
}

export interface CatalogAnswer {
  catalog: Catalog;
  offline: boolean;
  fetchedAt?: number;
  // where the catalog came from; absent from older launchers
  source?: 'channel' | 'cache' | 'seed';
}

export interface Detection {
  exe?: string | null;
  version?: string | null;
  dataDir?: string | null;
  source?: string;
}

export type ProgressPhase =
  | 'queued'
  | 'downloading'
  | 'verifying'
  | 'extracting'
  | 'finalizing'
  | 'done'
  | 'failed';

export interface Progress {
  id: string;
  phase: ProgressPhase;
  received: number;
  total: number;
  message: string;
  // bytes a second over the last few seconds of a download, worked out by the
  // page once there is a sensible estimate
  rate?: number;
}

export interface AgentState {
  enabled: boolean;
  running: boolean;
  port: number | null;
  clients: string[];
  lastError: string | null;
  tools: number;
  protocol: string | number;
  consent: string;
  // Every coding client by name with its configuration file (home folder as
  // ~), whether it holds a key or not; absent from older launchers.
  clientFiles?: { client: string; file: string }[];
}

export type ToastKind = 'ok' | 'err' | 'info';

export interface ToastInput {
  kind: ToastKind;
  title: string;
  body?: string;
  // stays until the user dismisses it (or takes its action)
  sticky?: boolean;
  // a button beside the toast, e.g. Retry; taking it dismisses the toast
  action?: { label: string; run: () => void };
  // the tool the toast is about: a newer toast about it replaces this one
  tool?: string;
}

export interface Toast extends ToastInput {
  id: number;
}

export type Route = { name: 'library' } | { name: 'settings' } | { name: 'tool'; id: string };

export interface BootLine {
  text: string;
  error: boolean;
}

export interface BootState {
  phase: string;
  lines: BootLine[];
  received: number;
  total: number;
  indeterminate: boolean;
  // the start-up tool updates run and may be moved to the library
  skippable: boolean;
}

// Tools that run and must end before an action can go on: the page asks
// whether to stop them first.
export interface StopRequest {
  action: 'update' | 'update-all';
  tools: { id: string; name: string }[];
  // the tool to update, for 'update'
  tool?: CatalogTool;
}

export type ToolState = 'coming-soon' | 'update-available' | 'installed' | 'not-installed';

export interface DerivedTool extends CatalogTool {
  state: ToolState;
  installed: InstalledTool | null;
  progress: Progress | null;
  detected: Detection | null;
}

export interface LauncherContextValue {
  // boot screen control and content
  ready: boolean;
  splashVisible: boolean;
  leaving: boolean;
  boot: BootState;
  // stored records
  launcher: LauncherState | null;
  catalog: Catalog | null;
  offline: boolean;
  // whether the latest contact with the channel (catalog or download) reached it
  channelReachable: boolean;
  // the built-in list is shown: the channel was never reached on this machine
  builtInCatalog: boolean;
  // keyed by tool id; Maps, so ids that are built-in property names stay plain keys
  busy: ReadonlyMap<string, Progress>;
  detections: ReadonlyMap<string, Detection>;
  agent: AgentState | null;
  // derived
  tools: DerivedTool[];
  updateCount: number;
  // navigation
  route: Route;
  go: (route: Route) => void;
  // to the page the user came from, else the library
  back: () => void;
  // toasts
  toasts: Toast[];
  pushToast: (toast: ToastInput) => number;
  dismissToast: (id: number) => void;
  lastCheckedAt: number;
  // an update check the user asked for is running
  checking: boolean;
  // installed tools that run now (id -> pid), looked up while the page is visible
  running: ReadonlyMap<string, number>;
  // tools whose start this page asked for and that has not answered yet
  starting: ReadonlySet<string>;
  // tools asked to stop that have not ended yet
  stopping: ReadonlySet<string>;
  // an action waiting for running tools to be stopped, shown as a dialog
  stopRequest: StopRequest | null;
  // operations
  refresh: (force?: boolean) => Promise<void>;
  checkForUpdates: (quiet?: boolean) => Promise<void>;
  install: (tool: CatalogTool | DerivedTool) => Promise<void>;
  updateAll: () => Promise<void>;
  adopt: (tool: DerivedTool, path?: string) => Promise<void>;
  uninstall: (id: string) => Promise<void>;
  launch: (id: string) => Promise<void>;
  // ends a running tool as the agents' tool.quit does
  stop: (id: string) => Promise<void>;
  // asks the tools to end and waits until they have; false (with a toast
  // saying so) when one still runs
  stopAndWait: (ids: string[]) => Promise<boolean>;
  // asks the launcher afresh which tools run (nothing when it cannot tell)
  reloadRunning: () => Promise<ReadonlyMap<string, number> | null>;
  // the dialog's answers: stop the tools and go on, or leave it
  confirmStop: () => Promise<void>;
  dismissStop: () => void;
  // moves the start-up tool updates from the boot screen to the library
  skipStartupUpdates: () => void;
  // stops this page's install of a tool; the install then ends as cancelled
  cancelInstall: (id: string) => Promise<void>;
  openPath: (path: string) => Promise<void>;
  openUrl: (url: string) => Promise<void>;
  setSettings: (partial: Partial<Settings>) => Promise<void>;
  // launcher self-update started from the Settings page; resolves when the
  // check has ended (whatever the outcome), unless the program restarts
  updateLauncher: () => Promise<void>;
}
