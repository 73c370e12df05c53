// Memory at rest: the proportional set size summed over a program and every
// process it started (for a WebKitGTK program: its web, network and sandbox
// processes), once the sum has settled. The program with a project open beside
// the empty page of the same WebKitGTK build (also painted on the CPU, as the
// program's web view is, for reference) and, where installed, gedit on a file of
// that project, in rounds; then what opening that file in the editor adds, and in
// which processes (automation build, driven through WebDriver); then a working
// day (ten files of five languages in tabs, three terminals, the source-control
// panel) against the bare editor with the same ten models, painting on the CPU;
// then tabs that come and go: the same 100 small files opened and closed ten
// times, the web process's size after round 2 and after round 10 (the growth
// between them is what closed tabs keep), beside the bare editor making and
// dropping the same models in one editor and in an editor made per file (both
// driven through WebDriver). PSS of the WebKitWebProcess from
// /proc/PID/smaps_rollup, settled (three samples a second apart within 1 %) after
// each round; before the rounds each side asks the library's JavaScript worker about one
// script (it loads its standard library once, some 50 MB). Medians of three runs (load
// average 1.2): the program +22 MB from round 2 to round 10 (its one editor kept, before:
// 376 -> 501 by round 8), the bare editor with one editor +165, with an editor per file
// +46; the page's script heap grew by 2-4 MB on every side, so what stays is the engine's.
import { execFileSync } from 'node:child_process';
import { loadavg } from 'node:os';
import { readdirSync, readFileSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, ROOT } from '../../tests/e2e/driver.mjs';
import { benchEnv, commandOf, makeHome, median, processTree, runInPage, startWatched } from '../lib/run.mjs';

const RUNS = Number(process.env.BENCH_RUNS || 3);
const PARTS = (process.env.BENCH_PARTS || 'idle,open,day,tabs').split(',');
const { BENCH_APP: APP, BENCH_FLOOR: FLOOR } = process.env;
const SCRIPT = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../bridge/first_frame.js'), 'utf8');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mb = (kb) => (kb / 1024).toFixed(0).padStart(6);
const spread = (list) => `${mb(Math.min(...list)).trim()}–${mb(Math.max(...list)).trim()}`;

function pssOf(pid) {
  try {
    return Number(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m)[1]);
  } catch {
    return 0;
  }
}

// kB summed over the tree, and by command name.
function measure(pid) {
  const parts = {}, counts = {};
  for (const p of processTree(pid)) {
    const kb = pssOf(p), name = commandOf(p);
    if (kb) parts[name] = (parts[name] || 0) + kb;
    if (kb) counts[name] = (counts[name] || 0) + 1;
  }
  return { total: Object.values(parts).reduce((a, b) => a + b, 0), parts, counts };
}

// Waits until three samples a second apart lie within 1 % of each other (at most 30 s); `sample`
// measures `of` (a process id, or for webSize a driven program).
async function settled(of, sample = measure) {
  const samples = [];
  for (let i = 0; i < 30; i++) {
    await sleep(1000);
    samples.push(sample(of));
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

async function openInEditor(app, path) {
  const opened = await app.executeAsync(`
    const [path, done] = arguments;
    import('/js/editor.js').then((m) => m.openFile(path)).then((tab) => done(Boolean(tab)), (e) => done(String(e)));`, path);
  if (opened !== true) throw new Error(`the editor did not open ${path}: ${opened}`);
}

// The automation build on `where`'s home, once its boot has logged (closed again if it never does).
async function bootedProgram(where, env = {}) {
  const app = await launch({ home: where.home, env: { SHELL: '/bin/bash', XDG_DATA_HOME: null, ...env } });
  try {
    await app.waitFor(async () => /\[ui:info\] booted /.test(app.stderr()), { timeout: 60000, message: 'booted' });
  } catch (error) {
    await app.close();
    throw error;
  }
  return app;
}

async function fileOpenCost(where) {
  const app = await bootedProgram(where);
  try {
    const pid = drivenProgram(where.home);
    const before = await settled(pid);
    await openInEditor(app, where.file);
    await app.waitFor(async () => (await app.count('.monaco-editor .view-line')) > 0, { message: 'the file shown' });
    const after = await settled(pid);
    return { before, after };
  } finally {
    await app.close();
  }
}

// A working day's files: two of each of five languages, in the project's folder.
const lines = (n, line) => Array.from({ length: n }, (_, i) => line(i)).join('\n') + '\n';
const DAY_FILES = {
  'app.js': lines(200, (i) => `export function handler${i}(request) { return { status: ${200 + (i % 5)}, body: request.path + '${i}' }; }`),
  'util.js': lines(200, (i) => `export const value${i} = (x) => x.map((y) => y * ${i}).filter(Boolean);`),
  'tool.py': lines(200, (i) => (i % 2 ? `    return [x * ${i} for x in values if x]` : `def step${i}(values):`)),
  'data.py': lines(200, (i) => `ROW_${i} = {"id": ${i}, "name": "row ${i}", "tags": ["a", "b"]}`),
  'core.c': '#include <stdio.h>\n' + lines(200, (i) => `int step${i}(int x) { return x * ${i} + ${i % 7}; }`),
  'list.c': '#include <stdlib.h>\n' + lines(200, (i) => `static long item${i}(long *xs, size_t n) { return n > ${i} ? xs[${i}] : 0; }`),
  'NOTES.md': lines(200, (i) => (i % 10 ? `- note ${i}: something to **remember** about \`step${i}\`` : `## Section ${i / 10}`)),
  'CHANGES.md': lines(200, (i) => `${i}. Changed [item ${i}](https://example.invalid/${i}) and its *tests*.`),
  'config.json': `{\n${lines(200, (i) => `  "key${i}": { "enabled": ${i % 2 ? 'true' : 'false'}, "level": ${i} },`)}  "end": null\n}\n`,
  'data.json': `[\n${lines(200, (i) => `  { "id": ${i}, "name": "entry ${i}", "score": ${i * 3 % 101} },`)}  {}\n]\n`,
};
const DAY_NAMES = Object.keys(DAY_FILES);
const TERMINALS = 3;
// The window and its web view; what else runs under the program (language
// servers, shells, git) is reported by process.
const isWindowOrWeb = (name) => /^(lumra-ide|WebKit|bwrap|xdg-dbus-proxy)/.test(name);
const split = (m) => {
  const own = Object.entries(m.parts).filter(([n]) => isWindowOrWeb(n));
  const others = Object.fromEntries(Object.entries(m.parts).filter(([n]) => !isWindowOrWeb(n)));
  return { total: own.reduce((a, [, kb]) => a + kb, 0), parts: Object.fromEntries(own), others, counts: m.counts };
};

// The program with the working day's files open in tabs, its terminals and the
// source-control panel shown (automation build, driven through WebDriver).
async function workingDay(where) {
  const app = await bootedProgram(where);
  try {
    for (const name of DAY_NAMES) await openInEditor(app, join(where.project, name));
    await app.waitFor(async () => (await app.count('.monaco-editor .view-line')) > 0, { message: 'the last file shown' });
    const size = await app.execute(
      'const r = document.querySelector("#editor").getBoundingClientRect(); return `width=${Math.round(r.width)}&height=${Math.round(r.height)}`;');
    const shells = () => app.count('#terminal-body .term-host');
    while (await shells() < TERMINALS) {
      await app.executeAsync(`const done = arguments[0]; import('/js/terminal.js').then((m) => m.newShell()).then(() => done(), done);`);
    }
    await app.click(await app.find('.activity-btn[data-panel="git"]'));
    await app.waitFor(async () => (await app.count('#git-panel .git-row, #git-panel textarea')) > 0, { message: 'the source-control panel' });
    return { size, measured: split(await settled(drivenProgram(where.home))) };
  } finally {
    await app.close();
  }
}

// The floor of the working day: the bare editor with the same texts as models,
// painting on the CPU as the program does, at the program's editor size.
const dayFloor = (where, size) => atRest(FLOOR, {
  env: benchEnv(where.home, {
    BENCH_ROOT: ROOT, BENCH_TEXT_DIR: where.project, BENCH_CPU_PAINTING: '1', LUMRA_BENCH_SCRIPT: '',
    BENCH_PAGE: `/bench/lib/bare_editor.html?texts=${DAY_NAMES.join(',')}&${size}`,
  }),
  ready: ['models'], marks: { models: /^\[bench\] models / },
});

// Tabs that come and go: a project of 100 small files, each opened and closed in
// turn, ten rounds; what stays after round 2 is what the closed tabs keep.
const TAB_FILES = Object.fromEntries(Array.from({ length: 100 }, (_, i) => [`src/f${String(i).padStart(3, '0')}.js`,
  lines(50, (j) => `export function f${i}_${j}(x) { return x * ${j} + ${i}; }`)]));
const TAB_ROUNDS = 10;
const webProcessesOf = (app) => app.processes().filter((p) => commandOf(p) === 'WebKitWebProces');
const webSize = (app) => ({ total: webProcessesOf(app).reduce((sum, p) => sum + pssOf(p), 0) });

// The editor library's language worker loads its standard library once, on the first
// script it is asked about (in a round, whichever tab happens to stay open long enough:
// some 50 MB at a random round). Both sides ask it once before the rounds, so the rounds
// measure what closed tabs keep.
const WARM_UP = `
  const model = monaco.editor.createModel('export const x = 1;\\n', 'javascript', monaco.Uri.file('/warm-up/first.js'));
  try {
    const worker = await (await monaco.languages.typescript.getJavaScriptWorker())(model.uri);
    await worker.getSemanticDiagnostics(model.uri.toString());
  } finally {
    model.dispose();
  }
  return true;`;

// The script engine's log of its collections (JSC_logGC=1, on the program's standard error): the
// page's heap's live size after its last full collection, in kB. The page's heap is the one that
// collects most often (a worker's, idle, may have made no full collection since it loaded). Beside
// the process's size it tells what the page's objects hold from what the engine holds natively.
const GC_LOG = { JSC_logGC: '1' };
function pageScriptHeap(app) {
  const heaps = new Map();
  for (const [, id, text] of app.stderr().matchAll(/^\[GC<(0x[0-9a-f]+)>: (.*)$/gm)) {
    const heap = heaps.get(id) ?? heaps.set(id, { collections: 0, kind: null, live: 0 }).get(id);
    const start = text.match(/START M \d+kb => (\w+)/);
    if (start) [heap.kind, heap.collections] = [start[1], heap.collections + 1];
    const after = text.match(/=> (\d+)kb, p=.*END\]/);
    if (after && heap.kind === 'FullCollection') heap.live = Number(after[1]);
  }
  return [...heaps.values()].sort((a, b) => b.collections - a.collections)[0]?.live ?? 0;
}

// Rounds of `body` (a page script given `args`), the web processes' settled size after each and the
// page's script heap's live size.
async function roundSizes(name, app, body, args) {
  const sizes = [], heaps = [];
  await runInPage(app, WARM_UP, [], { firstLook: 500, every: 250 });
  for (let round = 0; round < TAB_ROUNDS; round++) {
    await runInPage(app, body, args, { firstLook: 1000, every: 250 });
    sizes.push((await settled(app, webSize)).total);
    heaps.push(pageScriptHeap(app));
    console.error(`tabs, ${name}, round ${round + 1}: web process ${mb(sizes.at(-1)).trim()} MB, page's script heap ${mb(heaps.at(-1)).trim()} MB`);
  }
  return { sizes, heaps };
}

const OPEN_AND_CLOSE = `
  const editor = await import('/js/editor.js');
  for (const path of arguments[0]) {
    const tab = await editor.openFile(path);
    if (!tab) throw new Error('the editor did not open ' + path);
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    await editor.closeTab(tab.id, { force: true });
  }
  return true;`;

async function tabRounds(where) {
  const app = await bootedProgram(where, GC_LOG);
  try {
    const size = await app.execute(
      'const r = document.querySelector("#editor-area").getBoundingClientRect(); return `width=${Math.round(r.width)}&height=${Math.round(r.height)}`;');
    const paths = Object.keys(TAB_FILES).map((name) => join(where.project, name));
    return { size, ...await roundSizes('program', app, OPEN_AND_CLOSE, [paths]) };
  } finally {
    await app.close();
  }
}

// The bare editor makes each file's model at its file address, shows it for a frame and drops it:
// in the one editor it made at the start (the library on its own), or, as the program does, in an
// editor made for it and disposed with it.
const SHOW_AND_DROP = `
  const [files, renew] = arguments;
  const kept = monaco.editor.getEditors()[0];
  const host = document.getElementById('editor');
  const options = { ...kept.getRawOptions(), model: null };
  for (const [path, text] of files) {
    const model = monaco.editor.createModel(text, undefined, monaco.Uri.file(path));
    const editor = renew ? monaco.editor.create(host, options) : kept;
    editor.setModel(model);
    editor.layout({ width: host.clientWidth, height: host.clientHeight });
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    editor.setModel(null);
    if (renew) editor.dispose();
    model.dispose();
  }
  return true;`;

async function bareTabRounds(where, size, renew) {
  const app = await launch({
    binary: FLOOR,
    env: { BENCH_ROOT: ROOT, BENCH_CPU_PAINTING: '1', LUMRA_BENCH_SCRIPT: '', BENCH_PAGE: `/bench/lib/bare_editor.html?editors&${size}`, ...GC_LOG },
    ready: 'return Boolean(window.monaco && monaco.editor.getEditors().length)',
  });
  try {
    const files = Object.entries(TAB_FILES).map(([name, text]) => [join(where.project, name), text]);
    return await roundSizes(renew ? 'bare editor, an editor per file' : 'bare editor', app, SHOW_AND_DROP, [files, renew]);
  } finally {
    await app.close();
  }
}

const withProject = makeHome({});
const dayHome = makeHome({ files: DAY_FILES });
const floorHome = makeHome({ project: false });
const geditHome = makeHome({});
const tabsHome = makeHome({ files: TAB_FILES });
try {
  if (PARTS.includes('idle')) {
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
      ' ratio = median of the per-round ratios to the empty page; to CPU = the same against the empty page painted on the CPU;' +
      ` load average ${loadavg().map((x) => x.toFixed(1)).join(' ')}`);
    const line = (name, list, note = '') => {
      const ratio = median(list.map((r, i) => r.total / rows.floor[i].total));
      const cpuRatio = median(list.map((r, i) => r.total / rows.floorCpu[i].total));
      const top = Object.entries(list.at(-1).parts).sort((a, b) => b[1] - a[1]).slice(0, 4)
        .map(([n, kb]) => `${n} ${(kb / 1024).toFixed(0)}`).join(', ');
      console.log(`${name.padEnd(36)}${mb(median(list.map((r) => r.total)))}${spread(list.map((r) => r.total)).padStart(10)}${ratio.toFixed(2).padStart(7)}${cpuRatio.toFixed(2).padStart(9)}  ` +
        `${(note && `${note} ${ratio <= 1.3 ? 'met' : 'MISSED'}`).padEnd(16)}(${top})`);
    };
    console.log(`${''.padEnd(36)}${'MB'.padStart(6)}${'range'.padStart(10)}${'ratio'.padStart(7)}${'to CPU'.padStart(9)}  target (ratio)`);
    line('program, project open, idle', rows.program, '<= 1.3');
    line('empty page of the same WebKitGTK', rows.floor);
    line('the same, painted on the CPU', rows.floorCpu);
    if (gedit) line('gedit on a file of the project', rows.gedit);
    else console.log('gedit is not installed: no row for it');
  }

  if (PARTS.includes('open')) {
    const opened = [];
    for (let i = 0; i < RUNS; i++) opened.push(await fileOpenCost(withProject));
    const delta = median(opened.map((o) => o.after.total - o.before.total));
    console.log(`\nopening one small file in the editor (automation build, ${RUNS} runs): +${(delta / 1024).toFixed(0)} MB, ` +
      `from ${mb(median(opened.map((o) => o.before.total))).trim()} to ${mb(median(opened.map((o) => o.after.total))).trim()} MB`);
    const grown = Object.keys(opened[0].after.parts)
      .map((name) => [name, median(opened.map((o) => (o.after.parts[name] || 0) - (o.before.parts[name] || 0)))])
      .filter(([, kb]) => Math.abs(kb) >= 1024).sort((a, b) => b[1] - a[1]);
    console.log(`  by process: ${grown.map(([name, kb]) => `${name} ${kb > 0 ? '+' : ''}${(kb / 1024).toFixed(0)}`).join(', ') || 'none above 1 MB'}`);
  }

  if (PARTS.includes('day')) {
    // The working day, alternating which side goes first (the program first in the
    // first round: the floor takes its editor size).
    const day = { program: [], floor: [] };
    let size;
    for (let i = 0; i < RUNS; i++) {
      const floorFirst = size !== undefined && i % 2;
      if (floorFirst) day.floor.push(await dayFloor(dayHome, size));
      const run = await workingDay(dayHome);
      size ??= run.size;
      day.program.push(run.measured);
      if (!floorFirst) day.floor.push(await dayFloor(dayHome, size));
      console.error(`working day ${i + 1}: window and web ${mb(day.program.at(-1).total)} MB, floor ${mb(day.floor.at(-1).total)} MB`);
    }
    const ratios = day.program.map((r, i) => r.total / day.floor[i].total);
    const ratio = median(ratios);
    console.log(`\na working day: ${DAY_NAMES.length} files of five languages open (${DAY_NAMES.join(', ')}), ${TERMINALS} terminals, ` +
      `the source-control panel shown (automation build, ${RUNS} rounds; load average ${loadavg().map((x) => x.toFixed(1)).join(' ')})`);
    console.log(`  window and web processes ${mb(median(day.program.map((r) => r.total))).trim()} MB (${spread(day.program.map((r) => r.total))}), ` +
      `the bare editor with the same ${DAY_NAMES.length} models ${mb(median(day.floor.map((r) => r.total))).trim()} MB (${spread(day.floor.map((r) => r.total))}): ` +
      `${ratio.toFixed(2)} × (${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)}), target <= 1.2 ${ratio <= 1.2 ? 'met' : 'MISSED'}`);
    const byName = (list, key) => {
      const names = [...new Set(list.flatMap((r) => Object.keys(r[key])))];
      return names.map((n) => [n, median(list.map((r) => r[key][n] || 0))]).sort((a, b) => b[1] - a[1])
        .map(([n, kb]) => `${n}${list[0].counts[n] > 1 ? ` ×${list[0].counts[n]}` : ''} ${(kb / 1024).toFixed(0)}`).join(', ');
    };
    console.log(`  program, by process (MB, medians): ${byName(day.program, 'parts')}`);
    console.log(`  floor, by process: ${byName(day.floor, 'parts')}`);
    console.log(`  beside them, under the program (language servers, shells, git): ${byName(day.program, 'others') || 'none'}`);
  }

  if (PARTS.includes('tabs')) {
    // BENCH_RUNS runs of the three, the bare editor first in every second one (the program first in
    // the first: the bare editor takes its editor size); each one's growth is round 10 less round 2.
    const sides = { program: [], bare: [], renewed: [] };
    let size;
    for (let i = 0; i < RUNS; i++) {
      const bareFirst = size !== undefined && i % 2;
      const bareSides = async () => {
        sides.bare.push(await bareTabRounds(tabsHome, size, false));
        sides.renewed.push(await bareTabRounds(tabsHome, size, true));
      };
      if (bareFirst) await bareSides();
      const program = await tabRounds(tabsHome);
      size ??= program.size;
      sides.program.push(program);
      if (!bareFirst) await bareSides();
    }
    const growth = (list) => list[TAB_ROUNDS - 1] - list[1];
    const signed = (kb) => `${kb >= 0 ? '+' : ''}${(kb / 1024).toFixed(0)}`;
    const cell = (kb) => (kb / 1024).toFixed(0).padStart(9);
    const row = (name, runs, note = '') => {
      const grown = median(runs.map((r) => growth(r.sizes)));
      console.log(`  ${name.padEnd(14)}${cell(median(runs.map((r) => r.sizes[1])))}${cell(median(runs.map((r) => r.sizes[TAB_ROUNDS - 1])))}` +
        `${signed(grown).padStart(8)}${signed(median(runs.map((r) => growth(r.heaps)))).padStart(8)}  ` +
        `${typeof note === 'function' ? note(grown) : note}`.trimEnd());
      console.log(`  ${''.padEnd(14)}each run's growth: ${runs.map((r) => signed(growth(r.sizes))).join(', ')}; ` +
        `every round of the last: ${runs.at(-1).sizes.map((kb) => (kb / 1024).toFixed(0)).join(' ')}`);
    };
    console.log(`\ntabs that come and go: the same ${Object.keys(TAB_FILES).length} files of 50 lines (.js) opened and closed in turn, ` +
      `${TAB_ROUNDS} rounds, after the language worker's first answer; the web process's proportional set size, MB, settled after each round, ` +
      `medians of ${RUNS} runs; script: ` +
      `the same growth in the page's script heap, live after its last full collection (automation build and the bare editor, both driven through WebDriver, painting on the CPU; ` +
      `load average ${loadavg().map((x) => x.toFixed(1)).join(' ')})`);
    console.log(`  ${''.padEnd(14)}${'round 2'.padStart(9)}${'round 10'.padStart(9)}${'growth'.padStart(8)}${'script'.padStart(8)}`);
    row('program', sides.program, (grown) => `target <= +10 ${grown <= 10 * 1024 ? 'met' : 'MISSED'}`);
    row('bare editor', sides.bare, '(one editor, its model set to each file in turn)');
    row('', sides.renewed, '(an editor made for each file and disposed with it, as the program does)');
  }

} finally {
  for (const h of [withProject, dayHome, floorHome, geditHome, tabsHome]) rmSync(h.home, { recursive: true, force: true });
}
