// A user's round trip in the real launcher against a local channel: boot to
// the library, install a tool with visible progress, launch it, uninstall it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';
import { startLauncher, tempDir, waitFor, processesOf, removeDir } from './lib.mjs';

const hasChannel = process.env.GEARLOFT_DEMO_CHANNEL === '1';
let app;
let dataDir;


before(async () => {
  dataDir = tempDir();
  app = await startLauncher({ env: { GEARLOFT_DATA_DIR: dataDir } });
});

after(async () => {
  const exe = join(dataDir, 'tools', 'fabricor', 'Fabricor.exe');
  for (const pid of processesOf(exe)) {
    try { process.kill(pid, 'SIGKILL'); } catch {}
  }
  await app?.quit();
  removeDir(dataDir);
});

test('boots to the library', { skip: !hasChannel && 'no demo channel' }, async () => {
  await waitFor('the end of boot', () => app.run("return document.documentElement.dataset.booted === '1';"), 60000);
  const states = await app.run(
    "return Object.fromEntries([...document.querySelectorAll('[data-tool]')].map((t) => [t.dataset.tool, t.dataset.state]));",
  );
  assert.equal(states.fabricor, 'not-installed', JSON.stringify(states));
  assert.equal(states.roomscope, 'coming-soon', JSON.stringify(states));
});

test('installs with visible progress, launches and uninstalls', { skip: !hasChannel && 'no demo channel' }, async () => {
  // Record every progress event and whether the tile ever showed its progress row.
  await app.run(`
    window.__phases = [];
    window.gearloft.listen('install-progress', (e) => window.__phases.push(e.payload.phase));
    window.__sawProgress = false;
    new MutationObserver(() => {
      if (document.querySelector('[data-tool="fabricor"] .foot.progress')) window.__sawProgress = true;
    }).observe(document.body, { subtree: true, childList: true });
  `);
  await app.clickX("//*[@data-tool='fabricor']//button[normalize-space()='Install']");
  await waitFor('the installed state', () =>
    app.run("return document.querySelector('[data-tool=\"fabricor\"]').dataset.state === 'installed';"), 60000);
  const phases = await app.run('return window.__phases;');
  assert.deepEqual([...new Set(phases)], ['queued', 'downloading', 'verifying', 'extracting', 'finalizing', 'done']);
  assert.equal(await app.run('return window.__sawProgress;'), true);
  const exe = join(dataDir, 'tools', 'fabricor', 'Fabricor.exe');
  assert.ok(existsSync(exe));
  const registry = JSON.parse(readFileSync(join(dataDir, 'installed.json'), 'utf8'));
  assert.equal(registry.tools.fabricor.version, '1.0.0');
  assert.equal(registry.tools.fabricor.path, join(dataDir, 'tools', 'fabricor'));

  await app.clickX("//*[@data-tool='fabricor']//button[normalize-space()='Launch']");
  const [pid] = await waitFor('the started tool', () => {
    const p = processesOf(exe);
    return p.length ? p : null;
  }, 20000);
  const cwd = readlinkSync(`/proc/${pid}/cwd`);
  assert.equal(cwd, join(dataDir, 'tools', 'fabricor'));
  const env = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
  assert.ok(env.includes('GEARLOFT_LAUNCHED=1'));
  process.kill(pid, 'SIGTERM');
  await waitFor('the tool to end', () => processesOf(exe).length === 0, 20000);

  await app.click("[data-tool='fabricor']");
  await app.clickX("//button[normalize-space()='Uninstall']");
  // The dialog opens once the page has asked afresh which tools run: the
  // tool ended a moment ago, so it is offered as one that no longer runs.
  const dialog = await waitFor('the confirmation', () => app.run("return document.querySelector('[role=dialog]')?.innerText ?? '';"));
  assert.doesNotMatch(dialog, /is running/);
  await app.clickX("//*[@role='dialog']//button[normalize-space()='Uninstall']");
  await waitFor('the folder to go', () => !existsSync(join(dataDir, 'tools', 'fabricor')), 20000);
  await waitFor('the record to go', () =>
    Object.keys(JSON.parse(readFileSync(join(dataDir, 'installed.json'), 'utf8')).tools).length === 0, 10000);
  // The tool page stays open and its details now show no installed version.
  await waitFor('the page to show it as not installed', () =>
    app.run(`const dt = [...document.querySelectorAll('dt')].find((d) => d.textContent === 'Installed');
             return dt?.nextElementSibling?.textContent === '-';`), 10000);
});
