// A small W3C WebDriver client for driving the real window through WebKitWebDriver.
//
//   import { launch } from './driver.mjs';
//   const app = await launch({ home, env });   // starts build/lumra-ide-automation
//   await app.find('#btn-settings')            // -> element handle (throws when absent)
//   await app.findAll('.tab')                  // -> [element handles]
//   await app.count('.tab')                    // -> how many match (no handles: none can go stale)
//   await app.click(el); await app.keys(el, 'text')   // keys: WebDriver key codes allowed
//   await app.clickText('#overlay .btn', 'Cancel')     // the shown, enabled element of that text
//   await app.text(el)                         // -> visible text of the element
//   await app.execute('return document.title')           // sync script, `arguments` as args
//   await app.executeAsync('arguments[0](42)')           // async: last argument is the callback
//   await app.invoke('app_info', {})           // the page's bridge: {ok: value} or {err: text}
//   await app.waitFor(async () => cond, { timeout, message })
//   await app.actions([...])                   // raw W3C action sequences
//   await app.screenshot()                     // -> PNG Buffer
//   await app.windowRect()                     // -> {x, y, width, height}
//   await app.setWindowRect({ x, y })          // moves (or sizes) the window
//   app.stderr()                               // everything the program wrote to stderr so far
//   app.pid()                                  // the program's process id (null once it ended)
//   app.processes()                            // -> pids of the program and every process it started
//   await app.reconnect()                      // a new session on the same program, after its page crashed
//   await app.close()                          // ends the session and the program
//   xWindow('Lumra IDE')                       // -> {id, x, y, width, height} of that X window
//
// launch({ home, env, binary, timeout, ready }): `home` becomes HOME (a fresh temporary
// folder when omitted, removed by close()); `env` entries are added to the
// program's environment (a value of null removes the variable). The program
// inherits the environment of the driver process, which is where they are set.
// `ready` is the script whose truth ends the wait for the page (another program's
// page has no bridge).
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, readlinkSync, realpathSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

// The fields of /proc/PID/stat after the command name: state, parent, ...; none when it is gone.
function statFields(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}

// `pid` and all its descendants.
export function processTree(pid) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const parent = Number(statFields(name)?.[1] ?? 0);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(name));
  }
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) tree.push(...(children.get(tree[i]) || []));
  return tree;
}

export const alive = (pid) => { const f = statFields(pid); return f !== null && f[0] !== 'Z'; };

async function gone(pids, timeout = 10000) {
  const deadline = Date.now() + timeout;
  while (pids.some(alive) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
}

// Ends a program started in a process group of its own and every process it started (the web
// view's sandboxed processes run in sessions of their own), and waits until they are gone.
export async function endTree(pid, exited) {
  const tree = processTree(pid);
  try { process.kill(-pid, 'SIGKILL'); } catch {}
  for (const each of tree) { try { process.kill(each, 'SIGKILL'); } catch {} }
  await exited;
  await gone(tree);
}

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const APP = process.env.LUMRA_E2E_APP || join(ROOT, 'build/lumra-ide-automation');
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
// Script timeouts generous enough for a loaded machine.
const SCRIPT_TIMEOUTS = { script: 60000, pageLoad: 60000, implicit: 0 };

function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The X window of that title as the window manager sees it, with its absolute
// position (GTK's 10 × 10 group leader carries the title too; the real one is
// the larger).
export function xWindow(title) {
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  const windows = tree.split('\n').filter((l) => l.includes(`"${title}":`)).map((line) => {
    const [, id] = line.match(/^\s*(0x[0-9a-f]+)/);
    const [, width, height] = line.match(/\s(\d+)x(\d+)[+-]/);
    return { id, width: Number(width), height: Number(height) };
  });
  if (!windows.length) throw new Error(`no X window titled ${title}`);
  const win = windows.sort((a, b) => b.width * b.height - a.width * a.height)[0];
  const info = execFileSync('xwininfo', ['-id', win.id], { encoding: 'utf8' });
  win.x = Number(info.match(/Absolute upper-left X:\s+(-?\d+)/)[1]);
  win.y = Number(info.match(/Absolute upper-left Y:\s+(-?\d+)/)[1]);
  return win;
}

async function request(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    // A program that stopped answering must fail the test, not hold it for ever.
    signal: AbortSignal.timeout(90000),
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const reply = await response.json().catch(() => ({}));
  if (!response.ok || (reply.value && reply.value.error)) {
    const v = reply.value || {};
    throw new Error(`WebDriver ${method} ${path}: ${v.error || response.status} ${v.message || ''}`);
  }
  return reply.value;
}

const BRIDGE_READY = 'return document.readyState === "complete" && !!window.__LUMRA__';

async function waitForStatus(base, driver, deadline) {
  for (;;) {
    try {
      await request(base, 'GET', '/status');
      return;
    } catch {
      if (Date.now() > deadline || driver.exitCode !== null) throw new Error('WebKitWebDriver did not start');
      await sleep(100);
    }
  }
}

// WebDriver ends a session whose page crashed, though the program lives on: a second driver reaches
// it through the inspector server the first one gave it, and starts a session there.
async function reconnect(program, timeout) {
  const variable = 'WEBKIT_INSPECTOR_SERVER=';
  const target = readFileSync(`/proc/${program}/environ`, 'utf8').split('\0').find((e) => e.startsWith(variable));
  if (!target) throw new Error('the program has no inspector server');
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1', `--target=${target.slice(variable.length)}`], {
    stdio: 'ignore',
    detached: true,
  });
  const base = `http://127.0.0.1:${port}`;
  try {
    await waitForStatus(base, driver, Date.now() + timeout);
    const created = await request(base, 'POST', '/session', { capabilities: { alwaysMatch: {} } });
    return { driver, base, session: `/session/${created.sessionId}` };
  } catch (error) {
    try { process.kill(-driver.pid, 'SIGKILL'); } catch {}
    throw error;
  }
}

export async function launch({ home, env = {}, binary = APP, timeout = 60000, ready = BRIDGE_READY } = {}) {
  const ownHome = !home;
  const homeDir = home || mkdtempSync(join(tmpdir(), 'lumra-e2e-home-'));
  const port = await freePort();
  const childEnv = { ...process.env, HOME: homeDir };
  for (const [k, v] of Object.entries(env)) {
    if (v === null || v === undefined) delete childEnv[k];
    else childEnv[k] = String(v);
  }
  // Its own process group, so the program it starts goes with it at close.
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env: childEnv,
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  // Drivers of reconnect(), which start nothing of their own.
  const later = [];
  // Ends the driver and the program; their pipes must not keep the test file alive.
  const stop = async () => {
    for (const each of later) { try { process.kill(-each.pid, 'SIGKILL'); } catch {} }
    try { process.kill(-driver.pid, 'SIGKILL'); } catch {}
    const ended = () => driver.exitCode !== null || driver.signalCode !== null;
    await new Promise((r) => (ended() ? r() : driver.once('exit', r)));
    driver.stdout.destroy();
    driver.stderr.destroy();
  };
  let errors = '';
  driver.stderr.on('data', (chunk) => { errors += chunk; });
  driver.stdout.on('data', () => {});
  let base = `http://127.0.0.1:${port}`;

  let created;
  try {
    await waitForStatus(base, driver, Date.now() + timeout);
    created = await request(base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } },
    });
  } catch (error) {
    await stop();
    throw error;
  }
  let session = `/session/${created.sessionId}`;
  const call = (method, path, body) => request(base, method, session + path, body);
  const handle = (value) => ({ id: value[ELEMENT] });

  const app = {
    home: homeDir,
    stderr: () => errors,
    // The program's process, which WebKitWebDriver started; null once it is gone.
    pid: () => {
      const program = realpathSync(binary);
      return processTree(driver.pid).find((pid) => {
        try { return readlinkSync(`/proc/${pid}/exe`) === program; } catch { return false; }
      }) ?? null;
    },
    processes: () => processTree(driver.pid).slice(1),
    async reconnect() {
      const second = await reconnect(app.pid(), timeout);
      later.push(second.driver);
      ({ base, session } = second);
      await call('POST', '/timeouts', SCRIPT_TIMEOUTS);
    },
    find: async (css) => handle(await call('POST', '/element', { using: 'css selector', value: css })),
    findAll: async (css) => (await call('POST', '/elements', { using: 'css selector', value: css })).map(handle),
    click: (el) => call('POST', `/element/${el.id}/click`, {}),
    keys: (el, text) => call('POST', `/element/${el.id}/value`, { text }),
    text: (el) => call('GET', `/element/${el.id}/text`),
    execute: (script, ...args) => call('POST', '/execute/sync', { script, args }),
    executeAsync: (script, ...args) => call('POST', '/execute/async', { script, args }),
    count: (css) => app.execute('return document.querySelectorAll(arguments[0]).length', css),
    actions: (actions) => call('POST', '/actions', { actions }),
    windowRect: () => call('GET', '/window/rect'),
    setWindowRect: (rect) => call('POST', '/window/rect', rect),
    screenshot: async () => Buffer.from(await call('GET', '/screenshot'), 'base64'),
    invoke: (cmd, args = {}) =>
      app.executeAsync(
        `const done = arguments[arguments.length - 1];
         window.__LUMRA__.invoke(arguments[0], arguments[1]).then((ok) => done({ ok }), (err) => done({ err }));`,
        cmd, args),
    // Clicks, as WebDriver clicks (on screen, with the pointer), the shown and enabled element under
    // `css` whose text is `text`; looked up again when a redraw replaced it before the click.
    async clickText(css, text) {
      await app.waitFor(async () => {
        try {
          const found = await app.execute(`return [...document.querySelectorAll(arguments[0])]
            .find((n) => n.textContent === arguments[1] && n.getClientRects().length > 0 && !n.disabled) ?? null`, css, text);
          if (found) await app.click(handle(found));
          return !!found;
        } catch (error) {
          // Even the reference to a node that went between the script and its reply is stale.
          if (/stale element/.test(error.message)) return false;
          throw error;
        }
      }, { message: `"${text}" in ${css}` });
    },
    async waitFor(check, { timeout: limit = 15000, interval = 100, message = 'condition' } = {}) {
      const end = Date.now() + limit;
      for (;;) {
        const value = await check();
        if (value) return value;
        if (Date.now() > end) throw new Error(`timed out waiting for ${message}`);
        await sleep(interval);
      }
    },
    async close() {
      await call('DELETE', '', undefined).catch(() => {});
      await stop();
      if (ownHome) rmSync(homeDir, { recursive: true, force: true });
    },
  };
  try {
    await call('POST', '/timeouts', SCRIPT_TIMEOUTS);
    await app.waitFor(() => app.execute(ready), {
      timeout: 30000, message: 'the page to load',
    });
  } catch (error) {
    await app.close();
    throw error;
  }
  return app;
}

// WebDriver's codes for the keys the tests press.
export const ENTER = '\uE007';
export const SHIFT = '\uE008';
export const CTRL = '\uE009';
export const BACKSPACE = '\uE003';
