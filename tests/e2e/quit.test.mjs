// Closing the window through the window manager, as its close button or Alt+F4 does: with
// unsaved work the page asks first; with none the program ends at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';
import { alive, processTree, ROOT, xWindow } from './driver.mjs';
import { openWorkspace } from './workspace.mjs';

// A close request from the window manager, which then sends the program WM_DELETE_WINDOW.
const closeWindow = () => execFileSync('/usr/bin/python3', [join(ROOT, 'tests/e2e/close_window.py'), xWindow('Lumra IDE').id]);

// The page's answers to close requests so far, as the automation build notes them.
const answers = (app) => [...app.stderr().matchAll(/\[automation\] window_close (\w+)/g)].map((found) => found[1]);

const dialog = (app) => app.execute(`const modal = document.querySelector('#overlay .modal');
  return modal && {
    title: modal.querySelector('.modal-title').textContent,
    text: modal.querySelector('.modal-body').textContent,
    buttons: [...modal.querySelectorAll('.modal-footer button')].map((b) => [b.textContent, b.className]),
    focused: document.activeElement?.textContent ?? null,
  }`);

// The processes that run the program's page.
const pageProcesses = (pid) => processTree(pid).filter((each) => {
  try { return readlinkSync(`/proc/${each}/exe`).endsWith('/WebKitWebProcess'); } catch { return false; }
});

async function programEnds(ws, pid, count) {
  await ws.waitFor(() => !alive(pid), 'the program to end');
  await ws.waitFor(() => answers(ws.app).length === count, `${count} answers in ${ws.app.stderr()}`);
}

// Opens alpha's notes.txt ("hello\n") and types "!" into it: one unsaved tab.
async function typeIntoNotes(ws) {
  const file = ws.path('alpha', 'notes.txt');
  await ws.openFromTree(file);
  await ws.type('!');
  await ws.waitFor(async () => (await ws.status()) === '1 unsaved', '"1 unsaved"');
  return file;
}

test('a window with nothing unsaved closes at once', async () => {
  const ws = await openWorkspace({ alpha: { 'a.txt': 'a\n' } });
  try {
    const pid = ws.app.pid();
    assert.ok(pid, 'the program runs');
    closeWindow();
    await programEnds(ws, pid, 1);
    assert.deepEqual(answers(ws.app), ['close']);
  } finally {
    await ws.close();
  }
});

test('closing with an unsaved tab asks: Cancel keeps window and edit, saving writes the file and quits', async () => {
  const ws = await openWorkspace({ alpha: { 'notes.txt': 'hello\n' } });
  const { app } = ws;
  try {
    const file = await typeIntoNotes(ws);

    closeWindow();
    await ws.waitFor(async () => (await dialog(app))?.focused === 'Save all and quit', 'the question');
    assert.deepEqual(await dialog(app), {
      title: 'Quit Lumra IDE?',
      text: '1 file has unsaved changes. Quitting throws them away.',
      buttons: [['Cancel', 'btn'], ['Quit without saving', 'btn danger'], ['Save all and quit', 'btn primary']],
      focused: 'Save all and quit',
    });
    // A second request while the question shows is answered at once and shows nothing more.
    closeWindow();
    await ws.waitFor(() => answers(app).length === 2, 'the second answer');
    assert.deepEqual(answers(app), ['asking', 'asking']);
    assert.equal(await app.count('#overlay .modal'), 1);

    await app.clickText('#overlay .btn', 'Cancel');
    await ws.waitFor(() => app.execute(`return document.getElementById('overlay').hidden`), 'the question to close');
    assert.equal(await ws.editorText(), '!hello\n');
    assert.deepEqual(await ws.tabs(), [{ name: 'notes.txt', active: true, dirty: true }]);
    assert.equal(readFileSync(file, 'utf8'), 'hello\n');

    const pid = app.pid();
    closeWindow();
    await ws.waitFor(async () => (await dialog(app))?.title === 'Quit Lumra IDE?', 'the question again');
    // The window may go before the click's own reply comes back: its error counts only when the
    // program stays.
    const clickFailed = await app.clickText('#overlay .btn', 'Save all and quit').then(() => null, (error) => error);
    await programEnds(ws, pid, 4).catch((error) => {
      throw clickFailed ?? error;
    });
    assert.equal(readFileSync(file, 'utf8'), '!hello\n');
    assert.deepEqual(answers(app), ['asking', 'asking', 'asking', 'close']);
  } finally {
    await ws.close();
  }
});

test('a page that does not answer is taken as hung, and the window closes without it', async () => {
  const ws = await openWorkspace({ alpha: { 'notes.txt': 'hello\n' } });
  let stopped = [];
  try {
    await typeIntoNotes(ws);
    const pid = ws.app.pid();
    stopped = pageProcesses(pid);
    assert.ok(stopped.length, 'the page has a process');
    for (const each of stopped) process.kill(each, 'SIGSTOP');
    closeWindow();
    await programEnds(ws, pid, 0);
    assert.deepEqual(answers(ws.app), []);
  } finally {
    // Stopped, it would never see its program go.
    for (const each of stopped) {
      try { process.kill(each, 'SIGKILL'); } catch {}
    }
    await ws.close();
  }
});

test('keys typed in one burst right before the close request reach the editor before the question shows', async () => {
  const ws = await openWorkspace({ alpha: { 'notes.txt': 'hello\n' } });
  const { app } = ws;
  try {
    const file = await typeIntoNotes(ws);
    // Real keys from the X server, all sent before the close request starts: the program reads
    // them before the window manager's WM_DELETE_WINDOW, and the page handles each in turn.
    const burst = 'thekeystypedrightbeforetheclose';
    execFileSync('xdotool', ['key', '--delay', '0', ...burst]);
    closeWindow();
    await ws.waitFor(async () => (await dialog(app))?.focused === 'Save all and quit', 'the question');
    assert.equal(await ws.editorText(), `!${burst}hello\n`);
    const pid = app.pid();
    execFileSync('xdotool', ['key', 'Return']);
    await programEnds(ws, pid, 2);
    assert.equal(readFileSync(file, 'utf8'), `!${burst}hello\n`);
  } finally {
    await ws.close();
  }
});
