// The language-server benchmark: a message's round trip through the program
// (page lsp_send -> server -> "lsp-message" on the page) with an echo server, and
// clangd's hover latency through the program, each beside the same server driven
// directly over plain pipes by a small native client in the same run.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, ROOT } from '../../tests/e2e/driver.mjs';
import { percentile, runInPage, startFloor } from '../lib/run.mjs';

const RUNS = Number(process.env.BENCH_RUNS || 3);
const SAMPLES = 100, BATCH = 20;
const CLIENT = process.env.BENCH_PIPE_CLIENT;
const ECHO = [ '/usr/bin/python3', '-S', join(ROOT, 'native/tests/lsp_fake_server.py') ];
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };

const HOVER_FILE = '#include <stdio.h>\nstatic int add(int a, int b) { return a + b; }\nint main(void) { printf("%d\\n", add(1, 2)); return 0; }\n';

// The same sampling as the native client: 50 warm-up trips, then SAMPLES means of
// BATCH sequential trips (the page's clock is coarse).
const MEASURE = `
  const measure = async (one) => {
    for (let i = 0; i < 50; i++) await one();
    const means = [];
    for (let s = 0; s < ${SAMPLES}; s++) {
      const t = performance.now();
      for (let i = 0; i < ${BATCH}; i++) await one();
      means.push((performance.now() - t) / ${BATCH});
    }
    means.sort((x, y) => x - y);
    return { median: means[means.length >> 1], p99: means[Math.min(means.length - 1, Math.floor(means.length * 0.99))] };
  };`;
const ECHO_BODY = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'bench/echo', params: { text: 'hello' } });

// Runs in the page.
const PAGE_SCRIPT = `
  const [root, file, text] = arguments;
  const b = window.__LUMRA__;
  let waiting = null;
  const off = await b.listen('lsp-message', ({ payload }) => {
    if (waiting && payload.id === waiting.server && waiting.match(payload.body)) {
      const w = waiting; waiting = null; w.resolve(payload.body);
    }
  });
  const trip = (server, body, match = () => true) => {
    const answered = new Promise((resolve) => { waiting = { server, match, resolve }; });
    b.invoke('lsp_send', { id: server, body });
    return answered;
  };
  ${MEASURE}
  const message = (value) => JSON.stringify({ jsonrpc: '2.0', ...value });
  const answerTo = (id) => (body) => { const m = JSON.parse(body); return m.id === id && !('method' in m); };

  // The command leg alone, for reference: a task command that touches no server.
  const command = await measure(() => b.invoke('lsp_stop', { id: 0 }));

  const echo = await b.invoke('lsp_start', { root, program: 'gopls' });
  const echoBody = ${JSON.stringify(ECHO_BODY)};
  await b.invoke('lumra_test_arrivals', { record: true });
  const echoTimes = await measure(() => trip(echo, echoBody));
  const echoNative = await b.invoke('lumra_test_arrivals', { record: false });
  await b.invoke('lsp_stop', { id: echo });

  const clangd = await b.invoke('lsp_start', { root, program: 'clangd' });
  let next = 1;
  await trip(clangd, message({ id: next, method: 'initialize', params: { processId: null, rootUri: 'file://' + root, capabilities: {} } }), answerTo(next++));
  const uri = 'file://' + file;
  await b.invoke('lsp_send', { id: clangd, body: message({ method: 'initialized', params: {} }) });
  await trip(clangd, message({ method: 'textDocument/didOpen', params: { textDocument: { uri, languageId: 'c', version: 1, text } } }),
             (body) => JSON.parse(body).method === 'textDocument/publishDiagnostics');
  const at = text.lastIndexOf('add');
  const position = { line: text.slice(0, at).split('\\n').length - 1, character: at - (text.lastIndexOf('\\n', at) + 1) };
  const hoverTimes = await measure(() => {
    const id = next++;
    return trip(clangd, message({ id, method: 'textDocument/hover', params: { textDocument: { uri }, position } }), answerTo(id));
  });
  await b.invoke('lsp_stop', { id: clangd });
  await off();
  return { echo: echoTimes, echoNative, hover: hoverTimes, command };`;

// The web view's own legs of an echo, in the floor program: the same message
// answered null at once and its text evaluated back into the page.
const FLOOR_SCRIPT = `
  ${MEASURE}
  const bounce = window.webkit.messageHandlers.bounce;
  let waiting = null;
  window.__floorBounce = (payload) => { const w = waiting; waiting = null; w(payload); };
  const message = JSON.stringify({ id: 1, body: ${JSON.stringify(ECHO_BODY)} });
  return await measure(() => {
    const answered = new Promise((resolve) => { waiting = resolve; });
    bounce.postMessage(message);
    return answered;
  });`;

function direct(args) {
  return JSON.parse(execFileSync(CLIENT, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }));
}

const home = mkdtempSync(join(tmpdir(), 'lumra-bench-lsp-'));
const project = join(home, 'project');
const file = join(project, 'hover.c');
mkdirSync(join(home, '.local/bin'), { recursive: true });
mkdirSync(project);
writeFileSync(file, HOVER_FILE);
// The echo server stands in under a name of the server table.
const fake = join(home, '.local/bin/gopls');
writeFileSync(fake, `#!/bin/sh\nexec ${ECHO.join(' ')} "$@"\n`);
chmodSync(fake, 0o755);

// Each echo trip's native part: lsp_send's arrival to its echo handed to WebKit
// (the server's own time included); only when every trip gave one of each (and
// the build notes deliveries at all).
function nativePart(timings) {
  const { arrived = [], delivered = [] } = Array.isArray(timings) ? {} : timings;
  if (!arrived.length || arrived.length !== delivered.length) return null;
  const parts = delivered.map((t, i) => (t - arrived[i]) / 1000);
  return { median: percentile(parts, 50), p99: percentile(parts, 99) };
}

const rows = { echo: { page: [], pipe: [], native: [] }, hover: { page: [], pipe: [] }, command: [], floor: [] };
const floorHome = mkdtempSync(join(tmpdir(), 'lumra-bench-lsp-floor-'));
const floor = startFloor(floorHome);
try {
  await floor.ready;
  for (let run = 1; run <= RUNS; run++) {
    const app = await launch({ home, env: { XDG_CACHE_HOME: join(home, 'cache') } });
    let page;
    try {
      page = await runInPage(app, PAGE_SCRIPT, [project, file, HOVER_FILE], { firstLook: 3000, every: 500 });
    } finally {
      await app.close();
    }
    const echoPipe = direct(['echo', String(SAMPLES), String(BATCH), '--', ...ECHO]);
    const hoverPipe = direct(['hover', String(SAMPLES), String(BATCH), project, file, '--', 'clangd']);
    rows.echo.page.push(page.echo); rows.echo.pipe.push(echoPipe);
    const native = nativePart(page.echoNative);
    if (native) rows.echo.native.push(native);
    rows.hover.page.push(page.hover); rows.hover.pipe.push(hoverPipe);
    rows.command.push(page.command);
    rows.floor.push(await floor.run(FLOOR_SCRIPT));
    console.error(`run ${run}: echo ${page.echo.median.toFixed(3)} ms (pipe ${echoPipe.median.toFixed(3)} ms, ` +
                  `the web view's legs ${rows.floor.at(-1).median.toFixed(3)} ms), ` +
                  `hover ${page.hover.median.toFixed(3)} ms (pipe ${hoverPipe.median.toFixed(3)} ms)`);
  }
} finally {
  floor.stop();
  rmSync(home, { recursive: true, force: true });
  rmSync(floorHome, { recursive: true, force: true });
}

const summary = (list) => ({ median: median(list.map((x) => x.median)), p99: median(list.map((x) => x.p99)) });
const ms = (x) => `${x.toFixed(3)} ms`;
const command = summary(rows.command);
console.log(`for reference, a task command's round trip alone (lsp_stop of an unknown id): median ${ms(command.median)}, p99 ${ms(command.p99)}`);
for (const [name, label] of [['echo', 'echo round trip'], ['hover', 'clangd hover']]) {
  const page = summary(rows[name].page), pipe = summary(rows[name].pipe);
  const added = page.median - pipe.median;
  console.log(`${label} (means of ${BATCH} sequential trips, ${SAMPLES} samples, median over ${RUNS} runs): ` +
              `through the program median ${ms(page.median)}, p99 ${ms(page.p99)}; over plain pipes median ${ms(pipe.median)}, ` +
              `p99 ${ms(pipe.p99)}; added ${ms(added)}, ratio ${(page.median / pipe.median).toFixed(2)}` +
              (name === 'echo' ? `  (target: added <= 0.5 ms: ${added <= 0.5 ? 'met' : 'missed'})` : ''));
}
if (rows.echo.native.length) {
  const native = summary(rows.echo.native);
  console.log(`of an echo round trip, the native side's part (lsp_send's arrival to its echo handed to WebKit, the server's time ` +
              `included; per trip): median ${ms(native.median)}, p99 ${ms(native.p99)}; the rest is WebKit's and the page's`);
}
const legs = summary(rows.floor), echo = summary(rows.echo.page);
console.log(`the web view's own legs of an echo (the floor program: the same message answered null at once and its text ` +
            `evaluated back into an empty page): median ${ms(legs.median)}, p99 ${ms(legs.p99)}; the program's echo over them ` +
            `${ms(echo.median - legs.median)}`);
