// The window shell end to end: window, policy, bridge both ways, grant, libraries.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, xWindow } from './driver.mjs';

let app;
before(async () => {
  app = await launch();
});
after(async () => {
  await app?.close();
});

test('the window has its title, its size and its minimum size', async () => {
  const win = xWindow('Lumra IDE');
  assert.deepEqual([win.width, win.height], [1380, 880]);
  const hints = execFileSync('xprop', ['-id', win.id, 'WM_NORMAL_HINTS'], { encoding: 'utf8' });
  assert.match(hints, /minimum size: 900 by 560/);
  assert.doesNotMatch(hints, /maximum size/);
  const rect = await app.windowRect();
  assert.deepEqual([rect.width, rect.height], [1380, 880]);
});

test('the page comes from the embedded files under the security policy', async () => {
  const result = await app.executeAsync(`
    const done = arguments[0];
    window.__inlineRan = false;
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true';
    document.head.appendChild(s);
    let evalRan = false;
    try { eval('1'); evalRan = true; } catch {}
    fetch('/vendor/.stamp').then((r) => r.text()).then((stamp) =>
      done({ href: location.href, inline: window.__inlineRan, evalRan, stamp }));
  `);
  assert.equal(result.href, 'lumra://localhost/index.html');
  assert.equal(result.inline, false, 'an inline script without a hash ran');
  assert.equal(result.evalRan, false, 'eval ran');
  assert.match(result.stamp, /^[0-9a-f]{64}\n$/);
});

test('invoke answers with the JSON reply or the error text itself', async () => {
  const info = await app.invoke('app_info', {});
  assert.equal(info.ok.version, '0.1.0-build.35');
  assert.equal(info.ok.os, 'linux');
  assert.equal(info.ok.home, app.home);
  assert.deepEqual(await app.invoke('x', {}), { err: 'Command x not found' });
  assert.deepEqual(await app.invoke('App_info', {}), { err: 'Command App_info not found' });
  const bad = await app.invoke('ui_log', { level: 1 });
  assert.equal(typeof bad.err, 'string');
  assert.match(bad.err, /^invalid args `level` for command `ui_log`: /);
  // With no argument object the call sends an empty one.
  const noArgs = await app.executeAsync(`
    const done = arguments[0];
    window.__LUMRA__.invoke('app_info').then((v) => done(v.version), (e) => done('error: ' + e));`);
  assert.equal(noArgs, '0.1.0-build.35');
});

test('a large text comes back exactly, whether it travels as itself or as JSON', async () => {
  const lines = (n, line) => Array.from({ length: n }, (_, i) => `${i} ${line(i)}`).join('\r\n');
  // Binary is decided on the first 8,192 bytes, so a NUL after them stays text. One line
  // in a hundred beyond ASCII travels as itself; a text of nothing else, as JSON.
  const texts = {
    'mixed.txt': `é😀${'x'.repeat(9000)}\0${lines(3000, (i) => `plain "quoted" \\ tab\t${i % 100 ? '' : '€😀\0'} end`)}\0€`,
    'dense.txt': lines(8000, () => '漢字かな交じり文'),
    'ascii.txt': lines(4000, () => 'const value = call("text");'),
    'small.txt': 'small é\n',
  };
  for (const [name, text] of Object.entries(texts)) {
    writeFileSync(join(app.home, name), text);
    const read = await app.invoke('fs_read', { path: join(app.home, name) });
    assert.equal(read.ok.binary, false, name);
    assert.equal(read.ok.content === text, true, name);
    assert.equal(read.ok.size, Buffer.byteLength(text), name);
  }
});

test('events reach listen in order, before the reply that follows them, from a native thread or the main thread', async () => {
  // lumra_test_emit exists only in the automation build: a native thread (the
  // main thread with `main`, whose reply goes out without waiting for the loop)
  // emits `count` events and then replies.
  for (const producer of [{}, { main: true }]) {
    const result = await app.executeAsync(`
      const [producer, done] = arguments;
      const seen = [];
      window.__LUMRA__.listen('test:tick', (e) => seen.push([e.event, e.payload.seq, e.payload.data.length]))
        .then(async (unlisten) => {
          const reply = await window.__LUMRA__.invoke('lumra_test_emit', { event: 'test:tick', count: 500, size: 64, ...producer });
          const before = seen.length;
          await unlisten();
          await window.__LUMRA__.invoke('lumra_test_emit', { event: 'test:tick', count: 5, size: 1, ...producer });
          done({ reply, before, after: seen.length, first: seen[0], ordered: seen.every((s, i) => s[1] === i) });
        }, (err) => done({ err }));
    `, producer);
    assert.deepEqual(result.reply, { sent: 500 }, JSON.stringify(producer));
    assert.equal(result.before, 500, `the reply overtook some of its events: ${JSON.stringify(producer)}`);
    assert.equal(result.after, 500, 'events arrived after unlisten');
    assert.deepEqual(result.first, ['test:tick', 0, 64]);
    assert.equal(result.ordered, true);
  }
});

test('shell operations outside the grant are refused with the exact text', async () => {
  for (const op of ['shell:window.set_size', 'shell:window.close', 'shell:window.set_position']) {
    assert.deepEqual(await app.invoke(op, {}), { err: `Command ${op} not allowed by ACL` });
  }
  // Inside the grant: subscribing and unsubscribing.
  const listened = await app.executeAsync(`
    const done = arguments[0];
    window.__LUMRA__.listen('pty:data', () => {}).then((off) => off()).then(() => done('ok'), (e) => done('error: ' + e));`);
  assert.equal(listened, 'ok');
});

test('the view stays on the local page', async () => {
  const opened = await app.execute(`location.href = 'https://example.invalid/';
    return window.open('lumra://localhost/index.html') === null;`);
  assert.equal(opened, true, 'a script opened a window');
  // The automation build reports each navigation the view refused.
  await app.waitFor(() => app.stderr().includes('[automation] refused navigation to https://example.invalid/'),
                    { message: `the refusal in ${app.stderr()}` });
  assert.equal(await app.execute('return location.href'), 'lumra://localhost/index.html');
});

test('the editor and the terminal load from the embedded files with a worker running', async () => {
  const result = await app.executeAsync(`
    const done = arguments[0];
    const fail = (where) => (e) => done({ error: where + ': ' + (e && e.message || e) });
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;left:0;top:0;width:400px;height:200px;z-index:99999';
    document.body.appendChild(box);
    const monaco = () => new Promise((resolve, reject) => {
      if (window.monaco) return resolve(window.monaco);
      const start = () => {
        window.require.config({ paths: { vs: 'vendor/monaco/vs' } });
        window.require(['vs/editor/editor.main'], () => resolve(window.monaco), reject);
      };
      if (window.require && window.require.config) return start();
      const s = document.createElement('script');
      s.src = 'vendor/monaco/vs/loader.js';
      s.onload = start;
      s.onerror = () => reject(new Error('loader.js did not load'));
      document.head.appendChild(s);
    });
    let workers = 0;
    const make = window.MonacoEnvironment && window.MonacoEnvironment.getWorker;
    window.MonacoEnvironment = {
      getWorker(id, label) {
        workers++;
        if (make) return make(id, label);
        return new Worker('vendor/monaco/workers/' + (label === 'json' ? 'json' : 'editor') + '.worker.js');
      },
    };
    monaco().then((m) => {
      const model = m.editor.createModel('{ "a": 1, }', 'json', m.Uri.parse('inmemory://e2e/broken.json'));
      m.editor.create(box, { model });
      const started = Date.now();
      const poll = () => {
        const markers = m.editor.getModelMarkers({ resource: model.uri });
        if (markers.length) return terminal(markers.length);
        if (Date.now() - started > 30000) return done({ error: 'no JSON markers: the worker did not run' });
        setTimeout(poll, 100);
      };
      poll();
    }, fail('monaco'));
    const terminal = (markers) => Promise.all([
      import('/vendor/xterm/xterm.mjs'), import('/vendor/xterm/addon-fit.mjs'), import('/vendor/xterm/addon-web-links.mjs'),
    ]).then(([x, fit, links]) => {
      const el = document.createElement('div');
      document.body.appendChild(el);
      const term = new x.Terminal();
      term.loadAddon(new fit.FitAddon());
      term.loadAddon(new links.WebLinksAddon());
      term.open(el);
      term.write('hello from xterm', () => {
        const line = term.buffer.active.getLine(0).translateToString(true);
        done({ markers, workers, line });
      });
    }, fail('xterm'));
  `);
  assert.equal(result.error, undefined, result.error);
  assert.ok(result.markers > 0);
  assert.equal(result.line, 'hello from xterm');
});
