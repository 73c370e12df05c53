// What the window shows: project paths cut at their start, the icons' underscore, the uncaught-error
// toast's text, the status bar's border under an open terminal and the interface's fonts.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openWorkspace } from './workspace.mjs';

const LONG = 'a-project-folder-with-a-name-far-too-long-for-the-sidebar-to-show-whole';
const ws = await openWorkspace({ short: { 'a.txt': '' }, [LONG]: { 'b.txt': '' } });
after(() => ws.close());
const { app } = ws;

test("a project's path keeps its slashes in place and, when too long, is cut at its start", async () => {
  await app.click(await app.find('.activity-btn[data-panel="projects"]'));
  // Character boxes tell the order of the first characters; past the cut WebKit reports no real
  // boxes, so the path's own isolate tells where its end lies.
  const paths = await app.execute(`return [...document.querySelectorAll('.project-path')].map((span) => {
    const bdi = span.querySelector('bdi');
    const char = (i) => { const r = document.createRange(); r.setStart(bdi.firstChild, i); r.setEnd(bdi.firstChild, i + 1); return r.getBoundingClientRect(); };
    const box = span.getBoundingClientRect();
    const path = bdi.getBoundingClientRect();
    return {
      text: span.textContent,
      slashFirst: char(0).left < char(1).left,
      // A path that fits sits wholly inside; one cut at its end would reach past the box's right.
      endShown: path.right <= box.right + 1,
      startCut: path.left < box.left,
    };
  })`);
  assert.deepEqual(paths.map((p) => [p.text, p.slashFirst, p.endShown]), [[ws.path('short'), true, true], [ws.path(LONG), true, true]]);
  assert.equal(paths[1].startCut, true);
});

test("the logo's and the mark's underscore are drawn", async () => {
  // One pixel in the underscore's middle, on the icon's own canvas.
  const pixel = (src, width, height, x, y) => app.executeAsync(`const [src, width, height, x, y, done] = arguments;
    const img = new Image();
    img.onload = () => {
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const context = canvas.getContext('2d');
      context.drawImage(img, 0, 0, width, height);
      done([...context.getImageData(x, y, 1, 1).data]);
    };
    img.onerror = () => done(null);
    img.src = src;`, src, width, height, x, y);
  const [, , , logoAlpha] = await pixel('logo.svg', 1024, 752, 640, 520);
  assert.ok(logoAlpha > 200, `the logo's underscore is transparent (alpha ${logoAlpha})`);
  // The mark's tile is dark (red below 30); the glyph's gradient starts at a red of 91.
  const [markRed] = await pixel('mark.svg', 1024, 1024, 604, 600);
  assert.ok(markRed > 60, `the mark's underscore shows the tile (red ${markRed})`);
});

test("an uncaught error's toast reads its own message once", async () => {
  await app.execute(`setTimeout(() => { throw new Error('boom-from-a-timer'); }, 0);`);
  await ws.waitFor(async () => (await ws.toasts()).some((t) => t.includes('boom-from-a-timer')), 'the toast');
  assert.ok((await ws.toasts()).includes('Error: boom-from-a-timer'), JSON.stringify(await ws.toasts()));
});

test("the status bar keeps its top border while the terminal panel is open", async () => {
  await app.click(await app.find('#btn-toggle-terminal'));
  await ws.waitFor(() => app.execute(`return (document.querySelector('#terminal-body .xterm-screen')?.getBoundingClientRect().height ?? 0) > 0`),
    'a terminal');
  const hits = await app.execute(`const bar = document.getElementById('statusbar').getBoundingClientRect();
    const column = document.getElementById('main-column').getBoundingClientRect();
    return [0.1, 0.5, 0.9].map((f) => document.elementFromPoint(column.left + column.width * f, bar.top)?.id ?? null)`);
  assert.deepEqual(hits, ['statusbar', 'statusbar', 'statusbar']);
});

test("the interface's font lists skip the families this machine lacks and draw as the page's own lists do", async () => {
  const lists = await app.execute(`const own = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules])
      .find((rule) => rule.selectorText === ':root' && rule.style.getPropertyValue('--ui'));
    const used = getComputedStyle(document.documentElement);
    const context = document.createElement('canvas').getContext('2d');
    const width = (font) => { context.font = font; return context.measureText('Lumra IDE: Ln 12, Col 4 {}[]() ⌘P').width; };
    return ['--ui', '--mono'].map((name) => {
      const page = own.style.getPropertyValue(name).trim();
      const shown = used.getPropertyValue(name).trim();
      const drawnAlike = ['400 12px', '600 13px', '700 11px', 'italic 400 13px'].every((look) => width(look + ' ' + page) === width(look + ' ' + shown));
      return { name, page: page.split(/\\s*,\\s*/), shown: shown.split(/\\s*,\\s*/), drawnAlike };
    })`);
  for (const { name, page, shown, drawnAlike } of lists) {
    assert.ok(shown.length < page.length, `${name}: ${shown} (the page's own: ${page})`);
    assert.deepEqual(shown, page.filter((family) => shown.includes(family)), `${name} keeps the page's order`);
    assert.equal(shown.at(-1), page.at(-1), `${name} ends in the generic family`);
    assert.ok(drawnAlike, `${name} draws otherwise than the page's own list`);
  }
  assert.ok(!lists[0].shown.includes('-apple-system'));
});
