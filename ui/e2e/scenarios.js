// Launcher states the browser tests start from.

function entry(id, name, extra = {}) {
  return {
    id,
    name,
    tagline: `${name} tagline`,
    description: `${name} does one thing well.\nIt keeps line breaks.`,
    category: 'Tools',
    version: '1.0.0',
    released: '2026-03-14',
    size: 52428800,
    downloadSize: 15728640,
    sha256: '0'.repeat(64),
    file: `${id}.zip`,
    exe: `${name}.exe`,
    args: [],
    icon: 'package',
    notes: '',
    status: 'available',
    ...extra,
  };
}

function record(id, version, extra = {}) {
  return {
    id,
    version,
    path: `/home/u/.local/share/Gearloft/tools/${id}`,
    exe: `${id}.exe`,
    external: false,
    installedAt: 1760000000,
    sizeOnDisk: 73400320,
    args: [],
    ...extra,
  };
}

const settings = { updateLauncherOnStart: true, updateToolsOnStart: true, closeOnLaunch: false, agentServer: true };

const agent = {
  enabled: true,
  running: true,
  port: 47123,
  clients: ['Claude Code', 'Codex'],
  lastError: null,
  tools: 10,
  protocol: 1,
  consent: 'settings',
  clientFiles: [
    { client: 'Claude Code', file: '~/.claude.json' },
    { client: 'Codex', file: '~/.codex/config.toml' },
  ],
};

// One tool in each state, plus found copies and a connected copy. Names are
// chosen so that alphabetical order alone would give another grid order.
const mixed = {
  version: '0.4.4',
  // start-up tool updates are off so the update stays offered
  settings: { ...settings, updateToolsOnStart: false },
  agent,
  tools: [
    entry('soundry', 'Soundry', { status: 'coming-soon', icon: 'music', category: 'Audio' }),
    entry('pixdraw', 'Pixdraw', { icon: 'palette' }),
    entry('carver', 'Carver', { icon: 'car', version: '4.1', detect: { paths: ['/opt/carver/carver.exe'] } }),
    entry('mapper', 'Mapper', { icon: 'map', detect: { dataDirs: ['/home/u/.mapper'] } }),
    entry('liverant', 'Liverant', { icon: 'gauge', version: '2.0' }),
    entry('ownco', 'Ownco', { icon: 'no-such-icon', version: '9.9' }),
    entry('fabricor', 'Fabricor', {
      icon: 'SHIRT',
      version: '1.2.0',
      notes: 'Faster pattern export. Fixed a crash when closing a project.\nNew seam tools.',
    }),
  ],
  installed: [
    record('fabricor', '1.0.0'),
    record('liverant', '2.0'),
    record('ownco', '1.0', { external: true, path: '/opt/ownco' }),
  ],
  detections: {
    carver: { exe: '/opt/carver/carver.exe', version: '4.1', dataDir: '/home/u/.carver', source: 'path' },
    mapper: { dataDir: '/home/u/.mapper', source: 'data' },
    // results for installed tools are hidden by the page
    liverant: { exe: '/elsewhere/liverant.exe', version: '1.0', dataDir: '/x', source: 'path' },
  },
};

const fresh = {
  version: '0.4.4',
  settings,
  agent: null,
  tools: [
    entry('zulu', 'Zulu'),
    entry('aardvark', 'Aardvark', { status: 'coming-soon' }),
    entry('bolt', 'Bolt', { tagline: 'Bolts things together', icon: 'wrench' }),
  ],
  installed: [],
  detections: {},
};

const installedOnly = {
  version: '0.4.4',
  settings,
  agent: null,
  tools: [entry('older', 'Older', { version: '1.0' }), entry('newer', 'Newer', { version: '3.0' }), entry('other', 'Other')],
  installed: [record('newer', '3.0', { installedAt: 1770000000 }), record('older', '1.0', { installedAt: 1750000000 })],
  detections: {},
};

const offlineEmpty = {
  version: '0.4.4',
  settings,
  agent: null,
  offline: true,
  tools: [],
  installed: [],
  detections: {},
};

const mixedHeld = { ...mixed, holdInstalls: true };

// The featured update's line takes two lines, so the card is taller as an
// update than while it shows an install's progress.
const longNote = 'Faster pattern export across every size of project, with the seams of each piece kept exactly where they were drawn. Fixed a crash.';
const mixedHeldLongNote = {
  ...mixedHeld,
  tools: mixed.tools.map((t) => (t.id === 'fabricor' ? { ...t, notes: longNote } : t)),
};

// Start-up updates of four tools: the first fails, the next two pass, the
// last waits for the test; the boot log then holds an error line among four.
const bootLog = {
  ...fresh,
  settings: { ...settings, updateToolsOnStart: true },
  holdInstalls: true,
  failNextInstall: 'Package failed its checksum. Nothing was installed',
  tools: ['Anvil', 'Brush', 'Chisel', 'Drill'].map((n) => entry(n.toLowerCase(), n, { version: '2.0' })),
  installed: ['anvil', 'brush', 'chisel', 'drill'].map((id) => record(id, '1.0')),
};

// start-up tool updates on, the install held until the test lets it finish
const bootUpdate = { ...mixed, settings: { ...mixed.settings, updateToolsOnStart: true }, holdInstalls: true };

// Long names, unbroken words and links, and ids that are built-in property
// names of JavaScript objects.
const longUrl = 'https://example.test/' + 'releases/'.repeat(12) + 'notes.html';
const longWords = {
  version: '0.4.4',
  settings: { ...settings, updateToolsOnStart: false },
  agent: null,
  tools: [
    entry('constructor', 'Fabricor Pattern Studio Professional Edition', {
      icon: 'constructor',
      version: '2.0',
      description: `Read the manual at ${longUrl} before you start.\nPneumonoultramicroscopicsilicovolcanoconiosis${'x'.repeat(80)} is long.`,
      notes: `Fixed ${'Supercalifragilistic'.repeat(8)}. Details: ${longUrl}`,
    }),
    entry('__proto__', 'Mapper Contour Survey Workbench Deluxe', {
      icon: '__proto__',
      detect: { paths: ['/opt/mapper/mapper.exe'] },
    }),
    entry('toString', 'Carver Track Designer Ultimate Collection', { icon: 'toString', detect: { dataDirs: ['/d'] } }),
  ],
  installed: [record('constructor', '1.0')],
  detectionList: [
    ['__proto__', { exe: '/opt/mapper/mapper.exe', version: '3.1', dataDir: '/d', source: 'path' }],
    ['toString', { dataDir: '/home/u/.carver', source: 'data' }],
  ],
};


// agent access off; switching it on starts the server but the bridge is missing
const agentOff = { enabled: false, running: false, port: 0, clients: [], lastError: '', tools: 0, protocol: 1, consent: 'off' };
const agentSwitch = {
  ...fresh,
  settings: { ...settings, agentServer: false },
  agent: agentOff,
  agentAfterSwitch: {
    on: {
      enabled: true,
      running: true,
      port: 47200,
      clients: ['Codex'],
      lastError: 'gearloft-mcp was not found, so nothing was registered. Looked in: /opt/gl/gearloft-mcp.',
      tools: 10,
      protocol: 1,
      consent: 'settings',
    },
    off: agentOff,
  },
};

// Fabricor (an update waits) and Liverant run.
const mixedRunning = { ...mixed, running: { fabricor: 4100, liverant: 4101 } };

// The channel away: the cached catalog, and the launcher keeps looking.
const mixedOffline = { ...mixed, offline: true };

// Downloads at 2 MB a second, so their pace can be read.
const mixedThrottled = { ...mixed, throttle: 2 * 1048576 };

// Two start-up updates, each held until the test lets it finish.
const bootTwoUpdates = {
  ...bootUpdate,
  tools: mixed.tools.map((t) => (t.id === 'liverant' ? { ...t, version: '2.0.1' } : t)),
};

export const scenarios = {
  mixed,
  mixedHeld,
  mixedHeldLongNote,
  bootLog,
  mixedRunning,
  mixedOffline,
  mixedThrottled,
  bootUpdate,
  bootTwoUpdates,
  fresh,
  installedOnly,
  offlineEmpty,
  longWords,
  agentSwitch,
};
