// Language servers in the real window: clangd's diagnostics, hover and go to definition, pylsp's
// diagnostics, and the setting that stops them all.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch } from './driver.mjs';

const home = realpathSync(mkdtempSync(join(tmpdir(), 'lumra-lsp-e2e-')));
const project = join(home, 'proj');
const received = join(home, 'clangd.in');
const opened = join(home, 'opened');
let app;
const F12 = '\uE03C';

// Runs `body` in the page with `load(name)` for the page's own module instances.
const page = (body, ...args) => app.executeAsync(`const done = arguments[arguments.length - 1];
  const load = (name) => import(new URL('js/' + name + '.js', document.baseURI).href);
  (async () => { ${body} })().then(done, (error) => done({ error: String(error) }));`, ...args);

const markers = () => page(`const { state } = await load('state');
  return state.monaco.editor.getModelMarkers({ owner: 'lsp' })
    .map((m) => ({ file: m.resource.path, line: m.startLineNumber, severity: m.severity, message: m.message }));`);

const open = (path) => page(`const { openFile } = await load('editor');
  const tab = await openFile(arguments[0]);
  return tab ? tab.path : null;`, path);

const statusItem = () => app.execute(`const item = document.querySelector('#status-language');
  return [item.textContent, item.title];`);

before(async () => {
  mkdirSync(project);
  writeFileSync(join(project, 'util.h'), 'static inline int twice(int x) {\n  return 2 * x;\n}\n');
  writeFileSync(join(project, 'main.c'), '#include "util.h"\n\nint main(void) {\n  return twice(missing);\n}\n');
  writeFileSync(join(project, 'check.py'), 'import os\n\nprint(undefined_name)\n');
  writeFileSync(join(project, 'links.txt'), 'see https://example.org/a?b=1&c=2 now\n');
  // clangd behind a wrapper that keeps a copy of everything the program sends it.
  mkdirSync(join(home, 'bin'));
  writeFileSync(join(home, 'bin/clangd'), `#!/bin/sh\ntee -a '${received}' | exec /usr/bin/clangd "$@"\n`);
  chmodSync(join(home, 'bin/clangd'), 0o755);
  // The program's own xdg-open: what open_external was given.
  writeFileSync(join(home, 'bin/xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(join(home, 'bin/xdg-open'), 0o755);
  writeFileSync(join(home, '.profile'), 'PATH="$HOME/bin:$PATH"\nexport PATH\n');
  const data = join(home, '.local/share/dev.lumra.ide');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'settings.json'), JSON.stringify({
    projects: [{ path: project, name: 'proj' }], active_project: project, language_servers: true,
  }));
  const PATH = `${join(home, 'bin')}:${process.env.PATH}`;
  app = await launch({ home, env: { SHELL: '/bin/bash', XDG_DATA_HOME: join(home, '.local/share'), PATH } });
  await app.waitFor(() => /\[ui:info\] booted project=/.test(app.stderr()), { timeout: 60000, message: 'the boot' });
});

after(async () => {
  await app?.close();
  rmSync(home, { recursive: true, force: true });
});

test("clangd: the error marker, the hover text and go to definition into the header", async () => {
  assert.equal(await open(join(project, 'main.c')), join(project, 'main.c'));
  const errors = await app.waitFor(async () => {
    const found = (await markers()).filter((m) => m.file.endsWith('/main.c') && m.severity === 8);
    return found.length ? found : null;
  }, { timeout: 60000, message: "clangd's error marker" });
  assert.equal(errors[0].line, 4);
  assert.match(errors[0].message, /missing/);
  await app.waitFor(() => app.execute(`return !!document.querySelector('#editor .squiggly-error')`), { message: 'the squiggle' });
  assert.deepEqual(await statusItem(), ['c · clangd', 'clangd checks this file']);

  // Line 4 is "  return twice(missing);": column 11 is inside "twice".
  await page(`const { state } = await load('state');
    const editor = state.monaco.editor.getEditors()[0];
    editor.setPosition({ lineNumber: 4, column: 11 });
    editor.focus();
    editor.trigger('test', 'editor.action.showHover', {});`);
  const hover = await app.waitFor(() => app.execute(
    `const node = document.querySelector('.monaco-hover-content');
     return node && /twice/.test(node.textContent) ? node.textContent : null;`), { timeout: 30000, message: "clangd's hover" });
  assert.match(hover, /function twice/);

  await page(`const { state } = await load('state');
    const editor = state.monaco.editor.getEditors()[0];
    editor.setPosition({ lineNumber: 4, column: 11 });
    editor.focus();`);
  await app.actions([{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: F12 }, { type: 'keyUp', value: F12 }] }]);
  const opened = await app.waitFor(() => page(`const { state } = await load('state');
    const view = state.views[state.project];
    const tab = view.tabs.find((t) => t.id === view.activeTab);
    const position = state.monaco.editor.getEditors()[0].getPosition();
    return tab?.path.endsWith('/util.h') ? { path: tab.path, line: position.lineNumber, column: position.column } : null;`),
  { timeout: 30000, message: 'util.h opened at the definition' });
  assert.deepEqual(opened, { path: join(project, 'util.h'), line: 1, column: 19 });
});

test("pylsp: a Python file's diagnostics", async () => {
  await open(join(project, 'check.py'));
  const found = await app.waitFor(async () => {
    const list = (await markers()).filter((m) => m.file.endsWith('/check.py'));
    return list.some((m) => /undefined name 'undefined_name'/.test(m.message)) ? list : null;
  }, { timeout: 60000, message: "pylsp's diagnostics" });
  assert.ok(found.some((m) => m.line === 3));
  assert.deepEqual(await statusItem(), ['python · pylsp', 'pylsp checks this file']);
});

test("turning language_servers off sends shutdown and exit and clears the markers", async () => {
  assert.ok((await markers()).length > 0);
  await page(`const { saveSettings } = await load('state');
    saveSettings({ language_servers: false });`);
  await app.waitFor(async () => (await markers()).length === 0, { message: 'the markers cleared' });
  await app.waitFor(() => {
    const text = existsSync(received) ? readFileSync(received, 'utf8') : '';
    const shutdown = text.indexOf('"method":"shutdown"');
    return shutdown >= 0 && text.indexOf('"method":"exit"', shutdown) > shutdown;
  }, { message: 'shutdown, then exit, in what clangd received' });
  assert.deepEqual(await statusItem(), ['python', '']);
});

test("a web link in an editor opens through open_external, with the address as written", async () => {
  await open(join(project, 'links.txt'));
  // The editor finds the links of a text a moment after it shows it; then "Open Link" opens the one under the cursor.
  const lines = await app.waitFor(async () => {
    await page(`const { state } = await load('state');
      const editor = state.monaco.editor.getEditors()[0];
      editor.setPosition({ lineNumber: 1, column: 10 });
      editor.trigger('test', 'editor.action.openLink', {});`);
    return existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : null;
  }, { timeout: 30000, message: 'the link opened' });
  assert.deepEqual([...new Set(lines)], ['https://example.org/a?b=1&c=2']);
});
