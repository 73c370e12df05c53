// Quick open's speed: `fuzzy` against fzf --filter over the same 30,000 paths of a large real
// tree (medians, one run), then the time from a keystroke in the palette to its redrawn list.
// BENCH_TREE picks the tree, BENCH_RUNS the runs; BENCH_VERBOSE=1 prints each key's times in ms
// (to the redraw, to the next frame, to the input event, input event to the redraw).
import { execFileSync, spawnSync } from 'node:child_process';
import { launch } from '../../tests/e2e/driver.mjs';

const FILES = 30000;
const RUNS = Number(process.env.BENCH_RUNS || 15);
const TREE = process.env.BENCH_TREE || '/usr/share';
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };

// Relative paths as fs_walk gives them, in a stable order.
const files = execFileSync('find', ['.', '-type', 'f'], { cwd: TREE, encoding: 'utf8', maxBuffer: 1 << 28 })
  .split('\n').filter(Boolean).map((p) => p.slice(2)).sort().slice(0, FILES);
if (files.length < FILES) throw new Error(`${TREE} holds only ${files.length} files`);

// The page imports nothing the scoring needs from a window; main.js needs the bridge to exist.
globalThis.__LUMRA__ = { invoke: () => new Promise(() => {}), listen: () => Promise.resolve(() => {}) };
const { Window } = await import('happy-dom');
const window = new Window({ url: 'http://localhost/' });
Object.assign(globalThis, { window, document: window.document, Node: window.Node });
Object.defineProperty(globalThis, 'navigator', { value: window.navigator, configurable: true });
const { fuzzy } = await import('../../ui/js/main.js');

const name = files[Math.floor(files.length / 2)].split('/').pop();
const part = files[Math.floor(files.length / 3)].split('/').slice(0, 2).join('/');
const queries = [
  ['a file name', name.toLowerCase()],
  ['a path part', part.toLowerCase()],
  ['a subsequence', 'mnpg'],
  ['no match', 'zqxjzqxj'],
];

const input = files.join('\n') + '\n';
const time = (fn) => { const t = performance.now(); fn(); return performance.now() - t; };
console.log(`${files.length} paths of ${TREE}; medians of ${RUNS} runs`);
for (const [what, q] of queries) {
  let ours = 0;
  let theirs = 0;
  const own = median(Array.from({ length: RUNS }, () => time(() => { ours = fuzzy(files, q).length; })));
  const fzf = median(Array.from({ length: RUNS }, () => time(() => {
    theirs = spawnSync('fzf', ['--filter', q], { input, maxBuffer: 1 << 28 }).stdout.toString().split('\n').filter(Boolean).length;
  })));
  console.log(`${what} (${JSON.stringify(q)}): fuzzy ${own.toFixed(2)} ms (${ours} matches), fzf --filter ${fzf.toFixed(2)} ms (${theirs} matches), ratio ${(own / fzf).toFixed(2)}`);
}

// In the window: the palette over the same list, one real key press at a time.
const app = await launch();
try {
  await app.waitFor(() => /\[ui:info\] booted/.test(app.stderr()), { timeout: 60000, message: 'the boot' });
  await app.executeAsync(`const [files, done] = arguments;
    import('./js/state.js').then(({ state, view }) => {
      state.project = '/bench';
      view('/bench').fileList = files;
      return import('./js/main.js');
    }).then(({ quickOpen }) => quickOpen()).then(() => done(true));`, files);
  await app.waitFor(() => app.execute(`return document.activeElement?.matches('.palette input') ?? false`), { message: 'the palette' });
  // Keystroke to the list's change, and to the first frame after it.
  await app.execute(`const input = document.querySelector('.palette input');
    const list = document.querySelector('.palette-list');
    window.__bench = [];
    let down = 0;
    let typed = 0;
    input.addEventListener('keydown', () => { down = performance.now(); }, true);
    input.parentElement.addEventListener('input', () => { typed = performance.now(); }, true);
    new MutationObserver(() => {
      const drawn = performance.now();
      requestAnimationFrame(() => window.__bench.push([drawn - down, performance.now() - down, typed - down, drawn - typed]));
    }).observe(list, { childList: true });`);
  const keys = 'usrsharedoc'.split('');
  for (const key of keys) {
    const before = await app.execute('return window.__bench.length');
    await app.actions([{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }]);
    await app.waitFor(() => app.execute('return window.__bench.length > arguments[0]', before), { message: 'the redraw' });
  }
  const samples = await app.execute('return window.__bench');
  if (process.env.BENCH_VERBOSE) console.log(JSON.stringify(samples.map((s) => s.map(Math.round))));
  const drawn = median(samples.map((s) => s[0]));
  const framed = median(samples.map((s) => s[1]));
  console.log(`palette, ${files.length} files, ${keys.length} key presses: list redrawn ${drawn.toFixed(1)} ms after the key (median), next frame at ${framed.toFixed(1)} ms  (target: the redraw within one frame, 16.7 ms: ${drawn <= 16.7 ? 'met' : 'missed'})`);
} finally {
  await app.close();
}
