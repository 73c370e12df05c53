// Files dragged in from another desktop program: a small GTK drag source of
// ours, driven by real pointer events through the X server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, xWindow } from './driver.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const xdo = (...args) => execFileSync('xdotool', args.map((a) => String(Math.round(a) || a)));

// Presses at `from`, moves in steps through `via` points, releases at the last one.
async function pointerDrag(from, ...via) {
  xdo('mousemove', from.x, from.y);
  await sleep(300);
  xdo('mousedown', 1);
  await sleep(300);
  let at = from;
  for (const to of via) {
    for (let step = 1; step <= 12; step++) {
      xdo('mousemove', at.x + ((to.x - at.x) * step) / 12, at.y + ((to.y - at.y) * step) / 12);
      await sleep(60);
    }
    at = to;
    await sleep(400);
  }
  xdo('mouseup', 1);
}

test('files dragged from the desktop reach the page as enter, leave and drop with absolute paths', async () => {
  const folder = mkdtempSync(join(tmpdir(), 'lumra-e2e-drop-'));
  const file = join(folder, 'a file.txt');
  writeFileSync(file, 'dropped\n');
  mkdirSync(join(folder, 'sub'));
  const app = await launch();
  // Opened after the window, so it lies on top.
  const source = spawn('/usr/bin/python3', [new URL('./drag_source.py', import.meta.url).pathname, file,
    join(folder, 'sub')], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    await once(source.stdout, 'data');
    await app.executeAsync(`
      const done = arguments[0];
      window.__drops = [];
      Promise.all(['window:drag-enter', 'window:drag-leave', 'window:drag-drop', 'e2e:after'].map((name) =>
        window.__LUMRA__.listen(name, (e) => window.__drops.push([e.event, e.payload])))).then(() => done());`);
    const src = xWindow('e2e drag source');
    const win = xWindow('Lumra IDE');
    const grip = { x: src.x + src.width / 2, y: src.y + src.height / 2 };
    // A point of the view well away from the source window.
    const inside = { x: win.x + (src.x > win.x + win.width / 2 ? 300 : win.width - 300), y: win.y + win.height - 200 };
    const drops = () => app.execute('return window.__drops');

    // In and back out again: enter, then leave, no drop.
    await pointerDrag(grip, inside, grip);
    await app.waitFor(async () => (await drops()).some(([name]) => name === 'window:drag-leave'),
                      { message: `a drag-leave in ${JSON.stringify(await drops())}` });
    const outAgain = await drops();
    assert.equal(outAgain[0][0], 'window:drag-enter');
    assert.deepEqual(outAgain.map(([name]) => name), ['window:drag-enter', 'window:drag-leave']);

    await app.execute('window.__drops = []');
    // The cancelled drag's pointer grab and snap-back animation end first.
    await sleep(1500);
    await pointerDrag(grip, inside);
    await app.waitFor(async () => (await drops()).some(([name]) => name === 'window:drag-drop'),
                      { message: 'a drag-drop', timeout: 20000 });
    // An event of our own after the drop: whatever the drop left to send comes before it.
    await app.invoke('lumra_test_emit', { event: 'e2e:after', count: 1, size: 0 });
    await app.waitFor(async () => (await drops()).some(([name]) => name === 'e2e:after'), { message: 'the event after' });
    const dropped = (await drops()).filter(([name]) => name !== 'e2e:after');
    assert.deepEqual(dropped.map(([name]) => name), ['window:drag-enter', 'window:drag-drop']);
    assert.deepEqual(dropped[1][1].paths, [file, join(folder, 'sub')]);
    assert.equal(typeof dropped[1][1].position.x, 'number');
    assert.equal(await app.execute('return location.href'), 'lumra://localhost/index.html');
  } finally {
    await app.close();
    source.kill();
    rmSync(folder, { recursive: true, force: true });
  }
});
