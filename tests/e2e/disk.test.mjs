// Open tabs following changes that other programs make on disk, through the real watcher.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openWorkspace, CTRL } from './workspace.mjs';

const LIMIT = 25165824;
const ws = await openWorkspace({
  alpha: {
    'follow.txt': 'one\ntwo\nthree\n',
    'mark.txt': 'v1\n',
    'solo.txt': 'solo\n',
    'gone/clean.txt': 'c\n', 'gone/dirty.txt': 'd\n',
    'steady.txt': 'steady\n',
    'big-clean.txt': 'small\n', 'big-dirty.txt': 'small\n',
    'turns-binary.txt': 'text\n',
    'early.txt': 'early\n',
  },
  beta: { 'other.txt': 'before\n' },
});
after(() => ws.close());
const { app } = ws;
const file = (rel) => ws.path('alpha', rel);
const names = async () => (await ws.tabs()).map((t) => t.name);
const cursor = () => app.execute(`const p = window.monaco.editor.getEditors()[0].getPosition(); return [p.lineNumber, p.column]`);

test('a clean tab takes an outside rewrite with its cursor kept, stays clean, and one Undo brings the old text back', async () => {
  await ws.closeAll();
  await ws.openFromTree(file('follow.txt'));
  await ws.type('\uE015\uE014\uE014');
  assert.deepEqual(await cursor(), [2, 3]);
  writeFileSync(file('follow.txt'), 'one\ntwo!\nthree\nfour\n');
  await ws.waitFor(async () => (await ws.editorText()) === 'one\ntwo!\nthree\nfour\n', 'the new text');
  assert.deepEqual(await cursor(), [2, 3]);
  assert.deepEqual(await ws.tabs(), [{ name: 'follow.txt', active: true, dirty: false }]);
  assert.equal(await ws.status(), '');
  await ws.chord(CTRL, 'z');
  await ws.waitFor(async () => (await ws.editorText()) === 'one\ntwo\nthree\n', 'the old text after one Undo');
  await ws.waitFor(async () => (await ws.status()) === '1 unsaved', 'the tab counting as unsaved');
});

test('under unsaved edits the tab is marked changed on disk; a save, or the disk coming back to its text, clears it', async () => {
  await ws.closeAll();
  await ws.openFromTree(file('mark.txt'));
  await ws.type('X');
  writeFileSync(file('mark.txt'), 'v2\n');
  await ws.waitFor(async () => (await names())[0] === 'mark.txt (changed on disk)', 'the mark');
  assert.equal(await ws.editorText(), 'Xv1\n');
  // The save asks before it replaces the other version.
  await ws.chord(CTRL, 's');
  const overwrite = () => app.execute(`return [...document.querySelectorAll('#overlay .btn.danger')].find((b) => b.textContent === 'Overwrite') ?? null`);
  await ws.clickAt(await ws.waitFor(overwrite, 'the question'));
  await ws.waitFor(async () => (await names())[0] === 'mark.txt', 'the mark cleared by the save');
  assert.equal(readFileSync(file('mark.txt'), 'utf8'), 'Xv1\n');
  await app.execute('window.monaco.editor.getEditors()[0].focus()');

  await ws.type('Y');
  await ws.waitFor(async () => (await ws.tabs())[0].dirty, 'dirty again');
  const edited = await ws.editorText();
  writeFileSync(file('mark.txt'), 'elsewhere\n');
  await ws.waitFor(async () => (await names())[0] === 'mark.txt (changed on disk)', 'the mark again');
  writeFileSync(file('mark.txt'), edited);
  await ws.waitFor(async () => (await names())[0] === 'mark.txt', 'the mark cleared by the disk');
  assert.deepEqual(await ws.tabs(), [{ name: 'mark.txt', active: true, dirty: true }]);
});

test('a tab edited and re-read before its first frame keeps its edits without a mark: its disk text is known', async () => {
  await ws.closeAll();
  // The page's frames are held back meanwhile: the tab's fingerprint waits for its first one.
  const seen = await app.executeAsync(`const [path, done] = arguments;
    import('./js/editor.js').then(async (editor) => {
      const frame = window.requestAnimationFrame, held = [];
      window.requestAnimationFrame = (callback) => held.push(callback);
      try {
        const tab = await editor.openFile(path);
        tab.model.setValue('typed');
        await editor.fileChangedOnDisk(path);
        done([tab.model.getValue(), tab.dirty, tab.external]);
      } finally {
        window.requestAnimationFrame = frame;
        for (const callback of held) frame(callback);
      }
    });`, file('early.txt'));
  assert.deepEqual(seen, ['typed', true, false]);
});

test('deleting a file or a folder closes the clean tabs at or below it and keeps the dirty ones', async () => {
  await ws.closeAll();
  for (const rel of ['solo.txt', 'gone/clean.txt', 'gone/dirty.txt']) await ws.openFromTree(file(rel));
  await ws.type('!');
  await ws.waitFor(async () => (await ws.tabs()).at(-1).dirty, 'the dirty tab');
  rmSync(file('solo.txt'));
  await ws.waitFor(async () => !(await names()).includes('solo.txt'), 'the deleted file to close');
  rmSync(file('gone'), { recursive: true });
  await ws.waitFor(async () => (await names()).length === 1, 'the clean tab below the folder to close');
  assert.deepEqual(await ws.tabs(), [{ name: 'dirty.txt', active: true, dirty: true }]);
});

test('an overflowing batch re-reads the open files of every project; an unchanged dirty tab gets no mark', async () => {
  await ws.closeAll();
  await ws.switchTo('beta');
  await ws.openFromTree(ws.path('beta', 'other.txt'));
  await ws.switchTo('alpha');
  await ws.openFromTree(file('steady.txt'));
  await ws.type('~');
  // The switch back set up the watch again: a file that shows in the tree proves it is on.
  writeFileSync(file('probe.txt'), '');
  await ws.waitFor(() => ws.row(file('probe.txt')), 'the watch on alpha');

  writeFileSync(ws.path('beta', 'other.txt'), 'after\n');
  mkdirSync(file('burst'));
  for (let i = 0; i < 600; i++) writeFileSync(join(file('burst'), `f${i}.txt`), `${i}\n`);
  const betaText = () => app.executeAsync(`const done = arguments[1];
    import('./js/state.js').then(({ state }) => done(state.views[arguments[0]].tabs[0].model.getValue()))`, ws.path('beta'));
  await ws.waitFor(async () => (await betaText()) === 'after\n', "the other project's tab reloaded", 30000);
  await ws.waitFor(() => ws.row(file('burst')), 'the tree reloaded');
  assert.deepEqual(await ws.tabs(), [{ name: 'steady.txt', active: true, dirty: true }]);
});

test('a file grown past the 24 MB limit closes its clean tab and keeps a dirty one', async () => {
  await ws.closeAll();
  await ws.openFromTree(file('big-clean.txt'));
  await ws.openFromTree(file('big-dirty.txt'));
  await ws.type('*');
  await ws.waitFor(async () => (await ws.tabs()).at(-1).dirty, 'the dirty tab');
  const big = Buffer.alloc(LIMIT + 1, 'a');
  writeFileSync(file('big-clean.txt'), big);
  writeFileSync(file('big-dirty.txt'), big);
  await ws.waitFor(async () => (await names()).length === 1, 'the clean tab to close');
  assert.deepEqual(await ws.tabs(), [{ name: 'big-dirty.txt', active: true, dirty: true }]);
});

test('a clean tab whose file turned binary keeps its text and is marked changed on disk', async () => {
  await ws.closeAll();
  await ws.openFromTree(file('turns-binary.txt'));
  writeFileSync(file('turns-binary.txt'), 'a\0b');
  await ws.waitFor(async () => (await names())[0] === 'turns-binary.txt (changed on disk)', 'the mark');
  assert.equal(await ws.editorText(), 'text\n');
  assert.deepEqual(await ws.tabs(), [{ name: 'turns-binary.txt (changed on disk)', active: true, dirty: false }]);
});
