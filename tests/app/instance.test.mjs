// One launcher per data folder, with real launcher processes under the real
// window: a later start on the folder hands over to the one running and
// ends, the running one comes back to the front (also when it hid while a
// tool runs), a later start with "--agent" or GEARLOFT_AGENT=1 turns its
// agent server on, and a launcher killed outright leaves the folder to the
// next start.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, BUILD, deadline, startLauncher, tempDir, waitFor, launcherWindowId, dataWithSampler, processesOf, sleep, mapState, activeWindow, removeDir } from './lib.mjs';

let app;
let dataDir;
let env;
const samplerArgs = ['--background', '--exit-after-ms', '60000'];

const record = () => JSON.parse(readFileSync(join(dataDir, 'instance', 'gearloft.json'), 'utf8'));
const discovery = () => join(dataDir, 'agent', 'gearloft.json');


// The launcher's top-level windows (GTK's 10x10 leader windows left out).
function launcherWindows() {
  const out = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  return out.split('\n').filter((l) => /"Gearloft": \("gearloft" "Gearloft"\)/.test(l) && !/\s10x10\+/.test(l));
}

// A later start of the launcher on the same data folder, as a user or a
// coding client makes one: answers how it ended, what it wrote and how long
// it ran.
async function laterStart(args = [], extraEnv = {}) {
  const started = Date.now();
  const child = spawn(BIN, args, { env: { ...env, ...extraEnv }, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const ended = await deadline(new Promise((resolve) => child.on('exit', (code, sig) => resolve({ code, sig }))), 20000, () => {
    child.kill('SIGKILL');
    return { code: null, sig: 'still running after 20 s' };
  });
  return { ...ended, stderr, ms: Date.now() - started };
}

async function health(d) {
  const res = await fetch(`http://127.0.0.1:${d.port}/health`, { headers: { Authorization: `Bearer ${d.token}` } });
  return { status: res.status, body: await res.json() };
}

async function openSettings() {
  await app.clickX('//nav//button[normalize-space()="Settings"]');
  await waitFor('the settings page', () => app.run("return document.querySelector('h1')?.textContent === 'Settings';"));
}

const pageText = () => app.run('return document.body.innerText;');

before(async () => {
  dataDir = tempDir('gearloft-instance-');
  dataWithSampler(dataDir, samplerArgs);
  env = { ...process.env, GSETTINGS_BACKEND: 'memory', GEARLOFT_DATA_DIR: dataDir, GEARLOFT_AGENT_DIR: '' };
  delete env.GEARLOFT_AGENT;
  app = await startLauncher({ env: { GEARLOFT_DATA_DIR: dataDir, GEARLOFT_AGENT_DIR: '', GEARLOFT_AGENT: '' } });
  await waitFor('the page to boot', () => app.run("return document.documentElement.dataset.booted === '1';"), 60000);
});

after(async () => {
  await app?.quit();
  for (const pid of processesOf(join(dataDir, 'tools', 'sampler', 'sampler'))) {
    try { process.kill(pid, 'SIGKILL'); } catch {}
  }
  removeDir(dataDir);
});

test('a later start hands over and ends with 0 within about a second; one window stays', async () => {
  const [first] = processesOf(BIN);
  assert.ok(first, 'the launcher runs');
  assert.equal(record().pid, first);
  await waitFor('the launcher window', () => launcherWindowId());
  assert.equal(launcherWindows().length, 1);

  const later = await laterStart();
  assert.deepEqual({ code: later.code, sig: later.sig }, { code: 0, sig: null }, later.stderr);
  assert.ok(later.ms < 1500, `the later start took ${later.ms} ms`);
  assert.match(later.stderr, new RegExp(`handed over to the launcher already running on .* \\(process ${first}\\)`));
  assert.deepEqual(processesOf(BIN), [first]);
  // Nothing else comes up a while later either.
  await sleep(500);
  assert.equal(launcherWindows().length, 1);
  // The running launcher's page is untouched, and it still answers.
  assert.equal(await app.run("return document.documentElement.dataset.booted;"), '1');
});

test('a later start raises the window over another one and gives it the focus', async () => {
  const id = Number(await waitFor('the launcher window', () => launcherWindowId()));
  const other = spawn(join(BUILD, 'gearloft-sample-tool'), [], { env, stdio: 'ignore' });
  try {
    const topmost = () => {
      const out = execFileSync('xprop', ['-root', '_NET_CLIENT_LIST_STACKING'], { encoding: 'utf8' });
      return Number(out.trim().split(/[\s,]+/).at(-1));
    };
    await waitFor('another window on top', () => topmost() !== id && activeWindow() !== id, 15000);
    const later = await laterStart();
    assert.equal(later.code, 0, later.stderr);
    await waitFor('the launcher on top', () => topmost() === id, 10000, 20);
    await waitFor('the focus', () => activeWindow() === id, 5000);
  } finally {
    other.kill('SIGKILL');
  }
});

test('a later start brings back the window that hid while a tool runs, to the front', async () => {
  const id = await waitFor('the launcher window', () => launcherWindowId());
  await waitFor('the window to be shown', () => mapState(id) === 'IsViewable');
  const r = await app.invoke('launch_tool', { id: 'sampler' });
  assert.deepEqual(r, { ok: true, value: null });
  await waitFor('the window to hide', () => mapState(id) !== 'IsViewable', 5000, 20);
  const tool = await waitFor('the tool', () => processesOf(join(dataDir, 'tools', 'sampler', 'sampler'))[0]);
  // Only the later start can bring it back: the tool runs for a minute.
  await sleep(500);
  assert.notEqual(mapState(id), 'IsViewable');

  const later = await laterStart();
  assert.equal(later.code, 0, later.stderr);
  await waitFor('the window to return', () => mapState(id) === 'IsViewable', 10000, 20);
  await waitFor('the focus', () => activeWindow() === Number(id), 5000);
  assert.equal(launcherWindows().length, 1);
  assert.ok(processesOf(join(dataDir, 'tools', 'sampler', 'sampler')).includes(tool), 'the tool still runs');
  process.kill(tool, 'SIGKILL');
});

test('a later start with --agent, then with GEARLOFT_AGENT=1, turns on the agent server', async () => {
  const first = record().pid;
  assert.equal(existsSync(discovery()), false);
  await openSettings();
  assert.doesNotMatch(await pageText(), /Consent came from/);

  const later = await laterStart(['--agent']);
  assert.equal(later.code, 0, later.stderr);
  await waitFor('the discovery file', () => existsSync(discovery()), 15000);
  const d = JSON.parse(readFileSync(discovery(), 'utf8'));
  assert.equal(d.pid, first);
  const h = await health(d);
  assert.equal(h.status, 200);
  assert.equal(h.body.pid, first);
  // The page hears of it by itself, as if the launcher had been started so.
  await waitFor('the page to show the consent', async () => /Consent came from flag\./.test(await pageText()), 10000);
  const state = await app.invoke('agent_state', {});
  assert.equal(state.value.consent, 'flag');
  assert.equal(state.value.running, true);
  assert.equal(state.value.enabled, false, 'the setting stays off');

  // The environment's consent ranks above the switch's, as at a start; the
  // server that runs stays the same.
  const byEnv = await laterStart([], { GEARLOFT_AGENT: '1' });
  assert.equal(byEnv.code, 0, byEnv.stderr);
  await waitFor('the page to show the consent', async () => /Consent came from env\./.test(await pageText()), 10000);
  assert.deepEqual(JSON.parse(readFileSync(discovery(), 'utf8')), d);
  assert.deepEqual(processesOf(BIN), [first]);
});

test('a launcher killed outright leaves the data folder to the next start', async () => {
  const [old] = processesOf(BIN);
  process.kill(old, 'SIGKILL');
  await waitFor('the launcher to be gone', () => !processesOf(BIN).includes(old), 10000);
  await app.quit();
  app = null;
  // Its record stays behind, naming a process that is gone.
  assert.equal(record().pid, old);

  app = await startLauncher({ env: { GEARLOFT_DATA_DIR: dataDir, GEARLOFT_AGENT_DIR: '', GEARLOFT_AGENT: '' } });
  await waitFor('the page to boot', () => app.run("return document.documentElement.dataset.booted === '1';"), 60000);
  const [now] = processesOf(BIN);
  assert.notEqual(now, old);
  await waitFor('the new record', () => record().pid === now, 10000);
  assert.equal(launcherWindows().length, 1);
  // And it takes the starts after it.
  const later = await laterStart();
  assert.equal(later.code, 0, later.stderr);
  assert.match(later.stderr, new RegExp(`\\(process ${now}\\)`));
});

test('two starts at once on a fresh folder leave one launcher, with what both asked for', async () => {
  const data = tempDir('gearloft-instance-twice-');
  const startEnv = { ...env, GEARLOFT_DATA_DIR: data };
  const children = [[], ['--agent']].map((args) => {
    const child = spawn(BIN, args, { env: startEnv, stdio: ['ignore', 'ignore', 'pipe'] });
    child.stderrText = '';
    child.stderr.on('data', (d) => (child.stderrText += d));
    child.ended = new Promise((resolve) => child.on('exit', (code, sig) => resolve({ code, sig })));
    return child;
  });
  try {
    // Whichever got the lock runs; the other handed over, maybe before the
    // first's window existed, and its wish is carried out once it does.
    const { code, sig } = await Promise.race(children.map((c) => c.ended));
    assert.deepEqual({ code, sig }, { code: 0, sig: null }, children.map((c) => c.stderrText).join('\n'));
    const runs = children.filter((c) => c.exitCode === null && c.signalCode === null);
    assert.equal(runs.length, 1);
    const file = join(data, 'agent', 'gearloft.json');
    await waitFor('the discovery file', () => existsSync(file), 60000);
    const d = JSON.parse(readFileSync(file, 'utf8'));
    assert.equal(d.pid, runs[0].pid);
    assert.equal((await health(d)).status, 200);
  } finally {
    for (const c of children) c.kill('SIGTERM');
    await Promise.all(children.map((c) => c.ended));
    removeDir(data);
  }
});
