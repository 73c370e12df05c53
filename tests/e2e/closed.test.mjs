// The page reaches no further than itself: no frames of our own files, no menu items
// of the view that navigate or download, and the editor's workers still run under
// the policy that every file of the page now carries.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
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

test('a page file shown as the document runs no script of its own', async () => {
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
  await app.waitFor(() => /booted project=.*booted project=/s.test(app.stderr()), { timeout: 60000, message: 'the page again' });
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
