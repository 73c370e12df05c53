// The bridge benchmark: invoke round trips, event throughput and first paint,
// each as the median over several runs of the real window.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, APP } from '../../tests/e2e/driver.mjs';

const RUNS = Number(process.env.BENCH_RUNS || 5);
const FLOOR = process.env.BENCH_FLOOR;
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const now = () => performance.timeOrigin + performance.now();

async function bridgeRun() {
  const app = await launch();
  try {
    const invoke = await app.executeAsync(`
      const done = arguments[0];
      (async () => {
        const b = window.__LUMRA__;
        for (let i = 0; i < 50; i++) await b.invoke('app_info', {});
        // The page's clock is coarse (1 ms): time the whole sequence.
        const t = performance.now();
        for (let i = 0; i < 1000; i++) await b.invoke('app_info', {});
        done((performance.now() - t) / 1000);
      })().catch((e) => done(-1));`);
    const events = await app.executeAsync(`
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
      })().catch((e) => done(-1));`);
    return { invoke, events };
  } finally {
    await app.close();
  }
}

// Process start to the first frame painted after the page loaded.
function firstPaint(binary, env = {}) {
  return new Promise((resolve, reject) => {
    const home = mkdtempSync(join(tmpdir(), 'lumra-bench-'));
    const started = now();
    const child = spawn(binary, [], { env: { ...process.env, HOME: home, LUMRA_BENCH_FIRST_PAINT: '1', ...env },
                                      stdio: ['ignore', 'ignore', 'pipe'] });
    let errors = '';
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.stderr.on('data', (chunk) => {
      errors += chunk;
      const m = errors.match(/\[bench\] first-paint (\d+)/);
      if (m) child.kill('SIGTERM');
    });
    child.on('exit', () => {
      clearTimeout(timer);
      rmSync(home, { recursive: true, force: true });
      const m = errors.match(/\[bench\] first-paint (\d+)/);
      if (!m) return reject(new Error(`${binary}: no first paint reported\n${errors}`));
      resolve(Number(BigInt(m[1]) / 1000n) / 1000 - started);
    });
  });
}

const invokes = [], rates = [], paints = [], floors = [];
for (let run = 1; run <= RUNS; run++) {
  const { invoke, events } = await bridgeRun();
  invokes.push(invoke);
  rates.push(events);
  if (FLOOR) floors.push(await firstPaint(FLOOR));
  paints.push(await firstPaint(APP));
  console.error(`run ${run}: invoke ${invoke.toFixed(3)} ms, ${Math.round(events)} events/s, first paint ${paints.at(-1).toFixed(0)} ms` +
                (FLOOR ? ` (empty page ${floors.at(-1).toFixed(0)} ms)` : ''));
}

const inv = median(invokes), rate = median(rates), paint = median(paints);
console.log(`invoke round trip (1,000 sequential app_info; mean per run), median over runs: ${inv.toFixed(3)} ms  (target < 0.5 ms: ${inv < 0.5 ? 'met' : 'missed'})`);
console.log(`events (10,000 x 1 KB from a native thread), median: ${Math.round(rate)} per second  (target >= 50,000: ${rate >= 50000 ? 'met' : 'missed'})`);
if (FLOOR) {
  const floor = median(floors);
  const ratio = paint / floor;
  console.log(`first paint, median: ${paint.toFixed(0)} ms; empty custom-scheme page: ${floor.toFixed(0)} ms; ratio ${ratio.toFixed(2)}  (target <= 1.3: ${ratio <= 1.3 ? 'met' : 'missed'})`);
} else {
  console.log(`first paint, median: ${paint.toFixed(0)} ms`);
}
