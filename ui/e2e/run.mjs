// Browser tests of the page: a fresh production build served over HTTP on a
// free port with the launcher's content security policy, driven in Debian's
// chromium against a fake bridge. Exits non-zero when any check fails.
//
//   node e2e/run.mjs            run every case
//   GEARLOFT_SHOTS=/dir ...     also write screenshots there (default /tmp/gearloft-shots)

import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { auditPage, formatReport } from './audit.mjs';
import { installFakeBridge } from './fake-bridge.js';
import { scenarios } from './scenarios.js';

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = resolve(here, '..');
const shotsDir = process.env.GEARLOFT_SHOTS || '/tmp/gearloft-shots';

export const CSP = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

export function buildPage(outDir) {
  const r = spawnSync('npx', ['vite', 'build', '--outDir', outDir, '--emptyOutDir', '--logLevel', 'warn'], {
    cwd: uiDir,
    stdio: 'inherit',
    env: { ...process.env, VITE_GEARLOFT_CHANNEL_URL: 'https://updates.example.test/gearloft' },
  });
  if (r.status !== 0) throw new Error('vite build failed');
}

export function serve(root) {
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    let rel = decodeURIComponent(url.pathname);
    if (rel === '/') rel = '/index.html';
    const file = normalize(join(root, rel));
    if (!file.startsWith(root)) {
      res.writeHead(403).end();
      return;
    }
    try {
      if (!statSync(file).isFile()) throw new Error('not a file');
      const body = readFileSync(file);
      res.writeHead(200, {
        'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': CSP,
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

export async function launchBrowser(profile) {
  return chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1120, height: 760 },
  });
}

// ---- a small check harness ---------------------------------------------

const failures = [];
// the case each open page belongs to, for the findings of its audits
const caseOf = new WeakMap();
// serious and critical accessibility findings, each with its screen and case
const findings = [];
const audited = [];
const waived = [];

class CheckFailed extends Error {}

function fail(msg) {
  throw new CheckFailed(msg);
}

function check(cond, msg) {
  if (!cond) fail(msg);
}

function equal(got, want, msg) {
  const a = JSON.stringify(got);
  const b = JSON.stringify(want);
  if (a !== b) fail(`${msg}: got ${a}, want ${b}`);
}

// Polls until fn returns truthy; a generous deadline only detects a hang.
async function until(fn, msg, ms = 8000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) fail(`${msg} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// ---- page helpers ------------------------------------------------------

// Runs axe on the screen as it is now. Findings are kept, not thrown, so one
// case can report several screens; the case fails on them when it ends.
async function audit(page, screen) {
  audited.push(screen);
  for (const f of await auditPage(page)) (f.waived ? waived : findings).push({ ...f, screen, case: caseOf.get(page) ?? '' });
}

async function openScenario(ctx, base, scenario, waitBoot = true, name = '') {
  const page = await ctx.newPage();
  caseOf.set(page, name);
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push('console error: ' + m.text());
  });
  await page.addInitScript(installFakeBridge, scenario);
  await page.goto(base + '/');
  if (waitBoot) await page.waitForSelector('html[data-booted="1"]', { timeout: 15000 });
  return { page, problems };
}

const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c), cmd);
const clearCalls = (page) => page.evaluate(() => window.__calls.splice(0));
const tileIds = (page) => page.$$eval('.grid .tile', (els) => els.map((e) => e.getAttribute('data-tool')));
// The focused element as "TAG accessible text", for focus checks.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return `${el.tagName} ${(el.getAttribute('aria-label') ?? el.textContent).trim()}`;
  });
// The value of a row of the tool page's Details.
const detailsRow = (page, title) =>
  page.locator('.details dt', { hasText: new RegExp(`^${title}$`) }).evaluate((dt) => dt.nextElementSibling.textContent);
// Where each tile is: id and its box, in the order the grid shows them,
// once the tiles' entry animations (played again by a tile that moved) ended.
const tileBoxes = (page) =>
  page.$$eval('.grid .tile', async (els) => {
    await Promise.all(els.flatMap((e) => e.getAnimations()).map((a) => a.finished.catch(() => {})));
    return els.map((e) => {
      const r = e.getBoundingClientRect();
      return [e.getAttribute('data-tool'), Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)];
    });
  });
const onLibrary = async (page) => (await page.locator('h1', { hasText: /^Tools$/ }).count()) === 1;

async function toast(page, title, ms = 5000) {
  const t = page.locator('.toast', { has: page.locator('.title', { hasText: title }) });
  await t.first().waitFor({ timeout: ms });
  return t.first();
}

async function openTool(page, name) {
  await page.getByRole('button', { name: `${name}, open details` }).click();
  await page.locator('.tool-head h1', { hasText: name }).waitFor();
}

async function shot(page, name, options = {}) {
  mkdirSync(shotsDir, { recursive: true });
  // let entry animations settle before the picture
  await page.waitForTimeout(1600);
  await page.screenshot({ path: join(shotsDir, name + '.png'), ...options });
}

// What of an element overflows its box or its panel, in pixels; empty when it fits.
const overflowOf = (locator) =>
  locator.evaluateAll((els) =>
    els.flatMap((el) => {
      const box = el.getBoundingClientRect();
      const panel = el.closest('.card, .tool-head, .featured').getBoundingClientRect();
      const out = [];
      if (el.scrollWidth > el.clientWidth + 1) out.push(`${el.className} scrolls by ${el.scrollWidth - el.clientWidth}`);
      if (box.right > panel.right + 0.5) out.push(`${el.className} passes its panel by ${box.right - panel.right}`);
      return out;
    }),
  );

// ---- cases ---------------------------------------------------------------

const cases = [
  [
    'boot screen: tool update progress, log opacities, exit',
    'bootUpdate',
    async (page) => {
      const splash = page.locator('.splash');
      await page.locator('.boot-phase', { hasText: 'Updating Fabricor to 1.2.0' }).waitFor();
      await page.evaluate(() =>
        window.__emit('install-progress', { id: 'fabricor', phase: 'downloading', received: 5242880, total: 15728640, message: '' }),
      );
      await until(async () => (await splash.locator('.splash-meta span').nth(1).textContent()) === '33% of 15 MB', 'percent of size');
      equal(await splash.locator('.splash-meta span').first().textContent(), 'v0.4.4', 'version in the foot');
      equal(await splash.locator('[role=progressbar]').getAttribute('aria-valuenow'), '33', 'determinate bar');
      equal(await splash.getByRole('progressbar', { name: 'Gearloft: Updating Fabricor to 1.2.0', exact: true }).count(), 1, 'boot bar name');
      await audit(page, 'boot screen updating a tool');
      const lines = await splash.locator('.boot-log .line').evaluateAll((els) => els.map((e) => [e.textContent, e.style.opacity]));
      equal(lines, [['Launcher is up to date', '0.6'], ['Catalog loaded. 7 tools', '1']], 'log lines and opacities');
      mkdirSync(shotsDir, { recursive: true });
      await page.setViewportSize({ width: 380, height: 620 });
      await page.waitForTimeout(700);
      await page.screenshot({ path: join(shotsDir, 'splash-boot-size.png') });
      // the top block's margin is 16 % of the whole layer's width, padding included
      const margins = await page.evaluate(() => [
        document.querySelector('.splash').getBoundingClientRect().width,
        parseFloat(getComputedStyle(document.querySelector('.splash-top')).marginTop),
      ]);
      equal(Math.round(margins[1] * 100) / 100, Math.round(margins[0] * 16) / 100, 'top margin of 16 % of the layer width');
      // The exit fade must really play: the moment the layer is marked as
      // leaving, its transitions are stopped a little way in and the opacity
      // read. An entry animation that still held the opacity would give 0.
      await page.evaluate(() => {
        const layer = document.querySelector('.splash');
        window.__exitProbe = new Promise((resolve) => {
          const watch = new MutationObserver(() => {
            if (!layer.classList.contains('leaving')) return;
            watch.disconnect();
            const running = layer.getAnimations();
            for (const a of running) a.pause();
            const fade = running.find((a) => a instanceof CSSTransition && a.transitionProperty === 'opacity');
            if (fade) fade.currentTime = 30;
            resolve({ fade: !!fade, opacity: Number(getComputedStyle(layer).opacity) });
          });
          watch.observe(layer, { attributes: true, attributeFilter: ['class'] });
        });
      });
      await page.evaluate(() => window.__releaseInstalls());
      const probe = await page.evaluate(() => window.__exitProbe);
      check(probe.fade, 'the exit runs an opacity transition');
      check(probe.opacity > 0.2 && probe.opacity < 1, `the exit fades through visible opacities (at 30 ms: ${probe.opacity})`);
      await page.waitForSelector('html[data-booted="1"]', { timeout: 15000 });
      equal(await splash.count(), 0, 'boot screen removed');
      equal((await calls(page, 'install_tool')).map((c) => c.args.tool.id), ['fabricor'], 'start-up update ran');
      // once the library shows, one toast says what was updated
      equal(await (await toast(page, 'Updated Fabricor to 1.2.0')).getAttribute('data-kind'), 'ok', 'start-up update toast');
    },
    false,
  ],
  [
    'boot reaches the shell and expands the window',
    'mixed',
    async (page) => {
      const expand = await calls(page, 'expand_window');
      equal(expand.map((c) => c.args), [{ width: 1120, height: 760, minWidth: 900, minHeight: 620 }], 'expand_window');
      equal(await page.locator('.splash').count(), 0, 'splash removed');
      equal(await page.title(), 'Gearloft', 'document title');
      equal(await page.getAttribute('html', 'lang'), 'en', 'document language');
      equal(await page.locator('.titlebar .brand-version').textContent(), 'v0.4.4', 'title bar version');
      const fonts = await page.evaluate(async () => {
        await document.fonts.load('600 14px "Inter Variable"', 'Tools');
        const faces = [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Inter Variable');
        return { faces: faces.length, loaded: faces.filter((f) => f.status === 'loaded').length };
      });
      equal(fonts.faces, 7, 'seven script-split Inter faces');
      check(fonts.loaded >= 1, 'Latin Inter face loaded from the page assets under the policy');
      const urls = await page.evaluate(() =>
        [...document.styleSheets].flatMap((sh) => [...sh.cssRules]).filter((r) => r instanceof CSSFontFaceRule).map((r) => r.style.getPropertyValue('src')),
      );
      check(urls.length === 7 && urls.every((u) => /assets\/inter-[a-z-]+\.woff2/.test(u) && !u.includes('data:')), 'font files are assets: ' + urls.join(' | '));
    },
  ],
  [
    'library: counts, grid order, badge and update all',
    'mixed',
    async (page) => {
      equal(await page.locator('.page-head .sub').textContent(), '3 of 7 installed', 'count line');
      equal(
        await tileIds(page),
        ['fabricor', 'liverant', 'ownco', 'carver', 'mapper', 'pixdraw', 'soundry'],
        'grid order',
      );
      const states = await page.$$eval('.grid .tile', (els) => els.map((e) => e.getAttribute('data-state')));
      equal(
        states,
        ['update-available', 'installed', 'installed', 'not-installed', 'not-installed', 'not-installed', 'coming-soon'],
        'tile states',
      );
      const chips = await page.$$eval('.grid .tile .foot .chip', (els) => els.map((e) => e.textContent));
      equal(
        chips,
        ['Update ready', 'Installed', 'Your copy', 'Found on this PC', 'Used here before', 'Not installed', 'Coming soon'],
        'status chips',
      );
      const badge = page.getByLabel('1 update ready');
      equal(await badge.textContent(), '1', 'rail badge');
      equal(await badge.getAttribute('title'), '1 update ready', 'badge tooltip');
      equal(await page.getByRole('button', { name: 'Update all (1)' }).isEnabled(), true, 'update all enabled');
      equal(await page.locator('.rail-foot .refresh').textContent(), '7 tools', 'rail foot count');
      equal(await page.getByRole('button', { name: 'Refresh the catalog of 7 tools', exact: true }).count(), 1, 'refresh says what it does');
      equal(await page.locator('.rail-foot .line').first().textContent(), 'Channel online', 'channel line');
      // coming soon cannot be opened or acted on, but is read out as coming soon
      const soon = page.locator('.tile[data-tool="soundry"]');
      equal(await page.getByRole('group', { name: 'Soundry, coming soon' }).getAttribute('data-tool'), 'soundry', 'coming soon is announced');
      equal(await soon.evaluate((el) => [el.inert, el.closest('[aria-hidden="true"]') === null]), [false, true], 'coming soon is not hidden');
      check(await soon.locator('button, [tabindex]').count() === 0, 'coming soon has no actions and no tab stop');
      equal(await page.locator('.tile[data-tool="soundry"] .meta').textContent(), 'Audio', 'coming soon shows category');
      // the muted size line must read as well on a hovered tile, the lightest card
      await page.locator('.tile[data-tool="fabricor"]').hover();
      equal(await page.locator('.tile[data-tool="fabricor"]').evaluate((el) => el.matches(':hover')), true, 'tile hovered');
      await audit(page, 'library with the pointer on a tile');
    },
  ],
  [
    'library: tiles stay where they are under the pointer, the new order shows once it leaves',
    'mixedHeldLongNote',
    async (page) => {
      const main = page.locator('main.main');
      // Carver's row mid-screen, clear of where the toast will show
      await main.evaluate((m) => (m.scrollTop = 200));
      const before = await tileBoxes(page);
      const featuredBefore = await page.locator('section.featured').evaluate((el) => el.getBoundingClientRect().height);
      const install = page.getByRole('button', { name: 'Install a fresh copy of Carver' });
      const at = await install.boundingBox();
      const area = await main.boundingBox();
      check(at.y + at.height < area.y + area.height, 'the button is on screen');
      await page.mouse.move(at.x + at.width / 2, at.y + at.height / 2);
      await page.mouse.down();
      await page.mouse.up();
      const card = page.locator('section.featured');
      await until(async () => (await card.getAttribute('data-kind')) === 'progress', 'the install is featured');
      const featuredNow = await card.evaluate((el) => el.getBoundingClientRect().height);
      check(featuredNow < featuredBefore - 8, `the featured card got shorter (${featuredBefore} to ${featuredNow})`);
      equal(await tileBoxes(page), before, 'tiles where they were while the install runs');
      await page.evaluate(() => window.__releaseInstalls());
      await toast(page, 'Carver is ready');
      await until(async () => (await card.getAttribute('data-kind')) === 'update', 'featured back to the update');
      equal(await tileBoxes(page), before, 'tiles where they were after the install (order would change)');
      // what is under the pointer is still Carver's tile
      const under = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('.tile')?.getAttribute('data-tool'), [
        at.x + at.width / 2,
        at.y + at.height / 2,
      ]);
      equal(under, 'carver', 'the pointer is still on the tile it pressed');
      await shot(page, 'library-held-under-the-pointer');
      // out of the grid, onto the rail: the new order shows
      await page.mouse.move(100, 400);
      await until(
        async () => JSON.stringify(await tileIds(page)) === JSON.stringify(['fabricor', 'carver', 'liverant', 'ownco', 'mapper', 'pixdraw', 'soundry']),
        'new order once the pointer left',
      );
      // and nothing is left between the featured card and the grid
      const gap = await page.evaluate(() => document.querySelector('.grid').getBoundingClientRect().top - document.querySelector('section.featured').getBoundingClientRect().bottom);
      equal(Math.round(gap), 16, 'grid right below the featured card again');

      // Keyboard focus in the grid holds it too, wherever the pointer is:
      // Pixdraw is installed by another launcher on this data folder, seen
      // when the window gets the focus.
      await page.locator('.tile[data-tool="mapper"] .tile-open').focus();
      await page.keyboard.press('Tab');
      equal(await focused(page), 'BUTTON Install', 'keyboard on Mapper\'s Install');
      const held = await tileBoxes(page);
      await page.evaluate(async () => {
        const tool = (await window.gearloft.invoke('fetch_catalog', { force: false })).catalog.tools.find((t) => t.id === 'pixdraw');
        const done = window.gearloft.invoke('install_tool', { tool });
        window.__releaseInstalls();
        await done;
        window.dispatchEvent(new Event('focus'));
      });
      await until(async () => (await page.locator('.tile[data-tool="pixdraw"]').getAttribute('data-state')) === 'installed', 'Pixdraw installed elsewhere');
      equal(await tileBoxes(page), held, 'tiles where they were while the keyboard is in the grid');
      equal(await focused(page), 'BUTTON Install', 'the focus stays');
      for (let i = 0; i < 12 && (await page.evaluate(() => !!document.activeElement.closest('.grid'))); i++) await page.keyboard.press('Shift+Tab');
      await until(
        async () => JSON.stringify(await tileIds(page)) === JSON.stringify(['fabricor', 'carver', 'liverant', 'ownco', 'pixdraw', 'mapper', 'soundry']),
        'new order once the focus left the grid',
      );
    },
  ],
  [
    'toasts never cover the page: every button stays reachable under the toast stack',
    'mixed',
    async (page) => {
      // a failed install stays; launching adds more
      await page.evaluate(() => (window.__failNextInstall = 'Channel returned 503 Service Unavailable for pixdraw.zip'));
      await page.locator('.tile[data-tool="pixdraw"]').getByRole('button', { name: 'Install' }).click();
      await toast(page, 'Pixdraw failed');
      await page.locator('.tile[data-tool="liverant"]').getByRole('button', { name: 'Launch' }).click();
      await toast(page, 'Starting');
      await page.getByRole('button', { name: 'Launch Fabricor without updating' }).click();
      await until(async () => (await page.locator('.toast').count()) === 3, 'three toasts');
      const stack = await page.locator('.toasts').boundingBox();
      const toastBoxes = await page.locator('.toast-slot').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()));
      const viewport = page.viewportSize();
      const lowest = toastBoxes.at(-1);
      check(viewport.width - lowest.right <= 17 && viewport.height - lowest.bottom <= 17, 'toasts in the bottom-right corner');
      // Every button of the page whose middle is on screen is the element found there.
      const blocked = async () =>
        page.evaluate(() => {
          const area = document.querySelector('main.main').getBoundingClientRect();
          return [...document.querySelectorAll('main.main button')].flatMap((b) => {
            const r = b.getBoundingClientRect();
            const x = r.left + r.width / 2;
            const y = r.top + r.height / 2;
            if (y < area.top || y > area.bottom || r.width === 0) return [];
            const hit = document.elementFromPoint(x, y);
            return hit && b.contains(hit) ? [] : [`${b.getAttribute('aria-label') ?? b.textContent} at ${Math.round(x)},${Math.round(y)} under ${hit?.className}`];
          });
        });
      const main = await page.locator('main.main').boundingBox();
      check(main.y + main.height <= stack.y + 0.5, `the main area ends above the toasts (${main.y + main.height} vs ${stack.y})`);
      equal(await blocked(), [], 'buttons at the top of the page');
      // Scrolled to the end, the last tiles' buttons are above the stack and can be pressed.
      await page.locator('main.main').evaluate((m) => (m.scrollTop = m.scrollHeight));
      equal(await blocked(), [], 'buttons at the end of the page');
      const last = await page.locator('.tile[data-tool="pixdraw"]').getByRole('button', { name: 'Install' }).boundingBox();
      check(last.y + last.height <= stack.y, 'the last row\'s Install is above the toasts');
      await shot(page, 'toasts-beside-the-page');
      await audit(page, 'library with three toasts');
      // When the toasts go, the page scrolled to its end does not slide under the pointer.
      const before = await tileBoxes(page);
      await page.mouse.move(last.x + last.width / 2, last.y + last.height / 2);
      // dismissed without moving the pointer
      await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.click()));
      await until(async () => (await page.locator('.toast').count()) === 0, 'toasts dismissed');
      await page.waitForTimeout(100);
      equal(await tileBoxes(page), before, 'tiles where they were after the toasts went');
      // scrolling back up takes the spare room away again
      await page.locator('main.main').evaluate((m) => (m.scrollTop = 0));
      await until(async () => (await page.locator('main.main').evaluate((m) => m.style.getPropertyValue('--spare'))) === '0px', 'spare room gone');
      await page.locator('main.main').evaluate((m) => (m.scrollTop = m.scrollHeight));
      const end = await page.evaluate(() => {
        const m = document.querySelector('main.main');
        return m.scrollHeight - m.scrollTop - m.clientHeight;
      });
      equal(end, 0, 'at the end');
      const lastTile = await page.locator('.tile[data-tool="soundry"]').boundingBox();
      const area = await page.locator('main.main').boundingBox();
      equal(Math.round(area.y + area.height - (lastTile.y + lastTile.height)), 32, 'only the page\'s own padding below the last tile');
    },
  ],
  [
    'keyboard: Tab starts in the rail and the page and reaches the window buttons last',
    'mixed',
    async (page) => {
      await page.keyboard.press('Tab');
      equal(await focused(page), 'BUTTON Tools1', 'first stop: Tools, with its badge');
      const order = [await focused(page)];
      for (let i = 0; i < 60; i++) {
        await page.keyboard.press('Tab');
        const now = await focused(page);
        if (now === order[0] || now.startsWith('BODY')) break;
        order.push(now);
      }
      equal(order.slice(-4), ['BUTTON Agent 47123', 'BUTTON Minimize', 'BUTTON Maximize', 'BUTTON Close'], 'the title bar last');
      const inPage = order.indexOf('BUTTON Fabricor, open details');
      check(inPage > 0 && inPage < order.length - 4, 'the page before the title bar');
      // the layout is unchanged: title bar on top, the rail and the page below it
      const bar = await page.locator('.titlebar').boundingBox();
      const rail = await page.locator('.rail').boundingBox();
      equal([bar.y, bar.height, rail.y], [1, 40, 41], 'title bar drawn on top');
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Shift+Tab');
      equal(await focused(page), 'BUTTON Maximize', 'Shift+Tab goes back through the window buttons');
    },
  ],
  [
    'boot screen: every log line reads at 4.5:1, error lines too, older ones fainter',
    'bootLog',
    async (page) => {
      const phase = page.locator('.boot-phase');
      await phase.filter({ hasText: 'Updating Brush to 2.0' }).waitFor();
      await page.evaluate(() => window.__releaseInstalls());
      await phase.filter({ hasText: 'Updating Chisel to 2.0' }).waitFor();
      await page.evaluate(() => window.__releaseInstalls());
      await phase.filter({ hasText: 'Updating Drill to 2.0' }).waitFor();
      const lines = await page.locator('.boot-log .line').evaluateAll((els) =>
        els.map((e) => [e.textContent, e.classList.contains('error'), Number(e.style.opacity).toFixed(2)]),
      );
      equal(
        lines,
        [
          ['Catalog loaded. 4 tools', false, '0.60'],
          ['Anvil update failed: Package failed its checksum. Nothing was installed', true, '0.80'],
          ['Brush updated to 2.0', false, '0.87'],
          ['Chisel updated to 2.0', false, '1.00'],
        ],
        'the last four lines, oldest faintest',
      );
      await audit(page, 'boot screen with an error line among four');
      mkdirSync(shotsDir, { recursive: true });
      await page.screenshot({ path: join(shotsDir, 'splash-log.png') });
      await page.evaluate(() => window.__releaseInstalls());
      await page.waitForSelector('html[data-booted="1"]', { timeout: 15000 });
    },
    false,
  ],
  [
    'featured: update kind shows the first sentence of the notes',
    'mixed',
    async (page) => {
      const card = page.getByRole('region', { name: 'Fabricor, featured' });
      equal(await card.getAttribute('data-kind'), 'update', 'featured kind');
      equal(await card.locator('.line').textContent(), 'Faster pattern export.', 'featured line');
      equal(await card.locator('.chip').textContent(), 'Update ready', 'chip');
      equal((await card.locator('.versions').textContent()).trim(), '1.0.01.2.0', 'version change');
      check(await card.getByRole('button', { name: 'Update to 1.2.0' }).isVisible(), 'update button');
      check(await card.getByRole('button', { name: 'Launch 1.0.0' }).isVisible(), 'launch old version button');
      // icon keys in any case, unknown keys fall back; the art follows the key
      const looks = await page.$$eval('.grid .tile', (els) =>
        els.map((e) => [e.getAttribute('data-tool'), e.querySelector('.tool-icon').getAttribute('data-icon'), e.querySelector('svg.tool-art').getAttribute('data-art')]),
      );
      const byId = Object.fromEntries(looks.map(([id, icon, art]) => [id, [icon, art]]));
      equal(byId.fabricor, ['Shirt', 'weave'], 'SHIRT key');
      equal(byId.ownco, ['Package', 'grid'], 'unknown key');
      equal(byId.carver, ['Car', 'speed'], 'car key');
      equal(byId.mapper, ['Map', 'contour'], 'map key');
      // the same id draws the same art on every screen
      const tileArt = await page.locator('.tile[data-tool="fabricor"] svg.tool-art').innerHTML();
      equal(await card.locator('svg.tool-art').innerHTML(), tileArt, 'featured art equals tile art');
      await card.getByRole('button', { name: 'Details' }).click();
      await page.locator('.tool-head h1', { hasText: 'Fabricor' }).waitFor();
      equal(await page.locator('.tool-head svg.tool-art').innerHTML(), tileArt, 'tool page art equals tile art');
    },
  ],
  [
    'featured: start kind when nothing is installed',
    'fresh',
    async (page) => {
      const card = page.locator('section.featured');
      equal(await card.getAttribute('aria-label'), 'Bolt, featured', 'alphabetically first, not coming soon');
      equal(await card.getAttribute('data-kind'), 'start', 'kind');
      equal(await card.locator('.line').textContent(), 'Bolts things together', 'tagline line');
      await card.getByRole('button', { name: 'Install Bolt' }).click();
      await until(async () => (await calls(page, 'install_tool')).length === 1, 'install_tool called');
      equal((await calls(page, 'install_tool'))[0].args.tool.id, 'bolt', 'installs the featured tool');
      await toast(page, 'Bolt is ready');
    },
  ],
  [
    'featured: ready kind is the latest installed',
    'installedOnly',
    async (page) => {
      const card = page.locator('section.featured');
      equal(await card.getAttribute('aria-label'), 'Newer, featured', 'latest installedAt');
      equal(await card.getAttribute('data-kind'), 'ready', 'kind');
      equal(await card.locator('.line').textContent(), 'Up to date at 3.0. Newer tagline', 'ready line');
      equal(await card.locator('.chip').textContent(), 'Ready', 'chip');
    },
  ],
  [
    'featured: progress kind while an install runs, update all disabled',
    'mixed',
    async (page) => {
      await page.evaluate(() =>
        window.__emit('install-progress', { id: 'pixdraw', phase: 'downloading', received: 524288, total: 1048576, message: 'Downloading package' }),
      );
      const card = page.locator('section.featured');
      await until(async () => (await card.getAttribute('data-kind')) === 'progress', 'progress featured');
      equal(await card.getAttribute('aria-label'), 'Pixdraw, featured', 'tool in progress is featured');
      equal(await card.locator('.chip').textContent(), 'Working', 'chip');
      equal(await card.locator('.caption .right').textContent(), '50% of 1.0 MB', 'progress caption');
      equal(await card.locator('.caption .left').textContent(), 'Downloading package', 'progress message');
      equal(await page.getByRole('button', { name: 'Update all (1)' }).isDisabled(), true, 'update all disabled while busy');
      const tileFoot = page.locator('.tile[data-tool="pixdraw"] .foot.progress');
      check(await tileFoot.isVisible(), 'tile shows its progress row');
      const bars = page.getByRole('progressbar', { name: 'Pixdraw: Downloading package', exact: true });
      equal(await bars.count(), 2, 'featured and tile bars are named after the tool and the phase');
      equal(await bars.first().getAttribute('aria-valuetext'), '50% of 1.0 MB', 'amount as value text');
      await audit(page, 'library while a download runs');
      await page.locator('.tile[data-tool="pixdraw"]').getByRole('button', { name: 'Cancel installing Pixdraw', exact: true }).click();
      await until(async () => (await calls(page, 'cancel_install')).length === 1, 'the tile cancels');
      equal((await calls(page, 'cancel_install'))[0].args, { id: 'pixdraw' }, 'cancel names the tool');
      equal(await page.locator('.page.library').count(), 1, 'the cancel does not open the tool page');
      await page.evaluate(() => window.__emit('install-progress', { id: 'pixdraw', phase: 'verifying', received: 0, total: 0, message: '' }));
      await until(async () => (await card.locator('.caption .right').textContent()) === 'Verifying', 'phase label');
      await page.evaluate(() => window.__emit('install-progress', { id: 'pixdraw', phase: 'done', received: 0, total: 0, message: '' }));
      await until(async () => (await page.locator('section.featured').getAttribute('data-kind')) === 'update', 'back to update');
      equal(await page.getByRole('button', { name: 'Update all (1)' }).isEnabled(), true, 'update all enabled again');
      await page.evaluate(() => window.__emit('install-progress', { id: 'pixdraw', phase: 'extracting', received: 0, total: 0, message: '' }));
      await openTool(page, 'Pixdraw');
      await page.getByRole('group', { name: 'Progress' }).waitFor();
      await audit(page, 'tool page while its install runs');
    },
  ],
  [
    'an install from a tile is featured with its progress until it ends',
    'mixedHeld',
    async (page) => {
      await page.locator('.tile[data-tool="pixdraw"]').getByRole('button', { name: 'Install' }).click();
      const card = page.locator('section.featured');
      await until(async () => (await card.getAttribute('data-kind')) === 'progress', 'queued install is featured');
      equal(await card.getAttribute('aria-label'), 'Pixdraw, featured', 'featured tool');
      equal(await card.locator('.caption').allTextContents(), ['QueuedQueued'], 'queued caption');
      await audit(page, 'library with a queued install');
      equal(await page.getByRole('button', { name: 'Update all (1)' }).isDisabled(), true, 'update all disabled');
      await page.evaluate(() => window.__releaseInstalls());
      const t = await toast(page, 'Pixdraw is ready');
      equal(await t.locator('.body').textContent(), 'Version 1.0.0 installed', 'toast body');
      await until(async () => (await card.getAttribute('data-kind')) === 'update', 'progress gone');
      equal(await page.locator('.page-head .sub').textContent(), '4 of 7 installed', 'count after install');
      await page.getByRole('button', { name: 'Settings' }).click();
      const btn = page.locator('.row', { hasText: 'Check for a launcher update now' }).locator('button');
      await page.evaluate(() => (window.__holdUpdater = true));
      await btn.click();
      await until(async () => (await btn.textContent()) === 'Checking', 'checking label');
      equal(await btn.isDisabled(), true, 'disabled while checking');
      await page.evaluate(() => window.__releaseUpdater());
      await until(async () => (await btn.textContent()) === 'Check now', 'label back after the check');
      await toast(page, 'Up to date');
    },
  ],
  [
    'tile buttons act without opening the tool page',
    'mixed',
    async (page) => {
      await clearCalls(page);
      await page.locator('.tile[data-tool="liverant"]').getByRole('button', { name: 'Launch' }).click();
      await until(async () => (await calls(page, 'launch_tool')).length === 1, 'launch_tool called');
      equal((await calls(page, 'launch_tool'))[0].args, { id: 'liverant' }, 'launch args');
      check(await onLibrary(page), 'still on the library after Launch');
      await toast(page, 'Starting');

      await page.getByRole('button', { name: 'Launch Fabricor without updating' }).click();
      await until(async () => (await calls(page, 'launch_tool')).length === 2, 'second launch');
      equal(
        await page.getByRole('button', { name: 'Launch Fabricor without updating' }).getAttribute('title'),
        'Launch 1.0.0 without updating',
        'launch tooltip',
      );
      check(await onLibrary(page), 'still on the library after Launch without updating');

      await page.locator('.tile[data-tool="fabricor"]').getByRole('button', { name: 'Update' }).click();
      await until(async () => (await calls(page, 'install_tool')).length === 1, 'install_tool called');
      equal((await calls(page, 'install_tool'))[0].args.tool.id, 'fabricor', 'update installs fabricor');
      check(await onLibrary(page), 'still on the library after Update');

      await page.locator('.tile[data-tool="carver"]').getByRole('button', { name: 'Use my copy' }).click();
      await until(async () => (await calls(page, 'adopt_tool')).length === 1, 'adopt_tool called');
      const adopt = (await calls(page, 'adopt_tool'))[0].args;
      equal([adopt.tool.id, adopt.path, adopt.version], ['carver', '/opt/carver/carver.exe', '4.1'], 'adopt args');
      check(await onLibrary(page), 'still on the library after Use my copy');
      await toast(page, 'Carver is connected');

      await page.getByRole('button', { name: 'Install a fresh copy of Mapper' }).count().then((n) => equal(n, 0, 'no fresh-copy icon without an executable'));
      await page.locator('.tile[data-tool="pixdraw"]').getByRole('button', { name: 'Install' }).click();
      await until(async () => (await calls(page, 'install_tool')).length === 2, 'install pixdraw');
      check(await onLibrary(page), 'still on the library after Install');
    },
  ],
  [
    'a failed install stays on screen with Retry until dealt with',
    'mixed',
    async (page) => {
      await page.evaluate(() => (window.__failNextInstall = 'Channel returned 503 Service Unavailable for pixdraw.zip'));
      await clearCalls(page);
      await page.locator('.tile[data-tool="pixdraw"]').getByRole('button', { name: 'Install' }).click();
      const failed = page.locator('.toast-slot', { hasText: 'Pixdraw failed' });
      await failed.waitFor();
      check(await failed.getByText('Channel returned 503 Service Unavailable for pixdraw.zip').isVisible(), 'the reason');
      await shot(page, 'toast-failed-install');
      // Longer than a toast lives: it is still there.
      await page.waitForTimeout(6000);
      equal(await failed.count(), 1, 'a failed install stays');
      await failed.getByRole('button', { name: 'Retry' }).click();
      await until(async () => (await calls(page, 'install_tool')).length === 2, 'Retry installs again');
      await until(async () => (await failed.count()) === 0, 'the failure toast goes with Retry');
      await toast(page, 'Pixdraw is ready');
    },
  ],
  [
    'keyboard: Enter on a focused tile opens it, with the focus on its heading',
    'mixed',
    async (page) => {
      await page.getByRole('button', { name: 'Liverant, open details' }).focus();
      await page.keyboard.press('Enter');
      await page.locator('.tool-head h1', { hasText: 'Liverant' }).waitFor();
      equal(await focused(page), 'H1 Liverant', 'focus on the tool heading');
      // Tab goes on from the heading, not from the top of the window
      await page.keyboard.press('Tab');
      equal(await focused(page), 'BUTTON Launch', 'Tab after the heading');
      await page.getByRole('button', { name: 'Library' }).last().click();
      check(await onLibrary(page), 'back on the library');
      equal(await focused(page), 'BUTTON Liverant, open details', 'focus back on the tile it was opened from');
      // the tile's open button covers the card: a press on its tagline opens it too
      const tagline = await page.locator('.tile[data-tool="ownco"] .tagline').boundingBox();
      await page.mouse.click(tagline.x + 10, tagline.y + tagline.height / 2);
      await page.locator('.tool-head h1', { hasText: 'Ownco' }).waitFor();
      await page.getByRole('button', { name: 'Library' }).last().click();
      // a click on a coming-soon tile does nothing
      await page.locator('.tile[data-tool="soundry"]').click({ force: true });
      check(await onLibrary(page), 'coming soon does not open');
    },
  ],
  [
    'tool page: a found copy with an executable',
    'mixed',
    async (page) => {
      await openTool(page, 'Carver');
      const panel = page.getByRole('region', { name: 'Already on this PC' });
      equal(
        await panel.locator('.text').textContent(),
        'Found your own copy (version 4.1). Connect it and the launcher will start it from where it is, without downloading anything or touching your files. It will not update that copy.',
        'found text',
      );
      equal(await panel.locator('.path-box').textContent(), '/opt/carver/carver.exe', 'detected path');
      const head = page.locator('.tool-head .actions');
      equal(await head.locator('button').allTextContents(), ['Use my copy', 'Install a fresh copy'], 'head actions');
      check((await head.getByRole('button', { name: 'Install a fresh copy' }).getAttribute('class')).includes('ghost'), 'fresh copy is ghost');
      equal(await page.locator('.details dd').allTextContents().then((v) => v[2]), '-', 'installed shows -');
    },
  ],
  [
    'tool page: locate refuses the wrong program, adopts the right one',
    'mixed',
    async (page) => {
      await openTool(page, 'Mapper');
      const panel = page.getByRole('region', { name: 'Already on this PC' });
      check((await panel.locator('.text').textContent()).startsWith('Mapper has been used on this PC'), 'data-only text');
      equal(await panel.locator('.path-box').textContent(), '/home/u/.mapper', 'data folder shown');
      await clearCalls(page);
      await page.evaluate(() => (window.__dialogAnswer = '/home/u/Downloads/other.exe'));
      await page.getByRole('button', { name: 'Locate it' }).click();
      const t = await toast(page, 'That is not the right program');
      equal(await t.locator('.body').textContent(), 'Pick Mapper.exe', 'toast body');
      equal(await t.getAttribute('data-kind'), 'err', 'error toast');
      equal(await t.evaluate((el) => el.parentElement.getAttribute('role')), 'alert', 'an error toast is an alert');
      const dialog = (await calls(page, 'dialog.open'))[0].args;
      equal(dialog.title, 'Find Mapper', 'dialog title');
      equal(dialog.filters, [{ name: 'Program', extensions: ['exe'] }], 'dialog filter');
      equal((await calls(page, 'adopt_tool')).length, 0, 'nothing adopted');

      await page.evaluate(() => (window.__dialogAnswer = null));
      await page.getByRole('button', { name: 'Locate it' }).click();
      await until(async () => (await calls(page, 'dialog.open')).length === 2, 'second dialog');
      equal((await calls(page, 'adopt_tool')).length, 0, 'cancelled dialog adopts nothing');

      await page.evaluate(() => (window.__dialogAnswer = '/mnt/games/MAPPER.EXE'));
      await page.getByRole('button', { name: 'Locate it' }).click();
      await until(async () => (await calls(page, 'adopt_tool')).length === 1, 'adopt with the chosen path');
      equal((await calls(page, 'adopt_tool'))[0].args.path, '/mnt/games/MAPPER.EXE', 'adopted path');
      // no version was detected, so the connected copy's version is not known
      await page.getByRole('region', { name: 'Your own copy' }).waitFor();
      equal(await detailsRow(page, 'Installed'), 'Unknown', 'installed version of a copy without one');
      equal(await page.locator('.details dd').allTextContents().then((v) => v[1]), '1.0.0', 'latest is the catalog version');
    },
  ],
  [
    'tool page: a connected copy can be swapped for a fresh copy the launcher keeps',
    'mixedHeld',
    async (page) => {
      await openTool(page, 'Ownco');
      const panel = page.getByRole('region', { name: 'Your own copy' });
      equal(
        await panel.locator('.text').textContent(),
        'The launcher starts this one from where you keep it. It does not update it and Disconnect will not delete it. Install a fresh copy if you would rather the launcher kept it current: the launcher then starts its own copy, and yours stays where it is.',
        'own copy text',
      );
      const head = page.locator('.tool-head .actions');
      equal(await head.locator('button').allTextContents(), ['Launch', 'Install a fresh copy'], 'head actions');
      check((await head.getByRole('button', { name: 'Install a fresh copy' }).getAttribute('class')).includes('ghost'), 'fresh copy is the second choice');
      equal(await detailsRow(page, 'Installed'), '1.0', 'the copy\'s own version, not the catalog\'s');
      equal(await detailsRow(page, 'Latest'), '9.9', 'the catalog version');
      await audit(page, 'tool page of a connected copy');
      await shot(page, 'tool-page-connected-copy');
      await clearCalls(page);
      await head.getByRole('button', { name: 'Install a fresh copy' }).click();
      await page.getByRole('group', { name: 'Progress' }).waitFor();
      equal((await calls(page, 'install_tool')).map((c) => c.args.tool.id), ['ownco'], 'installs the catalog version');
      await page.evaluate(() => window.__releaseInstalls());
      await toast(page, 'Ownco is ready');
      await until(async () => (await panel.count()) === 0, 'no longer a connected copy');
      equal(await head.locator('button').allTextContents(), ['Launch'], 'a managed install');
      equal(await detailsRow(page, 'Installed'), '9.9', 'installed version after the install');
      equal(await page.locator('.location').getByRole('button', { name: 'Uninstall' }).count(), 1, 'removable now');
    },
  ],
  [
    'tool page: uninstall dialog',
    'mixed',
    async (page) => {
      await openTool(page, 'Liverant');
      equal(await page.locator('.tool-head .actions button').allTextContents(), ['Launch'], 'installed head');
      equal(await page.locator('.location .path-box').textContent(), '/home/u/.local/share/Gearloft/tools/liverant', 'location');
      await audit(page, 'tool page of an installed tool');
      await page.getByRole('button', { name: 'Uninstall' }).click();
      const dialog = page.getByRole('dialog', { name: 'Uninstall Liverant' });
      await dialog.waitFor();
      await audit(page, 'uninstall dialog');
      equal(
        await dialog.locator('.body').textContent(),
        'This deletes the installed files under the Liverant folder. Anything you saved elsewhere is untouched. You can reinstall at any time.',
        'dialog text',
      );
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      equal(await page.getByRole('dialog').count(), 0, 'cancel closes');
      await page.getByRole('button', { name: 'Uninstall' }).click();
      await page.mouse.click(5, 300); // on the scrim, outside the dialog
      equal(await page.getByRole('dialog').count(), 0, 'scrim press closes');
      equal((await calls(page, 'uninstall_tool')).length, 0, 'nothing removed yet');
      await page.getByRole('button', { name: 'Uninstall' }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Uninstall' }).click();
      await until(async () => (await calls(page, 'uninstall_tool')).length === 1, 'uninstall_tool called');
      equal((await calls(page, 'uninstall_tool'))[0].args, { id: 'liverant' }, 'uninstall args');
      const t = await toast(page, 'Removed');
      equal(await t.locator('.body').textContent(), 'Liverant was uninstalled', 'toast body names the tool');
      equal(await t.evaluate((el) => [el.parentElement.getAttribute('role'), el.parentElement.getAttribute('aria-live')]), ['status', 'polite'], 'other toasts are polite');
      await until(async () => (await page.locator('.location').count()) === 0, 'location gone after uninstall');
    },
  ],
  [
    'keyboard: the uninstall dialog holds the focus and gives it back',
    'mixed',
    async (page) => {
      await openTool(page, 'Liverant');
      const opener = page.locator('.location').getByRole('button', { name: 'Uninstall' });
      await opener.focus();
      await page.keyboard.press('Enter');
      const dialog = page.getByRole('dialog', { name: 'Uninstall Liverant' });
      await dialog.waitFor();
      equal(await focused(page), 'BUTTON Cancel', 'first focus on Cancel');
      // nothing behind the dialog can take the focus or be read
      const reachable = await page.evaluate(() =>
        [...document.querySelectorAll('button, [tabindex], a[href]')]
          .filter((el) => !el.closest('.dialog') && !el.closest('[inert]'))
          .map((el) => el.textContent.trim() || el.getAttribute('aria-label')),
      );
      equal(reachable, [], 'controls outside the dialog that are not inert');
      const order = [];
      for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        order.push(await focused(page));
      }
      equal(order, ['BUTTON Uninstall', 'BUTTON Cancel', 'BUTTON Uninstall', 'BUTTON Cancel', 'BUTTON Uninstall'], 'Tab and Shift+Tab go round the dialog');
      check(await dialog.locator(':focus').count() === 1, 'focus inside the dialog');
      await page.keyboard.press('Escape');
      equal(await page.getByRole('dialog').count(), 0, 'Escape closes');
      check(await page.locator('.tool-head h1', { hasText: 'Liverant' }).isVisible(), 'Escape in the dialog stays on the tool page');
      equal(await opener.evaluate((el) => el === document.activeElement), true, 'focus back on Uninstall after Escape');
      equal(await page.evaluate(() => document.querySelectorAll('[inert]').length), 0, 'the page is live again');
      // the same after Cancel
      await page.keyboard.press('Enter');
      await dialog.waitFor();
      await page.keyboard.press('Enter');
      equal(await page.getByRole('dialog').count(), 0, 'Enter on Cancel closes');
      equal(await opener.evaluate((el) => el === document.activeElement), true, 'focus back on Uninstall after Cancel');
      equal((await calls(page, 'uninstall_tool')).length, 0, 'nothing removed');
    },
  ],
  [
    'keyboard: Escape and Alt+Left go back from a tool page, Alt+Left from Settings',
    'mixed',
    async (page) => {
      await openTool(page, 'Carver');
      await page.keyboard.press('Escape');
      check(await onLibrary(page), 'Escape goes back');
      equal(await focused(page), 'BUTTON Carver, open details', 'focus back on the tile');
      await openTool(page, 'Pixdraw');
      await page.getByRole('button', { name: 'Install a fresh copy' }).focus();
      await page.keyboard.press('Alt+ArrowLeft');
      check(await onLibrary(page), 'Alt+Left goes back');
      equal(await focused(page), 'BUTTON Pixdraw, open details', 'focus back on that tile');
      // Settings goes back to where it was opened from: a tool page, then on to the library
      await openTool(page, 'Mapper');
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.locator('h1', { hasText: 'Settings' }).waitFor();
      await page.keyboard.press('Alt+ArrowLeft');
      await page.locator('.tool-head h1', { hasText: 'Mapper' }).waitFor();
      equal(await focused(page), 'H1 Mapper', 'back on the tool page, focus on its heading');
      await page.keyboard.press('Alt+ArrowLeft');
      check(await onLibrary(page), 'then back to the library');
      equal(await focused(page), 'BUTTON Mapper, open details', 'focus on the tile of the tool page left');
      // and from Settings opened on the library, back to the library
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.locator('h1', { hasText: 'Settings' }).waitFor();
      await page.keyboard.press('Escape');
      check(!(await onLibrary(page)), 'Escape on Settings stays');
      await page.keyboard.press('Alt+ArrowLeft');
      check(await onLibrary(page), 'Alt+Left on Settings goes back to the library');
      equal(await focused(page), 'H1 Tools', 'focus on the library heading');
      // on the library the keys change nothing
      await page.keyboard.press('Escape');
      check(await onLibrary(page), 'Escape on the library stays');
      // Escape that closes a dialog does only that
      await openTool(page, 'Ownco');
      await page.getByRole('button', { name: 'Disconnect' }).click();
      await page.getByRole('dialog').waitFor();
      await page.keyboard.press('Escape');
      equal(await page.getByRole('dialog').count(), 0, 'dialog closed');
      check(await page.locator('.tool-head h1', { hasText: 'Ownco' }).isVisible(), 'still on the tool page');
      await page.keyboard.press('Escape');
      check(await onLibrary(page), 'a second Escape goes back');
    },
  ],
  [
    'tool page: disconnect dialog for a connected copy',
    'mixed',
    async (page) => {
      await openTool(page, 'Ownco');
      check(await page.getByRole('region', { name: 'Your own copy' }).isVisible(), 'own copy panel');
      await page.getByRole('button', { name: 'Disconnect' }).click();
      const dialog = page.getByRole('dialog', { name: 'Disconnect Ownco' });
      await dialog.waitFor();
      check((await dialog.locator('.body').textContent()).includes('Nothing on disk is deleted'), 'says nothing is deleted');
      await audit(page, 'disconnect dialog');
      await page.keyboard.press('Escape');
      equal(await page.getByRole('dialog').count(), 0, 'escape closes');
      await page.getByRole('button', { name: 'Disconnect' }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Disconnect' }).click();
      await until(async () => (await calls(page, 'uninstall_tool')).length === 1, 'disconnect runs uninstall');
      equal((await calls(page, 'uninstall_tool'))[0].args, { id: 'ownco' }, 'disconnect args');
    },
  ],
  [
    'tool page: unknown id',
    'mixed',
    async (page) => {
      // the only way to an unknown id is a tool that leaves the catalog while its page is open
      await openTool(page, 'Pixdraw');
      await page.evaluate(() => {
        // next catalog answer no longer has the tool
        window.__dropTool = 'pixdraw';
      });
      await page.getByTitle('Refresh the catalog').click();
      await page.getByText('Tool not found').waitFor();
      await audit(page, 'tool not found');
      await page.getByRole('button', { name: 'Back to library' }).click();
      check(await onLibrary(page), 'back to library');
    },
  ],
  [
    'settings: toggles save and flip',
    'mixed',
    async (page) => {
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.locator('h1', { hasText: 'Settings' }).waitFor();
      const rows = [
        ['Update the launcher on start', 'updateLauncherOnStart', 'true'],
        ['Update installed tools on start', 'updateToolsOnStart', 'false'],
        ['Hide the launcher when a tool starts', 'closeOnLaunch', 'false'],
        ['Let AI agents drive my tools', 'agentServer', 'true'],
      ];
      for (const [label, key, before] of rows) {
        const sw = page.getByRole('switch', { name: label });
        equal(await sw.getAttribute('aria-checked'), before, `${label} before`);
        await clearCalls(page);
        await sw.click();
        await until(async () => (await sw.getAttribute('aria-checked')) === String(before !== 'true'), `${label} flipped`);
        const saved = await calls(page, 'save_settings');
        equal(saved.length, 1, `${label} saved once`);
        equal(saved[0].args.settings[key], before !== 'true', `${label} saved value`);
        equal(Object.keys(saved[0].args.settings).length, 4, 'all four settings sent');
        if (key === 'agentServer') check((await calls(page, 'agent_state')).length === 1, 'agent state reloaded');
      }
      equal(await page.getByRole('region', { name: 'Storage' }).locator('.path-box').textContent(), '/home/u/.local/share/Gearloft/tools', 'install location');
      await clearCalls(page);
      await page.getByRole('button', { name: 'Open' }).click();
      await until(async () => (await calls(page, 'open_path')).length === 1, 'open_path');
      equal((await calls(page, 'open_path'))[0].args, { path: '/home/u/.local/share/Gearloft/tools' }, 'open path args');
      const about = page.getByRole('region', { name: 'About' });
      equal(await about.locator('.value').allTextContents(), ['v0.4.4', 'updates.example.test/gearloft'], 'about rows');
      const dataRow = about.locator('.row', { hasText: 'Data folder' });
      equal(await dataRow.locator('.path-box').textContent(), '/home/u/.local/share/Gearloft', 'the data folder as a path');
      equal(await overflowOf(dataRow.locator('.path-box')), [], 'the data folder fits its panel');

      const checkTools = page.getByRole('button', { name: 'Check now for tool updates', exact: true });
      const checkLauncher = page.getByRole('button', { name: 'Check now for a launcher update', exact: true });
      equal([await checkTools.textContent(), await checkLauncher.textContent()], ['Check now', 'Check now'], 'both still show Check now');
      check((await page.locator('.row', { hasText: 'Check for tool updates now' }).locator('button').getAttribute('aria-label')) === 'Check now for tool updates', 'tool check in its row');
      await clearCalls(page);
      await page.locator('.row', { hasText: 'Check for tool updates now' }).getByRole('button', { name: 'Check now' }).click();
      await toast(page, '1 update available');
      check((await page.locator('.row', { hasText: 'Check for tool updates now' }).textContent()).includes('Last checked at'), 'last checked line');
      await page.locator('.row', { hasText: 'Check for a launcher update now' }).getByRole('button', { name: 'Check now' }).click();
      await toast(page, 'Up to date');
    },
  ],
  [
    'settings: agent rows and title-bar pill follow the agent state',
    'mixed',
    async (page) => {
      const pill = page.locator('.agent-pill');
      equal(await pill.textContent(), 'Agent 47123', 'pill text');
      equal(
        await pill.getAttribute('title'),
        'An agent can drive Gearloft on 127.0.0.1 port 47123. Click to open Settings.',
        'pill tooltip',
      );
      await pill.click();
      await page.locator('h1', { hasText: 'Settings' }).waitFor();
      const agents = page.getByRole('region', { name: 'Agents' });
      equal(await agents.locator('.chip').textContent(), 'Port 47123', 'port chip');
      check(
        await agents.getByText('Registered with Claude Code (~/.claude.json) and Codex (~/.codex/config.toml).').isVisible(),
        'registered line names the files',
      );
      const second = agents.locator('.row', { hasText: 'An agent can drive this launcher right now' });
      equal(
        await second.locator('.desc').textContent(),
        '10 launcher tools are on offer over protocol 1, on 127.0.0.1 only, behind a token that changes every time Gearloft starts. Consent came from settings.',
        'second row text',
      );
      await page.evaluate(() =>
        window.__emit('agent-state', { enabled: true, running: true, port: 47123, clients: [], lastError: 'Port refused', tools: 10, protocol: 1, consent: 'settings' }),
      );
      await until(async () => (await agents.getByText('Registered with').count()) === 0, 'no registered line without clients');
      check(await agents.locator('.desc.error', { hasText: 'Port refused' }).isVisible(), 'last error shown');
      await audit(page, 'settings with an agent error');
      equal(await agents.getByText('Found neither').count(), 0, 'an error is not also a missing client');
      // On, nothing failed, and no client to register with: the page says so and where it looked.
      const files = [{ client: 'Claude Code', file: '~/.claude.json' }, { client: 'Codex', file: '~/.codex/config.toml' }];
      await page.evaluate(
        (clientFiles) =>
          window.__emit('agent-state', { enabled: true, running: true, port: 47123, clients: [], lastError: '', tools: 10, protocol: 1, consent: 'settings', clientFiles }),
        files,
      );
      await until(
        async () =>
          (await agents
            .getByText(
              'Found neither Claude Code nor Codex for this user (~/.claude.json, ~/.codex/config.toml), so nothing was registered. Install one, then turn this off and on again.',
            )
            .count()) === 1,
        'no client line',
      );
      const sw = page.getByRole('switch', { name: 'Let AI agents drive my tools' });
      equal(await sw.getAttribute('aria-checked'), 'true', 'switch on before the agent turns it off');
      await page.evaluate(() =>
        window.__emit('agent-state', { enabled: false, running: false, port: null, clients: ['Codex'], lastError: null, tools: 0, protocol: 1, consent: 'off' }),
      );
      await until(async () => (await page.locator('.agent-pill').count()) === 0, 'pill gone when not running');
      // Turned off elsewhere (an agent's call): the switch follows without a reload.
      equal(await sw.getAttribute('aria-checked'), 'false', 'switch follows the agent state');
      equal(await agents.getByText('Found neither').count(), 0, 'no client line while off');
      equal(await second.count(), 0, 'second row gone');
      equal(await agents.locator('.chip').count(), 0, 'port chip gone');
      equal(await agents.getByText('Registered with').count(), 0, 'no registered line while disabled');
    },
  ],
  [
    'settings: the agent switch reads the agent state again and shows its error',
    'agentSwitch',
    async (page) => {
      equal(await page.locator('.agent-pill').count(), 0, 'no pill while off');
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.locator('h1', { hasText: 'Settings' }).waitFor();
      const agents = page.getByRole('region', { name: 'Agents' });
      const sw = page.getByRole('switch', { name: 'Let AI agents drive my tools' });
      equal(await sw.getAttribute('aria-checked'), 'false', 'switch off');
      equal(await agents.locator('.desc.error').count(), 0, 'no error while off');
      await clearCalls(page);
      await sw.click();
      const pill = page.locator('.agent-pill');
      await until(async () => (await pill.count()) === 1, 'pill after switching on');
      equal(await pill.textContent(), 'Agent 47200', 'pill text');
      equal(await sw.getAttribute('aria-checked'), 'true', 'switch on');
      equal(
        await page.evaluate(() => window.__calls.map((c) => c.cmd).filter((c) => c === 'save_settings' || c === 'agent_state')),
        ['save_settings', 'agent_state'],
        'saved, then the agent state read again',
      );
      const row = agents.locator('.row', { hasText: 'Let AI agents drive my tools' });
      equal(
        await row.locator('.desc.error').textContent(),
        'gearloft-mcp was not found, so nothing was registered. Looked in: /opt/gl/gearloft-mcp.',
        'last error under the switch',
      );
      check(await row.getByText('Registered with Codex.').isVisible(), 'registered line');
      const described = await sw.evaluate((el) => {
        const target = document.getElementById(el.getAttribute('aria-describedby') ?? '');
        return target && [target.getAttribute('role'), target.textContent];
      });
      equal(described, ['alert', 'gearloft-mcp was not found, so nothing was registered. Looked in: /opt/gl/gearloft-mcp.'], 'error tied to the switch and announced');
      await audit(page, 'settings after the agent switch failed');
      equal(await row.locator('.chip').textContent(), 'Port 47200', 'port chip');
      await sw.click();
      await until(async () => (await pill.count()) === 0, 'pill gone after switching off');
      equal(await row.locator('.desc.error').count(), 0, 'error gone with the new state');
      equal(await sw.getAttribute('aria-describedby'), null, 'no description without an error');
      equal(await row.getByText('Registered with').count(), 0, 'no registered line while off');
    },
  ],
  [
    'frame: window buttons, drag region and the maximized mark',
    'mixed',
    async (page) => {
      await clearCalls(page);
      await page.getByRole('button', { name: 'Minimize' }).click();
      await page.getByRole('button', { name: 'Close' }).click();
      await page.locator('.titlebar .brand-name').click();
      await until(async () => (await calls(page, 'window.startDragging')).length === 1, 'drag starts');
      await page.getByRole('button', { name: 'Maximize' }).click();
      await until(async () => (await page.locator('.shell.maximized').count()) === 1, 'shell marked maximized');
      const restore = page.getByRole('button', { name: 'Restore' });
      await restore.waitFor();
      equal(await restore.getAttribute('title'), 'Restore', 'restore tooltip while maximized');
      equal(await restore.locator('svg').getAttribute('class'), 'lucide lucide-copy restore-icon', 'restore icon');
      await shot(page, 'titlebar-maximized', { clip: { x: 0, y: 0, width: 1120, height: 40 } });
      await audit(page, 'maximized window');
      await restore.click();
      await until(async () => (await page.locator('.shell.maximized').count()) === 0, 'mark cleared');
      equal(await page.getByRole('button', { name: 'Maximize' }).getAttribute('title'), 'Maximize', 'maximize tooltip again');
      // the shell's own word on the window state
      await page.evaluate(() => window.__emit('window-state', { maximized: true }));
      await restore.waitFor();
      await page.evaluate(() => window.__emit('window-state', { maximized: false }));
      await page.getByRole('button', { name: 'Maximize' }).waitFor();
      equal((await calls(page, 'window.minimize')).length, 1, 'minimize');
      equal((await calls(page, 'window.close')).length, 1, 'close');
      equal((await calls(page, 'window.startDragging')).length, 1, 'buttons do not drag');
      await page.locator('.titlebar .drag').dblclick();
      await until(async () => (await calls(page, 'window.toggleMaximize')).length === 3, 'double-click toggles maximize');
      await restore.waitFor();
      // the rail refresh forces a catalog fetch
      await clearCalls(page);
      await page.getByTitle('Refresh the catalog').click();
      await until(async () => (await calls(page, 'fetch_catalog')).length === 1, 'refresh');
      equal((await calls(page, 'fetch_catalog'))[0].args, { force: true }, 'forced');
    },
  ],
  [
    'numbers in counters, versions, sizes and ports use tabular figures',
    'mixed',
    async (page) => {
      const figures = (sel) => page.locator(sel).first().evaluate((el) => getComputedStyle(el).fontVariantNumeric);
      const library = [
        ['rail badge', '.nav-item .badge'],
        ['rail tool count', '.rail-foot .refresh'],
        ['installed count', '.page-head .sub'],
        ['update all count', '.page-head .actions .btn.primary'],
        ['title bar version', '.titlebar .brand-version'],
        ['agent port', '.agent-pill'],
        ['featured versions', 'section.featured .versions'],
        ['featured update button', 'section.featured .actions .btn.primary'],
        ['featured launch button', 'section.featured .actions .btn.ghost'],
        ['tile version', '.tile .version'],
        ['tile size', '.tile .foot .meta'],
      ];
      for (const [what, sel] of library) equal(await figures(sel), 'tabular-nums', what);
      await openTool(page, 'Fabricor');
      for (const [what, sel] of [
        ['tool page update button', '.tool-head .actions .btn.primary >> nth=1'],
        ['details', '.details'],
        ['notes heading', 'section[aria-label^="What is new"] .micro'],
      ]) {
        equal(await figures(sel), 'tabular-nums', what);
      }
      await page.getByRole('button', { name: 'Settings' }).click();
      for (const [what, sel] of [
        ['launcher version', '.value.primary'],
        ['port chip', '.chip .tnum'],
      ]) {
        equal(await figures(sel), 'tabular-nums', what);
      }
    },
  ],
  [
    'check for updates shows that it works, and its toast does not stack',
    'fresh',
    async (page) => {
      const btn = page.locator('.page-head .actions .btn', { hasText: /^Check/ });
      await page.evaluate(() => (window.__holdCatalog = true));
      for (let round = 0; round < 3; round++) {
        await btn.click();
        await until(async () => (await btn.textContent()) === 'Checking', 'checking label');
        equal(await btn.isDisabled(), true, 'disabled while checking');
        if (round === 0) await shot(page, 'library-checking', { clip: { x: 700, y: 40, width: 420, height: 110 } });
        await page.evaluate(() => window.__releaseCatalog());
        await until(async () => (await btn.textContent()) === 'Check for updates', 'label back after the check');
      }
      await toast(page, 'Everything is up to date');
      equal(await page.locator('.toast').count(), 1, 'one toast for three identical answers');
    },
  ],
  [
    'long names, words and links stay inside their panels; built-in names as ids',
    'longWords',
    async (page) => {
      equal((await tileIds(page)).sort(), ['__proto__', 'constructor', 'toString'], 'every tile renders');
      const tools = [
        ['Fabricor Pattern Studio Professional Edition', ['Launch', 'Update to 2.0']],
        ['Mapper Contour Survey Workbench Deluxe', ['Use my copy', 'Install a fresh copy']],
        ['Carver Track Designer Ultimate Collection', ['Locate it', 'Install a fresh copy']],
      ];
      for (const width of [1120, 900]) {
        await page.setViewportSize({ width, height: 760 });
        for (const [name, buttons] of tools) {
          await openTool(page, name);
          const head = page.locator('.tool-head .actions button');
          equal(await head.allTextContents(), buttons, `${name} head at ${width}`);
          const rows = await head.evaluateAll((els) => [...new Set(els.map((e) => Math.round(e.getBoundingClientRect().top)))]);
          equal(rows.length, 1, `${name}: head buttons in one row at ${width}`);
          equal(await overflowOf(page.locator('.tool-head .name, .tool-head .actions')), [], `${name}: head fits at ${width}`);
          equal(await overflowOf(page.locator('.prose')), [], `${name}: prose fits at ${width}`);
          if (name.startsWith('Fabricor')) await shot(page, `tool-page-long-${width}`);
          if (width === 1120) await audit(page, `tool page of ${name}`);
          await page.getByRole('button', { name: 'Library' }).last().click();
        }
      }
      await page.setViewportSize({ width: 1120, height: 760 });
      const card = page.locator('section.featured');
      equal(await overflowOf(card.locator('.line')), [], 'featured line fits');
    },
  ],
  [
    'reduced motion: cards and art do not animate',
    'mixed',
    async (page) => {
      const names = () =>
        page.evaluate(() =>
          ['section.featured', '.tile', 'section.featured svg.tool-art'].map((sel) => getComputedStyle(document.querySelector(sel)).animationName),
        );
      equal(await names(), ['card-in', 'card-in', 'art-draw'], 'animated by default');
      await page.emulateMedia({ reducedMotion: 'reduce' });
      equal(await names(), ['none', 'none', 'none'], 'still with reduced motion');
    },
  ],
  [
    'the library follows the registry when an agent installs or removes a tool',
    'mixed',
    async (page) => {
      const chip = (id) => page.locator(`.tile[data-tool="${id}"] .foot .chip`).textContent();
      equal(await chip('pixdraw'), 'Not installed', 'pixdraw before');
      await clearCalls(page);
      // no focus change, no check: only the event
      await page.evaluate(() =>
        window.__registryChanged((s) =>
          s.installed.push({ id: 'pixdraw', version: '1.0.0', path: '/t/pixdraw', exe: 'Pixdraw.exe', external: false, installedAt: 2100000000, sizeOnDisk: 1 }),
        ),
      );
      await until(async () => (await chip('pixdraw')) === 'Installed', 'pixdraw turns installed');
      await page.evaluate(() => window.__registryChanged((s) => (s.installed = s.installed.filter((r) => r.id !== 'liverant'))));
      await until(async () => (await chip('liverant')) === 'Not installed', 'liverant turns not installed');
      equal(await page.locator('.page-head .sub').textContent(), '3 of 7 installed', 'count follows');
      equal((await calls(page, 'fetch_catalog')).length, 0, 'the catalog was not asked');
      // Removed without an event: Launch finds out, says so, and the tile turns.
      await page.evaluate(() => (window.__state.installed = window.__state.installed.filter((r) => r.id !== 'pixdraw')));
      await page.locator('.tile[data-tool="pixdraw"]').getByRole('button', { name: 'Launch' }).click();
      const t = await toast(page, 'Pixdraw is no longer installed');
      equal(await t.locator('.body').textContent(), 'It was removed outside this window. The library now shows it as it is.', 'toast body');
      await until(async () => (await chip('pixdraw')) === 'Not installed', 'pixdraw turns back');
      await shot(page, 'library-no-longer-installed');
    },
  ],
  [
    "a running tool's Update and Uninstall say so first, and Stop lets them go on",
    'mixedRunning',
    async (page) => {
      const fab = page.locator('.tile[data-tool="fabricor"]');
      await until(async () => (await fab.locator('.chip').textContent()) === 'Running', 'running chip');
      equal(await fab.locator('.foot .right button').allTextContents(), ['Stop', 'Update'], 'tile offers Stop and Update');
      await shot(page, 'tile-running-update', { clip: { x: 216, y: 40, width: 904, height: 720 } });
      await clearCalls(page);
      // Cancel leaves it running and installs nothing.
      await fab.getByRole('button', { name: 'Update' }).click();
      const dialog = page.getByRole('dialog', { name: 'Fabricor is running' });
      await dialog.waitFor();
      equal(
        await dialog.locator('.body').textContent(),
        'Fabricor has to close before the update can start. Stopping it may lose anything unsaved in it.',
        'dialog text',
      );
      equal(await dialog.locator('button').allTextContents(), ['Cancel', 'Stop Fabricor and update'], 'dialog actions');
      equal(await focused(page), 'BUTTON Cancel', 'first focus on Cancel');
      await audit(page, 'update dialog of a running tool');
      await shot(page, 'dialog-update-running');
      await page.keyboard.press('Escape');
      equal(await page.getByRole('dialog').count(), 0, 'Escape closes');
      // the featured card's Update asks the same
      await page.getByRole('region', { name: 'Fabricor, featured' }).getByRole('button', { name: 'Update to 1.2.0' }).click();
      await dialog.waitFor();
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      equal((await calls(page, 'install_tool')).length + (await calls(page, 'quit_tool')).length, 0, 'nothing stopped or installed');
      // Stop, then the update goes on once the tool has ended.
      await fab.getByRole('button', { name: 'Update' }).click();
      await dialog.getByRole('button', { name: 'Stop Fabricor and update' }).click();
      await until(async () => (await calls(page, 'quit_tool')).length === 1, 'quit_tool');
      equal((await calls(page, 'quit_tool'))[0].args, { id: 'fabricor' }, 'stops fabricor');
      await until(async () => (await calls(page, 'install_tool')).length === 1, 'then installs');
      await toast(page, 'Fabricor is ready');

      // Uninstall while it runs: the confirmation names it and stops it first.
      await openTool(page, 'Liverant');
      await page.getByRole('button', { name: 'Uninstall' }).click();
      const confirm = page.getByRole('dialog', { name: 'Uninstall Liverant' });
      await confirm.waitFor();
      equal(
        await confirm.locator('.body .warn').textContent(),
        'Liverant is running. Uninstalling stops it first, and anything unsaved in it may be lost.',
        'running note',
      );
      equal(await confirm.locator('.actions button').allTextContents(), ['Cancel', 'Stop and uninstall'], 'confirmation actions');
      await audit(page, 'uninstall dialog of a running tool');
      await shot(page, 'dialog-uninstall-running');
      await confirm.getByRole('button', { name: 'Stop and uninstall' }).click();
      await until(async () => (await calls(page, 'uninstall_tool')).length === 1, 'uninstall after the stop');
      equal((await calls(page, 'quit_tool')).map((c) => c.args.id), ['fabricor', 'liverant'], 'liverant stopped first');
      const t = await toast(page, 'Removed');
      equal(await t.locator('.body').textContent(), 'Liverant was uninstalled', 'removed');
    },
  ],
  [
    'offline: Install says so at once, and the channel is found again by itself',
    'mixedOffline',
    async (page) => {
      const line = page.locator('.rail-foot .line').first();
      equal(await line.textContent(), 'Offline', 'offline at first');
      await clearCalls(page);
      await page.locator('.tile[data-tool="pixdraw"]').getByRole('button', { name: 'Install' }).click();
      const t = await toast(page, 'You are offline');
      equal(
        await t.locator('.body').textContent(),
        'Installing needs the channel. The launcher keeps looking for it and shows the last known catalog meanwhile.',
        'offline toast',
      );
      equal((await calls(page, 'install_tool')).length, 0, 'nothing tried');
      equal(await tileIds(page).then((ids) => ids.length), 7, 'the last known catalog stays');
      await shot(page, 'library-offline-install');
      // The channel comes back; the next look (5 s after the start) finds it.
      await page.evaluate(() => (window.__state.offline = false));
      await until(async () => (await line.textContent()) === 'Channel online', 'rail turns online', 9000);
      equal(await page.locator('.page-head .sub').textContent(), '3 of 7 installed', 'no offline note');
      check((await calls(page, 'fetch_catalog')).every((c) => c.args.force === true), 'the looks are forced fetches');
      await page.locator('.tile[data-tool="pixdraw"]').getByRole('button', { name: 'Install' }).click();
      await toast(page, 'Pixdraw is ready');
    },
  ],
  [
    'boot: Skip moves the start-up updates to the library, and one toast says what was updated',
    'bootTwoUpdates',
    async (page) => {
      const skip = page.getByRole('button', { name: 'Skip' });
      await skip.waitFor({ timeout: 8000 });
      equal(await page.locator('.boot-phase').textContent(), 'Updating Liverant to 2.0.1', 'phase');
      // at the boot window's own size
      await page.setViewportSize({ width: 380, height: 620 });
      await page.waitForTimeout(900);
      mkdirSync(shotsDir, { recursive: true });
      await page.screenshot({ path: join(shotsDir, 'splash-skip.png') });
      await page.setViewportSize({ width: 1120, height: 760 });
      await audit(page, 'boot screen with Skip');
      // reachable from the keyboard, and no drag starts from it
      await page.keyboard.press('Tab');
      equal(await focused(page), 'BUTTON Skip', 'Tab reaches Skip');
      await page.keyboard.press('Enter');
      await page.waitForSelector('html[data-booted="1"]', { timeout: 5000 });
      equal((await calls(page, 'window.startDragging')).length, 0, 'no drag');
      const fab = page.locator('.tile[data-tool="fabricor"] .foot.progress');
      const liv = page.locator('.tile[data-tool="liverant"] .foot.progress');
      await fab.waitFor();
      await liv.waitFor();
      equal(await fab.locator('.caption .right').textContent(), 'Queued', 'the next one waits its turn');
      await shot(page, 'library-after-skip');
      equal((await calls(page, 'install_tool')).map((c) => c.args.tool.id), ['liverant'], 'one at a time, in catalog order');
      await page.evaluate(() => window.__releaseInstalls());
      await until(async () => (await calls(page, 'install_tool')).length === 2, 'fabricor next');
      await page.evaluate(() => window.__releaseInstalls());
      const t = await toast(page, 'Updated Liverant to 2.0.1 and Fabricor to 1.2.0');
      equal(await t.getAttribute('data-kind'), 'ok', 'a success toast');
      equal(await page.locator('.toast').count(), 1, 'one toast for both');
      await shot(page, 'toast-startup-updated');
    },
    false,
  ],
  [
    'a throttled download shows its rate and time left; a cancel keeps its share',
    'mixedThrottled',
    async (page) => {
      const tile = page.locator('.tile[data-tool="pixdraw"]');
      await tile.getByRole('button', { name: 'Install' }).click();
      const right = tile.locator('.caption .right');
      await until(async () => /^\d+% of 15 MB$/.test(await right.textContent()), 'amount first');
      check(!(await right.textContent()).includes('/s'), 'no rate before there is an estimate');
      const pace = /^\d+% of 15 MB · (\d\.\d) MB\/s · (\d+) s left$/;
      const text = await until(async () => pace.exec(await right.textContent()), 'rate and time left');
      const rate = Number(text[1]);
      check(rate >= 1.7 && rate <= 2.3, `about 2 MB/s: ${text[0]}`);
      const left = Number(text[2]);
      check(left >= 1 && left <= 7, `time left fits the rate: ${text[0]}`);
      await shot(page, 'tile-download-rate', { clip: { x: 216, y: 40, width: 904, height: 720 } });
      await audit(page, 'library with a download and its pace');
      const cancel = tile.getByRole('button', { name: 'Cancel installing Pixdraw' });
      equal(await cancel.textContent(), 'Cancel', 'a labelled Cancel');
      await cancel.click();
      const t = await toast(page, 'Pixdraw was not installed');
      const body = await t.locator('.body').textContent();
      const kept = /^(\d+) % kept, Install continues from there$/.exec(body);
      check(kept && Number(kept[1]) > 0 && Number(kept[1]) < 100, `kept share: ${body}`);
      await shot(page, 'toast-cancel-kept');
      await tile.getByRole('button', { name: 'Install' }).click();
      await until(async () => (await tile.locator('.caption .left').textContent()) === `Resuming at ${kept[1]} %`, 'resumes where it stopped');
      await shot(page, 'tile-resuming', { clip: { x: 216, y: 40, width: 904, height: 720 } });
      await toast(page, 'Pixdraw is ready', 12000);
      equal(await page.locator('.toast', { hasText: 'was not installed' }).count(), 0, 'the success replaced the cancel toast');
    },
  ],
  [
    'offline catalog and empty library',
    'offlineEmpty',
    async (page) => {
      equal(await page.locator('.page-head .sub').textContent(), '0 of 0 installed. Offline, showing the last known catalog', 'count line');
      check(await page.getByText('No tools yet').isVisible(), 'empty state');
      check(await page.getByText('The catalog is empty or unreachable. New tools appear here on the next start.').isVisible(), 'empty text');
      equal(await page.locator('.rail-foot .line').first().textContent(), 'Offline', 'offline line');
      equal(await page.locator('section.featured').count(), 0, 'no featured card');
    },
  ],
];

const shotsCases = [
  ['library', 'mixed', async () => {}],
  ['tool-page', 'mixed', async (page) => openTool(page, 'Fabricor')],
  ['tool-page-found', 'mixed', async (page) => openTool(page, 'Carver')],
  [
    'tool-page-installing',
    'mixedHeld',
    async (page) => {
      await openTool(page, 'Fabricor');
      await page.getByRole('button', { name: 'Update to 1.2.0' }).click();
      await page.evaluate(() =>
        window.__emit('install-progress', { id: 'fabricor', phase: 'downloading', received: 6291456, total: 15728640, message: 'Downloading package' }),
      );
      await page.getByRole('group', { name: 'Progress' }).waitFor();
    },
  ],
  [
    'settings',
    'mixed',
    async (page) => {
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.locator('h1', { hasText: 'Settings' }).waitFor();
    },
  ],
  [
    'settings-about',
    'mixed',
    async (page) => {
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.getByRole('region', { name: 'About' }).scrollIntoViewIfNeeded();
    },
  ],
];

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'gearloft-e2e-'));
  let server;
  let ctx;
  try {
    const out = join(work, 'page');
    buildPage(out);
    server = await serve(out);
    const base = `http://127.0.0.1:${server.address().port}`;
    ctx = await launchBrowser(join(work, 'profile'));
    const only = process.argv[2];
    const selected = cases.filter(([name]) => !only || name.includes(only));
    const matched = selected.length;
    // The cases wait on the page's own timers far more than they compute, so
    // a few run side by side, each in its own tab (every tab counts as
    // focused); GEARLOFT_E2E_JOBS=1 runs them one after the other.
    const jobs = Math.max(1, Math.floor(Number(process.env.GEARLOFT_E2E_JOBS)) || 4);
    let next = 0;
    const runCase = async ([name, scenario, run, waitBoot = true]) => {
      let page;
      try {
        const opened = await openScenario(ctx, base, scenarios[scenario], waitBoot, name);
        page = opened.page;
        await run(page);
        await audit(page, `${name}, at its end`);
        if (opened.problems.length) fail(opened.problems.join('; '));
        const found = findings.filter((f) => f.case === name);
        if (found.length) fail(`${found.length} serious accessibility findings\n${formatReport(found)}`);
        console.log('ok   ' + name);
      } catch (e) {
        failures.push(name);
        console.log('FAIL ' + name + ': ' + (e instanceof CheckFailed ? e.message : e.stack));
      } finally {
        await page?.close();
      }
    };
    // A full run also takes the screenshots, each in a tab of its own in the
    // same turns as the cases: first, so the last cases end as they would
    // alone, and none waits for the last case.
    const takeShot = async (name, open, prepare) => {
      let page;
      try {
        page = await open();
        await prepare(page);
      } catch (e) {
        failures.push(`screenshot ${name}`);
        console.log(`FAIL screenshot ${name}: ${e.stack}`);
      } finally {
        await page?.close();
      }
    };
    const shots = only
      ? []
      : [
          ...shotsCases.map(([name, scenario, prepare]) => () =>
            takeShot(name, async () => (await openScenario(ctx, base, scenarios[scenario])).page, async (page) => {
              await prepare(page);
              await shot(page, name);
            })),
          // the boot screen, caught before it leaves
          () =>
            takeShot('splash', async () => {
              const page = await ctx.newPage();
              await page.addInitScript(installFakeBridge, scenarios.mixed);
              await page.goto(base + '/');
              return page;
            }, async (page) => {
              await page.waitForTimeout(1100);
              mkdirSync(shotsDir, { recursive: true });
              await page.screenshot({ path: join(shotsDir, 'splash.png') });
            }),
        ];
    const tasks = [...shots, ...selected.map((c) => () => runCase(c))];
    await Promise.all(
      Array.from({ length: Math.min(jobs, tasks.length) }, async () => {
        while (next < tasks.length) await tasks[next++]();
      }),
    );
    if (only && matched === 0) {
      failures.push(`no browser test name holds "${only}"`);
    }
    if (shots.length) console.log('screenshots in ' + shotsDir);
  } finally {
    await ctx?.close();
    server?.close();
    rmSync(work, { recursive: true, force: true });
  }
  const screens = new Set(audited);
  console.log(`axe: ${screens.size} screens audited, ${findings.length} serious or critical findings`);
  if (findings.length) console.log(formatReport(findings));
  if (waived.length) console.log(`waived on purpose:\n${formatReport(waived.map((f) => ({ ...f, why: f.waived })))}`);
  if (failures.length) {
    console.log(`${failures.length} failed: ${failures.join(', ')}`);
    process.exit(1);
  }
  console.log('all browser checks passed');
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
