// The path a coding client takes every day: the launcher is closed, and the
// client starts every registered gearloft-mcp at once, with the official
// MCP client library and only the environment it passes by default.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readlinkSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';
import { tempDir, waitFor, sleep, BIN, BUILD } from '../app/lib.mjs';

const BRIDGE = join(BUILD, 'gearloft-mcp');
const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

// A home folder whose launcher has agent access on (or off) but is not running.
function closedLauncherHome({ agentServer = true } = {}) {
  const home = tempDir('gearloft-autostart-');
  const data = join(home, '.local', 'share', 'Gearloft');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'settings.json'), JSON.stringify({
    updateLauncherOnStart: false, updateToolsOnStart: false, closeOnLaunch: false, agentServer,
  }));
  cleanups.push(async () => {
    for (const pid of launchersOf(home)) {
      try { process.kill(pid, 'SIGKILL'); } catch {}
    }
    await sleep(200);
    rmSync(home, { recursive: true, force: true });
  });
  return { home, data, agent: join(data, 'agent') };
}

// Launcher processes whose HOME is `home`.
function launchersOf(home) {
  const pids = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) !== BIN) continue;
      const env = readFileSync(`/proc/${name}/environ`, 'utf8').split('\0');
      if (env.includes(`HOME=${home}`)) pids.push(Number(name));
    } catch {}
  }
  return pids;
}

function transport(home, extraEnv = {}) {
  return new StdioClientTransport({
    command: BRIDGE,
    args: ['--tool', 'gearloft', '--autostart'],
    env: { ...getDefaultEnvironment(), HOME: home, ...extraEnv },
    stderr: 'ignore',
  });
}

async function connect(t) {
  const client = new Client({ name: 'gearloft-autostart-tests', version: '1.0.0' });
  await client.connect(t);
  cleanups.push(() => client.close());
  return client;
}

// What a process's standard streams and other descriptors point at.
function descriptors(pid) {
  const out = {};
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try { out[fd] = readlinkSync(`/proc/${pid}/fd/${fd}`); } catch {}
  }
  return out;
}

test('bridges started together start one launcher, detached from the client', async () => {
  const { home, agent } = closedLauncherHome();
  const ts = [0, 1, 2, 3].map(() => transport(home, { DISPLAY: process.env.DISPLAY }));
  const clients = await Promise.all(ts.map((t) => connect(t)));
  const lists = await Promise.all(clients.map((c) => c.listTools(undefined, { timeout: 90000 })));
  for (const l of lists) assert.equal(l.tools.length, 10, JSON.stringify(l.tools.map((x) => x.name)));
  const launchers = launchersOf(home);
  assert.equal(launchers.length, 1, `launchers: ${launchers.join(', ')}`);
  const record = JSON.parse(readFileSync(join(agent, 'gearloft.json'), 'utf8'));
  assert.equal(record.pid, launchers[0]);

  // Nothing of the clients' pipes (sockets, as node makes them) reaches the launcher: stdin and stdout are
  // the null device, stderr its log in the agent folder.
  const fds = descriptors(launchers[0]);
  assert.equal(fds['0'], '/dev/null');
  assert.equal(fds['1'], '/dev/null');
  assert.equal(fds['2'], join(agent, 'launcher.log'));
  const clientPipes = new Set();
  for (const t of ts) {
    const f = descriptors(t.pid);
    for (const fd of ['0', '1', '2']) if (/^(pipe|socket):/.test(f[fd] ?? '')) clientPipes.add(f[fd]);
  }
  assert.ok(clientPipes.size > 0);
  for (const [fd, target] of Object.entries(fds)) assert.ok(!clientPipes.has(target), `fd ${fd} is ${target}`);

  // The launcher outlives the clients that started it.
  await Promise.all(clients.map((c) => c.close()));
  await sleep(500);
  assert.deepEqual(launchersOf(home), launchers);
  // A client that comes later finds it instead of starting another.
  const laterTransport = transport(home, { DISPLAY: process.env.DISPLAY });
  const later = await connect(laterTransport);
  const r = await later.callTool({ name: 'agent_status', arguments: {} });
  assert.notEqual(r.isError, true, JSON.stringify(r));
  assert.deepEqual(launchersOf(home), launchers);
  if (!process.env.GEARLOFT_DEMO_CHANNEL) return;

  // A tool the launcher starts for a client outlives that client too, and
  // none of its streams is the client's.
  const installed = await later.callTool({ name: 'tool_install', arguments: { id: 'fabricor' } }, undefined,
    { timeout: 300000 });
  assert.notEqual(installed.isError, true, JSON.stringify(installed));
  const launched = await later.callTool({ name: 'tool_launch', arguments: { id: 'fabricor', background: true } },
    undefined, { timeout: 120000 });
  assert.notEqual(launched.isError, true, JSON.stringify(launched));
  const toolExe = join(home, '.local', 'share', 'Gearloft', 'tools', 'fabricor', 'Fabricor.exe');
  const toolPids = () => readdirSync('/proc').filter((n) => /^\d+$/.test(n)).filter((n) => {
    try { return readlinkSync(`/proc/${n}/exe`) === toolExe; } catch { return false; }
  });
  await waitFor('the tool', () => toolPids().length === 1);
  const [toolPid] = toolPids();
  cleanups.push(() => { try { process.kill(Number(toolPid), 'SIGKILL'); } catch {} });
  const laterPipes = Object.values(descriptors(laterTransport.pid)).filter((x) => /^(pipe|socket):/.test(x));
  await later.close();
  await sleep(1000);
  assert.deepEqual(toolPids(), [toolPid]);
  const toolFds = descriptors(toolPid);
  assert.equal(toolFds['0'], '/dev/null');
  for (const target of Object.values(toolFds)) assert.ok(!laterPipes.includes(target), target);
});

test('without a display the launcher cannot start, and the client hears why at once', async () => {
  const { home, agent } = closedLauncherHome();
  const client = await connect(transport(home));  // no DISPLAY, as Codex starts a server by default
  const started = Date.now();
  await assert.rejects(client.listTools(undefined, { timeout: 60000 }), (e) => {
    assert.match(e.message, /ended \(exit code \d+\) before its agent server started/);
    assert.match(e.message, /display/i);
    return true;
  });
  // Well before the thirty seconds a silent start is given.
  assert.ok(Date.now() - started < 15000, `${Date.now() - started} ms`);
  assert.ok(existsSync(join(agent, 'launcher.log')));
  assert.deepEqual(launchersOf(home), []);
});

test('a launcher running without its agent server takes over the start a bridge makes', async () => {
  const { home, data, agent } = closedLauncherHome({ agentServer: false });
  // The user's launcher, started by hand with agent access off.
  const user = spawn(BIN, [], {
    env: { PATH: process.env.PATH, HOME: home, DISPLAY: process.env.DISPLAY, GSETTINGS_BACKEND: 'memory' },
    stdio: 'ignore',
  });
  const record = join(data, 'instance', 'gearloft.json');
  await waitFor('the launcher', () => existsSync(record) && JSON.parse(readFileSync(record, 'utf8')).pid === user.pid,
    30000);
  assert.equal(existsSync(join(agent, 'gearloft.json')), false);

  // A client that passes GEARLOFT_AGENT=1 on: the launcher the bridge starts
  // hands that over and ends with 0, and the bridge waits on for the agent
  // server the running launcher opens.
  const client = await connect(transport(home, { DISPLAY: process.env.DISPLAY, GEARLOFT_AGENT: '1' }));
  const list = await client.listTools(undefined, { timeout: 60000 });
  assert.equal(list.tools.length, 10);
  assert.deepEqual(launchersOf(home), [user.pid]);
  assert.equal(JSON.parse(readFileSync(join(agent, 'gearloft.json'), 'utf8')).pid, user.pid);
  const status = await client.callTool({ name: 'agent_status', arguments: {} });
  assert.notEqual(status.isError, true, JSON.stringify(status));
  assert.equal(status.structuredContent.consent, 'env');
  assert.match(readFileSync(join(agent, 'launcher.log'), 'utf8'), /handed over/);
});
