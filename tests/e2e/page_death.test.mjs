// The page's web process killed under the real window: the program lives on, ends what the dead page
// owned, loads the page again, and the new page says why once it has booted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { ENTER } from './driver.mjs';
import { openWorkspace } from './workspace.mjs';

const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return null;
  }
};

// Gone, or a zombie nobody has reaped yet.
const ended = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
};

const boots = (app) => (app.stderr().match(/\[ui:info\] booted project=/g) || []).length;

test('a killed web process: the page boots again, says it crashed, and the dead page\'s shell is gone', async (t) => {
  const ws = await openWorkspace({ alpha: { 'a.txt': 'one\n' } });
  t.after(() => ws.close());
  const { app } = ws;

  await app.click(await app.find('#btn-toggle-terminal'));
  await app.waitFor(() => /pty 1 started/.test(app.stderr()), { message: 'the shell' });
  const input = await app.find('#terminal-body .term-host:not([hidden]) .xterm-helper-textarea');
  await app.keys(input, `echo $$ > ${ws.path('shell.pid')}${ENTER}`);
  const shell = await ws.waitFor(() => {
    try {
      return Number(readFileSync(ws.path('shell.pid'), 'utf8')) || null;
    } catch {
      return null;
    }
  }, 'the shell\'s number');
  assert.equal(ended(shell), false);

  const web = app.processes().filter((pid) => comm(pid) === 'WebKitWebProces');
  assert.equal(web.length, 1, `one web process: ${web}`);
  process.kill(web[0], 'SIGKILL');

  await app.waitFor(() => boots(app) === 2, { timeout: 60000, message: 'the second boot' });
  assert.match(app.stderr(), /the page's web process ended \(it crashed\); loading the page again\n/);
  await ws.waitFor(() => ended(shell), 'the dead page\'s shell to end');

  await app.reconnect();
  await ws.waitFor(async () => (await ws.toasts()).length > 0, 'the toast');
  assert.deepEqual(await ws.toasts(), ['The window stopped (it crashed) and was reloaded.']);
  // The new page works as the first did: its tree, and a terminal of its own.
  await ws.waitFor(() => ws.row(ws.path('alpha', 'a.txt')), 'the tree of the new page');
  await app.click(await app.find('#btn-toggle-terminal'));
  await app.waitFor(() => /pty 2 started/.test(app.stderr()), { message: 'a shell of the new page' });
});
