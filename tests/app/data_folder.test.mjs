// What the real launcher keeps on disk stays in its data folder: the web
// view's storage and caches go into <data>/webview, never into the home
// folder's shared data and cache places; and a change of the registry of
// installed tools made by another program reaches the page by itself.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, renameSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startLauncher, tempDir, waitFor, launcherWindowId, windowGeometry, sleep, removeDir } from './lib.mjs';

let app;
let home;
let dataDir;

// Every path below `dir` (links not followed), relative to it.
function walk(dir, prefix = '') {
  if (!existsSync(dir)) return [];
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const rel = prefix + entry.name;
    out.push(rel);
    if (entry.isDirectory()) out.push(...walk(join(dir, entry.name), rel + '/'));
  }
  return out;
}

before(async () => {
  home = tempDir('gearloft-home-');
  dataDir = tempDir('gearloft-data-');
  // Empty XDG variables make the toolkit fall back to the home folder, so
  // that anything written to the shared places would land in `home`.
  app = await startLauncher({
    env: { HOME: home, GEARLOFT_DATA_DIR: dataDir, XDG_DATA_HOME: '', XDG_CACHE_HOME: '', XDG_CONFIG_HOME: '' },
  });
  const id = await waitFor('the launcher window', () => launcherWindowId());
  // The page has booted once it has grown the window to its working size.
  await waitFor('the working size', () => {
    const g = windowGeometry(id);
    return g.width === 1120 && g.height === 760;
  }, 30000);
});

after(async () => {
  await app?.quit();
  removeDir(home);
  removeDir(dataDir);
});

test('the web view keeps its data and caches in the data folder, private to the user', async () => {
  const named = (dir) => walk(dir).filter((p) => /gearloft/i.test(p));
  assert.deepEqual(named(join(home, '.local', 'share')), [], 'under ~/.local/share');
  assert.deepEqual(named(join(home, '.cache')), [], 'under ~/.cache');
  assert.deepEqual(named(home), [], 'anywhere in the home folder');
  for (const folder of ['webview', 'webview/data', 'webview/cache']) {
    const st = statSync(join(dataDir, folder));
    assert.ok(st.isDirectory(), folder);
    assert.equal(st.mode & 0o777, 0o700, folder);
  }
  // The web view really uses them.
  assert.ok(walk(join(dataDir, 'webview', 'cache')).length > 0, 'nothing in the web view cache');
});

test('a change of installed.json by another program reaches the page once, and a rewrite of the same bytes not at all', async () => {
  await app.run(`
    window.__registryChanges = [];
    window.gearloft.listen('installed-changed', (e) => window.__registryChanges.push({ at: Date.now(), payload: e.payload }));
  `);
  const changes = () => app.run('return window.__registryChanges;');
  // Written as the launcher writes it: a whole new file renamed over the old one.
  const replace = (text) => {
    const file = join(dataDir, 'installed.json');
    writeFileSync(file + '.other', text);
    renameSync(file + '.other', file);
  };
  const folder = join(dataDir, 'tools', 'sampler');
  const record = { id: 'sampler', version: '1.0.0', path: folder, exe: 'run', installedAt: 1, sizeOnDisk: 1, args: [], external: false };
  replace(JSON.stringify({ tools: { sampler: record } }, null, 2));
  const written = Date.now();
  const first = await waitFor('the installed-changed event', async () => {
    const seen = await changes();
    return seen.length > 0 ? seen : null;
  }, 5000, 50);
  assert.ok(first[0].at - written < 1000, `the event came ${first[0].at - written} ms after the write`);
  assert.deepEqual(first[0].payload, {});

  replace(readFileSync(join(dataDir, 'installed.json'), 'utf8'));
  await sleep(1500);
  assert.equal((await changes()).length, 1, JSON.stringify(await changes()));
});
