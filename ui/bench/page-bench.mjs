// Page figures: size of the built page and render times of the library in
// headless chromium against the fake bridge, for 1, 50 and 200 tools.
// Prints figures; asserts nothing.   node bench/page-bench.mjs

import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { buildPage, launchBrowser, serve } from '../e2e/run.mjs';
import { installFakeBridge } from '../e2e/fake-bridge.js';

const ICONS = ['shirt', 'car', 'map', 'layers', 'hammer', 'gauge', 'palette', 'image', 'boxes', 'code'];

function scenario(n) {
  const tools = [];
  const installed = [];
  for (let i = 0; i < n; i++) {
    const id = 'tool' + String(i).padStart(3, '0');
    tools.push({
      id,
      name: 'Tool ' + i,
      tagline: 'Tagline of tool ' + i,
      description: 'Description',
      category: 'Tools',
      version: '1.' + (i % 3),
      released: '2026-01-01',
      size: 1e7,
      downloadSize: 5e6,
      exe: id + '.exe',
      icon: ICONS[i % ICONS.length],
      notes: 'Notes. More notes.',
      status: i % 9 === 8 ? 'coming-soon' : 'available',
    });
    if (i % 4 === 0) {
      installed.push({ id, version: '1.0', path: '/t/' + id, external: false, installedAt: i, sizeOnDisk: 1e7 });
    }
  }
  return {
    version: '0.4.4',
    settings: { updateLauncherOnStart: false, updateToolsOnStart: false, closeOnLaunch: false, agentServer: false },
    agent: null,
    tools,
    installed,
    detections: {},
  };
}

// Watches the document from the first script on: when the boot screen first
// shows, when the shell is mounted, when all tiles are in the grid.
function watch(n) {
  window.__marks = {};
  const mark = (k) => (window.__marks[k] ??= performance.now());
  new MutationObserver(() => {
    if (document.querySelector('.splash')) mark('splash');
    if (document.querySelector('.shell')) mark('shell');
    if (document.querySelectorAll('.grid .tile').length >= n) mark('grid');
  }).observe(document, { childList: true, subtree: true });
}

function dirSize(dir) {
  let total = 0;
  const by = {};
  for (const f of readdirSync(dir, { recursive: true })) {
    const p = join(dir, f);
    if (!statSync(p).isFile()) continue;
    const size = statSync(p).size;
    total += size;
    const ext = f.slice(f.lastIndexOf('.'));
    by[ext] = (by[ext] ?? 0) + size;
  }
  return { total, by };
}

const kb = (b) => (b / 1024).toFixed(1) + ' KB';
const ms = (v) => (v === undefined ? '-' : v.toFixed(1) + ' ms');
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const work = mkdtempSync(join(tmpdir(), 'gearloft-bench-'));
let ctx;
let server;
try {
  const out = join(work, 'page');
  const t0 = performance.now();
  buildPage(out);
  const buildMs = performance.now() - t0;
  const { total, by } = dirSize(out);
  const js = readFileSync(join(out, 'assets/index.js'));
  console.log('page build');
  console.log(`  build time            ${(buildMs / 1000).toFixed(1)} s`);
  console.log(`  total                 ${kb(total)}`);
  for (const [ext, size] of Object.entries(by)) console.log(`  ${ext.padEnd(22)}${kb(size)}`);
  console.log(`  script gzip           ${kb(gzipSync(js).length)}`);

  server = await serve(out);
  const base = `http://127.0.0.1:${server.address().port}`;
  ctx = await launchBrowser(join(work, 'profile'));

  const RUNS = 5;
  console.log(`\nlibrary render, median of ${RUNS} loads (boot screen holds at least 1500 ms by design)`);
  console.log('  tools   splash shown   shell mounted   grid complete   shell->grid   re-render from settings');
  for (const n of [1, 50, 200]) {
    const rows = [];
    for (let r = 0; r < RUNS; r++) {
      const page = await ctx.newPage();
      await page.addInitScript(installFakeBridge, scenario(n));
      await page.addInitScript(watch, n);
      await page.goto(base + '/');
      await page.waitForSelector('html[data-booted="1"]', { timeout: 20000 });
      const m = await page.evaluate(() => window.__marks);
      // switch away and back: time from the click to all tiles in the DOM and painted
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.locator('h1', { hasText: 'Settings' }).waitFor();
      const rerender = await page.evaluate(
        (count) =>
          new Promise((ok) => {
            const start = performance.now();
            document.querySelector('.rail .nav-item').click();
            const poll = () => {
              if (document.querySelectorAll('.grid .tile').length >= count) {
                requestAnimationFrame(() => ok(performance.now() - start));
              } else requestAnimationFrame(poll);
            };
            poll();
          }),
        n,
      );
      rows.push({ ...m, rerender });
      await page.close();
    }
    const col = (k) => median(rows.map((x) => x[k]).filter((v) => v !== undefined));
    const gap = median(rows.map((x) => x.grid - x.shell));
    console.log(
      `  ${String(n).padStart(5)}   ${ms(col('splash')).padStart(12)}   ${ms(col('shell')).padStart(13)}   ${ms(col('grid')).padStart(13)}   ${ms(gap).padStart(11)}   ${ms(col('rerender')).padStart(10)}`,
    );
  }
} finally {
  await ctx?.close();
  server?.close();
  rmSync(work, { recursive: true, force: true });
}
