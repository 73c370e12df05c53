// Unsaved text under the real window survives what the user did not do: its web process killed, a
// SIGTERM, a crash of the program. And what the user gave up or saved leaves no copy behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { alive, CTRL, launch, ROOT, xWindow } from './driver.mjs';
import { openWorkspace } from './workspace.mjs';

const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return null;
  }
};

const dataOf = (home) => join(home, '.local/share');
const copiesOf = (home) => join(dataOf(home), 'dev.lumra.ide/unsaved');

// Every entry below the copies' folder, relative.
function entries(folder) {
  let names;
  try {
    names = readdirSync(folder, { withFileTypes: true });
  } catch {
    return [];
  }
  return names.flatMap((entry) => (entry.isDirectory()
    ? [`${entry.name}/`, ...entries(join(folder, entry.name)).map((name) => `${entry.name}/${name}`)]
    : [entry.name]));
}

// The texts of the copies kept now, each after its header line.
const keptTexts = (home) => entries(copiesOf(home)).filter((name) => name.endsWith('.txt') && !name.startsWith('not restored/'))
  .map((name) => {
    try {
      const bytes = readFileSync(join(copiesOf(home), name), 'utf8');
      return bytes.slice(bytes.indexOf('\n') + 1);
    } catch {
      return null;
    }
  });

const boots = (app) => (app.stderr().match(/\[ui:info\] booted project=/g) || []).length;

// The same home started again: the workspace's settings, its data folder.
async function startAgain(ws) {
  const app = await launch({ home: ws.home, env: { XDG_DATA_HOME: dataOf(ws.home) } });
  await app.waitFor(() => /\[ui:info\] booted project=/.test(app.stderr()), { timeout: 60000, message: 'the boot log line' });
  return app;
}

const tabsOf = (app) => app.execute(`return [...document.querySelectorAll('#editor-tabs .tab')].map((t) => ({
  name: t.querySelector('.tab-name').textContent, dirty: t.classList.contains('dirty') }))`);
const textOf = (app) => app.execute('return window.monaco.editor.getEditors()[0].getModel()?.getValue() ?? null');
const toastsOf = (app) => app.execute(`return [...document.querySelectorAll('#toasts .toast')].map((t) => t.textContent)`);

async function typeInto(ws, rel, keys) {
  await ws.openFromTree(ws.path('alpha', rel));
  await ws.type(keys);
  await ws.waitFor(async () => (await ws.editorText())?.startsWith(keys), 'the typed text');
}

test('a killed web process: the new page brings the tab back dirty with its text, and one undo shows the disk', async (t) => {
  const ws = await openWorkspace({ alpha: { 'a.txt': 'one\n' } });
  t.after(() => ws.close());
  const { app } = ws;
  await typeInto(ws, 'a.txt', 'typed ');
  await ws.waitFor(() => keptTexts(ws.home).includes('typed one\n'), 'the copy');

  const web = app.processes().filter((pid) => comm(pid) === 'WebKitWebProces');
  assert.equal(web.length, 1, `one web process: ${web}`);
  process.kill(web[0], 'SIGKILL');
  await app.waitFor(() => boots(app) === 2, { timeout: 60000, message: 'the second boot' });
  await app.reconnect();
  await ws.waitFor(async () => (await ws.toasts()).length > 0, 'the toast');
  assert.deepEqual(await ws.toasts(), ['The window stopped (it crashed) and was reloaded. Unsaved changes of 1 file were restored.']);
  assert.deepEqual(await ws.tabs(), [{ name: 'a.txt', active: true, dirty: true }]);
  assert.equal(await ws.editorText(), 'typed one\n');
  // A press on the tab puts the keys in its text.
  await app.click(await app.find('#editor-tabs .tab'));
  await ws.chord(CTRL, 'z');
  await ws.waitFor(async () => (await ws.editorText()) === 'one\n', 'the disk text after one undo');
  assert.deepEqual(await ws.tabs(), [{ name: 'a.txt', active: true, dirty: false }]);
  // Clean again, the tab has no copy.
  await ws.waitFor(() => keptTexts(ws.home).length === 0, 'the copy to go');
});

test('SIGTERM asks the page for what it has not sent; the next start brings it back', async (t) => {
  const ws = await openWorkspace({ alpha: { 'a.txt': 'one\n' } });
  let again = null;
  t.after(async () => {
    await again?.close();
    await ws.close();
  });
  await typeInto(ws, 'a.txt', 'late ');
  // At once: typing has not paused for the second after which the copy would go by itself.
  const pid = ws.app.pid();
  process.kill(pid, 'SIGTERM');
  await ws.waitFor(() => !alive(pid), 'the program to end', 30000);
  assert.deepEqual(keptTexts(ws.home), ['late one\n']);
  await ws.app.close();

  again = await startAgain(ws);
  await again.waitFor(async () => (await tabsOf(again)).length === 1, { message: 'the restored tab' });
  assert.deepEqual(await tabsOf(again), [{ name: 'a.txt', dirty: true }]);
  assert.equal(await textOf(again), 'late one\n');
  await again.waitFor(async () => (await toastsOf(again)).length > 0, { message: 'the toast' });
  assert.deepEqual(await toastsOf(again), ['Unsaved changes of 1 file from the last session were restored.']);
  // The copy is the new program's now, and still the only one.
  assert.deepEqual(keptTexts(ws.home), ['late one\n']);
});

test('a copy whose file changed on disk after a crash comes back marked changed on disk', async (t) => {
  const ws = await openWorkspace({ alpha: { 'a.txt': 'one\n' } });
  let again = null;
  t.after(async () => {
    await again?.close();
    await ws.close();
  });
  await typeInto(ws, 'a.txt', 'mine ');
  await ws.waitFor(() => keptTexts(ws.home).includes('mine one\n'), 'the copy');
  // A crash of the program: nothing of its exit runs.
  const pid = ws.app.pid();
  process.kill(pid, 'SIGKILL');
  await ws.waitFor(() => !alive(pid), 'the program to end');
  await ws.app.close();
  writeFileSync(ws.path('alpha', 'a.txt'), 'theirs\n');

  again = await startAgain(ws);
  await again.waitFor(async () => (await tabsOf(again)).length === 1, { message: 'the restored tab' });
  assert.deepEqual(await tabsOf(again), [{ name: 'a.txt (changed on disk)', dirty: true }]);
  assert.equal(await textOf(again), 'mine one\n');
});

test('a saved tab leaves no copy; "Quit without saving" leaves the folder empty and the next start restores nothing', async (t) => {
  const ws = await openWorkspace({ alpha: { 'a.txt': 'one\n', 'b.txt': 'two\n' } });
  let again = null;
  t.after(async () => {
    await again?.close();
    await ws.close();
  });
  const { app } = ws;
  await typeInto(ws, 'a.txt', 'saved ');
  await ws.waitFor(() => keptTexts(ws.home).includes('saved one\n'), 'the copy of a.txt');
  await ws.chord(CTRL, 's');
  await ws.waitFor(async () => !(await ws.tabs())[0].dirty, 'the saved tab');
  await ws.waitFor(() => keptTexts(ws.home).length === 0, 'the saved tab\'s copy to go');

  await typeInto(ws, 'b.txt', 'given up ');
  await ws.waitFor(() => keptTexts(ws.home).includes('given up two\n'), 'the copy of b.txt');
  const pid = app.pid();
  execFileSync('/usr/bin/python3', [join(ROOT, 'tests/e2e/close_window.py'), xWindow('Lumra IDE').id]);
  // The window may go before the click's own reply comes back: its error counts only when the
  // program stays.
  const clickFailed = await app.clickText('#overlay .btn', 'Quit without saving').then(() => null, (error) => error);
  await ws.waitFor(() => !alive(pid), 'the program to end').catch((error) => {
    throw clickFailed ?? error;
  });
  assert.deepEqual(entries(copiesOf(ws.home)), []);
  await app.close();

  again = await startAgain(ws);
  await again.waitFor(() => again.execute('return !!document.querySelector("#file-tree .tree-row")'), { message: 'the tree' });
  assert.deepEqual(await tabsOf(again), []);
  assert.deepEqual(await toastsOf(again), []);
  assert.deepEqual(entries(copiesOf(ws.home)), []);
});
