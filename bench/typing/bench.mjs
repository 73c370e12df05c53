// Typing in the real window, beside two floors in the empty-page program measured
// in the same run: a bare editor (bench/lib/bare_editor.js: the same library,
// options and workers on one model of the same text) and a plain <textarea>.
// Keys go through WebDriver; each is timed in its page from the keydown's
// timeStamp to the end of the first frame after the text changed (an animation
// frame callback, then a zero-delay task). Every side stays open through a case;
// rounds alternate which side types first, and the sides not typing have no focus
// (an unfocused editor draws no cursor). The windows stand side by side, as a
// covered window's page gets no animation frames. Then the bare editor with each of the
// program's editor options turned off in turn, against the textarea. More
// automation builds as arguments (bench/typing/run.sh /path/to/lumra-ide-automation)
// type in the same rounds, for an A/B of two builds.
import { readdirSync, readlinkSync, rmSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { APP, launch, ROOT } from '../../tests/e2e/driver.mjs';
import { commandOf, makeHome, median, percentile } from '../lib/run.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const KEYS = Number(process.env.BENCH_KEYS || 40);
const FLOOR = process.env.BENCH_FLOOR;
const PARTS = (process.env.BENCH_PARTS || 'typing,options').split(',');
const OTHERS = process.argv.slice(2);
// A key goes no sooner than this after the one before, about a fast typist's pace.
const PACE_MS = 100;
const TEXT = 'the quick brown fox jumps over the lazy ';
const TARGET = 1.15;

const lines = (count, line) => Array.from({ length: count }, (_, i) => line(i)).join('\n') + '\n';
const CASES = [
  { file: 'one.txt', label: '1-line .txt', text: 'A single line of text to type into: \n' },
  { file: 'long.txt', label: '10,000-line .txt',
    text: lines(10000, (i) => (i ? `Line ${i}: the quick brown fox jumps over the lazy dog and then rests a while.` : 'Notes: ')) },
  { file: 'long.js', label: '10,000-line .js',
    text: '// Typing goes here: \n' + lines(9999, (i) => [
      `export function step${i}(value, list) {`, `  const scaled = value * ${i} + list.length;`,
      '  return list.map((item) => item + scaled).filter(Boolean);', '}', ''][i % 5]) },
  // For the report only: typed into for 13 s, longer than the 10 s after which the program takes the
  // copy of a dirty tab while typing goes on (it goes in parts, between keys). No textarea: a key
  // takes it seconds at this size.
  { file: 'big.txt', label: '5 MB .txt, 130 keys a round, its unsaved copy taken meanwhile', keys: 130, target: false, textarea: false,
    text: lines(62000, (i) => `Line ${i}: the quick brown fox jumps over the lazy dog and then rests a while.`) },
  // For the report only: the program runs clangd on it, the floors run no server.
  { file: 'long.c', label: '2,000-line .c, clangd running in the program', server: 'clangd', target: false,
    text: '// Typing goes here: \n#include <stdio.h>\n' + lines(1998, (i) => [
      `static int step${i}(int value, const int *list, int count) {`, `  int total = value * ${i};`,
      '  for (int k = 0; k < count; k++) total += list[k];', '  return total;', '}', ''][i % 6]) },
];
const picked = (process.env.BENCH_CASES || CASES.map((c) => c.file).join(',')).split(',');
// What the options section turns off in the bare editor, one at a time (bench/lib/bare_editor.js).
const OPTIONS = ['minimap', 'brackets', 'sticky', 'smooth-scrolling', 'cursor-blinking', 'workers'];
// The 1-line file: in the long ones the textarea itself is the slowest side.
const OPTIONS_CASE = process.env.BENCH_OPTIONS_CASE || 'one.txt';

const load = () => loadavg().map((x) => x.toFixed(1)).join(' ');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const fix = (x, w = 7) => (Number.isFinite(x) ? x.toFixed(1) : '-').padStart(w);

// Installed in each page once it shows the text: the keydown's time, then the
// first frame after the change; the cursor goes to the end of the first line.
const MEASURE = `
  const [name] = arguments;
  const t = window.__typing = { times: [], waits: [], phases: [], start: null };
  document.addEventListener('keydown', (e) => { t.start = e.timeStamp; t.waits.push(performance.now() - e.timeStamp); }, true);
  const changed = () => {
    const start = t.start;
    if (start === null) return;
    t.start = null;
    const change = performance.now();
    requestAnimationFrame(() => {
      const frame = performance.now();
      setTimeout(() => {
        const end = performance.now();
        t.times.push(end - start);
        t.phases.push([change - start, frame - change, end - frame]);
      }, 0);
    });
  };
  const area = document.querySelector('textarea#plain');
  if (area) {
    area.addEventListener('input', changed);
    const end = area.value.indexOf('\\n');
    t.focus = () => { area.focus(); area.setSelectionRange(t.at ?? end, t.at ?? end); };
    t.blur = () => { t.at = area.selectionStart; area.blur(); };
    return 'textarea';
  }
  const editor = globalThis.monaco?.editor.getEditors().find((e) => e.getModel()?.uri.path.endsWith('/' + name));
  if (!editor) return 'no editor shows ' + name;
  editor.onDidChangeModelContent(changed);
  editor.setPosition({ lineNumber: 1, column: editor.getModel().getLineMaxColumn(1) });
  t.focus = () => editor.focus();
  t.blur = () => document.activeElement?.blur();
  return 'editor';`;

const WAIT_FOR = `
  const [count, done] = arguments;
  const t = window.__typing;
  const end = performance.now() + 10000;
  const check = () => (t.times.length >= count ? done(true) : performance.now() > end ? done(false) : setTimeout(check, 2));
  check();`;

// One side: a program under WebDriver showing the case's text.
class Side {
  constructor(name, app, file, keys = KEYS) {
    Object.assign(this, { name, app, file, keys, times: [], waits: [], phases: [], rounds: [] });
  }

  async install() {
    const kind = await this.app.execute(MEASURE, this.file);
    if (kind !== 'editor' && kind !== 'textarea') throw new Error(`${this.name}: ${kind}`);
    await this.app.execute('window.__typing.blur()');
  }

  async round() {
    await this.app.execute('window.__typing.focus()');
    let last = 0;
    for (let i = 0; i < this.keys; i++) {
      await sleep(Math.max(0, last + PACE_MS - Date.now()));
      last = Date.now();
      const key = TEXT[i % TEXT.length];
      await this.app.actions([{ type: 'key', id: 'typing', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }]);
      if (!(await this.app.executeAsync(WAIT_FOR, i + 1))) {
        const seen = await this.app.execute(
          'const t = window.__typing; return { keydowns: t.waits.length, timed: t.times.length, focus: document.activeElement?.className };');
        throw new Error(`${this.name}: key ${i + 1} was not timed: ${JSON.stringify(seen)}`);
      }
    }
    const { times, waits, phases } = await this.app.execute(
      'const t = window.__typing; t.blur(); return { times: t.times.splice(0), waits: t.waits.splice(0), phases: t.phases.splice(0) };');
    this.times.push(...times);
    this.waits.push(...waits);
    this.phases.push(...phases);
    this.rounds.push({ median: median(times), p90: percentile(times, 90) });
  }

  close() { return this.app.close(); }
}

async function openProgram(where, file, binary = APP) {
  const app = await launch({ binary, home: where.home, env: { SHELL: '/bin/bash', XDG_DATA_HOME: null } });
  try {
    await app.waitFor(async () => /\[ui:info\] booted /.test(app.stderr()), { timeout: 60000, message: 'booted' });
    const opened = await app.executeAsync(`
      const [path, done] = arguments;
      import('/js/editor.js').then((m) => m.openFile(path)).then((tab) => done(Boolean(tab)), (e) => done(String(e)));`,
    join(where.project, file));
    if (opened !== true) throw new Error(`the program did not open ${file}: ${opened}`);
    await app.waitFor(async () => (await app.count('.monaco-editor .view-line')) > 0, { message: 'the file in the editor' });
    return app;
  } catch (error) {
    await app.close();
    throw error;
  }
}

// A floor page of the empty-page program; `query` picks it (bench/lib/bare_editor.js).
async function openFloor(where, query) {
  const app = await launch({
    binary: FLOOR,
    env: { BENCH_ROOT: ROOT, BENCH_TEXT_DIR: where.project, BENCH_CPU_PAINTING: '1', LUMRA_BENCH_SCRIPT: null,
      BENCH_PAGE: `/bench/lib/bare_editor.html?${query}` },
    ready: 'return document.readyState === "complete" && !!document.body.dataset.ready',
  });
  const ready = await app.execute('return document.body.dataset.ready');
  if (ready.startsWith('failed')) {
    await app.close();
    throw new Error(`the floor page ${query}: ${ready}`);
  }
  return app;
}

// The program's editor host, so that the floors draw the same area.
const hostSize = (app) => app.execute(
  'const r = document.querySelector("#editor").getBoundingClientRect(); return `width=${Math.round(r.width)}&height=${Math.round(r.height)}`;');

// The case's language server as the program runs it, in the project folder.
function serverRunning(program, folder) {
  return readdirSync('/proc').some((pid) => {
    if (!/^\d+$/.test(pid) || !commandOf(pid).startsWith(program)) return false;
    try { return readlinkSync(`/proc/${pid}/cwd`) === folder; } catch { return false; }
  });
}

async function settle(app, c, where) {
  if (c.server) {
    await app.waitFor(async () => serverRunning(c.server, where.project), { timeout: 60000, message: `${c.server} running` });
  }
  // What opening started (tokenizing, the first diagnostics, a server's first parse) is done by then.
  await sleep(c.server ? 5000 : 2000);
}

// Side by side on the wide screen of run.sh.
const placeAll = (sides) => Promise.all(sides.map((s, i) => s.app.setWindowRect({ x: i * 1400, y: 0 })));

// Rounds over `sides`, alternating which goes first.
async function rounds(sides) {
  for (let r = 0; r < ROUNDS; r++) {
    const order = r % 2 === 0 ? sides : [...sides].reverse();
    for (const side of order) await side.round();
    console.error(`round ${r + 1} (${order[0].name} first; load ${load()}): ` +
      sides.map((s) => `${s.name} ${s.rounds.at(-1).median.toFixed(1)}/${s.rounds.at(-1).p90.toFixed(1)}`).join(', '));
  }
}

function table(title, sides, base, target) {
  console.log(`\n${title}\n  ${sides[0].rounds.length} rounds x ${sides[0].keys} keys a side; keydown -> end of the next frame, ms;` +
    ' ratio to the bare editor: of the pooled keys, and the range of the per-round ratios');
  console.log(`  ${''.padEnd(34)}${'median'.padStart(7)}${'p90'.padStart(7)}  ${'rounds\' medians'.padEnd(16)}` +
    `${'wait'.padStart(6)}${'change'.padStart(7)}${'frame'.padStart(6)}${'paint'.padStart(6)}` +
    `${'x med'.padStart(7)}${'x p90'.padStart(7)}  ${'per-round x med'.padEnd(16)}${target ? 'target' : ''}`);
  for (const s of sides) {
    const m = median(s.times), p = percentile(s.times, 90);
    const spread = `${Math.min(...s.rounds.map((x) => x.median)).toFixed(1)}-${Math.max(...s.rounds.map((x) => x.median)).toFixed(1)}`;
    const rm = median(base.times) && m / median(base.times), rp = p / percentile(base.times, 90);
    const perRound = s.rounds.map((x, i) => x.median / base.rounds[i].median);
    const range = `${Math.min(...perRound).toFixed(2)}-${Math.max(...perRound).toFixed(2)}`;
    const verdict = target && s.name === 'program'
      ? `<= ${TARGET}: ${rm <= TARGET && rp <= TARGET ? 'met' : 'MISSED'}` : '';
    const phase = (i) => fix(median(s.phases.map((x) => x[i])), 6);
    console.log(`  ${s.name.padEnd(34)}${fix(m)}${fix(p)}  ${spread.padEnd(16)}${fix(median(s.waits), 6)}${phase(0).padStart(7)}${phase(1)}${phase(2)}` +
      `${rm.toFixed(2).padStart(7)}${rp.toFixed(2).padStart(7)}  ${range.padEnd(16)}${verdict}`);
  }
  console.log('  (medians of the parts of a key: wait = keydown timeStamp -> the first listener; change = keydown -> text changed;' +
    ' frame = -> the next animation frame; paint = -> the zero-delay task after it, the frame\'s rendering)');
}

// The keys that missed frames, beside each side's slowest.
function slowest(sides) {
  const frame = 1000 / 60;
  console.log(`  slowest keys, ms, and keys over two frames (${(2 * frame).toFixed(1)} ms):`);
  for (const s of sides) {
    const sorted = [...s.times].sort((a, b) => b - a);
    console.log(`    ${s.name.padEnd(32)}${sorted.slice(0, 5).map((x) => fix(x, 6)).join('')}   over: ${s.times.filter((x) => x > 2 * frame).length}`);
  }
}

async function typingCase(c, where) {
  const before = load();
  const sides = [];
  try {
    sides.push(new Side('program', await openProgram(where, c.file), c.file, c.keys));
    const size = await hostSize(sides[0].app);
    for (const [i, binary] of OTHERS.entries()) {
      sides.push(new Side(`program ${String.fromCharCode(66 + i)} (argument ${i + 1})`, await openProgram(where, c.file, binary), c.file, c.keys));
    }
    sides.push(new Side('bare editor', await openFloor(where, `text=${c.file}&${size}`), c.file, c.keys));
    if (c.textarea !== false) sides.push(new Side('textarea', await openFloor(where, `textarea=${c.file}&${size}`), c.file, c.keys));
    await placeAll(sides);
    await settle(sides[0].app, c, where);
    for (const s of sides) await s.install();
    await rounds(sides);
    const bare = sides.find((x) => x.name === 'bare editor');
    table(`${c.label} (load before ${before}, after ${load()}; editor host ${size.replace('&', ', ')})`, sides, bare, c.target !== false);
    if (c.keys) slowest(sides);
  } finally {
    for (const s of sides) await s.close();
  }
}

async function optionsCase(c, where) {
  const before = load();
  const sides = [];
  try {
    // The program's editor host size, taken once.
    const program = await openProgram(where, c.file);
    const size = await hostSize(program);
    await program.close();
    sides.push(new Side('bare editor', await openFloor(where, `text=${c.file}&${size}`), c.file));
    for (const option of OPTIONS) {
      sides.push(new Side(`bare editor, ${option} off`, await openFloor(where, `text=${c.file}&${size}&off=${option}`), c.file));
    }
    sides.push(new Side('textarea', await openFloor(where, `textarea=${c.file}&${size}`), c.file));
    await placeAll(sides);
    await sleep(2000);
    for (const s of sides) await s.install();
    await rounds(sides);
    table(`the bare editor's options, ${c.label} (load before ${before}, after ${load()})`, sides, sides[0], false);
    const area = median(sides.at(-1).times), all = median(sides[0].times);
    console.log(`\n  per key, medians, ms: the bare editor costs ${(all - area).toFixed(1)} over the textarea; each option's share (all on - that one off):`);
    for (const s of sides.slice(1, -1)) console.log(`    ${s.name.replace('bare editor, ', '').padEnd(24)}${fix(all - median(s.times))}`);
  } finally {
    for (const s of sides) await s.close();
  }
}

const files = Object.fromEntries(CASES.map((c) => [c.file, c.text]));
const where = makeHome({ files });
try {
  console.log(`typing benchmark, load ${load()}`);
  if (PARTS.includes('typing')) {
    for (const c of CASES.filter((x) => picked.includes(x.file))) await typingCase(c, where);
  }
  if (PARTS.includes('options')) await optionsCase(CASES.find((c) => c.file === OPTIONS_CASE), where);
} finally {
  rmSync(where.home, { recursive: true, force: true });
}
