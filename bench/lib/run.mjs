// What the benchmarks share: statistics, a test home with a project, starting a
// program and watching its standard error, and its process tree.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const median = (xs) => percentile(xs, 50);
// Nearest rank.
export function percentile(xs, p) {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil((p / 100) * s.length) - 1))];
}
// Wall clock in milliseconds, finer than Date.now(); the page's clock is the same one.
export const now = () => performance.timeOrigin + performance.now();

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
    async stop() {
      const tree = processTree(child.pid);
      try { process.kill(-child.pid, 'SIGKILL'); } catch {}
      for (const pid of tree) { try { process.kill(pid, 'SIGKILL'); } catch {} }
      await exited;
      await gone(tree);
    },
  };
}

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

export const commandOf = (pid) => {
  try { return readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return '?'; }
};

const alive = (pid) => { const f = statFields(pid); return f !== null && f[0] !== 'Z'; };

async function gone(pids, timeout = 10000) {
  const deadline = Date.now() + timeout;
  while (pids.some(alive) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
}
