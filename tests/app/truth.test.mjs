// The page keeps up with what happens outside it, in the real window: an
// agent's install and uninstall, a tool that runs when the user wants to
// remove it, and a channel that comes back after the launcher started
// without it. Nothing here moves the focus or reloads the page.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { BUILD, processesOf, startLauncher, tempDir, waitFor, freePort, removeDir } from './lib.mjs';

const KEY = process.env.GEARLOFT_TEST_CHANNEL_KEY;
const DEMO = BUILD && join(BUILD, 'demo-channel');
const HOST = BUILD && join(BUILD, 'gearloft-channel-test-host');
const noChannel = process.env.GEARLOFT_DEMO_CHANNEL !== '1' && 'no demo channel';
const noHost =
  (!KEY || !existsSync(join(DEMO ?? '', 'catalog.json')) || !existsSync(HOST ?? '')) &&
  'needs the demo channel folder, its key and the channel test host';

const cleanups = [];
after(async () => {
  for (const fn of cleanups.reverse()) await fn();
});

function dataFolder() {
  const dir = tempDir();
  cleanups.push(() => removeDir(dir));
  return dir;
}

async function open({ binary, env }) {
  const app = await startLauncher({ binary, env });
  cleanups.push(() => app.quit());
  await waitFor('the end of boot', () => app.run("return document.documentElement.dataset.booted === '1';"), 60000);
  return app;
}

const tileState = (app, id) => app.run('return document.querySelector(`[data-tool="${arguments[0]}"]`)?.dataset.state ?? null;', id);
const railLine = (app) => app.run("return document.querySelector('.rail-foot .line').innerText.trim();");
const hasFocus = (app) => app.run('return document.hasFocus();');

async function agentCall(d, tool, args = {}) {
  const res = await fetch(`http://127.0.0.1:${d.port}/call`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${d.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: `${tool}-${Date.now()}`, tool, args }),
  });
  assert.equal(res.status, 200);
  return res.json();
}

// Milliseconds until the tile of `id` shows `state`, polled every 50 ms.
async function msUntilTile(app, id, state, limitMs) {
  const start = Date.now();
  await waitFor(`the ${id} tile to read ${state}`, async () => (await tileState(app, id)) === state, limitMs, 50);
  return Date.now() - start;
}

test("an agent's install and uninstall turn the tile within 3 s", { skip: noChannel }, async () => {
  const dataDir = dataFolder();
  const agentDir = join(dataFolder(), 'agent');
  const exe = join(dataDir, 'tools', 'liverant', 'Liverant.exe');
  cleanups.push(() => { for (const pid of processesOf(exe)) try { process.kill(pid, 'SIGKILL'); } catch {} });
  const app = await open({ env: { GEARLOFT_DATA_DIR: dataDir, GEARLOFT_AGENT_DIR: agentDir, GEARLOFT_AGENT: '1' } });
  const file = join(agentDir, 'gearloft.json');
  await waitFor('the discovery file', () => existsSync(file));
  const d = JSON.parse(readFileSync(file, 'utf8'));
  assert.equal(await tileState(app, 'liverant'), 'not-installed');
  const focusBefore = await hasFocus(app);

  const installed = await agentCall(d, 'tool.install', { id: 'liverant' });
  assert.equal(installed.ok, true, JSON.stringify(installed));
  const turnedIn = await msUntilTile(app, 'liverant', 'installed', 3000);

  const removed = await agentCall(d, 'tool.uninstall', { id: 'liverant', confirm: true });
  assert.equal(removed.ok, true, JSON.stringify(removed));
  const turnedBack = await msUntilTile(app, 'liverant', 'not-installed', 3000);
  // the page caught up by itself: nobody focused or blurred the window
  assert.equal(await hasFocus(app), focusBefore);
  console.log(`tile followed the agent in ${turnedIn} ms (install) and ${turnedBack} ms (uninstall)`);
});

test("a running tool's Uninstall names it, and Stop and uninstall removes it", { skip: noChannel }, async () => {
  const dataDir = dataFolder();
  const exe = join(dataDir, 'tools', 'fabricor', 'Fabricor.exe');
  cleanups.push(() => { for (const pid of processesOf(exe)) try { process.kill(pid, 'SIGKILL'); } catch {} });
  const app = await open({ env: { GEARLOFT_DATA_DIR: dataDir } });
  const done = await app.invoke('install_tool', {
    tool: await app.run("return (await window.gearloft.invoke('fetch_catalog', { force: false })).catalog.tools.find((t) => t.id === 'fabricor');"),
  });
  assert.equal(done.ok, true, JSON.stringify(done));
  await msUntilTile(app, 'fabricor', 'installed', 3000);
  await app.clickX("//*[@data-tool='fabricor']//button[normalize-space()='Launch']");
  await waitFor('Fabricor to run', () => processesOf(exe).length > 0, 20000);

  await app.clickX("//*[@data-tool='fabricor']//button[@aria-label='Fabricor, open details']");
  // The page learns that the tool runs from its own look at the process
  // table; the dialog must know before it opens.
  await waitFor('the tool page to see it running', () =>
    app.run("return [...document.querySelectorAll('button')].some((b) => /^Stop( Fabricor)?$/.test((b.getAttribute('aria-label') ?? b.innerText).trim()));"), 10000);
  await app.clickX("//main//button[normalize-space()='Uninstall']");
  const dialog = await waitFor('the confirmation', () => app.run("return document.querySelector('[role=dialog]')?.innerText ?? '';"));
  assert.match(dialog, /Fabricor is running/);
  await app.clickX("//*[@role='dialog']//button[normalize-space()='Stop and uninstall']");
  await waitFor('Fabricor to end', () => processesOf(exe).length === 0, 20000);
  await waitFor('the folder to go', () => !existsSync(join(dataDir, 'tools', 'fabricor')), 20000);
  const installed = JSON.parse(readFileSync(join(dataDir, 'installed.json'), 'utf8')).tools;
  assert.equal(installed.fabricor, undefined);
});


test('with the channel down at start the rail turns online by itself; a slow download shows its rate', { skip: noHost }, async () => {
  const port = await freePort();
  const dataDir = dataFolder();
  const app = await open({ binary: HOST, env: { GEARLOFT_DATA_DIR: dataDir, GEARLOFT_TEST_CHANNEL_URL: `http://127.0.0.1:${port}` } });
  assert.equal(await railLine(app), 'Offline');

  // The channel comes up on the address the launcher was given, throttled so
  // the download below lasts long enough to be measured.
  const child = spawn(join(BUILD, 'gearloft-channel'), ['serve', '--dir', DEMO, '--port', String(port), '--key', KEY, '--rate', '1500000'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  cleanups.push(() => child.kill('SIGKILL'));
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  await waitFor('the channel', () => log.includes('listening on'), 20000);
  const start = Date.now();
  await waitFor('the rail to say the channel is online', async () => (await railLine(app)) === 'Channel online', 20000, 200);
  console.log(`online again ${Date.now() - start} ms after the channel came up`);

  await app.clickX("//*[@data-tool='fabricor']//button[normalize-space()='Install']");
  const caption = await waitFor('a rate under the bar', () =>
    app.run("const row = document.querySelector('[data-tool=\"fabricor\"] .progress-row'); const t = row ? row.innerText.replace(/\\s+/g, ' ') : ''; return /\\d (KB|MB)\\/s/.test(t) && /left/.test(t) ? t : '';"), 20000, 200);
  const rate = /([\d.]+) (KB|MB)\/s/.exec(caption);
  const bytesPerSecond = Number(rate[1]) * (rate[2] === 'MB' ? 1048576 : 1024);
  // the channel sends 1.5 MB/s; the page's figure must be of that order
  assert.ok(bytesPerSecond > 500000 && bytesPerSecond < 4000000, caption);
  await app.clickX("//*[@data-tool='fabricor']//button[@aria-label='Cancel installing Fabricor']");
  await waitFor('the install to end', async () => (await tileState(app, 'fabricor')) === 'not-installed', 20000);
});
