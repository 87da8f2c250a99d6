// Drives the real launcher binary through WebKitWebDriver for app tests.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, copyFileSync, chmodSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';

export const BIN = process.env.GEARLOFT_BIN;
export const BUILD = process.env.GEARLOFT_BUILD;

// Removes a folder and all in it. The web processes of a launcher that just
// ended may still be writing into its data folder's web-view cache, so a
// removal that finds new entries is tried again for a while.
export function removeDir(dir) {
  rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}

export function tempDir(prefix = 'gearloft-app-') {
  return mkdtempSync(join(tmpdir(), prefix));
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Races `promise` against a deadline: answers its outcome, or what `late()`
// answers (or throws) when `ms` pass first. The timer goes as soon as the
// race is decided: a pending one would keep the test file's process alive
// until it fires, long after its last test ended.
export async function deadline(promise, ms, late) {
  let timer;
  const expired = new Promise((resolve) => {
    timer = setTimeout(resolve, ms);
  }).then(late);
  try {
    return await Promise.race([promise, expired]);
  } finally {
    clearTimeout(timer);
  }
}

export async function waitFor(what, fn, timeoutMs = 30000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(everyMs);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

// Starts WebKitWebDriver and a session on the launcher. `env` is added to the
// launcher's environment (the driver passes its own environment on).
export async function startLauncher({ env = {}, binary = BIN, args = [] } = {}) {
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, GSETTINGS_BACKEND: 'memory', ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let driverLog = '';
  driver.stderr.on('data', (d) => (driverLog += d));
  const base = `http://127.0.0.1:${port}`;
  const request = async (method, path, body) => {
    const res = await fetch(base + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  };
  await waitFor('the web driver', async () => (await fetch(base + '/status')).ok, 15000);
  let session;
  try {
    session = await request('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
        },
      },
    });
  } catch (e) {
    driver.kill('SIGKILL');
    throw new Error(`${e.message}\n${driverLog}`);
  }
  const sid = session.sessionId;
  const app = {
    sid,
    request,
    // Runs `body` (an async function body) in the page and answers its value.
    async run(body, ...args) {
      const script = `const done = arguments[arguments.length - 1];
        (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
          .then((value) => done({ ok: true, value }), (e) => done({ ok: false, error: e && e.message !== undefined ? e.message : String(e) }));`;
      const r = await request('POST', `/session/${sid}/execute/async`, { script, args });
      if (!r.ok) throw new Error(r.error);
      return r.value;
    },
    // invoke through the page's bridge: answers {ok, value} or {ok:false, error}.
    async invoke(cmd, args) {
      const script = `const done = arguments[arguments.length - 1];
        window.gearloft.invoke(arguments[0], arguments[1]).then(
          (value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`;
      return request('POST', `/session/${sid}/execute/async`, { script, args: [cmd, args] });
    },
    async find(css) {
      const el = await request('POST', `/session/${sid}/element`, { using: 'css selector', value: css });
      return Object.values(el)[0];
    },
    async findX(xpath) {
      const el = await request('POST', `/session/${sid}/element`, { using: 'xpath', value: xpath });
      return Object.values(el)[0];
    },
    async clickX(xpath) {
      const id = await app.findX(xpath);
      await request('POST', `/session/${sid}/element/${id}/click`, {});
    },
    async click(css) {
      const id = await app.find(css);
      await request('POST', `/session/${sid}/element/${id}/click`, {});
    },
    async text(css) {
      const id = await app.find(css);
      return request('GET', `/session/${sid}/element/${id}/text`);
    },
    async quit() {
      // Ending the session closes the launcher; a driver that does not answer
      // within a while is ended regardless, so one stuck session cannot hang
      // the whole run.
      try {
        await deadline(request('DELETE', `/session/${sid}`), 15000, () => {});
      } catch {}
      driver.kill('SIGTERM');
      await sleep(200);
      driver.kill('SIGKILL');
    },
  };
  await request('POST', `/session/${sid}/timeouts`, { script: 60000 });
  return app;
}

// The launcher's top-level X window, found by its title.
export function launcherWindowId() {
  const out = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  const ids = out
    .split('\n')
    .filter((l) => /"Gearloft": \("gearloft" "Gearloft"\)/.test(l) && !/\s10x10\+/.test(l))
    .map((l) => l.trim().split(/\s+/)[0]);
  // GTK's hidden 10x10 leader window carries the same name; skip it.
  return ids.length ? ids[ids.length - 1] : null;
}

export function windowGeometry(id) {
  const out = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
  const num = (label) => Number(new RegExp(label + ':\\s+(-?\\d+)').exec(out)[1]);
  return { width: num('Width'), height: num('Height'), x: num('Absolute upper-left X'), y: num('Absolute upper-left Y') };
}

export function windowProps(id) {
  return execFileSync('xprop', ['-id', id], { encoding: 'utf8' });
}

// A copy of the launcher binary in a fresh folder, so nothing beside it (the
// build's page folder included) can be read at run time.
export function isolatedBinary() {
  const dir = tempDir('gearloft-bin-');
  const bin = join(dir, 'gearloft');
  copyFileSync(BIN, bin);
  chmodSync(bin, 0o755);
  return { dir, bin, cleanup: () => removeDir(dir) };
}

// Processes running exactly `exe` (a replaced file shows as "<path> (deleted)").
export function processesOf(exe) {
  const pids = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) === exe) pids.push(Number(name));
    } catch {}
  }
  return pids;
}

// A data folder holding one installed tool "sampler" (the sample suite tool)
// that starts in the background with `args`, and settings that hide the
// launcher when a tool starts. Answers the folder.
export function dataWithSampler(dataDir, args) {
  const folder = join(dataDir, 'tools', 'sampler');
  mkdirSync(folder, { recursive: true });
  copyFileSync(join(BUILD, 'gearloft-sample-tool'), join(folder, 'sampler'));
  chmodSync(join(folder, 'sampler'), 0o755);
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({
    updateLauncherOnStart: false, updateToolsOnStart: false, closeOnLaunch: true, agentServer: false,
  }));
  writeFileSync(join(dataDir, 'installed.json'), JSON.stringify({
    tools: {
      sampler: { id: 'sampler', version: '1.0.0', path: folder, exe: 'sampler', installedAt: 1, sizeOnDisk: 1, args, external: false },
    },
  }));
  return folder;
}

// Starts `binary` in agent mode on a fresh data folder, without the web
// driver: answers the process, its data folder, where its discovery file
// appears, its stderr so far, and a promise of how it ended.
export function spawnAgentLauncher(binary, prefix) {
  const data = tempDir(prefix);
  const process_ = spawn(binary, [], {
    env: { ...process.env, GEARLOFT_DATA_DIR: data, GEARLOFT_AGENT: '1', GEARLOFT_AGENT_DIR: '' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const run = { launcher: process_, data, discovery: join(data, 'agent', 'gearloft.json'), stderr: '' };
  process_.stderr.on('data', (d) => (run.stderr += d));
  run.ended = new Promise((resolve) => process_.on('exit', (code, sig) => resolve({ code, sig })));
  return run;
}


// Whether X shows the window: "IsViewable", "IsUnMapped", ...
export function mapState(id) {
  return /Map State:\s+(\w+)/.exec(execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' }))[1];
}

// The window the window manager calls active, as a number (0: none).
export function activeWindow() {
  const out = execFileSync('xprop', ['-root', '_NET_ACTIVE_WINDOW'], { encoding: 'utf8' });
  const m = /# (0x[0-9a-f]+)/.exec(out);
  return m ? Number(m[1]) : 0;
}

// The window of `id` once the page has grown it to its working size.
export function workingSize(id) {
  return waitFor('the working size', () => {
    const g = windowGeometry(id);
    return g.width === 1120 && g.height === 760 ? g : null;
  }, 30000);
}
