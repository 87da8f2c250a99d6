// Agent access from the settings page of the real binary: the switch
// registers the MCP bridge in both clients' files, the page shows it, and
// switching off takes the launcher's keys out again, leaving the rest.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { lstatSync, mkdirSync, readFileSync, readlinkSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startLauncher, tempDir, waitFor, removeDir } from './lib.mjs';

let app;
let root;
let claudeFile;
let codexFile;
let bridge;

const claudeBefore = { theme: 'dark', mcpServers: { other: { command: 'other-server' } } };
const codexBefore = '# mine\nmodel = "o3"\n';

const readJson = (file) => JSON.parse(readFileSync(file, 'utf8'));
const switchState = () =>
  app.run("return document.querySelector('[role=switch][aria-label=\"Let AI agents drive my tools\"]').getAttribute('aria-checked');");
const agentsText = () => app.run("return document.querySelector('[aria-label=Agents]').textContent;");

// A call to the launcher's own agent server, as an agent makes it.
async function agentCall(tool, args) {
  const d = readJson(join(root, 'agent', 'gearloft.json'));
  const res = await fetch(`http://127.0.0.1:${d.port}/call`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${d.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: `${tool}-${Date.now()}`, tool, args }),
  });
  return res.json();
}
const agentSwitch = '//button[@role="switch"][@aria-label="Let AI agents drive my tools"]';

before(async () => {
  root = tempDir();
  const data = join(root, 'data');
  mkdirSync(data);
  writeFileSync(join(data, 'settings.json'), JSON.stringify({
    updateLauncherOnStart: false, updateToolsOnStart: false, closeOnLaunch: false, agentServer: false,
  }));
  mkdirSync(join(root, 'claude'));
  mkdirSync(join(root, 'codex'));
  claudeFile = join(root, 'claude', '.claude.json');
  codexFile = join(root, 'codex', 'config.toml');
  writeFileSync(claudeFile, JSON.stringify(claudeBefore), { mode: 0o600 });
  writeFileSync(codexFile, codexBefore);
  mkdirSync(join(root, 'bin'));
  bridge = join(root, 'bin', 'gearloft-mcp');
  writeFileSync(bridge, '#!/bin/sh\n', { mode: 0o755 });
  app = await startLauncher({
    env: {
      GEARLOFT_DATA_DIR: data,
      CLAUDE_CONFIG_DIR: join(root, 'claude'),
      CODEX_HOME: join(root, 'codex'),
      GEARLOFT_MCP_EXE: bridge,
      // The agent server runs from the start, so that an agent can move the switch.
      GEARLOFT_AGENT: '1',
      GEARLOFT_AGENT_DIR: join(root, 'agent'),
    },
  });
  await waitFor('the page to boot', () => app.run("return document.documentElement.dataset.booted === '1';"));
});

after(async () => {
  await app?.quit();
  removeDir(root);
});

test('switching agent access on registers the bridge and the page shows it', async () => {
  await app.clickX('//nav//button[normalize-space()="Settings"]');
  await waitFor('the settings page', () => app.run("return !!document.querySelector('h1') && document.querySelector('h1').textContent === 'Settings';"));
  await app.clickX(agentSwitch);

  // The launcher writes one client's file after the other: wait for both.
  await waitFor('the Claude Code entry', () => readJson(claudeFile).mcpServers.gearloft);
  await waitFor('the Codex table', () => readFileSync(codexFile, 'utf8').includes('[mcp_servers.gearloft]'));
  const claude = readJson(claudeFile);
  assert.deepEqual(claude.mcpServers.gearloft, { command: bridge, args: ['--tool', 'gearloft', '--autostart'], type: 'stdio' });
  assert.deepEqual(claude.mcpServers.other, claudeBefore.mcpServers.other);
  assert.equal(claude.theme, 'dark');
  assert.equal(statSync(claudeFile).mode & 0o777, 0o600, 'the private file stays private');
  assert.equal(
    readFileSync(codexFile, 'utf8'),
    `${codexBefore}\n[mcp_servers.gearloft]\ncommand = "${bridge}"\nargs = ["--tool", "gearloft", "--autostart"]\n` +
      'env_vars = ["DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"]\n',
  );

  // The page: switch on, registered with both clients, and the title-bar pill
  // exactly while the native state says the agent server runs.
  const page = await waitFor('the registered line', () =>
    app.run(`
      const sw = document.querySelector('[role=switch][aria-label="Let AI agents drive my tools"]');
      const agents = document.querySelector('[aria-label=Agents]');
      if (!agents.textContent.includes('Registered with Claude Code (${claudeFile}) and Codex (${codexFile}).')) return null;
      const pill = document.querySelector('.agent-pill');
      return { checked: sw.getAttribute('aria-checked'), pill: pill ? pill.textContent : null };
    `),
  );
  assert.equal(page.checked, 'true');
  const state = await app.invoke('agent_state', {});
  assert.equal(state.ok, true, JSON.stringify(state));
  assert.equal(state.value.enabled, true);
  assert.equal(state.value.consent, 'settings');
  assert.deepEqual(state.value.clients, ['Claude Code', 'Codex']);
  assert.equal(state.value.lastError, '');
  assert.equal(page.pill, state.value.running ? `Agent ${state.value.port}` : null);
});

test('switching it off removes the keys and leaves everything else', async () => {
  await app.clickX(agentSwitch);
  await waitFor('the Codex table to go', () => readFileSync(codexFile, 'utf8') === codexBefore);
  await waitFor('the Claude Code entry to go', () => !readJson(claudeFile).mcpServers.gearloft);
  assert.deepEqual(readJson(claudeFile), claudeBefore);
  assert.equal(readFileSync(codexFile, 'utf8'), codexBefore);
  const state = await app.invoke('agent_state', {});
  assert.equal(state.value.enabled, false);
  assert.deepEqual(state.value.clients, []);
  const registered = await app.run("return document.querySelector('[aria-label=Agents]').textContent.includes('Registered with');");
  assert.equal(registered, false);
});

test('a client file the launcher refuses to change shows its error under the switch', async () => {
  // A trailing comma: not JSON the launcher may rewrite.
  writeFileSync(claudeFile, '{"mcpServers": {},}');
  await app.clickX(agentSwitch);
  const shown = await waitFor('the error under the switch', () =>
    app.run("const e = document.querySelector('[aria-label=Agents] .desc.error'); return e ? e.textContent : null;"),
  );
  assert.ok(shown.includes('.claude.json'), shown);
  const state = await app.invoke('agent_state', {});
  assert.equal(state.value.lastError, shown, 'the page asks later and still gets it');
  assert.equal(readFileSync(claudeFile, 'utf8'), '{"mcpServers": {},}', 'the refused file is left as it was');
  // Mended and switched off: the error goes with the next change.
  writeFileSync(claudeFile, JSON.stringify(claudeBefore));
  await app.clickX(agentSwitch);
  await waitFor('the error to go', async () =>
    (await app.run("return document.querySelectorAll('[aria-label=Agents] .desc.error').length;")) === 0,
  );
  assert.equal(await switchState(), 'false');
});

test("an agent's agent.enable moves the switch on the page without a reload", async () => {
  assert.equal(await switchState(), 'false');
  const on = await agentCall('agent.enable', { enabled: true });
  assert.equal(on.ok, true, JSON.stringify(on));
  await waitFor('the switch on', async () => (await switchState()) === 'true');
  await waitFor('the registered line', async () => (await agentsText()).includes('Registered with Claude Code'));
  const off = await agentCall('agent.enable', { enabled: false });
  assert.equal(off.ok, true, JSON.stringify(off));
  await waitFor('the switch off', async () => (await switchState()) === 'false');
  assert.equal((await agentsText()).includes('Registered with'), false);
  assert.deepEqual(readJson(claudeFile), claudeBefore);
});

test('a client file kept as a link stays a link, and the client still reads it', async () => {
  assert.equal(await switchState(), 'false');
  // The user keeps the file in a dotfiles folder and links it into place.
  const kept = join(root, 'dotfiles', 'claude.json');
  mkdirSync(join(root, 'dotfiles'));
  writeFileSync(kept, JSON.stringify(claudeBefore), { mode: 0o600 });
  rmSync(claudeFile);
  symlinkSync(kept, claudeFile);
  await app.clickX(agentSwitch);
  await waitFor('the entry in the linked file', () => readJson(kept).mcpServers.gearloft);
  assert.ok(lstatSync(claudeFile).isSymbolicLink(), 'still a link');
  assert.equal(readlinkSync(claudeFile), kept);
  assert.deepEqual(readJson(kept).mcpServers.other, claudeBefore.mcpServers.other);
  // The client itself lists the launcher's entry through the link.
  const claude = join(import.meta.dirname, '..', 'mcp_client', 'node_modules', '.bin', 'claude');
  const listed = execFileSync(claude, ['mcp', 'list'], {
    encoding: 'utf8',
    timeout: 60000,
    env: {
      ...process.env,
      CLAUDE_CONFIG_DIR: join(root, 'claude'),
      HOME: join(root, 'home'),
      DISABLE_TELEMETRY: '1',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    },
  });
  assert.match(listed, new RegExp(`gearloft: ${bridge.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} --tool gearloft --autostart`));
  assert.ok(lstatSync(claudeFile).isSymbolicLink(), 'still a link after the client read it');
  await app.clickX(agentSwitch);
  await waitFor('the entry gone from the linked file', () => !readJson(kept).mcpServers.gearloft);
  assert.ok(lstatSync(claudeFile).isSymbolicLink());
});
