// With closeOnLaunch on, launching a tool hides the launcher window, and the
// window comes back with the focus when the tool's process ends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startLauncher, tempDir, waitFor, launcherWindowId, dataWithSampler, mapState, activeWindow, removeDir } from './lib.mjs';

let app;
let dataDir;


before(async () => {
  dataDir = tempDir();
  dataWithSampler(dataDir, ['--background', '--exit-after-ms', '2500']);
  app = await startLauncher({ env: { GEARLOFT_DATA_DIR: dataDir } });
});

after(async () => {
  await app?.quit();
  removeDir(dataDir);
});

test('the launcher hides while the tool runs and comes back focused', async () => {
  const id = await waitFor('the launcher window', () => launcherWindowId());
  await waitFor('the window to be shown', () => mapState(id) === 'IsViewable');
  const r = await app.invoke('launch_tool', { id: 'sampler' });
  assert.deepEqual(r, { ok: true, value: null });
  await waitFor('the window to hide', () => mapState(id) !== 'IsViewable', 5000, 20);
  // The tool ends by itself after 2.5 s; the window returns and takes the focus.
  await waitFor('the window to return', () => mapState(id) === 'IsViewable', 20000);
  await waitFor('the focus', () => activeWindow() === Number(id), 5000);
});
