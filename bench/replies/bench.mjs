// Large replies, events and round trips of the real window, each beside the web
// view's own floor (bench/replies/floor.cpp) in the same run, rounds alternating
// which of the two goes first:
// - fs_read of 1, 5 and 20 MB from the page against fetch(url).text() of the same
//   file from the floor's scheme; opening the 5 MB file in a tab, and its parts;
// - 10,000 events of 1 KB against the same batches evaluated by the floor;
// - app_info round trips with a file open (and while 10,000 events/s flow)
//   against the floor's bare script-message round trip, in the floor's empty page
//   and in the bare editor's page holding the same file, focused (the library's
//   editor, with the program's options, costs the same web view its frames).
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { dirname, basename, join } from 'node:path';
import { launch, ROOT } from '../../tests/e2e/driver.mjs';
import { makeHome, median, percentile, runInPage, startFloor } from '../lib/run.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const SIZES = [1, 5, 20];
const OPEN_SIZE = 5;
// Opens of each side a round: the open's limit leaves less room than one open's spread.
const OPENS = 3;
const SETTLE_MS = 4000;
const load = () => `load ${loadavg().map((x) => x.toFixed(1)).join(' ')}`;
const f = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : '-');
const verdict = (value, limit) => `<= ${limit} ${value <= limit ? 'met' : 'MISSED'}`;

// Source-like text: quotes, backslashes and tabs to escape, one non-ASCII letter a
// hundred lines so the text is not Latin-1 alone.
function sourceText(bytes) {
  const lines = [];
  let length = 0;
  for (let i = 0; length < bytes; i++) {
    const line = `  const value${i} = call("text \\"${i}\\"", 'path\\\\to', ${i});\t// note${i % 100 ? '' : ' é'}\n`;
    lines.push(line);
    length += Buffer.byteLength(line);
  }
  return lines.join('').slice(0, bytes);
}

// ---- large replies ----

const APP_READ = `
  const [path, done] = arguments;
  // The page bridge's reading of a reply (native/src/window/page_api.js): JSON, or a large
  // text as itself with its characters beyond ASCII put back.
  const readReply = (text) => {
    if (text.charCodeAt(0) !== 1) return JSON.parse(text);
    const end = text.lastIndexOf('\\n');
    const [rest, key, characters] = JSON.parse(text.slice(end + 1));
    const pieces = text.slice(1, end).split('\\0'), joined = [];
    let i = 0;
    for (const character of characters) joined.push(pieces[i++], character);
    joined.push(pieces[i]);
    const body = joined.join('');
    return key === null ? body : Object.assign(rest, { [key]: body });
  };
  (async () => {
    const b = window.__LUMRA__;
    const t = performance.now();
    const file = await b.invoke('fs_read', { path });
    const total = performance.now() - t;
    // The same call again, split: the native side (arrival to the reply handed to
    // WebKit), the message leg as a whole, then the page's decoding.
    const post = window.webkit.messageHandlers.lumra;
    await b.invoke('lumra_test_arrivals', { record: true });
    const u = performance.now();
    const raw = await post.postMessage(JSON.stringify(['fs_read', { path }]));
    const received = performance.now() - u;
    const { arrived, replied } = await b.invoke('lumra_test_arrivals', { record: false });
    const native = (replied[0] - arrived[0]) / 1000;
    const v = performance.now();
    readReply(raw);
    const decoded = performance.now() - v;
    done({ total, received, native, decoded, length: file.content.length });
  })().catch((e) => done({ error: String(e) }));`;

// The fetch, then the same bytes as a bare script-message reply (the web view's own
// message leg for them).
const floorFetch = (path) => `
  const t = performance.now();
  const text = await (await fetch('bench://localhost/file?' + encodeURIComponent(${JSON.stringify(path)}))).text();
  const total = performance.now() - t;
  const u = performance.now();
  const replied = await window.webkit.messageHandlers.read.postMessage(${JSON.stringify(path)});
  const message = performance.now() - u;
  const v = performance.now();
  const delivered = await window.__floorDeliver(${JSON.stringify(path)});
  return { total, message, script: performance.now() - v, length: text.length, replied: replied.length, delivered: delivered.length };`;

// Opening the file in a tab: the call to the end of the first frame after it.
const APP_OPEN = `
  const [path, done] = arguments;
  (async () => {
    const editor = await import('/js/editor.js');
    const t = performance.now();
    const tab = await editor.openFile(path);
    const opened = performance.now() - t;
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const framed = performance.now() - t;
    // What the editor library alone takes for a model of the same text.
    const text = tab.model.getValue();
    const u = performance.now();
    const model = globalThis.monaco.editor.createModel(text);
    const created = performance.now() - u;
    model.dispose();
    const w = performance.now();
    editor.textHash(text);
    const hashed = performance.now() - w;
    // Closed again, so that its model's background work does not run into the next steps.
    await editor.closeTab(tab.id, { force: true });
    done({ opened, framed, created, hashed });
  })().catch((e) => done({ error: String(e) }));`;

// ---- events ----

const APP_EVENTS = `
  const done = arguments[0];
  (async () => {
    const b = window.__LUMRA__;
    let seen = 0;
    const off = await b.listen('bench:event', () => { seen++; });
    await b.invoke('lumra_test_arrivals', { record: true });
    const t = performance.now();
    await b.invoke('lumra_test_emit', { event: 'bench:event', count: 10000, size: 1024 });
    const ms = performance.now() - t;
    const { delivered } = await b.invoke('lumra_test_arrivals', { record: false });
    await off();
    done(seen === 10000 ? { ms, scripts: delivered.length } : String(-seen));
  })().catch((e) => done(String(e)));`;

const FLOOR_EVENTS = `
  const reached = window.__floorExpect(10000);
  const t = performance.now();
  window.webkit.messageHandlers.control.postMessage('events 10000 1024');
  await reached;
  return performance.now() - t;`;

// ---- round trips ----

// Sequential calls, timed where the native side receives them (the page's clock
// is coarse): each interval between two arrivals is one whole round trip.
const APP_TRIPS = `
  const [count, flow, blur] = arguments;
  const b = window.__LUMRA__;
  // Without focus the editor's cursor stops blinking (and repainting).
  if (blur) document.activeElement?.blur();
  for (let i = 0; i < 100; i++) await b.invoke('app_info');
  let flowing = null, off = null;
  if (flow) {
    off = await b.listen('bench:flow', () => {});
    flowing = b.invoke('lumra_test_emit', { event: 'bench:flow', count: flow * 30, size: 256, rate: flow });
    await new Promise((r) => setTimeout(r, 200));
  }
  await b.invoke('lumra_test_arrivals', { record: true });
  for (let i = 0; i < count; i++) await b.invoke('app_info');
  const noted = await b.invoke('lumra_test_arrivals', { record: false });
  if (flowing) { await flowing; await off(); }
  return noted;`;

// First asked for after about the time the calls take.
const appTrips = (app, count, flow = 0, blur = false) =>
  runInPage(app, APP_TRIPS, [count, flow, blur], { firstLook: 300 + count * 0.3 });

const floorTrips = (count) => `
  const echo = window.webkit.messageHandlers.echo, control = window.webkit.messageHandlers.control;
  for (let i = 0; i < 100; i++) JSON.parse(await echo.postMessage('["app_info",{}]'));
  control.postMessage('note');
  for (let i = 0; i < ${count}; i++) JSON.parse(await echo.postMessage('["app_info",{}]'));
  control.postMessage('arrivals');
  while (!window.__floorArrivals) await new Promise((r) => setTimeout(r, 10));
  const list = window.__floorArrivals;
  window.__floorArrivals = null;
  return list;`;

// The bare editor's page (bench/lib/bare_editor.js) shows the file, focused, as the program's tab does.
const EDITOR_READY = `
  while (document.body.dataset.ready !== 'editor') await new Promise((r) => setTimeout(r, 50));
  return true;`;
const EDITOR_FOCUS = `document.querySelector('.monaco-editor textarea')?.focus(); return true;`;

// The bare editor opening the same text (fetched first, untimed): its model, shown in its
// editor, to the end of the first frame after it; then its own model back.
const editorFloorOpen = (name, round) => `
  const editor = monaco.editor.getEditors()[0], shown = editor.getModel();
  const text = await (await fetch('/text/' + ${JSON.stringify(name)})).text();
  const t = performance.now();
  const model = monaco.editor.createModel(text, undefined, monaco.Uri.file('/project/open${round}.txt'));
  editor.setModel(model);
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const framed = performance.now() - t;
  editor.setModel(shown);
  model.dispose();
  return framed;`;

// Arrival times alone (the floor), or with the times the replies went to WebKit.
function trips(noted) {
  const { arrived, replied = [] } = Array.isArray(noted) ? { arrived: noted } : noted;
  if (!Array.isArray(arrived)) throw new Error(`round trips: ${noted}`);
  const ms = arrived.slice(1).map((t, i) => (t - arrived[i]) / 1000);
  const native = replied.map((t, i) => (t - arrived[i]) / 1000);
  return { ms, median: median(ms), p99: percentile(ms, 99), nativeP99: percentile(native, 99) };
}

async function main() {
  const where = makeHome({});
  const floorHome = makeHome({ project: false }).home;
  const files = {};
  for (const mb of SIZES) {
    files[mb] = join(where.project, `big${mb}.txt`);
    writeFileSync(files[mb], sourceText(mb * 1e6));
  }
  mkdirSync(join(where.project, 'open'), { recursive: true });
  const openCopies = [];
  const openText = sourceText(OPEN_SIZE * 1e6);
  for (let i = 0; i < ROUNDS * OPENS; i++) {
    openCopies.push(join(where.project, 'open', `copy${i}.txt`));
    writeFileSync(openCopies[i], openText);
  }
  // The bare editor's copy, where its page reads texts.
  const floorText = `open${OPEN_SIZE}.txt`;
  writeFileSync(join(dirname(where.file), floorText), openText);
  const floor = startFloor(floorHome);
  const editorFloor = startFloor(floorHome, { BENCH_ROOT: ROOT, BENCH_TEXT_DIR: dirname(where.file),
    BENCH_PAGE: `/bench/lib/bare_editor.html?text=${basename(where.file)}` });
  const app = await launch({ home: where.home, env: { SHELL: '/bin/bash', XDG_DATA_HOME: null } });
  const rows = { read: {}, fetch: {}, open: [], events: [], scripts: [], blurTrips: [], floorEvents: [], trips: [], flowTrips: [], floorTrips: [], editorFloorTrips: [], editorFloorOpen: [] };
  try {
    await floor.ready;
    await editorFloor.ready;
    await editorFloor.run(EDITOR_READY);
    await app.waitFor(async () => /\[ui:info\] booted /.test(app.stderr()), { timeout: 60000, message: 'booted' });
    await app.executeAsync(`const done = arguments[1]; import('/js/editor.js').then((m) => m.openFile(arguments[0])).then(() => done(true));`, where.file);
    console.error(`start: ${load()}`);
    for (let round = 0; round < ROUNDS; round++) {
      const floorFirst = round % 2 === 1;
      const pair = async (appSide, floorSide) => {
        if (floorFirst) { await floorSide(); await appSide(); } else { await appSide(); await floorSide(); }
      };
      for (const mb of SIZES) {
        await pair(async () => {
          const r = await app.executeAsync(APP_READ, files[mb]);
          if (r.error) throw new Error(`fs_read: ${r.error}`);
          (rows.read[mb] ||= []).push(r);
        }, async () => {
          (rows.fetch[mb] ||= []).push(await floor.run(floorFetch(files[mb])));
        });
      }
      for (let i = round * OPENS; i < (round + 1) * OPENS; i++) {
        await pair(async () => {
          const opened = await app.executeAsync(APP_OPEN, openCopies[i]);
          if (opened.error) throw new Error(`open: ${opened.error}`);
          rows.open.push(opened);
        }, async () => rows.editorFloorOpen.push(await editorFloor.run(editorFloorOpen(floorText, i))));
      }
      await pair(async () => {
        const r = await app.executeAsync(APP_EVENTS);
        if (typeof r !== 'object') throw new Error(`events: ${r}`);
        rows.events.push(r.ms);
        rows.scripts.push(r.scripts);
      },
        async () => rows.floorEvents.push(await floor.run(FLOOR_EVENTS)));
      // The reads, the open and the events leave the web view's collector and allocator work for a
      // few seconds (in one experiment, the p99 of trips started right after them was 3.0 ms, and 2.0
      // four seconds later, with the bare editor's page at 2.0): the trips wait that long, both sides.
      await new Promise((r) => setTimeout(r, SETTLE_MS));
      await pair(async () => rows.trips.push(trips(await appTrips(app, 2000))),
        async () => {
          rows.floorTrips.push(trips(await floor.run(floorTrips(2000))));
          await editorFloor.run(EDITOR_FOCUS);
          rows.editorFloorTrips.push(trips(await editorFloor.run(floorTrips(2000))));
        });
      rows.flowTrips.push(trips(await appTrips(app, 2000, 10000)));
      rows.blurTrips.push(trips(await appTrips(app, 2000, 0, true)));
      await app.execute(`document.querySelector('.monaco-editor textarea')?.focus();`);
      console.error(`round ${round + 1}${floorFirst ? ' (floor first)' : ''}: fs_read 20 MB ${f(rows.read[20].at(-1).total, 0)} ms, ` +
        `fetch ${f(rows.fetch[20].at(-1).total, 0)} ms; open ${f(rows.open.at(-1).framed, 0)} / ${f(rows.editorFloorOpen.at(-1), 0)} ms (the last pair); events ${f(rows.events.at(-1), 0)} / ` +
        `${f(rows.floorEvents.at(-1), 0)} ms; app_info ${f(rows.trips.at(-1).median, 3)}/${f(rows.trips.at(-1).p99, 3)} ms; ${load()}`);
    }
  } finally {
    await app.close();
    floor.stop();
    editorFloor.stop();
    rmSync(where.home, { recursive: true, force: true });
    rmSync(floorHome, { recursive: true, force: true });
  }
  report(rows);
}

// Median of the rounds, with the spread (lowest to highest) beside it.
const col = (list, key = (x) => x) => median(list.map(key));
const spread = (list, key = (x) => x) => {
  const xs = list.map(key);
  return `${f(Math.min(...xs), 0)}-${f(Math.max(...xs), 0)}`;
};

function report(rows) {
  console.log(`\nlarge replies, ${ROUNDS} rounds, milliseconds, median (spread); ${load()}`);
  console.log("message = the reply's leg alone (a second call by postMessage), native = its arrival to the reply handed to WebKit, decode = the page's reading of the reply's text; bare reply = the floor's script-message reply of the file's bytes as one string; by script = the same text as a string in a script the floor evaluates");
  console.log(`${''.padEnd(10)}${'fs_read'.padStart(16)}${'message'.padStart(10)}${'native'.padStart(9)}${'decode'.padStart(9)}${'fetch floor'.padStart(18)}${'ratio'.padStart(8)}${'bare reply'.padStart(12)}${'by script'.padStart(11)}  target`);
  for (const mb of SIZES) {
    const read = rows.read[mb], fetched = rows.fetch[mb];
    const ratios = read.map((r, i) => r.total / fetched[i].total);
    const target = mb === 20 ? verdict(median(ratios), 1.5) : '';
    console.log(`${`${mb} MB`.padEnd(10)}${`${f(col(read, (r) => r.total), 0)} (${spread(read, (r) => r.total)})`.padStart(16)}` +
      `${f(col(read, (r) => r.received), 0).padStart(10)}${f(col(read, (r) => r.native), 0).padStart(9)}${f(col(read, (r) => r.decoded), 0).padStart(9)}` +
      `${`${f(col(fetched, (r) => r.total), 0)} (${spread(fetched, (r) => r.total)})`.padStart(18)}${f(median(ratios), 2).padStart(8)}${f(col(fetched, (r) => r.message), 0).padStart(12)}${f(col(fetched, (r) => r.script), 0).padStart(11)}  ${target}`);
  }
  const open = rows.open;
  const fetch5 = col(rows.fetch[OPEN_SIZE], (r) => r.total);
  const bareOpen = col(rows.editorFloorOpen);
  const openFloor = fetch5 * 1.5 + bareOpen;
  console.log(`open a ${OPEN_SIZE} MB file in a tab: ${f(col(open, (o) => o.framed), 0)} ms (${spread(open, (o) => o.framed)}) to the first frame after it; ` +
    `openFile ${f(col(open, (o) => o.opened), 0)} ms, of which fs_read ${f(col(rows.read[OPEN_SIZE], (r) => r.total), 0)} ms; ` +
    `the library's createModel of the text alone ${f(col(open, (o) => o.created), 0)} ms, the tab's text hash ${f(col(open, (o) => o.hashed), 0)} ms`);
  const openRatio = col(open, (o) => o.framed) / openFloor;
  console.log(`  against 1.5 x fetch floor + the bare editor's model and first frame for the same text ` +
    `(${f(bareOpen, 0)} ms, ${spread(rows.editorFloorOpen)}) = ${f(openFloor, 0)} ms; ${OPENS} opens a side a round; ` +
    `ratio ${f(openRatio, 2)}  target ${verdict(openRatio, 1)}`);
  const events = rows.events, floorEvents = rows.floorEvents;
  const eventRatio = median(events.map((ms, i) => ms / floorEvents[i]));
  console.log(`\nevents, 10,000 x 1 KB, milliseconds, median (spread): program ${f(col(events), 0)} (${spread(events)}) = ` +
    `${Math.round(10000 / (col(events) / 1000))}/s; floor ${f(col(floorEvents), 0)} (${spread(floorEvents)}) = ` +
    `${Math.round(10000 / (col(floorEvents) / 1000))}/s; ratio ${f(eventRatio, 2)}  target ${verdict(eventRatio, 1.2)}`);
  console.log(`  the program evaluated ${col(rows.scripts)} scripts for them (median), the floor ${Math.ceil(10000 * 1050 / (2 << 20))}`);
  const t = (list, key) => f(col(list, (r) => r[key]), 3);
  console.log(`\nround trips, 2,000 sequential calls a round, timed where the native side receives them, median of the rounds, ms`);
  console.log(`  app_info, file open:                      median ${t(rows.trips, 'median')}  p99 ${t(rows.trips, 'p99')}  ` +
    `target median ${verdict(col(rows.trips, (r) => r.median), 0.5)}, p99 ${verdict(col(rows.trips, (r) => r.p99), 2)}; ` +
    `the native side's part p99 ${t(rows.trips, 'nativeP99')}`);
  console.log(`  app_info, file open, 10,000 events/s:     median ${t(rows.flowTrips, 'median')}  p99 ${t(rows.flowTrips, 'p99')}  ` +
    `target p99 ${verdict(col(rows.flowTrips, (r) => r.p99), 2)}; the native side's part p99 ${t(rows.flowTrips, 'nativeP99')}`);
  console.log(`  app_info, file open, editor not focused:  median ${t(rows.blurTrips, 'median')}  p99 ${t(rows.blurTrips, 'p99')}; ` +
    `the native side's part p99 ${t(rows.blurTrips, 'nativeP99')}`);
  console.log(`  floor: the web view's bare message reply: median ${t(rows.floorTrips, 'median')}  p99 ${t(rows.floorTrips, 'p99')}`);
  console.log(`  floor: the same in the bare editor's page, the same file open and focused: median ${t(rows.editorFloorTrips, 'median')}  ` +
    `p99 ${t(rows.editorFloorTrips, 'p99')}; the program's p99 against it ${f(col(rows.trips, (r) => r.p99) / col(rows.editorFloorTrips, (r) => r.p99), 2)}`);
  // The tail moves from round to round on both sides: its range, and the p99 of all the rounds' calls together.
  const tails = [['program', rows.trips], ["bare editor's page", rows.editorFloorTrips], ['bare reply', rows.floorTrips]];
  console.log(`  p99 by round: ${tails.map(([name, list]) => `${name} ${list.map((r) => f(r.p99, 2)).join(' ')}`).join('; ')}`);
  console.log(`  p99 of all the rounds' calls: ${tails.map(([name, list]) => `${name} ${f(percentile(list.flatMap((r) => r.ms), 99), 3)}`).join(', ')}`);
}

await main();
