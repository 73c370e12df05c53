// The bridge benchmark of the real window, beside an empty page of the same
// WebKitGTK build measured in the same run:
// - start-up, in pairs that alternate which runs first: start to the first frame
//   composited with page content (bench/bridge/first_frame.js), for the program
//   and the empty page, and start to the program's "booted" log line; with an
//   empty login profile and with one that takes 1.5 s, in the same rounds, and
//   what the slow one adds to "booted"; beside them the editor
//   floor: the empty-page program loading the same editor library files through
//   its scheme as the page does and making one code and one diff editor
//   (bench/lib/bare_editor.js), painted on the CPU as the program is; its mark is
//   the line that says the editors exist;
// - the boot's steps, from the page's marks, read back through WebDriver;
// - invoke round trips, median and 99th percentile, with nothing open, with a
//   project and a file open in the editor, and while 10,000 events/s flow;
// - event throughput.
import { readFileSync, rmSync } from 'node:fs';
import { loadavg } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, APP, ROOT } from '../../tests/e2e/driver.mjs';
import { benchEnv, makeHome, median, percentile, startWatched } from '../lib/run.mjs';

const RUNS = Number(process.env.BENCH_RUNS || 7);
const DRIVEN_RUNS = Number(process.env.BENCH_DRIVEN_RUNS || 3);
const FLOOR = process.env.BENCH_FLOOR;
const SCRIPT = readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'first_frame.js'), 'utf8');
// Seconds the slow login profile takes; a loaded machine starts the page so late that 1.5 s is
// mostly over when the page asks for the login environment.
const SLOW_LOGIN = Number(process.env.BENCH_SLOW_LOGIN || 1.5);
// BENCH_PARTS picks sections: start-up, steps, invoke (all by default).
const PARTS = (process.env.BENCH_PARTS || 'start-up,steps,invoke').split(',');
// More automation builds as arguments start in the same rounds, for an A/B of "booted".
const OTHERS = process.argv.slice(2);
const otherName = (i) => `program ${String.fromCharCode(66 + i)}`;
const otherLabel = (i) => `${otherName(i)} (argument ${i + 1})`;
const MARKS = { origin: /^\[bench\] origin ([\d.]+)/, frame: /^\[bench\] first-frame ([\d.]+)/, booted: /^\[ui:info\] booted /,
  editors: /^\[bench\] editors /, floorMarked: /^\[bench\] mark floor:editors /, appMarked: /^\[bench\] mark boot:booted / };
// The editor floor: the empty-page program serving the editor library from the tree.
const EDITOR_FLOOR = { BENCH_ROOT: ROOT, BENCH_PAGE: '/bench/lib/bare_editor.html?editors', BENCH_CPU_PAINTING: '1' };

const ms = (x) => (Number.isFinite(x) ? x.toFixed(0).padStart(6) : '     -');
const ratio = (x) => (Number.isFinite(x) ? x.toFixed(2).padStart(6) : '     -');
const verdict = (value, limit) => `<= ${limit} ${value <= limit ? 'met' : 'MISSED'}`;
const homes = [];
const home = (options) => { const h = makeHome(options); homes.push(h.home); return h; };

// ---- start-up ----

// The page's own marks (first_frame.js posts them), in milliseconds from its navigation's start.
function pageMarks(stderr, origin) {
  const marks = {};
  for (const [, name, at] of stderr.matchAll(/^\[bench\] mark (\S+) ([\d.]+)$/gm)) marks[name] ??= Number(at) - origin;
  return marks;
}

async function startOnce(binary, where, names, extra = {}) {
  const run = startWatched(binary, { env: benchEnv(where, { LUMRA_BENCH_SCRIPT: SCRIPT, ...extra }), marks: MARKS });
  try {
    const seen = await run.wait(names);
    const marks = pageMarks(run.stderr(), seen.origin);
    return { ...Object.fromEntries(Object.entries(seen).map(([k, v]) => [k, v - run.started])), marks };
  } finally {
    await run.stop();
  }
}

// RUNS rounds; each starts the empty page and the editor floor, and the program
// (with the builds given as arguments) once with each login profile, alternating
// whether the floors or the programs go first and reversing the programs' order;
// one unrecorded round first, so all find the disk caches warm. Every profile's
// table comes from the same rounds, so a change of the machine's load between
// rounds reaches them alike. Gives one list of pairs per profile.
async function startRounds(profiles, floorHome) {
  const lists = profiles.map(() => []);
  const builds = [APP, ...OTHERS];
  for (let i = -1; i < RUNS; i++) {
    const floorsFirst = i % 2 === 0;
    const floors = async () => ({
      floor: await startOnce(FLOOR, floorHome, ['frame']),
      editors: await startOnce(FLOOR, floorHome, ['editors', 'floorMarked'], EDITOR_FLOOR),
    });
    const first = floorsFirst ? await floors() : null;
    const starts = profiles.flatMap((profile, p) => builds.map((binary, b) => ({ p, b, binary, home: profile.home })));
    if (!floorsFirst) starts.reverse();
    const apps = profiles.map(() => []);
    for (const { p, b, binary, home } of starts) apps[p][b] = await startOnce(binary, home, ['frame', 'booted', 'appMarked']);
    const shared = first ?? (await floors());
    if (i < 0) continue;
    console.error(`round ${i + 1}${floorsFirst ? ' (floors first)' : ''}: empty page frame ${shared.floor.frame.toFixed(0)} ms; ` +
      `editor floor ${shared.editors.editors.toFixed(0)} ms; ` + profiles.map(({ label }, p) => {
      const [app] = apps[p];
      return `${label}: program origin ${app.origin.toFixed(0)}, frame ${app.frame.toFixed(0)}, booted ` +
        `${apps[p].map((a) => a.booted.toFixed(0)).join('/')} ms`;
    }).join('; ') + ` (load ${loadavg()[0].toFixed(1)})`);
    for (const [p, [app, ...others]] of apps.entries()) lists[p].push({ ...shared, app, others });
  }
  return lists;
}

function startTable(label, pairs) {
  const col = (f) => median(pairs.map(f));
  // Only the empty profile has targets: a slow one waits for the login shell, which no floor does.
  const target = (value, limit) => (label.includes('empty login') ? verdict(value, limit) : '');
  const floorFrame = col((p) => p.floor.frame);
  console.log(`\n${label}: ${pairs.length} pairs, milliseconds from start, medians; ratio = median of the per-pair ratios to the empty page's first frame (load ${loadavg().map((x) => x.toFixed(1)).join(' ')})`);
  console.log(`${''.padEnd(44)}${'origin'.padStart(6)}${'frame'.padStart(7)}${'booted'.padStart(7)}  ${'ratio'.padStart(6)}  target`);
  console.log(`${'empty page (one line of text)'.padEnd(44)}${ms(col((p) => p.floor.origin))} ${ms(floorFrame)}        ${ratio(1)}`);
  const frameRow = (name, app) => console.log(`${name.padEnd(44)}${ms(col((p) => app(p).origin))} ${ms(col((p) => app(p).frame))}        ` +
    `${ratio(col((p) => app(p).frame / p.floor.frame))}`);
  frameRow('program, first frame with content', (p) => p.app);
  for (const [i] of OTHERS.entries()) frameRow(`  ${otherLabel(i)}, first frame`, (p) => p.others[i]);
  const booted = col((p) => p.app.booted / p.floor.frame);
  console.log(`${'program, "booted" log line'.padEnd(44)}${''.padStart(13)} ${ms(col((p) => p.app.booted))}  ${ratio(booted)}  ${target(booted, 1.5)}`);
  const perPair = pairs.map((p) => p.app.booted / p.editors.editors);
  const onEditors = median(perPair);
  const spread = `${Math.min(...perPair).toFixed(2)}-${Math.max(...perPair).toFixed(2)}`;
  console.log(`\n  against the editor floor (the same library's files through the same kind of scheme, one code and one diff editor):`);
  console.log(`${'  editor floor, editors made'.padEnd(44)}${''.padStart(13)} ${ms(col((p) => p.editors.editors))}  ${ratio(1)}`);
  console.log(`${'  program, "booted" log line'.padEnd(44)}${''.padStart(13)} ${ms(col((p) => p.app.booted))}  ${ratio(onEditors)}  ` +
    `${target(onEditors, 1.15)}  (pairs ${spread})`);
  for (const [i] of OTHERS.entries()) {
    const other = pairs.map((p) => p.others[i].booted / p.editors.editors);
    console.log(`${`  ${otherLabel(i)}, "booted"`.padEnd(44)}${''.padStart(13)} ` +
      `${ms(col((p) => p.others[i].booted))}  ${ratio(median(other))}    (pairs ${Math.min(...other).toFixed(2)}-${Math.max(...other).toFixed(2)}; ` +
      `the program's minus this one's, median of the pairs: ${col((p) => p.app.booted - p.others[i].booted).toFixed(0)} ms, ` +
      `from the navigation start ${col((p) => p.app.marks['boot:booted'] - p.others[i].marks['boot:booted']).toFixed(0)} ms)`);
  }
  console.log(`  the pages' marks, milliseconds from each one's navigation start, medians (navigation start from the spawn: ` +
    `editor floor ${ms(col((p) => p.editors.origin)).trim()}, program ${ms(col((p) => p.app.origin)).trim()}):`);
  const pages = [['editor floor', (p) => p.editors], ['program', (p) => p.app],
    ...OTHERS.map((_, i) => [otherName(i), (p) => p.others[i]])];
  for (const [who, page] of pages) {
    let before = 0;
    for (const mark of Object.keys(page(pairs[0]).marks)) {
      const at = col((p) => page(p).marks[mark]);
      console.log(`    ${`${who} ${mark}`.padEnd(40)}${ms(at)}  (+${(at - before).toFixed(0)})`);
      before = at;
    }
  }
}

// Per build, the median of the rounds' differences between the slow profile's "booted" and the
// empty one's: from the spawn, and from the page's navigation start (its boot:booted mark), which
// leaves out the native start's spread, the same in every build.
function slowAdds(fast, late) {
  const added = (booted) => ms(median(late.map((p, i) => booted(p) - booted(fast[i]))));
  console.log(`the slow profile adds to "booted", median of the rounds' differences, from the spawn and from the navigation start:`);
  const builds = [['program', (p) => p.app], ...OTHERS.map((_, i) => [otherLabel(i), (p) => p.others[i]])];
  for (const [who, app] of builds) {
    console.log(`${`  ${who}`.padEnd(44)}${''.padStart(13)} ${added((p) => app(p).booted)} ${added((p) => app(p).marks['boot:booted'])}`);
  }
}

// ---- the boot's steps ----

async function bootSteps(where) {
  const runs = [];
  for (let i = 0; i < DRIVEN_RUNS; i++) {
    const app = await launch({ home: where.home, env: { SHELL: '/bin/bash', XDG_DATA_HOME: null } });
    try {
      await app.waitFor(async () => /\[ui:info\] booted /.test(app.stderr()), { timeout: 60000, message: 'booted' });
      runs.push(await app.execute(`
        const at = (e) => ({ name: e.name, at: e.startTime, duration: e.duration });
        const nav = performance.getEntriesByType('navigation')[0];
        return {
          marks: performance.getEntriesByType('mark').filter((m) => m.name.startsWith('boot:')).map(at),
          paint: performance.getEntriesByType('paint').map(at),
          nav: nav ? { response: nav.responseEnd, dom: nav.domContentLoadedEventEnd, load: nav.loadEventEnd } : null,
          resources: performance.getEntriesByType('resource').map((e) => ({ name: e.name.replace(/^lumra:\\/\\/localhost/, ''), start: e.startTime, end: e.responseEnd, size: e.decodedBodySize })),
        };`));
    } finally {
      await app.close();
    }
  }
  const names = runs[0].marks.map((m) => m.name);
  console.log(`\nboot steps (program under WebDriver, project open, ${runs.length} runs), milliseconds from the navigation's start, medians`);
  if (!names.length) {
    console.log('  the page set no boot:* marks');
    return;
  }
  const atOf = (run, name) => run.marks.find((m) => m.name === name)?.at ?? NaN;
  const rows = [];
  const nav = runs.filter((r) => r.nav);
  if (nav.length) {
    rows.push(['document received', median(nav.map((r) => r.nav.response))]);
    rows.push(['DOMContentLoaded', median(nav.map((r) => r.nav.dom))]);
  }
  rows.push(['first contentful paint', median(runs.map((r) => r.paint.find((p) => p.name === 'first-contentful-paint')?.at ?? NaN))]);
  for (const name of names) rows.push([name, median(runs.map((r) => atOf(r, name)))]);
  rows.sort((a, b) => a[1] - b[1]);
  let before = 0;
  for (const [name, at] of rows) {
    console.log(`  ${name.padEnd(30)}${ms(at)}  (+${(at - before).toFixed(0)})`);
    before = at;
  }
  const requests = runs.at(-1).resources;
  if (!requests.length) {
    console.log('  requests: the page\'s resource timing lists none (this WebKit build keeps none for the page\'s own scheme here)');
    return;
  }
  const slow = [...requests].sort((a, b) => (b.end - b.start) - (a.end - a.start)).slice(0, 8);
  const bytes = requests.reduce((sum, r) => sum + (r.size || 0), 0);
  console.log(`  requests: ${requests.length}, ${(bytes / 1048576).toFixed(1)} MiB decoded; the longest (start -> end, ms):`);
  for (const r of slow) console.log(`    ${r.name.padEnd(52)}${ms(r.start)} -> ${ms(r.end)}  ${(r.size / 1024).toFixed(0)} KiB`);
}

// ---- invoke round trips ----

// Runs in the page: `count` sequential invokes of one command; the native side
// notes when each arrives and when its reply goes to WebKit (the page's clock is
// coarse), so every interval between arrivals is one whole round trip, of which
// arrival to reply is the native side's part. With `flow`, a native thread sends
// that many events a second meanwhile, and the page takes each.
const INVOKE_SCRIPT = `
  const [cmd, args, count, flow] = arguments;
  const done = arguments[arguments.length - 1];
  (async () => {
    const b = window.__LUMRA__;
    for (let i = 0; i < 100; i++) await b.invoke(cmd, args);
    let seen = 0, flowing = null, off = null;
    if (flow) {
      off = await b.listen('bench:flow', () => { seen++; });
      flowing = b.invoke('lumra_test_emit', { event: 'bench:flow', count: flow * 30, size: 256, rate: flow });
      await new Promise((r) => setTimeout(r, 200));
    }
    await b.invoke('lumra_test_arrivals', { record: true });
    const begun = seen;
    const t = performance.now();
    for (let i = 0; i < count; i++) await b.invoke(cmd, args);
    const secs = (performance.now() - t) / 1000;
    const arrivals = await b.invoke('lumra_test_arrivals', { record: false });
    const rate = (seen - begun) / secs;
    if (flowing) { await flowing; await off(); }
    done({ arrivals, rate });
  })().catch((e) => done({ error: String(e) }));`;

async function roundTrips(app, cmd, args, flow = 0) {
  const r = await app.executeAsync(INVOKE_SCRIPT, cmd, args, 2000, flow);
  if (r.error) throw new Error(`${cmd}: ${r.error}`);
  // A build from before the reply times answers with the arrivals alone.
  const { arrived, replied = [] } = Array.isArray(r.arrivals) ? { arrived: r.arrivals } : r.arrivals;
  const trips = arrived.slice(1).map((t, i) => (t - arrived[i]) / 1000);
  const native = replied.map((t, i) => (t - arrived[i]) / 1000);
  return { median: median(trips), p99: percentile(trips, 99), rate: r.rate,
    nativeMedian: median(native), nativeP99: percentile(native, 99) };
}

async function openFile(app, path) {
  const opened = await app.executeAsync(`
    const [path, done] = arguments;
    import('/js/editor.js').then((m) => m.openFile(path)).then((tab) => done(Boolean(tab)), (e) => done(String(e)));`, path);
  if (opened !== true) throw new Error(`the editor did not open ${path}: ${opened}`);
  await app.waitFor(async () => (await app.count('.monaco-editor .view-line')) > 0, { message: 'the file in the editor' });
}

const EVENTS_SCRIPT = `
  const done = arguments[0];
  (async () => {
    const b = window.__LUMRA__;
    let seen = 0;
    const off = await b.listen('bench:event', () => { seen++; });
    const t = performance.now();
    await b.invoke('lumra_test_emit', { event: 'bench:event', count: 10000, size: 1024 });
    const ms = performance.now() - t;
    await off();
    done(seen === 10000 ? 10000 / (ms / 1000) : -seen);
  })().catch(() => done(-1));`;

async function invokeRuns(empty, withProject) {
  const rows = {};
  const add = (name, r) => (rows[name] ||= []).push(r);
  const rates = [];
  for (let i = 0; i < DRIVEN_RUNS; i++) {
    let app = await launch({ home: empty.home, env: { SHELL: '/bin/bash', XDG_DATA_HOME: null } });
    try {
      await app.waitFor(async () => /\[ui:info\] booted /.test(app.stderr()), { timeout: 60000, message: 'booted' });
      add('app_info, nothing open', await roundTrips(app, 'app_info', {}));
    } finally {
      await app.close();
    }
    app = await launch({ home: withProject.home, env: { SHELL: '/bin/bash', XDG_DATA_HOME: null } });
    try {
      await app.waitFor(async () => /\[ui:info\] booted /.test(app.stderr()), { timeout: 60000, message: 'booted' });
      await openFile(app, withProject.file);
      // From the first file's showing on, while the editor library's workers for it start: the target's
      // figure, settled and beside its floor, is bench/replies'.
      add('app_info, project and file just open', await roundTrips(app, 'app_info', {}));
      add('lsp_stop (a task command), same', await roundTrips(app, 'lsp_stop', { id: 999999 }));
      add('app_info, same, 10,000 events/s flowing', await roundTrips(app, 'app_info', {}, 10000));
      rates.push(await app.executeAsync(EVENTS_SCRIPT));
    } finally {
      await app.close();
    }
    console.error(`driven run ${i + 1}: ${Object.entries(rows).map(([k, v]) => `${k} ${v.at(-1).median.toFixed(3)}/${v.at(-1).p99.toFixed(3)} ms`).join('; ')}; ${Math.round(rates.at(-1))} events/s`);
  }
  console.log(`\ninvoke round trips (2,000 sequential calls a run, timed where the native side receives them), ${DRIVEN_RUNS} runs, medians of the runs' figures, milliseconds;`);
  console.log('native = from a call\'s arrival to its reply handed to WebKit, the rest of a round trip is WebKit\'s and the page\'s');
  console.log("with a file open, settled and beside the web view's own floor (the targets): bench/replies/run.sh");
  console.log(`${''.padEnd(46)}${'median'.padStart(8)}${'p99'.padStart(8)}${'native'.padStart(8)}${'n. p99'.padStart(8)}`);
  for (const [name, list] of Object.entries(rows)) {
    const col = (key) => { const x = median(list.map((r) => r[key])); return (Number.isFinite(x) ? x.toFixed(3) : '-').padStart(8); };
    const m = median(list.map((r) => r.median)), p = median(list.map((r) => r.p99));
    console.log(`${name.padEnd(46)}${m.toFixed(3).padStart(8)}${p.toFixed(3).padStart(8)}${col('nativeMedian')}${col('nativeP99')}`);
    if (name.includes('flowing')) console.log(`${''.padEnd(46)}(the page took ${Math.round(median(list.map((r) => r.rate)))} events/s meanwhile)`);
  }
  const rate = median(rates);
  console.log(`\nevents (10,000 x 1 KB from a native thread as fast as it can), median: ${Math.round(rate)} per second  (against the web view's own floor: bench/replies/run.sh)`);
}

try {
  const withProject = home({});
  const slow = home({ loginDelay: SLOW_LOGIN });
  const empty = home({ project: false });
  const floorHome = home({ project: false }).home;
  if (FLOOR && PARTS.includes('start-up')) {
    const [fast, late] = await startRounds([{ label: 'empty profile', home: withProject.home }, { label: 'slow profile', home: slow.home }],
      floorHome);
    startTable('start-up, project open, empty login profile', fast);
    startTable(`start-up, project open, login profile taking ${SLOW_LOGIN} s`, late);
    slowAdds(fast, late);
  }
  if (PARTS.includes('steps')) await bootSteps(withProject);
  if (PARTS.includes('invoke')) await invokeRuns(empty, withProject);
} finally {
  for (const h of homes) rmSync(h, { recursive: true, force: true });
}
