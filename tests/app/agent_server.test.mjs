// The agent server in the real program: the launcher with its real tools,
// driven end to end against the demo channel, and the test host (the same
// program with probe handlers) for the lifecycle: discovery file, /health,
// the agentServer switch, "--agent", and /screenshot of the real window.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import { startLauncher, tempDir, waitFor, BUILD, processesOf, dataWithSampler, removeDir } from './lib.mjs';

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
    removeDir(dataDir);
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

// How many colours a PNG of readPng shows (every third pixel of every third row).
function colourCount(png) {
  const colours = new Set();
  const row = png.width * 3 + 1;
  for (let y = 0; y < png.height; y += 3)
    for (let x = 0; x < png.width; x += 3) colours.add(png.raw.readUIntBE(y * row + 1 + x * 3, 3));
  return colours.size;
}

// The pct of the first `count` progress events of GET /events?since=0, read
// from the open stream (which does not end by itself); the stream is then closed.
async function progressFromStream(d, count) {
  const abort = new AbortController();
  const guard = setTimeout(() => abort.abort(), 30000);
  try {
    const res = await fetch(`http://127.0.0.1:${d.port}/events?since=0`, {
      headers: { Authorization: `Bearer ${d.token}` },
      signal: abort.signal,
    });
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/event-stream');
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let pending = '';
    const pcts = [];
    while (pcts.length < count) {
      const { value, done } = await reader.read();
      if (done) break;
      pending += decoder.decode(value, { stream: true });
      let end;
      while ((end = pending.indexOf('\n\n')) >= 0) {
        const frame = pending.slice(0, end);
        pending = pending.slice(end + 2);
        if (!frame.startsWith('data: ')) continue;
        const event = JSON.parse(frame.slice(6));
        if (event.kind === 'progress') pcts.push(event.pct);
      }
    }
    abort.abort();
    return pcts.slice(0, count);
  } finally {
    clearTimeout(guard);
  }
}

async function call(d, tool, args = {}, port = d.port, token = d.token) {
  const res = await fetch(`http://127.0.0.1:${port}/call`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: `${tool}-${Date.now()}-${Math.random()}`, tool, args }),
  });
  assert.equal(res.status, 200);
  return res.json();
}

test('the launcher starts its own server with its ten tools under GEARLOFT_AGENT=1', async () => {
  const l = await launch({ binary: process.env.GEARLOFT_BIN, env: { GEARLOFT_AGENT: '1' } });
  await waitFor('the discovery file', () => existsSync(l.file));
  const d = discovery(l.file);
  assert.deepEqual(processesOf(process.env.GEARLOFT_BIN), [d.pid]);
  const describe = await get(d, '/describe');
  assert.equal(describe.body.tools.length, 10);
  const status = await call(d, 'agent.status');
  assert.equal(status.ok, true, JSON.stringify(status));
  assert.equal(status.content[0].text, 'Agent access is off, consent from env.');
  assert.deepEqual(status.structured.running, { port: d.port, pid: d.pid });
  assert.deepEqual(status.structured.handshakes, [{ tool: 'gearloft', live: true, port: d.port, pid: d.pid }]);
});

test('an agent installs, launches, drives, quits and uninstalls a suite tool over HTTP',
  { skip: process.env.GEARLOFT_DEMO_CHANNEL !== '1' && 'no demo channel' }, async () => {
  const l = await launch({ binary: process.env.GEARLOFT_BIN, args: ['--agent'] });
  await waitFor('the discovery file', () => existsSync(l.file));
  const d = discovery(l.file);
  const exe = join(l.dataDir, 'tools', 'liverant', 'Liverant.exe');
  cleanups.push(() => { for (const pid of processesOf(exe)) try { process.kill(pid, 'SIGKILL'); } catch {} });

  const list = await call(d, 'catalog.list');
  assert.ok(list.structured.tools.some((t) => t.id === 'liverant'), JSON.stringify(list));
  const installed = await call(d, 'tool.install', { id: 'liverant' });
  assert.equal(installed.ok, true, JSON.stringify(installed));
  assert.equal(installed.content[0].text, 'Installed liverant 0.9.2.');
  assert.ok(existsSync(exe));

  const launched = await call(d, 'tool.launch', { id: 'liverant', agent: true, background: true });
  assert.equal(launched.ok, true, JSON.stringify(launched));
  const { port, pid } = launched.structured;
  assert.equal(launched.structured.background, true);
  const toolFile = join(l.agentDir, 'liverant.json');
  const own = discovery(toolFile);
  assert.equal(own.port, port);
  assert.deepEqual(processesOf(exe), [pid]);

  // The tool's own server, driven with its own token.
  const tool = { port, token: own.token };
  const described = await get(tool, '/describe');
  assert.deepEqual(described.body.tools.map((t) => t.name), ['sample.echo', 'sample.work']);
  const echo = await call(tool, 'sample.echo', { text: 'hello' });
  assert.deepEqual(echo, { ok: true, content: [{ type: 'text', text: 'hello' }], structured: { text: 'hello' } });
  const work = await call(tool, 'sample.work', { steps: 4, stepMs: 5 });
  assert.equal(work.content[0].text, 'Did 4 steps.');
  // The tool's event stream stays open as the launcher's does: read its
  // frames until the finished call's four progress events have come.
  const pcts = await progressFromStream(tool, 4);
  assert.deepEqual(pcts, [25, 50, 75, 100]);

  const status = await call(d, 'tool.status', { id: 'liverant' });
  assert.equal(status.structured.tools[0].agentReachable, true, JSON.stringify(status));
  assert.equal(status.structured.tools[0].agentPort, port);
  assert.equal(status.structured.tools[0].runningPid, pid);

  const quit = await call(d, 'tool.quit', { id: 'liverant' });
  assert.equal(quit.ok, true, JSON.stringify(quit));
  assert.equal(existsSync(toolFile), false);
  await waitFor('the tool to end', () => processesOf(exe).length === 0, 20000);

  const removed = await call(d, 'tool.uninstall', { id: 'liverant', confirm: true });
  assert.equal(removed.ok, true, JSON.stringify(removed));
  assert.equal(existsSync(join(l.dataDir, 'tools', 'liverant')), false);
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

test('/screenshot draws the page while the launcher hides for a running tool', async () => {
  const dataDir = tempDir();
  dataWithSampler(dataDir, ['--background', '--exit-after-ms', '8000']);
  const l = await launch({ binary: process.env.GEARLOFT_BIN, env: { GEARLOFT_AGENT: '1', GEARLOFT_DATA_DIR: dataDir } });
  await waitFor('the discovery file', () => existsSync(l.file));
  const d = discovery(l.file);
  let visible;
  await waitFor('a drawn page', async () => {
    visible = readPng(Buffer.from((await get(d, '/screenshot')).body.data, 'base64'));
    return colourCount(visible) > 10;
  });
  // Other tests' launchers may still be open: this one's windows go by its pid.
  const shown = () => {
    try {
      return execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(d.pid)], { encoding: 'utf8' }).trim() !== '';
    } catch {
      return false; // xdotool answers 1 when nothing matches
    }
  };
  await waitFor('the launcher window', shown);
  assert.deepEqual(await l.app.invoke('launch_tool', { id: 'sampler' }), { ok: true, value: null });
  await waitFor('the window to hide', () => !shown(), 5000, 20);
  const shot = await get(d, '/screenshot');
  assert.equal(shot.status, 200, JSON.stringify(shot.body));
  const png = readPng(Buffer.from(shot.body.data, 'base64'));
  // The page as it is drawn while shown: the same size, not a blank.
  assert.deepEqual([png.width, png.height], [visible.width, visible.height]);
  assert.ok(colourCount(png) > 10, 'the page, not a blank');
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
