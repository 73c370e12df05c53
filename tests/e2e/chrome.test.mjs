// Window behaviour driven from the page: the drag region and the desktop's
// colour preference (through a stand-in for the desktop portal).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { launch, xWindow } from './driver.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// Presses the primary button `times` times in quick succession on `el`, `dx`
// pixels right of its centre.
function press(app, el, times, dx = 0) {
  const clicks = [];
  for (let i = 0; i < times; i++) clicks.push({ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 });
  return app.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
    { type: 'pointerMove', origin: { [ELEMENT]: el.id }, x: dx, y: 0 }, ...clicks,
  ] }]);
}

// A probe element of the test's own, so the test does not depend on the page's layout.
async function probe(app) {
  await app.execute(`
    const bar = document.createElement('div');
    bar.id = 'e2e-drag';
    bar.setAttribute('data-lumra-drag-region', '');
    bar.style.cssText = 'position:fixed;left:300px;top:300px;width:300px;height:40px;z-index:99999;background:#333';
    bar.innerHTML = '<span id="e2e-child" style="display:inline-block;width:40px;height:40px">x</span>' +
      '<button id="e2e-button" data-lumra-drag-region style="width:60px;height:40px">b</button>';
    document.body.appendChild(bar);`);
  return {
    region: await app.find('#e2e-drag'),
    child: await app.find('#e2e-child'),
    button: await app.find('#e2e-button'),
  };
}

test('a double click on the drag region toggles maximised; children and controls do nothing', async () => {
  const app = await launch();
  try {
    const { region, child, button } = await probe(app);
    // Every width the page takes, and every press it sees (after the page's own
    // handler, which was there first, has decided on it).
    await app.execute(`window.__widths = [innerWidth]; window.__presses = 0;
      addEventListener('resize', () => { if (window.__widths.at(-1) !== innerWidth) window.__widths.push(innerWidth); });
      document.addEventListener('mousedown', () => window.__presses++);`);
    const widths = () => app.execute('return window.__widths');
    const [normal] = await widths();

    // Double presses on the child and the button and a single one on the region,
    // each at its own spot so that none continues another's click count.
    await press(app, child, 2);
    await press(app, button, 2);
    await press(app, region, 1, 100);
    await app.waitFor(async () => (await app.execute('return window.__presses')) === 5, { message: 'five presses' });

    await press(app, region, 2);
    await app.waitFor(async () => (await widths()).at(-1) > normal, { message: 'maximised' });
    // Past the double-click time, so the next two presses are a double click of their own.
    await sleep(600);
    await press(app, region, 2);
    await app.waitFor(async () => (await widths()).at(-1) === normal, { message: 'restored' });
    // Had any earlier press toggled, the page would have taken more sizes.
    const [, maximised] = await widths();
    assert.deepEqual(await widths(), [normal, maximised, normal]);
  } finally {
    await app.close();
  }
});

// A real pointer drag through the X server: press at (x, y) of the window's
// client area, move in steps, release. The press reaches the page, which asks
// the shell to start moving: wait before moving so that request arrives.
async function dragFrom(x, y, dx, dy) {
  const win = xWindow('Lumra IDE');
  const xdo = (...args) => execFileSync('xdotool', args.map(String));
  xdo('mousemove', win.x + x, win.y + y);
  await sleep(300);
  xdo('mousedown', 1);
  await sleep(700);
  for (let step = 1; step <= 10; step++) {
    xdo('mousemove', win.x + x + (dx * step) / 10, win.y + y + (dy * step) / 10);
    await sleep(60);
  }
  await sleep(300);
  xdo('mouseup', 1);
  await sleep(700);
}

test('a press on the drag region moves the window; on a child or a control it does not', async () => {
  const app = await launch();
  try {
    await probe(app);
    const place = () => { const w = xWindow('Lumra IDE'); return [w.x, w.y]; };
    const start = place();
    // The probe: a bar at 300,300 holding a plain child at 300..340 and a button at 340..400.
    await dragFrom(320, 320, 120, 80);
    await dragFrom(370, 320, 120, 80);
    await dragFrom(520, 320, 120, 80);
    await app.waitFor(() => place()[0] !== start[0] && place()[1] !== start[1], { message: 'the window to move' });
    // Moved once: a drag from the child or the button would have added its own 120,80.
    const [x, y] = place();
    assert.ok(Math.abs(x - (start[0] + 120)) <= 30 && Math.abs(y - (start[1] + 80)) <= 30,
              `moved from ${start} to ${[x, y]}, not by about 120,80`);
  } finally {
    await app.close();
  }
});

test('prefers-color-scheme follows the desktop portal live', async () => {
  const portal = spawn('/usr/bin/python3', [new URL('./fake_portal.py', import.meta.url).pathname, '1'],
                       { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    await once(portal.stdout, 'data');
    const app = await launch();
    try {
      const dark = () => app.execute("return matchMedia('(prefers-color-scheme: dark)').matches");
      await app.waitFor(dark, { message: 'the dark preference at start' });
      execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.portal.Desktop', '--object-path',
        '/org/freedesktop/portal/desktop', '--method', 'org.lumra.TestPortal.Set', '2']);
      await app.waitFor(async () => !(await dark()), { message: 'the light preference after the change' });
    } finally {
      await app.close();
    }
  } finally {
    portal.kill();
  }
});
