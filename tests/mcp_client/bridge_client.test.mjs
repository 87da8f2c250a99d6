// gearloft-mcp driven by the official MCP client library, started exactly
// as the launcher registers it in ".claude.json" (command and args), with
// the environment the library passes by default (HOME pointed at the test's
// own home folder, DISPLAY for a launcher the bridge starts).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';
import { CallToolResultSchema } from '@modelcontextprotocol/sdk/types.js';
import { startLauncher, tempDir, waitFor, sleep, BUILD, processesOf } from '../app/lib.mjs';

const HOST = join(BUILD, 'gearloft-agent-test-host');
const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

// A launcher in a home folder of its own, its data in the default place
// there, agent access switched on from the page's settings command.
async function launcherWithAgentAccess(binary) {
  const home = tempDir('gearloft-mcp-home-');
  writeFileSync(join(home, '.claude.json'), '{}', { mode: 0o600 });
  const env = { HOME: home, XDG_DATA_HOME: '', GEARLOFT_DATA_DIR: '', GEARLOFT_AGENT_DIR: '',
                CLAUDE_CONFIG_DIR: '', GEARLOFT_MCP_EXE: '' };
  const app = await startLauncher({ binary, env });
  cleanups.push(async () => {
    await app.quit();
    rmSync(home, { recursive: true, force: true });
  });
  await waitFor('the page', () => app.run('return !!window.gearloft;'));
  const saved = await app.invoke('save_settings', {
    settings: { updateLauncherOnStart: false, updateToolsOnStart: false, closeOnLaunch: false, agentServer: true },
  });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  const claude = JSON.parse(readFileSync(join(home, '.claude.json'), 'utf8'));
  const entry = claude.mcpServers?.gearloft;
  assert.ok(entry, `no gearloft entry in .claude.json: ${JSON.stringify(claude)}`);
  assert.equal(entry.command, join(BUILD, 'gearloft-mcp'));
  assert.deepEqual(entry.args, ['--tool', 'gearloft', '--autostart']);
  const discovery = join(home, '.local', 'share', 'Gearloft', 'agent', 'gearloft.json');
  return { app, home, claude, discovery };
}

async function connect(entry, home) {
  const transport = new StdioClientTransport({
    command: entry.command,
    args: entry.args,
    env: { ...getDefaultEnvironment(), HOME: home, DISPLAY: process.env.DISPLAY ?? '' },
    stderr: 'inherit',
  });
  const client = new Client({ name: 'gearloft-tests', version: '1.0.0' });
  await client.connect(transport);
  cleanups.push(() => client.close());
  return client;
}

// The launcher's ten tools as the bridge names them for the clients.
const TEN = ['catalog_list', 'catalog_refresh', 'tool_status', 'tool_install', 'tool_update', 'tool_uninstall',
  'tool_launch', 'tool_quit', 'agent_enable', 'agent_status'];

test('the registered command serves the test host\'s ten tools to the official client', async () => {
  const l = await launcherWithAgentAccess(HOST);
  await waitFor('the discovery file', () => existsSync(l.discovery));
  const client = await connect(l.claude.mcpServers.gearloft, l.home);
  assert.equal(client.getServerVersion()?.name, 'gearloft-mcp');
  assert.ok(client.getServerCapabilities()?.tools);
  const { tools } = await client.listTools();
  assert.equal(tools.length, 10);
  for (const t of tools) assert.match(t.name, /^[A-Za-z0-9_-]{1,64}$/);
  const names = tools.map((t) => t.name);
  assert.ok(names.includes('catalog_list'), names.join());
  // The host's probes echo which agent tool ran: the dotted name came back.
  const r = await client.request({ method: 'tools/call', params: { name: 'catalog_list', arguments: {} } },
    CallToolResultSchema);
  assert.notEqual(r.isError, true, JSON.stringify(r));
  assert.equal(r.structuredContent.probe, 'catalog.list');
  assert.match(r.content[0].text, /^probe catalog\.list mcp-/);
  await client.ping();
});

test('progress arrives while a call runs; after a cancellation nothing more comes and the work stops', async () => {
  const l = await launcherWithAgentAccess(HOST);
  await waitFor('the discovery file', () => existsSync(l.discovery));
  const client = await connect(l.claude.mcpServers.gearloft, l.home);
  const errors = [];
  client.onerror = (e) => errors.push(String(e));

  // The probe reports after each of its steps: the steps before the last
  // reach the client while the call still runs.
  const seen = [];
  const done = await client.callTool({ name: 'catalog_refresh', arguments: { steps: 5, stepMs: 100 } }, undefined,
    { onprogress: (p) => seen.push(p.progress) });
  assert.notEqual(done.isError, true, JSON.stringify(done));
  assert.ok(seen.length >= 3, `progress seen: ${JSON.stringify(seen)}`);
  for (let i = 1; i < seen.length; i++) assert.ok(seen[i] > seen[i - 1], JSON.stringify(seen));

  // Cancelled after its first progress: the client's request ends, no
  // notification for it follows, and the probe sees the cancellation.
  const ac = new AbortController();
  const progress = [];
  const pending = client.callTool({ name: 'catalog_refresh', arguments: { steps: 50, stepMs: 100 } }, undefined, {
    signal: ac.signal,
    onprogress: (p) => {
      progress.push(p.progress);
      if (progress.length === 1) ac.abort('enough');
    },
  });
  await assert.rejects(pending);
  const atAbort = progress.length;
  await sleep(1500);
  assert.equal(progress.length, atAbort);
  assert.deepEqual(errors.filter((e) => /progress/i.test(e)), []);
  await waitFor('the probe to stop on the cancellation', async () => {
    const r = await client.callTool({ name: 'catalog_list', arguments: { cancelled: true } });
    return r.structuredContent?.cancelled?.length === 1;
  }, 10000);
});

test('two hundred calls at once through one bridge all get an answer, none a bare 503', async () => {
  const l = await launcherWithAgentAccess(HOST);
  await waitFor('the discovery file', () => existsSync(l.discovery));
  const client = await connect(l.claude.mcpServers.gearloft, l.home);
  const results = await Promise.all(Array.from({ length: 200 }, (_, i) =>
    client.callTool({ name: 'catalog_list', arguments: { n: i } }, undefined, { timeout: 120000 })));
  const failed = results.filter((r) => r.isError);
  assert.deepEqual(failed.map((r) => r.content?.[0]?.text), []);
  // Each call came back with its own arguments.
  results.forEach((r, i) => assert.equal(r.structuredContent.args.n, i));
});

// The real launcher with agent access switched on and its server up.
async function realLauncher() {
  const l = await launcherWithAgentAccess(process.env.GEARLOFT_BIN);
  await waitFor('the launcher\'s discovery file', () => existsSync(l.discovery), 60000);
  return l;
}

test('the real launcher: ten tools, the catalog, and an install with progress before its result', async (t) => {
  const l = await realLauncher();
  const client = await connect(l.claude.mcpServers.gearloft, l.home);
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((x) => x.name).sort(), [...TEN].sort());
  const listing = await client.callTool({ name: 'catalog_list', arguments: {} });
  assert.notEqual(listing.isError, true, JSON.stringify(listing));
  if (!process.env.GEARLOFT_DEMO_CHANNEL) {
    t.diagnostic('no demo channel in this build: the install from gearloft-channel was not run');
    return;
  }
  const ids = (listing.structuredContent?.tools ?? []).map((x) => x.id);
  assert.ok(ids.includes('fabricor'), JSON.stringify(listing.structuredContent));
  const events = [];
  const result = await client.callTool({ name: 'tool_install', arguments: { id: 'fabricor' } }, undefined, {
    onprogress: (p) => events.push(p),
    timeout: 300000,
  });
  assert.notEqual(result.isError, true, JSON.stringify(result));
  assert.ok(events.length > 0, 'no progress notification arrived before the result');
  for (let i = 1; i < events.length; i++) assert.ok(events[i].progress > events[i - 1].progress);
});

test('the sample tool through --tool fabricor --autostart --background', async (t) => {
  const l = await realLauncher();
  // The tool started in the background is this test's to end.
  const toolExe = join(l.home, '.local', 'share', 'Gearloft', 'tools', 'fabricor', 'Fabricor.exe');
  cleanups.push(() => {
    for (const pid of processesOf(toolExe)) {
      try { process.kill(pid, 'SIGKILL'); } catch {}
    }
  });
  const client = await connect(l.claude.mcpServers.gearloft, l.home);
  const installed = await client.callTool({ name: 'tool_install', arguments: { id: 'fabricor' } }, undefined,
    { timeout: 300000 });
  assert.notEqual(installed.isError, true, JSON.stringify(installed));
  const claude = JSON.parse(readFileSync(join(l.home, '.claude.json'), 'utf8'));
  const entry = claude.mcpServers['gearloft-fabricor'];
  assert.deepEqual(entry.args, ['--tool', 'fabricor', '--autostart', '--background']);
  const tool = await connect(entry, l.home);
  const { tools } = await tool.listTools();
  const names = tools.map((x) => x.name);
  assert.ok(names.includes('sample_echo'), JSON.stringify(names));
  const answered = await tool.callTool({ name: 'sample_echo', arguments: { text: 'hello' } });
  assert.notEqual(answered.isError, true, JSON.stringify(answered));
  assert.match(JSON.stringify(answered.content), /hello/);
  assert.ok(existsSync(join(l.home, '.local', 'share', 'Gearloft', 'agent', 'fabricor.json')));
});
