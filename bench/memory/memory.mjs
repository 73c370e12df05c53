// Memory at rest: the proportional set size summed over a program and every
// process it started (for a WebKitGTK program: its web, network and sandbox
// processes), once the sum has settled. The program with a project open beside
// the empty page of the same WebKitGTK build (also painted on the CPU, as the
// program's web view is, for reference) and, where installed, gedit on a file of
// that project, in rounds; then what opening that file in the editor adds, and in
// which processes (automation build, driven through WebDriver).
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from '../../tests/e2e/driver.mjs';
import { benchEnv, commandOf, makeHome, median, processTree, startWatched } from '../lib/run.mjs';

const RUNS = Number(process.env.BENCH_RUNS || 3);
const { BENCH_APP: APP, BENCH_FLOOR: FLOOR } = process.env;
const SCRIPT = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../bridge/first_frame.js'), 'utf8');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mb = (kb) => (kb / 1024).toFixed(0).padStart(6);

function pssOf(pid) {
  try {
    return Number(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m)[1]);
  } catch {
    return 0;
  }
}

// kB summed over the tree, and by command name.
function measure(pid) {
  const parts = {};
  for (const p of processTree(pid)) {
    const kb = pssOf(p);
    if (kb) parts[commandOf(p)] = (parts[commandOf(p)] || 0) + kb;
  }
  return { total: Object.values(parts).reduce((a, b) => a + b, 0), parts };
}

// Waits until three samples a second apart lie within 1 % of each other (at most 30 s).
async function settled(pid) {
  const samples = [];
  for (let i = 0; i < 30; i++) {
    await sleep(1000);
    samples.push(measure(pid));
    const last = samples.slice(-3).map((s) => s.total);
    if (last.length === 3 && Math.max(...last) - Math.min(...last) <= Math.max(...last) / 100) break;
  }
  return samples.at(-1);
}

async function atRest(binary, { args = [], env, ready = [], marks = {} }) {
  const run = startWatched(binary, { args, env, marks });
  try {
    await run.wait(ready);
    return await settled(run.child.pid);
  } finally {
    await run.stop();
  }
}

const hasProgram = (name) => { try { execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' }); return true; } catch { return false; } };

// The driven program's own process: the child of WebKitWebDriver whose HOME is `home`.
function drivenProgram(home) {
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || !commandOf(name).startsWith('lumra-ide')) continue;
    try {
      if (readFileSync(`/proc/${name}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) return Number(name);
    } catch {}
  }
  throw new Error('the driven program was not found');
}

async function fileOpenCost(where) {
  const app = await launch({ home: where.home, env: { SHELL: '/bin/bash', XDG_DATA_HOME: null } });
  try {
    await app.waitFor(async () => /\[ui:info\] booted /.test(app.stderr()), { timeout: 60000, message: 'booted' });
    const pid = drivenProgram(where.home);
    const before = await settled(pid);
    const opened = await app.executeAsync(`
      const [path, done] = arguments;
      import('/js/editor.js').then((m) => m.openFile(path)).then((tab) => done(Boolean(tab)), (e) => done(String(e)));`, where.file);
    if (opened !== true) throw new Error(`the editor did not open the file: ${opened}`);
    await app.waitFor(async () => (await app.findAll('.monaco-editor .view-line')).length > 0, { message: 'the file shown' });
    const after = await settled(pid);
    return { before, after };
  } finally {
    await app.close();
  }
}

const withProject = makeHome({});
const floorHome = makeHome({ project: false });
const geditHome = makeHome({});
try {
  const rows = { program: [], floor: [], floorCpu: [], gedit: [] };
  const gedit = hasProgram('gedit');
  for (let i = 0; i < RUNS; i++) {
    const program = () => atRest(APP, { env: benchEnv(withProject.home), ready: ['booted'], marks: { booted: /^\[ui:info\] booted / } });
    const floor = (extra = {}) => atRest(FLOOR, { env: benchEnv(floorHome.home, { LUMRA_BENCH_SCRIPT: SCRIPT, ...extra }), ready: ['frame'], marks: { frame: /^\[bench\] first-frame / } });
    // Alternating which goes first.
    if (i % 2) rows.floor.push(await floor());
    rows.program.push(await program());
    if (!(i % 2)) rows.floor.push(await floor());
    rows.floorCpu.push(await floor({ BENCH_CPU_PAINTING: '1' }));
    if (gedit) rows.gedit.push(await atRest('gedit', { args: ['--standalone', geditHome.file], env: benchEnv(geditHome.home) }));
    console.error(`round ${i + 1}: program ${mb(rows.program.at(-1).total)} MB, empty page ${mb(rows.floor.at(-1).total)} MB` +
      (gedit ? `, gedit ${mb(rows.gedit.at(-1).total)} MB` : ''));
  }
  // Shared pages divide among every process on the machine that maps them, so
  // each round's figures are compared with that round's empty page.
  console.log(`memory at rest, proportional set size summed over each program's processes, MB, medians of ${RUNS} rounds;` +
    ' ratio = median of the per-round ratios to the empty page');
  const line = (name, list, note = '') => {
    const ratio = median(list.map((r, i) => r.total / rows.floor[i].total));
    const top = Object.entries(list.at(-1).parts).sort((a, b) => b[1] - a[1]).slice(0, 4)
      .map(([n, kb]) => `${n} ${(kb / 1024).toFixed(0)}`).join(', ');
    console.log(`${name.padEnd(36)}${mb(median(list.map((r) => r.total)))}${ratio.toFixed(2).padStart(7)}  ` +
      `${(note && `${note} ${ratio <= 1.3 ? 'met' : 'MISSED'}`).padEnd(16)}(${top})`);
  };
  console.log(`${''.padEnd(36)}${'MB'.padStart(6)}${'ratio'.padStart(7)}  target`);
  line('program, project open, idle', rows.program, '<= 1.3');
  line('empty page of the same WebKitGTK', rows.floor);
  line('the same, painted on the CPU', rows.floorCpu);
  if (gedit) line('gedit on a file of the project', rows.gedit);
  else console.log('gedit is not installed: no row for it');

  const opened = [];
  for (let i = 0; i < RUNS; i++) opened.push(await fileOpenCost(withProject));
  const delta = median(opened.map((o) => o.after.total - o.before.total));
  console.log(`\nopening one small file in the editor (automation build, ${RUNS} runs): +${(delta / 1024).toFixed(0)} MB, ` +
    `from ${mb(median(opened.map((o) => o.before.total))).trim()} to ${mb(median(opened.map((o) => o.after.total))).trim()} MB`);
  const grown = Object.keys(opened[0].after.parts)
    .map((name) => [name, median(opened.map((o) => (o.after.parts[name] || 0) - (o.before.parts[name] || 0)))])
    .filter(([, kb]) => Math.abs(kb) >= 1024).sort((a, b) => b[1] - a[1]);
  console.log(`  by process: ${grown.map(([name, kb]) => `${name} ${kb > 0 ? '+' : ''}${(kb / 1024).toFixed(0)}`).join(', ') || 'none above 1 MB'}`);
} finally {
  for (const h of [withProject, floorHome, geditHome]) rmSync(h.home, { recursive: true, force: true });
}
