// The library in the real window, driven with the real pointer and keyboard
// (xdotool) against the demo channel: Tab starts in the page and reaches the
// window buttons last; a tile that gets installed stays where it was while
// the pointer rests on the grid, and the new order shows once it leaves; the
// toast that reports the install covers no button of the page.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { startLauncher, tempDir, waitFor, launcherWindowId, windowGeometry, sleep, workingSize, removeDir } from './lib.mjs';

const skip = !process.env.GEARLOFT_DEMO_CHANNEL && 'needs the demo channel';

let app;
let dataDir;
let id;

const xdo = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' });
const focused = () =>
  app.run(`const el = document.activeElement; return el === document.body ? 'BODY' : (el.getAttribute('aria-label') ?? el.textContent).trim();`);
const tiles = () =>
  app.run(`return [...document.querySelectorAll('.grid .tile')].map((t) => {
    const r = t.getBoundingClientRect();
    return [t.dataset.tool, Math.round(r.x), Math.round(r.y)];
  });`);
const order = async () => (await tiles()).map(([tool]) => tool);

before(async () => {
  if (skip) return;
  dataDir = tempDir();
  app = await startLauncher({ env: { GEARLOFT_DATA_DIR: dataDir } });
  id = await waitFor('the launcher window', () => launcherWindowId());
  await workingSize(id);
  await waitFor('the booted page with the demo catalog', () =>
    app.run(`return document.documentElement.dataset.booted === '1' && document.querySelectorAll('.grid .tile').length === 4;`),
  30000);
  xdo('windowactivate', '--sync', id);
  await sleep(300);
});

after(async () => {
  await app?.quit();
  if (dataDir) removeDir(dataDir);
});

test('Tab starts in the rail and the page and reaches the window buttons last', { skip }, async () => {
  await app.run(`document.activeElement?.blur();`);
  const seen = [];
  for (let i = 0; i < 40 && seen.at(-1) !== 'Close'; i++) {
    xdo('key', 'Tab');
    await sleep(60);
    seen.push(await focused());
  }
  assert.equal(seen[0], 'Tools', seen.join(' | '));
  assert.deepEqual(seen.slice(-3), ['Minimize', 'Maximize', 'Close'], seen.join(' | '));
  assert.ok(seen.includes('Liverant, open details'), seen.join(' | '));
  const bar = await app.run(`return document.querySelector('.titlebar').getBoundingClientRect().top;`);
  assert.ok(bar <= 1, `the title bar is still drawn on top (${bar})`);
});

test('an installed tile stays under the resting pointer and moves once the pointer leaves', { skip }, async () => {
  await app.run(`document.activeElement?.blur();`);
  assert.deepEqual(await order(), ['fabricor', 'liverant', 'terrason', 'roomscope']);
  const before = await tiles();
  const button = await app.run(`const r = document.querySelector('.tile[data-tool="liverant"] .foot .btn').getBoundingClientRect();
    return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];`);
  const g = windowGeometry(id);
  xdo('mousemove', g.x + button[0], g.y + button[1], 'sleep', 0.3, 'click', 1);
  await waitFor('Liverant installed', () =>
    app.run(`return document.querySelector('.tile[data-tool="liverant"]').dataset.state === 'installed';`), 60000);
  await waitFor('the toast', () => app.run(`return [...document.querySelectorAll('.toast .title')].some((t) => t.textContent === 'Liverant is ready');`));
  await sleep(500);
  assert.deepEqual(await tiles(), before, 'every tile where it was');
  const under = await app.run(`return document.elementFromPoint(${button[0]}, ${button[1]})?.closest('.tile')?.dataset.tool;`);
  assert.equal(under, 'liverant', 'the pointer still rests on the tile it pressed');

  // The toast sits below the page, which ends above it: every button of the
  // page that is on screen is what a press there reaches.
  const blocked = await app.run(`const area = document.querySelector('main.main').getBoundingClientRect();
    return [...document.querySelectorAll('main.main button')].flatMap((b) => {
      const r = b.getBoundingClientRect();
      const x = r.left + r.width / 2, y = r.top + r.height / 2;
      if (y < area.top || y > area.bottom || r.width === 0) return [];
      const hit = document.elementFromPoint(x, y);
      return hit && b.contains(hit) ? [] : [(b.getAttribute('aria-label') ?? b.textContent) + ' under ' + (hit && hit.className)];
    });`);
  assert.deepEqual(blocked, []);
  const [mainBottom, trayTop] = await app.run(`return [document.querySelector('main.main').getBoundingClientRect().bottom,
    document.querySelector('.toasts').getBoundingClientRect().top];`);
  assert.ok(mainBottom <= trayTop + 0.5, `the page ends above the toasts (${mainBottom}, ${trayTop})`);
  if (process.env.GEARLOFT_SHOTS) {
    execFileSync('import', ['-window', 'root', `${process.env.GEARLOFT_SHOTS}/app-library-held.png`]);
  }

  // Off the grid, onto the rail: the installed tool moves up.
  xdo('mousemove', g.x + 100, g.y + 400);
  await waitFor('the new order', async () => JSON.stringify(await order()) === JSON.stringify(['liverant', 'fabricor', 'terrason', 'roomscope']), 5000);
  if (process.env.GEARLOFT_SHOTS) {
    await sleep(400);
    execFileSync('import', ['-window', 'root', `${process.env.GEARLOFT_SHOTS}/app-library-reordered.png`]);
  }
});
