// The agent server in the real program: the launcher keeps it off while its
// tools have no handlers; the test host (the same program with probe
// handlers) shows the lifecycle: discovery file, /health, the agentServer
// switch, "--agent", and /screenshot of the real window.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import { startLauncher, tempDir, waitFor, BUILD, processesOf } from './lib.mjs';

const HOST = join(BUILD, 'gearloft-agent-test-host');
const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

async function launch({ binary, args = [], env = {} }) {
  const dataDir = tempDir();
  const agentDir = join(tempDir(), 'agent');
  const app = await startLauncher({ binary, args, env: { GEARLOFT_DATA_DIR: dataDir, GEARLOFT_AGENT_DIR: agentDir, ...env } });
  cleanups.push(async () => {
    await app.quit();
    rmSync(dataDir, { recursive: true, force: true });
  });
  await waitFor('the page', () => app.run('return !!window.gearloft;'));
  return { app, dataDir, agentDir, file: join(agentDir, 'gearloft.json') };
}

function discovery(file) {
  return JSON.parse(readFileSync(file, 'utf8'));
}

async function get(d, path) {
  const res = await fetch(`http://127.0.0.1:${d.port}${path}`, { headers: { Authorization: `Bearer ${d.token}` } });
  return { status: res.status, body: await res.json() };
}

async function saveAgentServer(app, on) {
  const r = await app.invoke('save_settings', {
    settings: { updateLauncherOnStart: false, updateToolsOnStart: false, closeOnLaunch: false, agentServer: on },
  });
  assert.equal(r.ok, true, JSON.stringify(r));
}

// Width, height and RGB rows of a PNG as the launcher writes it.
function readPng(bytes) {
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  let at = 8;
  let width = 0, height = 0;
  const idat = [];
  while (at < bytes.length) {
    const len = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    const data = bytes.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
    }
    if (type === 'IDAT') idat.push(data);
    at += 12 + len;
  }
  return { width, height, raw: inflateSync(Buffer.concat(idat)) };
}

test('the launcher keeps its agent server off while its tools have no handlers', async () => {
  const l = await launch({ binary: process.env.GEARLOFT_BIN, env: { GEARLOFT_AGENT: '1' } });
  // The start-up hook ran before the page loaded.
  assert.equal(existsSync(l.file), false);
  const state = await l.app.invoke('launcher_state', {});
  assert.equal(state.ok, true);
});

test('started with GEARLOFT_AGENT=1: a private discovery file, /health, /describe and /screenshot', async () => {
  const l = await launch({ binary: HOST, env: { GEARLOFT_AGENT: '1' } });
  await waitFor('the discovery file', () => existsSync(l.file));
  assert.equal(statSync(l.agentDir).mode & 0o777, 0o700);
  assert.equal(statSync(l.file).mode & 0o777, 0o600);
  const d = discovery(l.file);
  assert.match(d.token, /^[0-9a-f]{64}$/);
  const health = await get(d, '/health');
  assert.equal(health.status, 200);
  assert.deepEqual(processesOf(HOST), [d.pid]);
  assert.deepEqual(health.body, { ok: true, tool: 'gearloft', pid: d.pid, protocol: 1, busy: false, queue: 0 });
  const describe = await get(d, '/describe');
  assert.equal(describe.body.tools.length, 10);
  assert.match(describe.body.schemaHash, /^sha256:[0-9a-f]{64}$/);

  // The page is drawn: not one flat colour (the first paint may still be coming).
  const colourCount = (png) => {
    const colours = new Set();
    const row = png.width * 3 + 1;
    for (let y = 0; y < png.height; y += 3)
      for (let x = 0; x < png.width; x += 3) colours.add(png.raw.readUIntBE(y * row + 1 + x * 3, 3));
    return colours.size;
  };
  await waitFor('a screenshot that shows the page', async () => {
    const shot = await get(d, '/screenshot');
    assert.equal(shot.status, 200, JSON.stringify(shot.body));
    assert.equal(shot.body.mimeType, 'image/png');
    const png = readPng(Buffer.from(shot.body.data, 'base64'));
    assert.equal(png.width, shot.body.width);
    assert.equal(png.height, shot.body.height);
    assert.ok(png.width >= 16 && png.height >= 1);
    return colourCount(png) > 10;
  });
  const tiny = await get(d, '/screenshot?maxWidth=5');
  assert.equal(tiny.body.width, 16);
  assert.equal(readPng(Buffer.from(tiny.body.data, 'base64')).width, 16);
});

test('the agentServer switch starts and stops the server', async () => {
  const l = await launch({ binary: HOST });
  assert.equal(existsSync(l.file), false);
  await saveAgentServer(l.app, true);
  assert.ok(existsSync(l.file));
  const first = discovery(l.file);
  assert.equal((await get(first, '/health')).status, 200);
  await saveAgentServer(l.app, false);
  assert.equal(existsSync(l.file), false); // at once, within the command
  await saveAgentServer(l.app, true);
  const second = discovery(l.file);
  assert.notEqual(second.token, first.token);
  assert.equal((await get(second, '/health')).status, 200);
  await saveAgentServer(l.app, false);
});

test('with "--agent" switching the setting off leaves the server running', async () => {
  const l = await launch({ binary: HOST, args: ['--agent'] });
  await waitFor('the discovery file', () => existsSync(l.file));
  const d = discovery(l.file);
  await saveAgentServer(l.app, true);
  await saveAgentServer(l.app, false);
  assert.ok(existsSync(l.file));
  assert.deepEqual(discovery(l.file), d);
  assert.equal((await get(d, '/health')).status, 200);
});
