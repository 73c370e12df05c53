// Editor tabs, saving, the diff view, quick open and the tree's rename and trash, in the real
// window on project folders of the test's own.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { ENTER } from './driver.mjs';
import { openWorkspace, handle, CTRL } from './workspace.mjs';

const ws = await openWorkspace({
  alpha: {
    'notes.txt': 'hello\n',
    'slow.txt': 'one\n',
    'close.txt': 'keep me\n',
    'twice.txt': 'x\n',
    'logo.bin': 'PNG\0\0data',
    'a.txt': 'a\n', 'b.txt': 'b\n', 'c.txt': 'c\n',
    'src/main': 'm\n', 'lib/main.js': 'export {};\n', 'docs/domain.ts': '', 'main/x.txt': '',
    'pkg/one.txt': 'one\n', 'pkg/deep/two.txt': 'two\n', 'pkgx/three.txt': 'three\n',
    'junk/clean.txt': 'c\n', 'junk/dirty.txt': 'd\n',
  },
});
after(() => ws.close());
const { app } = ws;
const file = (rel) => ws.path('alpha', rel);

// An element handle for app.click, or null.
const button = (css, text) => app.execute(`return [...document.querySelectorAll(arguments[0])].find((b) => b.textContent === arguments[1]) ?? null`, css, text)
  .then(handle);

async function menuOn(path, label) {
  const row = await ws.waitFor(() => ws.row(path), `the row of ${path}`);
  await app.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
    { type: 'pointerMove', origin: row, x: 0, y: 0 }, { type: 'pointerDown', button: 2 }, { type: 'pointerUp', button: 2 },
  ] }]);
  await app.click(await ws.waitFor(() => button('#context-menu button', label), `the menu entry ${label}`));
}

async function answerPrompt(text) {
  await ws.waitFor(() => app.execute(`return document.activeElement?.matches('#overlay input') ?? false`), 'the prompt');
  await ws.chord(CTRL, 'a');
  await ws.type(text + ENTER);
}

// A log line of our own after the step: any error the step logged is in stderr before it.
async function logSettled(marker) {
  await app.executeAsync(`const done = arguments[1]; import('./js/api.js').then(({ api }) => api.log('info', arguments[0])).then(done)`, marker);
  await ws.waitFor(() => app.stderr().includes(marker), 'the marker log line');
}

// The only tab: the file with a "!" typed at its start, unsaved.
async function openDirty(rel) {
  await ws.closeAll();
  await ws.openFromTree(file(rel));
  await ws.type('!');
  await ws.waitFor(async () => (await ws.tabs())[0]?.dirty, 'the dirty mark');
}

test('edits count as unsaved until undone; a save writes the bytes and leaves the tab clean', async () => {
  await ws.closeAll();
  await ws.openFromTree(file('notes.txt'));
  assert.equal(await ws.editorText(), 'hello\n');
  await ws.type('ab');
  await ws.waitFor(async () => (await ws.status()) === '1 unsaved', '"1 unsaved"');
  assert.deepEqual(await ws.tabs(), [{ name: 'notes.txt', active: true, dirty: true }]);
  await ws.chord(CTRL, 'z');
  await ws.waitFor(async () => (await ws.status()) === '' && !(await ws.tabs())[0].dirty, 'clean after undo');
  await ws.type('Z');
  await ws.chord(CTRL, 's');
  await ws.waitFor(() => readFileSync(file('notes.txt'), 'utf8') === 'Zhello\n', 'the saved bytes');
  await ws.waitFor(async () => (await ws.status()) === '' && !(await ws.tabs())[0].dirty, 'clean after the save');
});

test('keys typed while a save runs are not in the written text and keep the tab dirty', async () => {
  await ws.closeAll();
  await ws.openFromTree(file('slow.txt'));
  const result = await app.executeAsync(`const done = arguments[0];
    import('./js/editor.js').then(async (editor) => {
      const saving = editor.saveActive();
      window.monaco.editor.getEditors()[0].trigger('keyboard', 'type', { text: 'late ' });
      const saved = await saving;
      done({ saved, dirty: editor.getActiveFile().dirty, text: editor.getActiveContent() });
    }, (e) => done(String(e)))`);
  assert.deepEqual(result, { saved: true, dirty: true, text: 'late one\n' });
  assert.equal(readFileSync(file('slow.txt'), 'utf8'), 'one\n');
  assert.equal(await ws.status(), '1 unsaved');
});

test('closing a dirty tab asks; Cancel keeps it with its edits, confirming drops them', async () => {
  await openDirty('close.txt');
  await app.click(await app.find('#editor-tabs .tab.active .tab-close'));
  await ws.waitFor(() => button('#overlay .btn', 'Cancel'), 'the question');
  assert.equal(await app.execute(`return document.querySelector('#overlay .modal-title').textContent`), 'Close close.txt?');
  assert.equal(await app.execute(`return document.querySelector('#overlay p').textContent`),
    'The file has unsaved changes. Closing it throws them away.');
  await app.click(await button('#overlay .btn', 'Cancel'));
  await ws.waitFor(() => app.execute(`return document.getElementById('overlay').hidden`), 'the dialog to close');
  assert.deepEqual(await ws.tabs(), [{ name: 'close.txt', active: true, dirty: true }]);
  assert.equal(await ws.editorText(), '!keep me\n');
  await app.click(await app.find('#editor-tabs .tab.active .tab-close'));
  await app.click(await ws.waitFor(() => button('#overlay .btn.danger', 'Close without saving'), 'the question again'));
  await ws.waitFor(async () => (await ws.tabs()).length === 0, 'the tab to close');
  assert.equal(readFileSync(file('close.txt'), 'utf8'), 'keep me\n');
});

test('Ctrl+W typed in a terminal asks with Cancel focused, so the keys typed on keep the dirty tab', async () => {
  await openDirty('close.txt');
  await app.click(await app.find('#btn-toggle-terminal'));
  const screen = await ws.waitFor(() => app.execute(`return document.querySelector('#terminal-body .term-host:not([hidden]) .xterm-screen')`),
    'the shell');
  await ws.clickAt(screen);
  await ws.waitFor(() => app.execute(`return document.activeElement?.classList.contains('xterm-helper-textarea') ?? false`),
    'the terminal focused');
  await ws.type('echo alpha beta');
  // The shell's delete-word is the window's close-tab shortcut.
  await ws.chord(CTRL, 'w');
  const focused = () => app.execute(`return document.querySelector('#overlay:not([hidden]) .modal') && document.activeElement?.textContent`);
  assert.equal(await ws.waitFor(focused, 'the question'), 'Cancel');
  await ws.type(' gamma');
  await ws.waitFor(() => app.execute(`return document.getElementById('overlay').hidden`), 'the question answered');
  assert.deepEqual(await ws.tabs(), [{ name: 'close.txt', active: true, dirty: true }]);
  assert.equal(await ws.editorText(), '!keep me\n');
  await app.click(await app.find('#btn-close-terminal-panel'));
});

test('a click on a file tab puts the keys typed next into that file; so does Escape in a question asked from the editor', async () => {
  await ws.closeAll();
  for (const name of ['a.txt', 'b.txt']) await ws.openFromTree(file(name));
  // A real press on the tab: the focus leaves the text, where the last open put it.
  await ws.clickAt(await app.execute(`return document.querySelector('#editor-tabs .tab:nth-child(1) .tab-name')`));
  await ws.waitFor(async () => (await ws.activeTab()) === file('a.txt'), 'a active');
  await ws.type('1');
  await ws.waitFor(async () => (await ws.editorText()) === '1a\n', 'the key in a.txt');

  await ws.chord(CTRL, 'w');
  await ws.waitFor(() => button('#overlay .btn', 'Cancel'), 'the question');
  await ws.chord('\uE00C');
  await ws.waitFor(() => app.execute(`return document.getElementById('overlay').hidden`), 'the question to close');
  await ws.type('2');
  await ws.waitFor(async () => (await ws.editorText()) === '12a\n', 'the key after the question');
  assert.deepEqual((await ws.tabs()).map((t) => [t.name, t.dirty]), [['a.txt', true], ['b.txt', false]]);
});

test('a double click on a file opens one tab; a binary file opens none and says so', async () => {
  await ws.closeAll();
  await ws.clickRow(file('twice.txt'), 2);
  await ws.waitFor(async () => (await ws.tabs()).length === 1, 'the tab');
  await logSettled('after-double-click');
  assert.equal((await ws.tabs()).length, 1);

  await ws.clickRow(file('logo.bin'));
  await ws.waitFor(async () => (await ws.toasts()).includes('logo.bin is a binary file.'), 'the binary toast');
  assert.deepEqual((await ws.tabs()).map((t) => t.name), ['twice.txt']);
});

test('closing the active tab shows its right neighbour, else its left one, else the welcome block', async () => {
  await ws.closeAll();
  for (const name of ['a.txt', 'b.txt', 'c.txt']) await ws.openFromTree(file(name));
  await app.click(await app.find('#editor-tabs .tab:nth-child(2)'));
  await ws.waitFor(async () => (await ws.activeTab()) === file('b.txt'), 'b active');
  const closeActive = async () => app.click(await app.find('#editor-tabs .tab.active .tab-close'));
  await closeActive();
  await ws.waitFor(async () => (await ws.activeTab()) === file('c.txt'), 'the right neighbour');
  assert.equal(await ws.editorText(), 'c\n');
  await closeActive();
  await ws.waitFor(async () => (await ws.activeTab()) === file('a.txt'), 'the left neighbour');
  await closeActive();
  await ws.waitFor(() => app.execute(`return !document.getElementById('welcome').hidden`), 'the welcome block');
  assert.deepEqual(await app.execute(`return ['status-cursor', 'status-language', 'editor-tabs']
    .map((id) => document.getElementById(id).textContent)`), ['', '', '']);
});

test('the same diff twice is one read-only side-by-side tab with the newer texts; closing it logs no error', async () => {
  await ws.closeAll();
  await ws.openFromTree(file('a.txt'));
  const path = file('lib/main.js');
  const diff = (original, modified) => ws.page('editor', 'openDiff', { title: 'main.js (changes)', path, original, modified });
  await diff('old\n', 'new\n');
  await diff('older\n', 'newer \n');
  const shown = await app.execute(`const d = window.monaco.editor.getDiffEditors()[0];
    const original = document.querySelector('#diff-editor .editor.original');
    return {
      tabs: [...document.querySelectorAll('#editor-tabs .tab')].map((t) => t.className),
      texts: [d.getOriginalEditor().getValue(), d.getModifiedEditor().getValue()],
      language: document.getElementById('status-language').textContent,
      readOnly: d.getModifiedEditor().getRawOptions().readOnly,
      sideBySide: !!original && original.getBoundingClientRect().width > 0,
    }`);
  assert.deepEqual(shown.tabs, ['tab file', 'tab active diff']);
  assert.deepEqual(shown.texts, ['older\n', 'newer \n']);
  assert.equal(shown.language, 'diff');
  assert.equal(shown.readOnly, true);
  assert.equal(shown.sideBySide, true, 'the diff went inline in a narrow host');
  await app.click(await app.find('#editor-tabs .tab.active .tab-close'));
  await ws.waitFor(async () => (await ws.activeTab()) === file('a.txt'), 'the neighbouring tab');
  await logSettled('after-diff-close');
  assert.deepEqual(app.stderr().split('\n').filter((line) => line.startsWith('[ui:error]')), []);
});

test('closing the shown file or the last tab takes the editors with it, and the models; the next tab gets fresh editors, and switching files renews them now and then', async () => {
  await ws.closeAll();
  // Code editors (a diff editor's two among them), diff editors, models.
  const held = () => app.execute(`const e = window.monaco.editor;
    return [e.getEditors().length, e.getDiffEditors().length, e.getModels().length]`);
  const diff = (modified) => ws.page('editor', 'openDiff', { title: 'a.txt (changes)', path: file('a.txt'), original: 'a\n', modified });
  const closeActive = async () => app.click(await app.find('#editor-tabs .tab.active .tab-close'));
  await ws.openFromTree(file('a.txt'));
  await diff('A\n');
  await closeActive();
  await closeActive();
  await ws.waitFor(() => app.execute(`return !document.getElementById('welcome').hidden`), 'the welcome block');
  // The diff's models go once its computation is done.
  await ws.waitFor(async () => (await held()).join() === '0,0,0', 'nothing held');

  await ws.openFromTree(file('b.txt'));
  assert.equal(await ws.editorText(), 'b\n');
  assert.deepEqual(await held(), [1, 0, 1]);
  await ws.type('!');
  await ws.waitFor(async () => (await ws.tabs())[0]?.dirty, 'the dirty mark');
  await diff('AA\n');
  const shown = await app.execute(`const e = window.monaco.editor, d = e.getDiffEditors()[0];
    return { texts: [d.getOriginalEditor().getValue(), d.getModifiedEditor().getValue()], first: e.getEditors()[0].getValue() }`);
  assert.deepEqual(shown, { texts: ['a\n', 'AA\n'], first: '!b\n' });
  await closeActive();
  await ws.waitFor(async () => (await ws.activeTab()) === file('b.txt'), 'the file tab');
  assert.equal(await ws.editorText(), '!b\n');

  // Closing the shown file's tab with another left: its neighbour comes in a fresh code editor.
  const editorId = () => app.execute('return window.monaco.editor.getEditors()[0].getId()');
  await ws.openFromTree(file('c.txt'));
  const before = await editorId();
  await closeActive();
  await ws.waitFor(async () => (await ws.activeTab()) === file('b.txt'), 'the file tab again');
  assert.equal(await ws.editorText(), '!b\n');
  assert.notEqual(await editorId(), before);
  await ws.waitFor(async () => (await held()).join() === '1,0,1', 'one editor and the one model');

  // Switching between open files renews the code editor too, now and then, keeping each file's edit,
  // cursor and focus.
  await ws.openFromTree(file('c.txt'));
  const onC = await editorId();
  const switchTo = async (name) => {
    await app.click(await app.find(`#editor-tabs .tab[title="${file(name)}"] .tab-name`));
    await ws.waitFor(async () => (await ws.activeTab()) === file(name), `the tab of ${name}`);
  };
  for (let i = 0; i < 20 && (await editorId()) === onC; i++) await switchTo(i % 2 ? 'c.txt' : 'b.txt');
  assert.notEqual(await editorId(), onC);
  if ((await ws.activeTab()) !== file('b.txt')) await switchTo('b.txt');
  assert.equal(await ws.editorText(), '!b\n');
  await ws.type('?');
  await ws.waitFor(async () => (await ws.editorText()) === '!?b\n', 'the key after the restored cursor');
  assert.deepEqual(await held(), [1, 0, 2]);
  await logSettled('after-editors-renewed');
  assert.deepEqual(app.stderr().split('\n').filter((line) => line.startsWith('[ui:error]')), []);
});

test('quick open ranks by the fuzzy score, marks the match and opens the choice', async () => {
  await ws.closeAll();
  await app.click(await app.find('#btn-quick-open'));
  await ws.waitFor(() => app.execute(`return document.activeElement?.matches('.palette input') ?? false`), 'the palette');
  await ws.type('Main');
  const items = () => app.execute(`return [...document.querySelectorAll('.palette-item')].map((i) =>
    [i.querySelector('.pi-name').innerHTML, i.querySelector('.pi-dir').textContent])`);
  await ws.waitFor(async () => (await items()).length === 4, 'four matches');
  assert.deepEqual(await items(), [
    ['<mark>main</mark>', 'src'], ['<mark>main</mark>.js', 'lib'], ['do<mark>main</mark>.ts', 'docs'], ['x.txt', 'main']]);
  await ws.type('\uE015' + ENTER);
  await ws.waitFor(async () => (await ws.activeTab()) === file('lib/main.js'), 'the chosen file');
  assert.equal(await app.execute(`return document.getElementById('overlay').hidden`), true);
});

test('renaming a folder moves its open tabs, which then save under the new path', async () => {
  await ws.closeAll();
  await ws.openFromTree(file('pkgx/three.txt'));
  await ws.openFromTree(file('pkg/one.txt'));
  await ws.type('1');
  await menuOn(file('pkg'), 'Rename');
  await answerPrompt('renamed');
  await ws.waitFor(() => ws.row(file('renamed')), 'the renamed folder');
  assert.equal(await ws.activeTab(), file('renamed/one.txt'));
  await ws.chord(CTRL, 's');
  await ws.waitFor(() => existsSync(file('renamed/one.txt')) && readFileSync(file('renamed/one.txt'), 'utf8') === '1one\n', 'the save under the new path');
  assert.equal(existsSync(file('pkg')), false);
  assert.deepEqual(await app.execute(`return [...document.querySelectorAll('#editor-tabs .tab')].map((t) => t.title)`),
    [file('pkgx/three.txt'), file('renamed/one.txt')]);
});

test('moving a folder to the trash closes its clean tabs and keeps the dirty one', async () => {
  await ws.closeAll();
  await ws.openFromTree(file('junk/clean.txt'));
  await ws.openFromTree(file('junk/dirty.txt'));
  await ws.type('x');
  await menuOn(file('junk'), 'Move to Trash');
  await app.click(await ws.waitFor(() => button('#overlay .btn.danger', 'Move to Trash'), 'the question'));
  await ws.waitFor(() => !existsSync(file('junk')), 'the folder to leave');
  await ws.waitFor(async () => (await ws.tabs()).length === 1, 'the clean tab to close');
  assert.deepEqual(await ws.tabs(), [{ name: 'dirty.txt', active: true, dirty: true }]);
  assert.equal(await ws.row(file('junk')), null);
});
