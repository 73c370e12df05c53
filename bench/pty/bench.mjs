// The terminal benchmark: throughput of cat of a 50 MB text file (BENCH_MB) natively, in a shell
// tab and in xterm (the peer), with the web process's peak memory; keystroke echo.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch } from '../../tests/e2e/driver.mjs';

const RUNS = Number(process.env.BENCH_RUNS || 5);
const BRIDGE = process.env.LUMRA_BRIDGE;
const MB = Number(process.env.BENCH_MB || 50);
const SIZE = MB * 1000 * 1000;
const KEYS = 200;
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(0.95 * (xs.length - 1))];
const mbps = (ms) => SIZE / 1e6 / (ms / 1000);

const work = mkdtempSync(join(tmpdir(), 'lumra-bench-pty-'));
const file = join(work, 'text.txt');
{
  // Source-like lines of varying length.
  const words = ['const', 'value', 'return', 'function', '(x)', '{', '}', 'if', 'else', '=>', 'items.map', '42;', '"text"'];
  const lines = [];
  let size = 0;
  for (let i = 0; size < SIZE; i++) {
    let line = `${String(i).padStart(7, '0')}:`;
    for (let w = 0; w < 4 + (i % 11); w++) line += ' ' + words[(i * 7 + w * 3) % words.length];
    lines.push(line);
    size += line.length + 1;
  }
  writeFileSync(file, (lines.join('\n') + '\n').slice(0, SIZE - 1) + '\n');
}

// (1) pty_spawn of cat through lumra-bridge, to its pty:exit (the login shell after it is /bin/true).
function nativeRun() {
  return new Promise((resolve, reject) => {
    const child = spawn(BRIDGE, [], { env: { ...process.env, SHELL: '/bin/true' }, stdio: ['pipe', 'pipe', 'ignore'] });
    let tail = '';
    let started = 0;
    child.stdout.on('data', (chunk) => {
      tail = (tail + chunk).slice(-4096);
      if (!started && tail.includes('"id":1,"ok":')) started = 1;
      if (tail.includes('"event":"pty:exit"')) { resolve(performance.now() - t0); child.stdin.end(); }
    });
    child.on('error', reject);
    const t0 = performance.now();
    child.stdin.write(JSON.stringify({ id: 1, cmd: 'pty_spawn', args: { cwd: work, program: 'cat', args: [file], cols: 120, rows: 30 } }) + '\n');
  });
}

// (3) cat in xterm, timed by the shell inside it.
function xtermRun(run) {
  const result = join(work, `xterm-${run}`);
  const script = `s=$(date +%s%N); cat '${file}'; e=$(date +%s%N); echo $(( (e - s) / 1000 )) > '${result}'`;
  execFileSync('xterm', ['-geometry', '120x30', '-e', 'sh', '-c', script], { stdio: 'ignore' });
  return Number(readFileSync(result, 'utf8')) / 1000;
}

// The web process of the window started on `home`, found by its environment.
function webProcess(home) {
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (!readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces')) continue;
      if (readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) return pid;
    } catch {}
  }
  return null;
}
const memory = (pid, field) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`))[1]) / 1024;

// (2) and the keystroke echo, in one window with one project and a shell tab.
async function windowRuns() {
  const home = mkdtempSync(join(tmpdir(), 'lumra-bench-home-'));
  const data = join(home, '.local/share/dev.lumra.ide');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'settings.json'), JSON.stringify({ projects: [{ path: work, name: 'bench' }], active_project: work }));
  const app = await launch({ home, env: { XDG_DATA_HOME: join(home, '.local/share'), SHELL: '/bin/sh' } });
  try {
    await app.waitFor(() => /booted project=/.test(app.stderr()), { timeout: 60000, message: 'the boot' });
    await app.click(await app.find('#btn-toggle-terminal'));
    await app.waitFor(() => /pty 1 started/.test(app.stderr()), { timeout: 30000, message: 'the shell' });
    const pid = webProcess(home);
    const before = pid ? memory(pid, 'VmRSS') : NaN;
    const cats = [];
    for (let run = 1; run <= RUNS; run++) {
      // Started here, read back by polling: a run may outlast the driver's script time-out.
      await app.execute(`window.__bench = null;
        import('./js/state.js').then(async ({ state }) => {
          const term = state.views[state.project].shells[0].term;
          const mark = 'bench-done-' + arguments[1];
          const off = term.term.onTitleChange(() => {
            if (term.title !== mark) return;
            off.dispose();
            window.__bench = performance.now() - t0;
          });
          const t0 = performance.now();
          await window.__LUMRA__.invoke('pty_write', { id: term.id, data: "clear; cat '" + arguments[0] + "'; printf '\\\\033]0;%s\\\\007' " + mark + "\\n" });
        }, (error) => { window.__bench = String(error); });`, file, run);
      const ms = await app.waitFor(() => app.execute('return window.__bench'), { timeout: 900000, interval: 200, message: 'the marker' });
      if (typeof ms !== 'number') throw new Error(String(ms));
      cats.push(ms);
      console.error(`run ${run}: shell tab ${ms.toFixed(0)} ms`);
    }
    const peak = pid ? memory(pid, 'VmHWM') : NaN;

    const echo = await app.executeAsync(`const done = arguments[arguments.length - 1];
      import('./js/state.js').then(async ({ state }) => {
        const term = state.views[state.project].shells[0].term;
        await window.__LUMRA__.invoke('pty_write', { id: term.id, data: "clear; cat\\n" });
        await new Promise((r) => setTimeout(r, 500));
        const times = [];
        for (let i = 0; i < arguments[0]; i++) {
          const parsed = new Promise((r) => { const off = term.term.onWriteParsed(() => { off.dispose(); r(); }); });
          const t0 = performance.now();
          term.term.input(String.fromCharCode(97 + (i % 26)));
          await parsed;
          times.push(performance.now() - t0);
        }
        done(times);
      }, (error) => done(String(error)));`, KEYS);
    if (!Array.isArray(echo)) throw new Error(String(echo));
    return { cats, before, peak, echo };
  } finally {
    await app.close();
    rmSync(home, { recursive: true, force: true });
  }
}

try {
  const natives = [], xterms = [];
  for (let run = 1; run <= RUNS; run++) {
    natives.push(await nativeRun());
    xterms.push(xtermRun(run));
    console.error(`run ${run}: native ${natives.at(-1).toFixed(0)} ms, xterm ${xterms.at(-1).toFixed(0)} ms`);
  }
  const win = await windowRuns();
  const floor = execFileSync('python3', [join(import.meta.dirname, 'echo_floor.py'), String(KEYS)], { encoding: 'utf8' })
    .trim().split(' ').map(Number);
  const [n, t, x] = [median(natives), median(win.cats), median(xterms)];
  console.log(`cat of a ${MB} MB text file, medians of ${RUNS}:`);
  console.log(`  (1) native floor, lumra-bridge to pty:exit: ${n.toFixed(0)} ms, ${mbps(n).toFixed(1)} MB/s`);
  console.log(`  (2) shell tab, to the marker parsed:       ${t.toFixed(0)} ms, ${mbps(t).toFixed(1)} MB/s`);
  console.log(`  (3) xterm, timed inside:                   ${x.toFixed(0)} ms, ${mbps(x).toFixed(1)} MB/s`);
  console.log(`  ratios: (2)/(3) ${(t / x).toFixed(2)}, (2)/(1) ${(t / n).toFixed(2)}`);
  console.log(`  web process memory: ${win.before.toFixed(0)} MB before, peak ${win.peak.toFixed(0)} MB`);
  console.log(`keystroke echo, ${KEYS} keys into cat: tab median ${median(win.echo).toFixed(2)} ms, p95 ${p95(win.echo).toFixed(2)} ms;` +
              ` bare pty round trip median ${floor[0].toFixed(3)} ms, p95 ${floor[1].toFixed(3)} ms`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
