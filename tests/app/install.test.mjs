// Installs a user controls, through the real window, against a channel this
// file serves itself: slowed down, cut off halfway, or handed a tampered
// part. The launcher is the test host that takes its channel's address from
// GEARLOFT_TEST_CHANNEL_URL; everything else is the real program. The bytes
// the channel sent come from its own log ("body <bytes> <target>").
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BUILD, startLauncher, tempDir, waitFor, freePort, removeDir } from './lib.mjs';

const KEY = process.env.GEARLOFT_TEST_CHANNEL_KEY;
const DEMO = BUILD && join(BUILD, 'demo-channel');
const HOST = BUILD && join(BUILD, 'gearloft-channel-test-host');
const skip =
  (!KEY || !existsSync(join(DEMO ?? '', 'catalog.json')) || !existsSync(HOST ?? '')) &&
  'needs the demo channel folder, its key and the channel test host';

const PACKAGE = 'fabricor-1.0.0.zip';
const TARGET = '/download/' + PACKAGE;
const size = skip ? 0 : statSync(join(DEMO, PACKAGE)).size;
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const exeDigest = skip ? '' : sha256(execFileSync('unzip', ['-p', join(DEMO, PACKAGE), 'Fabricor.exe'], { maxBuffer: 1 << 28 }));

const cleanups = [];
after(async () => {
  for (const fn of cleanups.reverse()) await fn();
});


// `gearloft-channel serve` over the demo folder with the given options;
// answers its address and the lines it logged so far.
async function serveChannel(options = []) {
  const port = await freePort();
  const child = spawn(join(BUILD, 'gearloft-channel'), ['serve', '--dir', DEMO, '--port', String(port), '--key', KEY, ...options], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  cleanups.push(() => child.kill('SIGKILL'));
  await waitFor('the channel', () => log.includes('listening on'), 20000);
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    lines: () => log.split('\n'),
    // "<status>" of each package request, in order
    statuses: () =>
      log
        .split('\n')
        .filter((l) => l.startsWith('GET ' + TARGET + ' '))
        .map((l) => l.split(' ')[2]),
    // planned body sizes of the package answers, in order
    bodies: () =>
      log
        .split('\n')
        .filter((l) => l.startsWith('body ') && l.endsWith(' ' + TARGET))
        .map((l) => Number(l.split(' ')[1])),
  };
}

async function launcher(channel, dataDir, args = []) {
  const app = await startLauncher({
    binary: HOST,
    args,
    env: { GEARLOFT_DATA_DIR: dataDir, GEARLOFT_TEST_CHANNEL_URL: channel.url, GEARLOFT_AGENT_DIR: '' },
  });
  let quit = false;
  const close = async () => {
    if (!quit) await app.quit();
    quit = true;
  };
  cleanups.push(close);
  await waitFor('the end of boot', () => app.run("return document.documentElement.dataset.booted === '1';"), 60000);
  return { app, close };
}

const tileState = (app) => app.run("return document.querySelector('[data-tool=\"fabricor\"]').dataset.state;");
const toastTexts = (app) => app.run("return [...document.querySelectorAll('.toast')].map((t) => t.innerText.replace(/\\s+/g, ' ').trim());");
const percentShown = (app) =>
  app.run("const b = document.querySelector('[data-tool=\"fabricor\"] [role=progressbar]'); return b ? Number(b.getAttribute('aria-valuenow') ?? 0) : -1;");
const clickInstall = (app) => app.clickX("//*[@data-tool='fabricor']//button[normalize-space()='Install']");
const railLine = (app) => app.run("return document.querySelector('.rail-foot .line').innerText.trim();");

function dataFolder() {
  const dir = tempDir();
  cleanups.push(() => removeDir(dir));
  return dir;
}

function registry(dataDir) {
  const file = join(dataDir, 'installed.json');
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')).tools : {};
}

// The tool is installed from the package, once, with nothing left beside it.
function expectInstalled(dataDir) {
  assert.equal(registry(dataDir).fabricor?.version, '1.0.0');
  assert.deepEqual(readdirSync(join(dataDir, 'tools')), ['fabricor']);
  assert.equal(sha256(readFileSync(join(dataDir, 'tools', 'fabricor', 'Fabricor.exe'))), exeDigest);
  assert.deepEqual(readdirSync(join(dataDir, 'cache', 'downloads')), []);
}

function expectNothingInstalled(dataDir) {
  assert.equal(registry(dataDir).fabricor, undefined);
  const tools = join(dataDir, 'tools');
  assert.deepEqual(existsSync(tools) ? readdirSync(tools) : [], []);
}

test('cancel leaves nothing, and after a restart the install asks only for the rest', { skip }, async () => {
  const channel = await serveChannel(['--rate', '1500000']);
  const dataDir = dataFolder();
  const part = join(dataDir, 'cache', 'downloads', 'fabricor.part');
  const first = await launcher(channel, dataDir);
  assert.equal(await railLine(first.app), 'Channel online');

  await clickInstall(first.app);
  await waitFor('a third of the package', async () => (await percentShown(first.app)) >= 30, 30000);
  await first.app.clickX("//*[@data-tool='fabricor']//button[@aria-label='Cancel installing Fabricor']");
  // The toast says how much of the download is kept for the next try.
  const said = await waitFor('the cancelled toast', async () =>
    (await toastTexts(first.app)).map((t) => /^Fabricor was not installed (\d+) % kept, Install continues from there$/.exec(t)).find(Boolean), 10000);
  assert.equal(await tileState(first.app), 'not-installed');
  await first.app.findX("//*[@data-tool='fabricor']//button[normalize-space()='Install']");
  expectNothingInstalled(dataDir);
  const kept = statSync(part).size;
  assert.ok(kept > 0 && kept < size, `kept ${kept} of ${size}`);
  // the share the page saw last, a moment before the launcher stopped writing
  const share = Number(said[1]);
  assert.ok(share >= 30 && share <= Math.round((kept / size) * 100) + 1, `said ${share} %, kept ${kept} of ${size}`);
  assert.ok(existsSync(part + '.json'));
  // The download stopped: the part does not grow after the cancel.
  await new Promise((r) => setTimeout(r, 700));
  assert.equal(statSync(part).size, kept);

  // A new launcher on the same data folder: the start-up sweep keeps the
  // part, and the install goes on from it.
  await first.close();
  const second = await launcher(channel, dataDir);
  assert.equal(statSync(part).size, kept);
  await clickInstall(second.app);
  await waitFor('the installed state', async () => (await tileState(second.app)) === 'installed', 60000);
  expectInstalled(dataDir);
  assert.deepEqual(channel.statuses(), ['200', '206']);
  assert.deepEqual(channel.bodies(), [size, size - kept]);
  assert.ok((await toastTexts(second.app)).includes('Fabricor is ready Version 1.0.0 installed'));
});

test('a link cut halfway is tried again and only the rest comes', { skip }, async () => {
  const half = Math.floor(size / 2);
  const channel = await serveChannel(['--rate', '3000000', '--cut-after', String(half)]);
  const dataDir = dataFolder();
  const { app } = await launcher(channel, dataDir);
  await clickInstall(app);
  await waitFor('the installed state', async () => (await tileState(app)) === 'installed', 60000);
  expectInstalled(dataDir);
  assert.deepEqual(channel.statuses(), ['200', '206']);
  assert.deepEqual(channel.bodies(), [half, size - half]);
  assert.equal(await railLine(app), 'Channel online');
});

test('a tampered part fails its checksum, installs nothing, and Retry starts over', { skip }, async () => {
  const channel = await serveChannel(['--rate', '3000000']);
  const dataDir = dataFolder();
  const { app } = await launcher(channel, dataDir);
  // What a broken download would have kept, with bytes changed inside it.
  const head = await fetch(channel.url + TARGET, { headers: { 'x-gl-key': KEY, range: 'bytes=0-0' } });
  assert.equal(head.status, 206);
  const validator = head.headers.get('etag');
  await head.arrayBuffer();
  const bytes = readFileSync(join(DEMO, PACKAGE)).subarray(0, Math.floor(size / 2));
  bytes.write('tampered', 1000, 'latin1');
  const downloads = join(dataDir, 'cache', 'downloads');
  writeFileSync(join(downloads, 'fabricor.part'), bytes);
  writeFileSync(
    join(downloads, 'fabricor.part.json'),
    JSON.stringify({ url: channel.url + TARGET, sha256: sha256(readFileSync(join(DEMO, PACKAGE))), validator, total: size }),
  );

  await clickInstall(app);
  await waitFor('the failure toast', async () =>
    (await toastTexts(app)).some((t) => t.startsWith('Fabricor failed Package failed its checksum. Nothing was installed')), 30000);
  expectNothingInstalled(dataDir);
  assert.deepEqual(readdirSync(downloads), []);
  assert.deepEqual(channel.statuses(), ['206', '206']);
  assert.deepEqual(channel.bodies(), [1, size - bytes.length]);
  // The failure stays on screen with its Retry, which downloads it whole.
  await new Promise((r) => setTimeout(r, 6000));
  await app.clickX("//button[contains(@class,'toast-action') and normalize-space()='Retry']");
  await waitFor('the installed state', async () => (await tileState(app)) === 'installed', 60000);
  expectInstalled(dataDir);
  assert.deepEqual(channel.statuses(), ['206', '206', '200']);
  assert.equal(channel.bodies().at(-1), size);
});

// One launcher runs per data folder; two installs of one tool still meet
// when the page and an agent ask at once. Both succeed, and the tool is
// installed once.
test('the page and an agent installing the same tool at once both end consistent', { skip }, async () => {
  const channel = await serveChannel(['--rate', '3000000']);
  const dataDir = dataFolder();
  const { app } = await launcher(channel, dataDir, ['--agent']);
  const file = join(dataDir, 'agent', 'gearloft.json');
  await waitFor('the agent server', () => existsSync(file), 30000);
  const { port, token } = JSON.parse(readFileSync(file, 'utf8'));
  // The page's button goes as soon as any install of the tool runs: the
  // page asks first, the agent while that download runs.
  await clickInstall(app);
  await waitFor('the download the page started', async () => (await percentShown(app)) >= 0, 10000, 20);
  const answer = await fetch(`http://127.0.0.1:${port}/call`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: 'install-at-once', tool: 'tool.install', args: { id: 'fabricor' } }),
  }).then((res) => res.json());
  assert.equal(answer.ok, true, JSON.stringify(answer));
  await waitFor('the installed state', async () => (await tileState(app)) === 'installed', 90000);
  await waitFor('the ready toast', async () => (await toastTexts(app)).includes('Fabricor is ready Version 1.0.0 installed'), 30000);
  expectInstalled(dataDir);
  const state = await app.invoke('launcher_state', {});
  assert.equal(state.value.installed.filter((t) => t.id === 'fabricor').length, 1, JSON.stringify(state));
});

// The agent tools install from the channel the test host names, as the page
// does: nothing listens at the build's own channel here.
test("an agent's install comes from the test host's channel", { skip }, async () => {
  const channel = await serveChannel();
  const dataDir = dataFolder();
  await launcher(channel, dataDir, ['--agent']);
  const file = join(dataDir, 'agent', 'gearloft.json');
  await waitFor('the agent server', () => existsSync(file), 30000);
  const { port, token } = JSON.parse(readFileSync(file, 'utf8'));
  const answer = await fetch(`http://127.0.0.1:${port}/call`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: 'install-from-test-channel', tool: 'tool.install', args: { id: 'fabricor' } }),
  }).then((res) => res.json());
  assert.equal(answer.ok, true, JSON.stringify(answer));
  assert.deepEqual(channel.statuses(), ['200']);
  expectInstalled(dataDir);
});
