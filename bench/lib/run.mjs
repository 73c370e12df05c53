// What the benchmarks share: statistics, a test home with a project, starting a
// program and watching its standard error, and its process tree.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { endTree, processTree } from '../../tests/e2e/driver.mjs';

export { processTree };

export const median = (xs) => percentile(xs, 50);
// Nearest rank.
export function percentile(xs, p) {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil((p / 100) * s.length) - 1))];
}
// Wall clock in milliseconds, finer than Date.now(); the page's clock is the same one.
export const now = () => performance.timeOrigin + performance.now();

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// Runs `body`, the text of an async function's body (`arguments` are `args`), in
// the window's page and gives what it returns. It is started by a plain script and
// asked for its result from `firstLook` ms on, every `every` ms: a WebDriver script
// left pending while it runs (executeAsync) slowed the window's round trips (p99
// about 0.4 ms higher in one experiment), and the floors run under no WebDriver.
export async function runInPage(app, body, args = [], { firstLook = 0, every = 100 } = {}) {
  await app.execute(`
    window.__benchResult = null;
    (async function () { ${body} }).apply(null, arguments).then(
      (value) => { window.__benchResult = { value }; },
      (error) => { window.__benchResult = { error: String(error) }; });
    return true;`, ...args);
  await sleep(firstLook);
  for (;;) {
    const result = await app.execute('return window.__benchResult;');
    if (result) {
      if ('error' in result) throw new Error(result.error);
      return result.value;
    }
    await sleep(every);
  }
}

const SOURCE = Array.from({ length: 40 }, (_, i) =>
  `export function step${i}(value) {\n  return value * ${i + 1} + ${i};\n}\n`).join('');

// A fresh home whose settings list one project, a small git repository, as the
// active one (or none). `loginDelay` seconds make the login profile slow; `files`
// (a path inside the project to its text) are committed with the rest.
export function makeHome({ project = true, loginDelay = 0, files = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'lumra-bench-home-'));
  if (loginDelay) writeFileSync(join(home, '.bash_profile'), `sleep ${loginDelay}\n`);
  if (!project) return { home };
  const folder = join(home, 'project');
  mkdirSync(join(folder, 'src'), { recursive: true });
  writeFileSync(join(folder, 'README.md'), '# project\n\nA small project for the benchmarks.\n');
  writeFileSync(join(folder, 'package.json'), '{ "name": "project", "version": "1.0.0" }\n');
  writeFileSync(join(folder, 'src/main.js'), SOURCE);
  for (const [path, text] of Object.entries(files)) writeFileSync(join(folder, path), text);
  const git = (...args) => execFileSync('git', ['-c', 'user.name=Bench', '-c', 'user.email=bench@example.invalid',
    '-c', 'init.defaultBranch=main', ...args], { cwd: folder, env: { ...process.env, HOME: home, GIT_CONFIG_NOSYSTEM: '1' } });
  git('init', '-q');
  git('add', '-A');
  git('commit', '-q', '-m', 'start');
  const data = join(home, '.local/share/dev.lumra.ide');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'settings.json'),
    JSON.stringify({ projects: [{ path: folder, name: 'project' }], active_project: folder }, null, 2));
  return { home, project: folder, file: join(folder, 'src/main.js') };
}

// The environment of a program started for a benchmark: that home, bash as the
// login shell (its profile is the home's), no data folder of the caller's.
export function benchEnv(home, extra = {}) {
  const env = { ...process.env, HOME: home, SHELL: '/bin/bash', NO_AT_BRIDGE: '1', ...extra };
  delete env.XDG_DATA_HOME;
  delete env.XDG_CONFIG_HOME;
  delete env.XDG_CACHE_HOME;
  return env;
}

// The web view's floor program (bench/replies/floor.cpp, BENCH_REPLIES_FLOOR), one
// request at a time: the body of an async function in, one line of its result out
// (a body is sent as one line, so it holds no line comments).
export function startFloor(home, extra = {}) {
  const child = spawn(process.env.BENCH_REPLIES_FLOOR, [], { env: benchEnv(home, extra), stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(line));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  return {
    ready: next(),
    run: async (body) => {
      const answer = next();
      child.stdin.write(`${body.replace(/\n/g, ' ')}\n`);
      const value = JSON.parse(await answer);
      if (value && value.error) throw new Error(`floor: ${value.error}`);
      return value;
    },
    stop: () => child.kill('SIGKILL'),
  };
}

// Starts `binary` in a process group of its own and notes when lines of its
// standard error arrive. `marks` maps a name to a pattern; a pattern with a group
// records the group's number (a wall-clock time the program reports), else the
// arrival time of the line.
export function startWatched(binary, { args = [], env, marks = {} }) {
  const started = now();
  const child = spawn(binary, args, { env, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  const seen = {};
  let text = '', pending = '';
  const waiters = [];
  child.stderr.on('data', (chunk) => {
    const at = now();
    text += chunk;
    pending += chunk;
    const lines = pending.split('\n');
    pending = lines.pop();
    for (const line of lines) {
      for (const [name, pattern] of Object.entries(marks)) {
        const m = !(name in seen) && line.match(pattern);
        if (m) seen[name] = m[1] === undefined ? at : Number(m[1]);
      }
    }
    for (const w of [...waiters]) w();
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    child, started, seen,
    stderr: () => text,
    // Resolves once every named mark was seen; rejects at the time-out or an exit.
    wait(names, timeout = 60000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          if (names.every((n) => n in seen)) { done(); resolve(seen); }
        };
        const timer = setTimeout(() => { done(); reject(new Error(`${binary}: no ${names.filter((n) => !(n in seen))} in ${timeout} ms\n${text}`)); }, timeout);
        const ended = () => { done(); reject(new Error(`${binary} ended before ${names}\n${text}`)); };
        const done = () => { clearTimeout(timer); waiters.splice(waiters.indexOf(check), 1); child.off('exit', ended); };
        waiters.push(check);
        child.once('exit', ended);
        check();
      });
    },
    // Ends the program and every process it started, and waits until they are gone.
    stop: () => endTree(child.pid, exited),
  };
}

export const commandOf = (pid) => {
  try { return readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return '?'; }
};

