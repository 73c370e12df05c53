// The page reaches no further than itself: no frames of our own files, no menu items
// of the view that navigate or download, and the editor's workers still run under
// the policy that every file of the page now carries.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { xWindow } from './driver.mjs';
import { openWorkspace } from './workspace.mjs';

let ws, app;
before(async () => {
  ws = await openWorkspace({
    alpha: {
      'broken.json': '{ "a": 1, }\n',
      'broken.css': 'a { color: ; }\n',
      'page.html': '<!doctype html>\n<div>\n  <p>folded</p>\n</div>\n',
      'typed.ts': 'const n: number = "text";\n',
      'notes.txt': 'plain words\n',
    },
  });
  app = ws.app;
});
after(async () => {
  await ws?.close();
});

test('a frame or an object of a page file is refused, and the file carries the policy without hashes', async () => {
  const result = await app.executeAsync(`
    const done = arguments[0];
    const refused = [];
    document.addEventListener('securitypolicyviolation', (e) => refused.push(e.effectiveDirective));
    const frame = document.createElement('iframe');
    frame.src = 'logo.svg';
    const object = document.createElement('object');
    object.data = 'mark.svg';
    document.body.append(frame, object);
    const settled = () => {
      if (!refused.includes('frame-src') || !refused.includes('object-src')) return setTimeout(settled, 50);
      let root = null, ran = false;
      try { root = frame.contentDocument?.documentElement?.nodeName ?? null; } catch {}
      try { ran = frame.contentWindow.eval('true'); } catch {}
      Promise.all(['logo.svg', 'vendor/monaco/workers/json.worker.js', 'index.html'].map((path) =>
        fetch(path).then((r) => r.headers.get('content-security-policy'))))
        .then((policies) => { frame.remove(); object.remove(); done({ root, ran, policies }); });
    };
    settled();
  `);
  assert.notEqual(result.root, 'svg', 'the frame holds the SVG document');
  assert.equal(result.ran, false, 'script ran in the frame');
  const [svg, worker, index] = result.policies;
  assert.match(svg, /(^|; )frame-src 'none'(;|$)/);
  assert.equal(worker, svg, 'a script file has another policy than an image');
  assert.doesNotMatch(svg, /sha256-/);
  assert.match(index, /script-src 'self' 'sha256-/);
});

const boots = () => app.stderr().split('[ui:info] booted project=').length - 1;

test('a page file shown as the document runs no script of its own', async () => {
  const booted = boots();
  await app.execute(`location.href = 'lumra://localhost/logo.svg'`);
  await app.waitFor(async () => (await app.execute('return location.href')) === 'lumra://localhost/logo.svg'
    && (await app.execute('return document.readyState')) === 'complete', { message: 'the SVG as the document' });
  const ran = await app.execute(`
    const svg = 'http://www.w3.org/2000/svg';
    window.__ran = false;
    const script = document.createElementNS(svg, 'script');
    script.textContent = 'window.__ran = true';
    document.documentElement.appendChild(script);
    let evaluated = false;
    try { evaluated = eval('true'); } catch {}
    return { inline: window.__ran, evaluated };`);
  assert.deepEqual(ran, { inline: false, evaluated: false });
  await app.execute(`location.href = 'lumra://localhost/index.html'`);
  await app.waitFor(() => boots() > booted, { timeout: 60000, message: 'the page booted again' });
});

test('every worker of the editor library starts and answers under its policy', async () => {
  await app.execute(`
    window.__answered = {};
    const Real = window.Worker;
    window.Worker = function (url, options) {
      const worker = new Real(url, options);
      const file = String(url).split('/').pop();
      worker.addEventListener('message', () => { window.__answered[file] = true; }, { once: true });
      return worker;
    };`);
  const answered = () => app.execute('return window.__answered');
  // Each worker starts when a shown file first asks for its language's features.
  const workers = { 'broken.json': 'json', 'broken.css': 'css', 'page.html': 'html', 'typed.ts': 'ts', 'notes.txt': 'editor' };
  for (const [file, worker] of Object.entries(workers)) {
    await ws.page('editor', 'openFile', ws.path('alpha', file));
    await app.waitFor(async () => (await answered())[`${worker}.worker.js`],
                      { timeout: 60000, message: `an answer from the ${worker} worker` });
  }
  // The language workers do their work there, not on the page's thread.
  await app.waitFor(async () => {
    const owners = await app.execute('return window.monaco.editor.getModelMarkers({}).map((m) => m.owner)');
    return ['json', 'css', 'typescript'].every((o) => owners.includes(o));
  }, { timeout: 60000, message: 'markers from the JSON, CSS and TypeScript workers' });
  assert.deepEqual(await ws.toasts(), [], 'a worker failed to load');
});

// The automation build prints each menu the view offered and what of it stayed.
const menus = () => [...app.stderr().matchAll(/\[automation\] context menu offered(.*) kept(.*)\n/g)]
  .map(([, offered, kept]) => ({ offered: names(offered), kept: names(kept) }));
const names = (list) => list.split(' ').filter(Boolean);

// A real right click through the X server at the middle of the element `css` finds.
async function rightClick(css) {
  const { x, y } = await app.execute(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`, css);
  const win = xWindow('Lumra IDE');
  execFileSync('xdotool', ['mousemove', String(win.x + x), String(win.y + y), 'click', '3']);
}

// The view's menu at `css`; a menu that opened is closed again before the next.
async function viewMenu(css) {
  const before = menus().length;
  await rightClick(css);
  await app.waitFor(() => menus().length > before, { message: `the view's menu at ${css}` });
  const menu = menus()[before];
  if (menu.kept.length) {
    const closed = app.stderr().split('context menu closed').length;
    execFileSync('xdotool', ['key', 'Escape']);
    await app.waitFor(() => app.stderr().split('context menu closed').length > closed, { message: 'the menu to close' });
  }
  return menu;
}

test("the view's own menu keeps copying and editing, and nothing that opens, downloads or reloads", async () => {
  await app.executeAsync(`
    const done = arguments[0];
    import('./js/ui.js').then(({ renderMarkdown }) => {
      const box = document.createElement('div');
      box.id = 'e2e-menus';
      box.style.cssText = 'position:fixed;left:40px;top:60px;width:500px;z-index:99999;background:#222;padding:8px';
      box.innerHTML = '<div class="msg assistant"><div class="md">'
        + renderMarkdown('Read [the release](https://example.invalid/release.tar.gz) first.\\n\\nPlain words of the reply.')
        + '</div></div><img id="e2e-image" src="logo.svg" width="48" height="48"><textarea id="e2e-field">typed</textarea>';
      document.body.appendChild(box);
      done();
    });`);
  const link = await viewMenu('#e2e-menus a');
  assert.ok(['open-link', 'open-link-in-new-window', 'download-link-to-disk'].every((a) => link.offered.includes(a)),
            `offered ${link.offered}`);
  assert.deepEqual(link.kept, [], 'no menu opens on a link');

  const image = await viewMenu('#e2e-image');
  assert.ok(image.offered.includes('download-image-to-disk'), `offered ${image.offered}`);
  assert.deepEqual(image.kept, []);

  await app.execute(`const words = document.querySelectorAll('#e2e-menus p')[1];
    getSelection().selectAllChildren(words);`);
  assert.deepEqual((await viewMenu('#e2e-menus p:nth-of-type(2)')).kept, ['copy']);

  const field = await viewMenu('#e2e-field');
  assert.ok(['cut', 'copy', 'paste', 'select-all'].every((a) => field.kept.includes(a)), `kept ${field.kept}`);
  assert.deepEqual(field.kept.filter((a) => a !== '-'), field.offered.filter((a) => a !== '-'),
                   'a text field lost an item');

  await app.execute(`document.getElementById('e2e-menus').remove()`);
  assert.equal(await app.execute('return location.href'), 'lumra://localhost/index.html');
});

test("the page's own menus still open, with none of the view's over them", async () => {
  const before = menus().length;
  await rightClick(`#file-tree .tree-row[data-path="${ws.path('alpha', 'notes.txt')}"]`);
  await app.waitFor(() => app.execute(`const m = document.getElementById('context-menu');
    return !m.hidden && m.querySelectorAll('.menu-item').length > 0`), { message: "the tree's own menu" });
  execFileSync('xdotool', ['key', 'Escape']);
  await app.waitFor(() => app.execute(`return document.getElementById('context-menu').hidden`), { message: 'the menu gone' });
  // A click where the page draws no menu of its own: the view's menu of that one comes after
  // whatever the view made of the first.
  const background = await viewMenu('#files-title');
  assert.ok(background.offered.includes('reload'), `offered ${background.offered}`);
  assert.deepEqual(background.kept, []);
  assert.deepEqual(menus().slice(before, -1).flatMap((m) => m.kept), []);
});
