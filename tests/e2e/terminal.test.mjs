// The terminal panel in the real window: shell tabs with real shells, their output
// and exits, keys that must reach the program byte for byte, copy and paste, and a flood of output.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { launch, ENTER, SHIFT } from './driver.mjs';


function makeHome(t) {
  const home = realpathSync(mkdtempSync(join(tmpdir(), 'lumra-term-e2e-')));
  t.after(() => rmSync(home, { recursive: true, force: true }));
  return home;
}

// The window on `home`, with bash as the login shell and, when given, one open project.
async function start(t, home, project) {
  const data = join(home, '.local/share/dev.lumra.ide');
  if (project) {
    mkdirSync(project, { recursive: true });
    mkdirSync(data, { recursive: true });
    writeFileSync(join(data, 'settings.json'), JSON.stringify({ projects: [{ path: project, name: 'demo' }], active_project: project }));
  }
  const app = await launch({ home, env: { XDG_DATA_HOME: join(home, '.local/share'), SHELL: '/bin/bash' } });
  t.after(() => app.close());
  await app.waitFor(() => /\[ui:info\] booted project=/.test(app.stderr()), { timeout: 60000, message: 'the boot' });
  return app;
}

const tabs = (app) => app.execute(`return [...document.querySelectorAll('#terminal-tabs .terminal-tab')]
  .map((t) => (t.classList.contains('active') ? '*' : '') + t.firstChild.textContent)`);

// The text on the shown terminal's screen, one string per row.
const screen = (app) => app.execute(`const host = [...document.querySelectorAll('#terminal-body .term-host')].find((h) => !h.hidden);
  return host ? [...host.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent.replace(/\\u00a0/g, ' ')) : null`);

async function waitScreen(app, pattern, message, timeout = 20000) {
  return app.waitFor(async () => (await screen(app) || []).some((row) => pattern.test(row)), { timeout, message });
}

// Types into the shown terminal as a user would, through its input element.
async function type(app, text) {
  const input = await app.find('#terminal-body .term-host:not([hidden]) .xterm-helper-textarea');
  await app.keys(input, text);
}

test('without a project the panel opens empty and a new terminal asks for one', async (t) => {
  const app = await start(t, makeHome(t));
  await app.click(await app.find('#btn-toggle-terminal'));
  assert.equal(await app.execute('return document.getElementById("terminal-panel").hidden'), false);
  assert.deepEqual(await tabs(app), []);
  await app.click(await app.find('#btn-new-terminal'));
  await app.waitFor(() => app.execute('return document.getElementById("toasts").textContent.includes("Open a project first.")'),
    { message: 'the toast' });
  assert.equal(await app.count('#terminal-body .term-host'), 0);
  assert.doesNotMatch(app.stderr(), /pty \d+ started/);
});

test('shell tabs run commands, close on exit and hand over to their neighbour', async (t) => {
  const home = makeHome(t);
  const app = await start(t, home, join(home, 'demo'));
  await app.click(await app.find('#btn-toggle-terminal'));
  await app.waitFor(async () => (await tabs(app)).length === 1, { message: 'the first shell' });
  for (let i = 0; i < 2; i++) await app.click(await app.find('#btn-new-terminal'));
  assert.deepEqual(await tabs(app), ['bash 1', 'bash 2', '*bash 3']);
  await app.waitFor(() => /pty 3 started/.test(app.stderr()), { message: 'the third session' });

  await type(app, `echo "hi from $((6 * 7))" $PWD${ENTER}`);
  await waitScreen(app, new RegExp(`^hi from 42 ${join(home, 'demo')}`), 'the echo');

  await app.click((await app.findAll('#terminal-tabs .terminal-tab'))[1]);
  assert.deepEqual(await tabs(app), ['bash 1', '*bash 2', 'bash 3']);
  await app.waitFor(() => app.execute('return document.activeElement?.classList.contains("xterm-helper-textarea")'),
    { message: 'the shown shell to take the focus' });
  await type(app, `exit${ENTER}`);
  await app.waitFor(async () => (await tabs(app)).length === 2, { message: 'the tab to close' });
  assert.deepEqual(await tabs(app), ['bash 1', '*bash 3']);
  await waitScreen(app, /^hi from 42 /, 'the neighbour on show');

  // The × closes without activating; titles count the tabs there are.
  await app.click(await app.find('#terminal-tabs .terminal-tab:not(.active) .icon-btn'));
  assert.deepEqual(await tabs(app), ['*bash 3']);
  await app.click(await app.find('#btn-new-terminal'));
  assert.deepEqual(await tabs(app), ['bash 3', '*bash 2']);

  // The colours come from the stylesheet's two sets and follow the theme at once.
  const colours = (theme) => app.executeAsync(`const done = arguments[arguments.length - 1];
    import('./js/state.js').then(({ state, emit }) => {
      if (arguments[0]) emit('theme', arguments[0]);
      const { background, foreground, cursor, selectionBackground, black, brightBlack } =
        state.views[state.project].activeShell.term.term.options.theme;
      done([background, foreground, cursor, selectionBackground, black, brightBlack]);
    });`, theme);
  assert.deepEqual(await colours(null), ['#18181b', '#e4e4e7', '#e4e4e7', '#2d3a5c', '#18181b', '#7a7a85']);
  assert.deepEqual(await colours('light'), ['#ffffff', '#1b1b20', '#1b1b20', '#c9d6f5', '#1b1b20', '#6b6b75']);
  assert.deepEqual(await colours('dark'), ['#18181b', '#e4e4e7', '#e4e4e7', '#2d3a5c', '#18181b', '#7a7a85']);
  assert.doesNotMatch(app.stderr(), /\[ui:error\]/);
});

test('output bytes and keys cross whole: a split character, Shift+Enter, a flood', async (t) => {
  const home = makeHome(t);
  const app = await start(t, home, join(home, 'demo'));
  await app.click(await app.find('#btn-toggle-terminal'));
  await app.waitFor(() => /pty 1 started/.test(app.stderr()), { message: 'the shell' });

  // The euro sign's first byte and its other two come in separate reads.
  await type(app, `printf 'A\\342'; sleep 0.3; printf '\\202\\254B\\n'${ENTER}`);
  await waitScreen(app, /^A€B\s*$/, 'the joined character');

  // Raw and without echo, cat -v shows every byte the key sent: ESC CR, and no
  // second CR from the browser's keypress.
  await type(app, `clear; stty raw -echo; echo RE""ADY; head -c 3 | cat -v; stty sane; echo; echo DO""NE${ENTER}`);
  await waitScreen(app, /^READY/, 'the raw terminal');
  await app.actions([{ type: 'key', id: 'keyboard', actions: [
    { type: 'keyDown', value: SHIFT }, { type: 'keyDown', value: ENTER },
    { type: 'keyUp', value: ENTER }, { type: 'keyUp', value: SHIFT },
  ] }]);
  await type(app, 'Z');
  await waitScreen(app, /^DONE/, 'the three bytes');
  assert.ok((await screen(app)).some((row) => row.trim() === '^[^MZ'), (await screen(app)).join('\n'));

  // Many times what a session may have waiting for the page (xterm.js parses only about
  // a megabyte a second here, so the library's own 50 MB limit is shown below instead).
  await type(app, `yes "$(printf '%070d' 0)" | head -c 3000000; echo; echo "flood done $((6 * 7))"${ENTER}`);
  await waitScreen(app, /^flood done 42/, 'the marker after the flood', 120000);
  assert.doesNotMatch(app.stderr(), /\[ui:error\]|discarded/);
});

test('a selection is copied with Ctrl+Insert and pasted with Shift+Insert or Ctrl+Shift+V', async (t) => {
  const home = makeHome(t);
  const app = await start(t, home, join(home, 'demo'));
  await app.click(await app.find('#btn-toggle-terminal'));
  await app.waitFor(() => /pty 1 started/.test(app.stderr()), { message: 'the shell' });
  await type(app, `echo CO""PIED${ENTER}`);
  await waitScreen(app, /^COPIED/, 'the word to copy');
  const [x, y] = await app.execute(`const host = [...document.querySelectorAll('#terminal-body .term-host')].find((h) => !h.hidden);
    const box = [...host.querySelectorAll('.xterm-rows > div')].find((r) => r.textContent.startsWith('COPIED')).getBoundingClientRect();
    return [Math.round(box.left + 10), Math.round(box.top + box.height / 2)]`);
  const click = [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];
  await app.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
    { type: 'pointerMove', origin: 'viewport', x, y }, ...click, ...click] }]);
  // Real key presses through the X server: the web view's own key bindings copy and paste. A paste
  // reads the clipboard on its own time, so each one is waited for before the next key.
  const xdo = (...args) => execFileSync('xdotool', args);
  xdo('key', '--clearmodifiers', 'ctrl+Insert');
  xdo('type', 'echo one:');
  xdo('key', '--clearmodifiers', 'shift+Insert');
  await waitScreen(app, /echo one:COPIED\s*$/, 'the paste of Shift+Insert');
  xdo('type', ':two:');
  xdo('key', '--clearmodifiers', 'ctrl+shift+v');
  await waitScreen(app, /echo one:COPIED:two:COPIED\s*$/, 'the paste of Ctrl+Shift+V');
  xdo('key', 'Return');
  await waitScreen(app, /^one:COPIED:two:COPIED\s*$/, 'the line run');
});

test('a Term hands the library its output a window at a time, in order, however much arrives', async (t) => {
  const app = await start(t, makeHome(t));
  const result = await app.executeAsync(`const done = arguments[arguments.length - 1];
    import('./js/terminal.js').then(async ({ Term }) => {
      const host = document.createElement('div');
      document.body.append(host);
      const term = new Term({ cwd: '/', host, onExit: () => {} });
      await term.ready;
      // The library's parser stands aside: each chunk is 'parsed' a task later.
      let handed = 0, most = 0;
      const order = [];
      term.term.write = (bytes, parsed) => {
        handed += bytes.length;
        most = Math.max(most, handed);
        setTimeout(() => { handed -= bytes.length; parsed(); });
      };
      const chunk = new Uint8Array(16384);
      const count = Math.ceil(60000000 / chunk.length);
      for (let i = 0; i < count; i++) {
        term.write(chunk, () => {
          order.push(i);
          if (order.length === count) {
            term.dispose();
            done({ most, inOrder: order.every((n, at) => n === at), total: count * chunk.length });
          }
        });
      }
    }, (error) => done(String(error)));`);
  assert.equal(typeof result, 'object', String(result));
  assert.ok(result.total > 50000000);
  assert.ok(result.inOrder);
  assert.ok(result.most <= 1 << 20, String(result.most));
});

test('output that comes before the spawn reply reaches the Term', async (t) => {
  const app = await start(t, makeHome(t));
  const written = await app.executeAsync(`const done = arguments[arguments.length - 1];
    Promise.all([import('./js/terminal.js'), import('./js/api.js')]).then(([{ Term }, { api, listen }]) => {
      // The reply held back until the session's first output has been delivered.
      const spawn = api.ptySpawn;
      api.ptySpawn = async (...args) => {
        const id = await spawn(...args);
        await new Promise((resolve) => listen('pty:data', (payload) => payload.id === id && resolve()));
        return id;
      };
      const host = document.createElement('div');
      document.body.append(host);
      const term = new Term({ cwd: '/', program: '/bin/sh', args: ['-c', 'printf early-output'], host, onExit: () => {} });
      let text = '';
      const write = term.write.bind(term);
      term.write = (bytes, parsed) => {
        text += new TextDecoder().decode(bytes);
        write(bytes, parsed);
        // The shell that stays open after the program prompts last.
        if (/[#$] $/.test(text)) done(text);
      };
      term.start().catch((error) => done(String(error)));
    }, (error) => done(String(error)));`);
  assert.match(written, /^early-output/);
});
