// The frameless window driven with the pointer, as a user drives it: resizing
// from an edge, moving from the title bar only once the pointer moves, and
// the maximise button turning into Restore.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { startLauncher, tempDir, waitFor, launcherWindowId, windowGeometry, windowProps, sleep, workingSize, removeDir } from './lib.mjs';

let app;
let dataDir;
let id;

const xdo = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' });
const maximized = () => /_NET_WM_STATE_MAXIMIZED_HORZ/.test(windowProps(id));
const sizeButtonLabel = () =>
  app.run(`return document.querySelector('.win-btn[aria-label="Maximize"], .win-btn[aria-label="Restore"]').getAttribute('aria-label');`);

before(async () => {
  dataDir = tempDir();
  app = await startLauncher({ env: { GEARLOFT_DATA_DIR: dataDir } });
  id = await waitFor('the launcher window', () => launcherWindowId());
  // The page grows the window to its working size when it has booted.
  await workingSize(id);
  await sleep(300);
});

after(async () => {
  await app?.quit();
  removeDir(dataDir);
});

test('the right edge and the bottom-right corner resize the window', async () => {
  const cases = [
    { name: 'right edge', at: (g) => [g.x + g.width - 2, g.y + g.height / 2], by: [80, 0], grows: ['width'] },
    { name: 'bottom-right corner', at: (g) => [g.x + g.width - 2, g.y + g.height - 2], by: [40, 30], grows: ['width', 'height'] },
  ];
  for (const c of cases) {
    const before = windowGeometry(id);
    const [x, y] = c.at(before).map(Math.round);
    xdo('mousemove', x, y, 'sleep', 0.2, 'mousedown', 1, 'sleep', 0.2, 'mousemove', x + c.by[0] / 2, y + c.by[1] / 2,
      'sleep', 0.2, 'mousemove', x + c.by[0], y + c.by[1], 'sleep', 0.3, 'mouseup', 1);
    const after = await waitFor(`a larger window after dragging the ${c.name}`, () => {
      const g = windowGeometry(id);
      return c.grows.every((k) => g[k] > before[k] + 10) ? g : null;
    }, 5000);
    assert.equal(after.x, before.x, c.name);
    assert.equal(after.y, before.y, c.name);
  }
});

test('a click on the title bar leaves the window in place; a drag moves it', async () => {
  const start = windowGeometry(id);
  const bar = [start.x + 600, start.y + 15];
  xdo('mousemove', ...bar, 'sleep', 0.2, 'click', 1);
  await sleep(400);
  assert.deepEqual(windowGeometry(id), start, 'a plain click moved the window');
  xdo('mousemove', ...bar, 'sleep', 0.2, 'mousedown', 1, 'sleep', 0.3, 'mousemove', bar[0] + 20, bar[1] + 10,
    'sleep', 0.2, 'mousemove', bar[0] + 60, bar[1] + 40, 'sleep', 0.3, 'mouseup', 1);
  const moved = await waitFor('the moved window', () => {
    const g = windowGeometry(id);
    return g.x !== start.x || g.y !== start.y ? g : null;
  }, 5000);
  assert.ok(Math.abs(moved.x - start.x - 60) <= 2 && Math.abs(moved.y - start.y - 40) <= 2, JSON.stringify({ start, moved }));
  assert.equal(moved.width, start.width);
});

test('a double-click on the title bar maximises; the button then restores', async () => {
  const g = windowGeometry(id);
  assert.equal(await sizeButtonLabel(), 'Maximize');
  xdo('mousemove', g.x + 600, g.y + 15, 'sleep', 0.2, 'click', '--repeat', 2, '--delay', 120, 1);
  await waitFor('the maximised window', () => maximized(), 5000);
  await waitFor('the Restore button', async () => (await sizeButtonLabel()) === 'Restore', 15000);
  // The very next click is not swallowed: Restore brings the window back.
  await app.click('.win-btn[aria-label="Restore"]');
  await waitFor('the restored window', () => !maximized(), 5000);
  await waitFor('the Maximize button', async () => (await sizeButtonLabel()) === 'Maximize', 15000);
  const back = windowGeometry(id);
  assert.equal(back.width, g.width);
});
