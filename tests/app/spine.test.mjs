// The shell of the real binary: page from memory, content policy, bridge,
// argument errors and the grow animation, checked through the window manager.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, existsSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { startLauncher, tempDir, waitFor, launcherWindowId, windowGeometry, windowProps, isolatedBinary, removeDir } from './lib.mjs';

let app;
let dataDir;
let copy;

before(async () => {
  dataDir = tempDir();
  copy = isolatedBinary();
  for (const name of ['GEARLOFT-MCP.OLD-1', 'gearloft-mcp.old-7', 'gearloft-mcp']) writeFileSync(join(copy.dir, name), 'x');
  app = await startLauncher({ env: { GEARLOFT_DATA_DIR: dataDir }, binary: copy.bin });
});

after(async () => {
  await app?.quit();
  copy?.cleanup();
  removeDir(dataDir);
});

test('the page is served from memory by the launcher', async () => {
  const href = await app.run('return location.href;');
  assert.equal(href, 'gearloft://app/index.html');
  const title = await app.run('return document.title;');
  assert.equal(title, 'Gearloft');
  // The script and its stylesheet come from the same origin.
  const scripts = await app.run("return [...document.scripts].map((s) => s.src);");
  assert.ok(scripts.length >= 1 && scripts.every((s) => s.startsWith('gearloft://app/')), String(scripts));
});

test('a deeply nested message is answered and the bridge keeps working', async () => {
  // 100,000 nested lists in the arguments, posted straight to the handler.
  const outcome = await app.run(`
    const depth = 100000;
    const text = '{"cmd":"launcher_state","args":{"junk":' + '['.repeat(depth) + ']'.repeat(depth) + '}}';
    try {
      await window.webkit.messageHandlers.gl.postMessage(text);
      return 'answered';
    } catch (e) {
      return 'refused: ' + (e && e.message ? e.message : String(e));
    }
  `);
  assert.ok(outcome === 'answered' || outcome.startsWith('refused: '), outcome);
  const r = await app.invoke('launcher_state', {});
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.equal(r.value.rootDir, dataDir);
});

test('an inline script is refused by the content security policy', async () => {
  const outcome = await app.run(`
    let violated = false;
    document.addEventListener('securitypolicyviolation', () => (violated = true));
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(s);
    await new Promise((r) => setTimeout(r, 200));
    return { ran: window.__inlineRan === true, violated };
  `);
  assert.deepEqual(outcome, { ran: false, violated: true });
  const evalBlocked = await app.run("try { eval('1'); return false; } catch (e) { return true; }");
  assert.equal(evalBlocked, true);
});

test('launcher_state round-trips and names the data folder from the environment', async () => {
  const r = await app.invoke('launcher_state', {});
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.equal(r.value.rootDir, dataDir);
  assert.equal(r.value.toolsDir, dataDir + '/tools');
  assert.equal(r.value.version, '0.4.4');
  assert.deepEqual(r.value.settings, {
    updateLauncherOnStart: true,
    updateToolsOnStart: true,
    closeOnLaunch: false,
    agentServer: false,
  });
  const saved = await app.invoke('save_settings', {
    settings: { updateLauncherOnStart: false, updateToolsOnStart: true, closeOnLaunch: true },
  });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  assert.deepEqual(saved.value, { updateLauncherOnStart: false, updateToolsOnStart: true, closeOnLaunch: true, agentServer: false });
});

test('a command with a wrong argument fails with the argument error before it runs', async () => {
  const cases = [
    ['save_settings', { settings: 'yes' }, 'invalid argument `settings` for command `save_settings`: expected an object, found a string'],
    ['save_settings', { settings: { updateLauncherOnStart: true, updateToolsOnStart: true } },
      'invalid argument `settings` for command `save_settings`: missing field `closeOnLaunch`'],
    ['expand_window', { width: '1120', height: 760, minWidth: 900, minHeight: 620 },
      'invalid argument `width` for command `expand_window`: expected a number, found a string'],
    ['no_such_command', {}, 'command no_such_command not found'],
    // The shell's own operations are checked the same way, on the UI thread.
    ['shell:dialog_open', { title: 5 },
      'invalid argument `title` for command `shell:dialog_open`: expected a string, found an integer'],
    ['shell:dialog_open', { title: 'Find', filters: [{ name: 'Program', extensions: 'exe' }] },
      'invalid argument `filters` for command `shell:dialog_open`: `filters[0].extensions` must be a list, found a string'],
    ['shell:window_hide', 5, 'invalid arguments for command `shell:window_hide`: expected an object, found an integer'],
  ];
  for (const [cmd, args, error] of cases) {
    const r = await app.invoke(cmd, args);
    assert.deepEqual(r, { ok: false, error }, cmd);
  }
  // The failed save changed nothing, and the launcher is still there to say so.
  const state = await app.invoke('launcher_state', {});
  assert.equal(state.value.settings.closeOnLaunch, true);
});

test('after expand_window the window is 1120x760, not on top, with a 900x620 minimum', async () => {
  const r = await app.invoke('expand_window', { width: 1120, height: 760, minWidth: 900, minHeight: 620 });
  assert.equal(r.ok, true, JSON.stringify(r));
  const id = await waitFor('the launcher window', () => launcherWindowId());
  const geo = await waitFor('the final size', () => {
    const g = windowGeometry(id);
    return g.width === 1120 && g.height === 760 ? g : null;
  }, 10000);
  assert.equal(geo.width, 1120);
  const props = windowProps(id);
  assert.match(props, /program specified minimum size: 900 by 620/);
  assert.doesNotMatch(props, /_NET_WM_STATE_ABOVE/);
  assert.match(props, /_MOTIF_WM_HINTS/); // no system frame
  // Centred on the 1600x1000 screen of the test display.
  assert.ok(Math.abs(geo.x - (1600 - 1120) / 2) <= 1 && Math.abs(geo.y - (1000 - 760) / 2) <= 1, JSON.stringify(geo));
});

test('start-up removes leftover bridge copies beside the executable and keeps the bridge', async () => {
  await waitFor('the sweep', () => !existsSync(join(copy.dir, 'GEARLOFT-MCP.OLD-1')));
  assert.equal(existsSync(join(copy.dir, 'gearloft-mcp.old-7')), false);
  assert.equal(existsSync(join(copy.dir, 'gearloft-mcp')), true);
});

test('a shell that cannot start says why on standard error and exits non-zero', () => {
  const r = spawnSync(copy.bin, [], { env: { ...process.env, DISPLAY: ':9999', WAYLAND_DISPLAY: '' }, encoding: 'utf8', timeout: 20000 });
  assert.notEqual(r.status, 0);
  assert.match(r.stderr, /^error while running the launcher: /m);
});
