// What a save writes and what it asks first, in the real window: the other program's version of a
// file, bytes the user never touched, and a folder moved away.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BACKSPACE, SHIFT } from './driver.mjs';
import { openWorkspace, handle, CTRL } from './workspace.mjs';

const LINE_ENDS = {
  'crlf-then-lf.txt': ['one\r\ntwo\nthree\nfour\n', 'has mixed line endings', 'LF'],
  'lf-then-crlf.txt': ['a\nb\nc\r\n', 'has mixed line endings', 'LF'],
  'mostly-crlf.txt': ['a\r\nb\r\nc\n', 'has mixed line endings', 'CRLF'],
  'cr-inside.txt': ['one\rtwo\nthree\n', 'has mixed line endings', 'LF'],
  'cr-only.txt': ['one\rtwo\rthree\r', 'ends its lines with CR alone', 'CRLF'],
};
const PLAIN_ENDS = { 'crlf.txt': 'a\r\nb\r\n', 'lf.txt': 'a\nb\n', 'none.txt': 'a' };

const ws = await openWorkspace({
  alpha: {
    'theirs.txt': 'mine\n', 'other.txt': 'other\n', 'quick.txt': 'mine\n',
    'bom.txt': '\ufeffhello\nworld\n',
    ...Object.fromEntries(Object.entries(LINE_ENDS).map(([name, [content]]) => [name, content])),
    ...PLAIN_ENDS,
  },
  moving: { 'b.txt': 'before\n' },
});
after(() => ws.close());
const { app } = ws;
const file = (rel) => ws.path('alpha', rel);
const names = async () => (await ws.tabs()).map((t) => t.name);
const button = (css, text) => app.execute(`return [...document.querySelectorAll(arguments[0])].find((b) => b.textContent === arguments[1]) ?? null`, css, text)
  .then(handle);
const dialog = () => app.execute(`const overlay = document.getElementById('overlay');
  return overlay.hidden ? null : { title: overlay.querySelector('.modal-title').textContent, text: overlay.querySelector('p').textContent,
    focused: document.activeElement?.textContent ?? null }`);
const dialogClosed = () => ws.waitFor(() => app.execute(`return document.getElementById('overlay').hidden`), 'the dialog to close');

test('saving over a change made on disk asks first; Cancel keeps both versions, Overwrite writes ours', async () => {
  await ws.closeAll();
  await ws.openFromTree(file('theirs.txt'));
  await ws.type('X');
  await ws.openFromTree(file('other.txt'));
  await ws.type('Y');
  writeFileSync(file('theirs.txt'), 'theirs\n');
  await ws.waitFor(async () => (await names())[0] === 'theirs.txt (changed on disk)', 'the mark');

  // Save all asks for the marked tab; its Cancel is that tab's failed save, and the next tab is saved.
  await ws.chord(CTRL, SHIFT, 's');
  const question = {
    title: 'Overwrite theirs.txt?',
    text: 'The file changed on disk after you started editing it. Saving replaces that version with yours.',
    focused: 'Cancel',
  };
  assert.deepEqual(await ws.waitFor(async () => (await dialog())?.focused === 'Cancel' && dialog(), 'the question'), question);
  assert.ok(await button('#overlay .btn.danger', 'Overwrite'));
  await app.click(await button('#overlay .btn', 'Cancel'));
  // The file is on disk before its reply reaches the page: the clean tab is the save's end.
  await ws.waitFor(async () => (await ws.tabs())[1]?.dirty === false, 'the next tab saved');
  assert.equal(readFileSync(file('other.txt'), 'utf8'), 'Yother\n');
  assert.equal(readFileSync(file('theirs.txt'), 'utf8'), 'theirs\n');
  assert.deepEqual(await ws.tabs(), [
    { name: 'theirs.txt (changed on disk)', active: false, dirty: true },
    { name: 'other.txt', active: true, dirty: false },
  ]);

  await app.click(await app.find('#editor-tabs .tab:nth-child(1)'));
  await ws.chord(CTRL, 's');
  await app.click(await ws.waitFor(() => button('#overlay .btn.danger', 'Overwrite'), 'the question again'));
  await ws.waitFor(() => readFileSync(file('theirs.txt'), 'utf8') === 'Xmine\n', 'our version written');
  await ws.waitFor(async () => (await names())[0] === 'theirs.txt', 'the mark cleared');
  assert.deepEqual((await ws.tabs())[0], { name: 'theirs.txt', active: true, dirty: false });
  await dialogClosed();
});

test('a save right after another program wrote the file asks, before any watcher report and where no watcher looks', async () => {
  const outside = join(ws.home, 'elsewhere', 'loose.txt');
  mkdirSync(join(ws.home, 'elsewhere'), { recursive: true });
  writeFileSync(outside, 'mine\n');
  for (const path of [file('quick.txt'), outside]) {
    await ws.closeAll();
    assert.ok(await ws.page('editor', 'openFile', path), path);
    await ws.type('X');
    await ws.waitFor(async () => (await ws.tabs())[0]?.dirty, 'the dirty mark');
    writeFileSync(path, 'theirs\n');
    await ws.chord(CTRL, 's');
    const name = path.slice(path.lastIndexOf('/') + 1);
    assert.equal(await ws.waitFor(async () => (await dialog())?.title, 'the question'), `Overwrite ${name}?`, path);
    await app.click(await button('#overlay .btn', 'Cancel'));
    await dialogClosed();
    assert.equal(readFileSync(path, 'utf8'), 'theirs\n', path);
    assert.deepEqual(await ws.tabs(), [{ name: `${name} (changed on disk)`, active: true, dirty: true }], path);
  }
});

test('a byte-order mark survives an edit undone by hand, a save and a project replace, and no save marks the tab changed on disk', async () => {
  await ws.closeAll();
  const before = readFileSync(file('bom.txt'));
  await ws.openFromTree(file('bom.txt'));
  assert.equal(await ws.editorText(), 'hello\nworld\n');
  await ws.type('a' + BACKSPACE);
  await ws.waitFor(async () => (await ws.tabs())[0].dirty, 'the dirty mark');
  await ws.chord(CTRL, 's');
  await ws.waitFor(async () => !(await ws.tabs())[0].dirty, 'clean after the save');
  assert.ok(readFileSync(file('bom.txt')).equals(before), 'the same bytes');
  // Compared with the disk as the watcher's report of the save has it compared, clean and then dirty.
  await ws.page('editor', 'fileChangedOnDisk', file('bom.txt'));
  assert.deepEqual(await ws.tabs(), [{ name: 'bom.txt', active: true, dirty: false }]);
  assert.equal(await ws.editorText(), 'hello\nworld\n');
  await ws.type('Z');
  await ws.waitFor(async () => (await ws.tabs())[0].dirty, 'dirty again');
  await ws.page('editor', 'fileChangedOnDisk', file('bom.txt'));
  assert.deepEqual(await ws.tabs(), [{ name: 'bom.txt', active: true, dirty: true }]);

  // A project replace reads the unsaved text and gives it back, mark and all.
  await app.execute(`document.getElementById('search-input').value = 'world';
    document.getElementById('replace-input').value = 'earth';
    import('./js/main.js').then((main) => main.replaceInProject())`);
  await app.click(await ws.waitFor(() => button('#overlay .btn', 'Replace'), 'the replace question'));
  await ws.waitFor(async () => (await ws.editorText()) === 'Zhello\nearth\n', 'the replace in the editor');
  await ws.chord(CTRL, 's');
  await ws.waitFor(() => readFileSync(file('bom.txt'), 'utf8') === '\ufeffZhello\nearth\n', 'the replaced text saved with its mark');
});

test('a file whose line ends a save would change says so when it opens; other files open without a word', async () => {
  await ws.closeAll();
  const openIt = (name) => ws.page('editor', 'openFile', file(name));
  for (const [name, [, says, written]] of Object.entries(LINE_ENDS)) {
    assert.ok(await openIt(name), name);
    const toast = `${name} ${says}. Saving it writes every line end as ${written}.`;
    assert.ok((await ws.toasts()).includes(toast), toast);
  }
  const before = await ws.toasts();
  for (const name of Object.keys(PLAIN_ENDS)) assert.ok(await openIt(name), name);
  const added = (await ws.toasts()).filter((t) => !before.includes(t));
  assert.deepEqual(added.filter((t) => /line end/.test(t)), []);
});

test('a save after the project folder was moved away writes nothing and keeps the edits', async () => {
  await ws.closeAll();
  await ws.switchTo('moving');
  const folder = ws.path('moving');
  await ws.openFromTree(ws.path('moving', 'b.txt'));
  await ws.type('!');
  await ws.waitFor(async () => (await ws.tabs())[0].dirty, 'the dirty mark');
  renameSync(folder, `${folder}-moved`);
  await ws.chord(CTRL, 's');
  const said = `${folder} no longer exists, so b.txt was not saved.`;
  await ws.waitFor(async () => (await ws.toasts()).includes(said), 'the error toast');
  assert.equal(existsSync(folder), false);
  assert.equal(readFileSync(`${folder}-moved/b.txt`, 'utf8'), 'before\n');
  assert.deepEqual(await ws.tabs(), [{ name: 'b.txt', active: true, dirty: true }]);
  assert.equal(await ws.status(), '1 unsaved');
});
