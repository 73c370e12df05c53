// The page shell end to end: boot, active project, shortcuts, gutters, error
// hooks, project removal and the two themes, in the real window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, CTRL, SHIFT } from './driver.mjs';

const REMOVE_TEXT = 'The folder stays on disk. Open terminals and agent sessions for it are stopped.';

// A temporary HOME for one test; the windows started on it close before it goes.
const running = new Map();
function makeHome(t) {
  const home = realpathSync(mkdtempSync(join(tmpdir(), 'lumra-page-e2e-')));
  running.set(home, []);
  t.after(async () => {
    for (const app of running.get(home)) await app.close();
    running.delete(home);
    rmSync(home, { recursive: true, force: true });
  });
  return home;
}
const dataDir = (home) => join(home, '.local/share/dev.lumra.ide');
const settingsFile = (home) => join(dataDir(home), 'settings.json');

function seedSettings(home, record) {
  mkdirSync(dataDir(home), { recursive: true });
  writeFileSync(settingsFile(home), JSON.stringify(record));
}
const readSettings = (home) => JSON.parse(readFileSync(settingsFile(home), 'utf8'));

function makeFolder(home, name) {
  const path = join(home, name);
  mkdirSync(path, { recursive: true });
  writeFileSync(join(path, 'README.md'), `# ${name}\n`);
  return path;
}

// Starts the window on `home` and waits for the boot's own log line. Its own
// XDG_DATA_HOME keeps an inherited one from pointing at someone else's settings.
async function start(home) {
  const app = await launch({ home, env: { XDG_DATA_HOME: join(home, '.local/share') } });
  running.get(home).push(app);
  await app.waitFor(() => /\[ui:info\] booted project=/.test(app.stderr()), {
    timeout: 60000, message: 'the boot log line',
  });
  return app;
}

// Closes a window before its test ends (a second close would wait forever).
async function stop(home, app) {
  running.set(home, running.get(home).filter((a) => a !== app));
  await app.close();
}

const shown = (app, css) => app.execute(
  `const n = document.querySelector(arguments[0]); return !!n && !n.hidden && n.getClientRects().length > 0;`, css);
const activePanels = (app) => app.execute(`return {
  button: document.querySelector('.activity-btn.active')?.dataset.panel ?? null,
  panel: [...document.querySelectorAll('#sidebar .panel.active')].map((p) => p.dataset.panel).join(','),
  collapsed: document.getElementById('sidebar').classList.contains('collapsed'),
  gutterHidden: document.getElementById('gutter-sidebar').hidden,
}`);
const titles = (app) => app.execute(`return {
  document: document.title,
  project: document.getElementById('title-project').textContent,
  quickOpen: document.getElementById('quick-open-label').textContent,
}`);

// Real key presses through the input source: the modifiers go down first.
async function chord(app, ...keys) {
  const down = keys.map((value) => ({ type: 'keyDown', value }));
  const up = [...keys].reverse().map((value) => ({ type: 'keyUp', value }));
  await app.actions([{ type: 'key', id: 'keyboard', actions: [...down, ...up] }]);
}

// Moves the pointer onto a row's button (it shows only while the row is
// hovered) and clicks it there, as a hand would.
async function hoverAndClick(app, css, index) {
  const [x, y] = await app.execute(`const r = document.querySelectorAll(arguments[0])[arguments[1]].getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]`, css, index);
  await app.actions([{
    type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
    actions: [
      { type: 'pointerMove', duration: 0, origin: 'viewport', x: x - 60, y },
      { type: 'pointerMove', duration: 100, origin: 'viewport', x, y },
      { type: 'pointerDown', button: 0 },
      { type: 'pointerUp', button: 0 },
    ],
  }]);
}

async function dragGutter(app, css, toX) {
  const gutter = await app.find(css);
  const origin = { 'element-6066-11e4-a52e-4f735466cecf': gutter.id };
  await app.actions([{
    type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
    actions: [
      { type: 'pointerMove', duration: 0, origin, x: 0, y: 0 },
      { type: 'pointerDown', button: 0 },
      { type: 'pointerMove', duration: 100, origin: 'viewport', x: Math.round((toX + 200) / 2), y: 300 },
      { type: 'pointerMove', duration: 100, origin: 'viewport', x: toX, y: 300 },
      { type: 'pointerUp', button: 0 },
    ],
  }]);
}

const sidebarWidth = (app) => app.execute(`return {
  property: document.documentElement.style.getPropertyValue('--sidebar'),
  width: document.getElementById('sidebar').getBoundingClientRect().width,
}`);

test('a fresh HOME boots into the Projects panel and logs that no project is open', async (t) => {
  const app = await start(makeHome(t));
  assert.match(app.stderr(), /^\[ui:info\] booted project=null providers=[^\n]*$/m);
  assert.deepEqual(await activePanels(app), { button: 'projects', panel: 'projects', collapsed: false, gutterHidden: false });
  assert.equal(await shown(app, '#projects-empty'), true);
  assert.equal(await app.text(await app.find('#projects-empty')),
    'Open a folder to start. You can also drop a folder onto this window.');
  assert.deepEqual(await titles(app), { document: 'Lumra IDE', project: 'Lumra IDE', quickOpen: 'Search files' });
  assert.equal(await app.execute('return document.body.dataset.os'), 'linux');
  assert.equal(await shown(app, '#welcome'), true);
  assert.doesNotMatch(app.stderr(), /\[ui:error\]/);
});

test('the stored active project boots as active; a stale one falls back to the first listed', async (t) => {
  const home = makeHome(t);
  const alpha = makeFolder(home, 'alpha');
  const beta = makeFolder(home, 'beta');
  const cases = [
    { active: beta, expect: { path: beta, name: 'Beta Site' } },
    { active: join(home, 'gone'), expect: { path: alpha, name: 'alpha' } },
  ];
  for (const { active, expect } of cases) {
    seedSettings(home, {
      projects: [{ path: alpha, name: 'alpha' }, { path: beta, name: 'Beta Site' }],
      active_project: active,
    });
    const app = await start(home);
    assert.ok(app.stderr().includes(`[ui:info] booted project=${expect.path} providers=`), app.stderr());
    assert.deepEqual(await titles(app), {
      document: `${expect.name} · Lumra IDE`, project: expect.name, quickOpen: `Search ${expect.name}`,
    });
    assert.deepEqual(await activePanels(app), { button: 'files', panel: 'files', collapsed: false, gutterHidden: false });
    const rows = await app.execute(`return [...document.querySelectorAll('#projects-list .project-row')]
      .map((r) => [r.querySelector('.project-name').textContent, r.classList.contains('active')])`);
    assert.deepEqual(rows, [['alpha', expect.path === alpha], ['Beta Site', expect.path === beta]]);
    assert.equal(await shown(app, '#projects-empty'), false);
    await stop(home, app);
  }
});

test('the shortcuts switch panels, toggle the sidebar, the terminal and the AI dock', async (t) => {
  const home = makeHome(t);
  const alpha = makeFolder(home, 'alpha');
  seedSettings(home, { projects: [{ path: alpha, name: 'alpha' }], active_project: alpha });
  const app = await start(home);
  const open = { collapsed: false, gutterHidden: false };
  const panel = (name) => ({ button: name, panel: name, ...open });

  await chord(app, CTRL, '1');
  assert.deepEqual(await activePanels(app), panel('projects'));
  await chord(app, CTRL, '3');
  assert.deepEqual(await activePanels(app), panel('git'));
  await chord(app, CTRL, '2');
  assert.deepEqual(await activePanels(app), panel('files'));

  await chord(app, CTRL, 'b');
  assert.deepEqual(await activePanels(app), { button: 'files', panel: 'files', collapsed: true, gutterHidden: true });
  assert.equal(await shown(app, '#sidebar'), false);
  await chord(app, CTRL, 'b');
  assert.deepEqual(await activePanels(app), panel('files'));
  // Showing a panel opens a collapsed sidebar again.
  await chord(app, CTRL, 'b');
  await chord(app, CTRL, SHIFT, 'f');
  assert.deepEqual(await activePanels(app), panel('search'));
  await app.waitFor(() => app.execute(`return document.activeElement?.id === 'search-input'`), { message: 'search focus' });
  await chord(app, CTRL, '2');
  await chord(app, CTRL, SHIFT, 'h');
  assert.deepEqual(await activePanels(app), panel('search'));
  await app.waitFor(() => app.execute(`return document.activeElement?.id === 'replace-input'`), { message: 'replace focus' });

  // A key that matches nothing, and one without the modifier, pass on to the field.
  const field = await app.find('#replace-input');
  await app.execute(`document.getElementById('replace-input').value = ''`);
  await app.keys(field, 'bj');
  assert.equal(await app.execute(`return document.getElementById('replace-input').value`), 'bj');
  assert.deepEqual(await activePanels(app), panel('search'));

  assert.equal(await shown(app, '#terminal-panel'), false);
  await chord(app, CTRL, 'j');
  assert.equal(await shown(app, '#terminal-panel'), true);
  assert.equal(await shown(app, '#gutter-terminal'), true);
  await chord(app, CTRL, '`');
  assert.equal(await shown(app, '#terminal-panel'), false);

  const dock = () => app.execute(`return [document.getElementById('ai-dock').classList.contains('collapsed'),
    document.getElementById('btn-toggle-ai').classList.contains('active')]`);
  assert.deepEqual(await dock(), [false, true]);
  await chord(app, CTRL, SHIFT, 'a');
  assert.deepEqual(await dock(), [true, false]);
  await chord(app, CTRL, SHIFT, 'a');
  assert.deepEqual(await dock(), [false, true]);

  await chord(app, CTRL, ',');
  await app.waitFor(() => shown(app, '#overlay .settings-modal'), { message: 'the settings dialog' });
  await chord(app, '\uE00C');
  await app.waitFor(async () => !(await shown(app, '#overlay')), { message: 'the dialog to close' });
});

test('a gutter drag clamps, saves one whole-pixel size, and the size survives a restart', async (t) => {
  const home = makeHome(t);
  const app = await start(home);
  assert.equal((await sidebarWidth(app)).width, 280);

  // The activity bar is 48 pixels wide: the sidebar ends where the pointer is.
  for (const [toX, width] of [[1200, 600], [60, 180], [48 + 333, 333]]) {
    await dragGutter(app, '#gutter-sidebar', toX);
    assert.deepEqual(await sidebarWidth(app), { property: `${width}px`, width });
    await app.waitFor(() => existsSync(settingsFile(home)) && readSettings(home).sidebar_width === width, {
      message: `sidebar_width ${width} in settings.json`,
    });
    assert.equal(await app.execute(`return document.getElementById('gutter-sidebar').classList.contains('dragging')`), false);
  }
  await stop(home, app);

  const again = await start(home);
  assert.deepEqual(await sidebarWidth(again), { property: '333px', width: 333 });
  assert.equal(readSettings(home).sidebar_width, 333);
});

test('an uncaught error becomes an "Error: " toast and an error log line', async (t) => {
  const app = await start(makeHome(t));
  await app.execute(`setTimeout(() => { throw new Error('gutter-fell-off'); }, 0);`);
  const toast = await app.waitFor(() => app.execute(
    `return [...document.querySelectorAll('#toasts .toast.error')].map((n) => n.textContent)
       .find((text) => text.includes('gutter-fell-off')) ?? null`), { message: 'the error toast' });
  assert.match(toast, /^Error: /);
  await app.waitFor(() => /^\[ui:error\] [^\n]*gutter-fell-off[^\n]* @ [^\n]*:\d+$/m.test(app.stderr()), {
    message: `an [ui:error] line in ${app.stderr()}`,
  });
});

test('a throwing bus subscriber is reported and the rest still run; a cancelled promise stays silent', async (t) => {
  const app = await start(makeHome(t));
  const ran = await app.executeAsync(`const done = arguments[0];
    import('./js/state.js').then(({ on, emit }) => {
      const seen = [];
      const offs = [on('projects', () => { throw new Error('subscriber-fell-over'); }), on('projects', (d) => seen.push(d))];
      emit('projects', 7);
      offs.forEach((off) => off());
      const canceled = new Error('Canceled');
      canceled.name = 'Canceled';
      Promise.reject(canceled);
      // An ordinary rejection right after it: its report marks the point by which
      // the cancelled one would have been reported too.
      Promise.reject(new Error('after-the-cancelled-one'));
      done(seen);
    }, (e) => done(String(e)));`);
  assert.deepEqual(ran, [7]);
  await app.waitFor(() => app.execute(`return [...document.querySelectorAll('#toasts .toast.error')]
    .some((n) => /^Error: .*subscriber-fell-over/.test(n.textContent))`), { message: 'the subscriber error toast' });
  await app.waitFor(() => /^\[ui:error\] [^\n]*subscriber-fell-over/m.test(app.stderr()), {
    message: `an [ui:error] line in ${app.stderr()}`,
  });
  await app.waitFor(() => /^\[ui:error\] [^\n]*after-the-cancelled-one/m.test(app.stderr()), {
    message: `the rejection after the cancelled one in ${app.stderr()}`,
  });
  assert.doesNotMatch(app.stderr(), /Canceled/);
  assert.equal(await app.execute(`return [...document.querySelectorAll('#toasts .toast')]
    .filter((n) => n.textContent.includes('Canceled')).length`), 0);
});

test('removing a project asks first; confirming takes it off the list and out of the settings', async (t) => {
  const home = makeHome(t);
  const alpha = makeFolder(home, 'alpha');
  const beta = makeFolder(home, 'beta');
  seedSettings(home, {
    projects: [{ path: alpha, name: 'alpha' }, { path: beta, name: 'Beta Site' }],
    active_project: alpha,
  });
  const app = await start(home);
  await chord(app, CTRL, '1');

  const dialog = () => app.execute(`const o = document.getElementById('overlay');
    if (o.hidden || !o.querySelector('.modal')) return null;
    return {
      title: o.querySelector('.modal-title')?.textContent,
      text: o.querySelector('.modal-body')?.textContent,
      buttons: [...o.querySelectorAll('.modal-footer button')].map((b) => b.textContent),
      focused: document.activeElement?.closest('.modal-footer') ? document.activeElement.textContent : null,
    }`);
  const askToRemove = async (name) => {
    const names = await app.execute(`return [...document.querySelectorAll('#projects-list .project-name')].map((n) => n.textContent)`);
    await hoverAndClick(app, '#projects-list .project-remove', names.indexOf(name));
    return app.waitFor(async () => {
      const d = await dialog();
      return d && d.focused ? d : null;
    }, { message: 'the removal question' });
  };
  const footerButton = async (label) => {
    const buttons = await app.findAll('#overlay .modal-footer button');
    for (const b of buttons) if ((await app.text(b)) === label) return b;
    throw new Error(`no ${label} button`);
  };
  const listed = () => app.execute(`return [...document.querySelectorAll('#projects-list .project-name')].map((n) => n.textContent)`);

  assert.deepEqual(await askToRemove('Beta Site'), {
    title: 'Remove Beta Site from the list?', text: REMOVE_TEXT, buttons: ['Cancel', 'Remove'], focused: 'Remove',
  });
  await app.click(await footerButton('Cancel'));
  await app.waitFor(async () => !(await dialog()), { message: 'the dialog to close' });
  assert.deepEqual(await listed(), ['alpha', 'Beta Site']);

  // Removing the project that is not active leaves the active one alone.
  await askToRemove('Beta Site');
  await app.click(await footerButton('Remove'));
  await app.waitFor(async () => (await listed()).join() === 'alpha', { message: 'Beta Site off the list' });
  await app.waitFor(() => readSettings(home).projects.length === 1, { message: 'Beta Site out of settings.json' });
  assert.deepEqual(readSettings(home).projects, [{ path: alpha, name: 'alpha' }]);
  assert.equal(readSettings(home).active_project, alpha);
  assert.equal((await titles(app)).document, 'alpha · Lumra IDE');

  // Removing the only, active project brings the titles back.
  assert.equal((await askToRemove('alpha')).title, 'Remove alpha from the list?');
  await app.click(await footerButton('Remove'));
  await app.waitFor(async () => (await listed()).length === 0, { message: 'alpha off the list' });
  await app.waitFor(() => readSettings(home).projects.length === 0, { message: 'alpha out of settings.json' });
  assert.equal(readSettings(home).active_project, null);
  assert.deepEqual(await titles(app), { document: 'Lumra IDE', project: 'Lumra IDE', quickOpen: 'Search files' });
  assert.equal(await shown(app, '#projects-empty'), true);
  assert.equal(existsSync(alpha) && existsSync(beta), true, 'a removed project folder left the disk');
});

// The regions of the window and the colours of each theme; the screenshots go
// to LUMRA_E2E_SHOTS (a folder) when it is set.
const THEMES = {
  dark: { bg: 'rgb(18, 18, 20)', panel: 'rgb(24, 24, 27)', text: 'rgb(228, 228, 231)' },
  light: { bg: 'rgb(246, 246, 248)', panel: 'rgb(255, 255, 255)', text: 'rgb(27, 27, 32)' },
};
for (const [theme, colours] of Object.entries(THEMES)) {
  test(`the ${theme} theme lays out the title bar, activity bar, sidebar, editor area and status bar`, async (t) => {
    const home = makeHome(t);
    seedSettings(home, { theme });
    const app = await start(home);
    const look = await app.execute(`
      const box = (id) => { const r = document.getElementById(id).getBoundingClientRect();
        return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; };
      const bg = (id) => getComputedStyle(document.getElementById(id)).backgroundColor;
      return {
        theme: document.body.dataset.theme, titlePadding: getComputedStyle(document.getElementById('titlebar')).paddingLeft,
        width: innerWidth, height: innerHeight,
        titlebar: box('titlebar'), activity: box('activity-bar'), sidebar: box('sidebar'),
        editor: box('editor-area'), ai: box('ai-dock'), status: box('statusbar'),
        colours: { bg: bg('titlebar'), panel: bg('sidebar'), status: bg('statusbar'),
          text: getComputedStyle(document.body).color },
      };`);
    const { width: w, height: h } = look;
    assert.equal(look.theme, theme);
    assert.deepEqual(look.titlebar, [0, 0, w, 40]);
    assert.deepEqual(look.activity, [0, 40, 48, h - 64]);
    assert.deepEqual(look.sidebar, [48, 40, 280, h - 64]);
    assert.deepEqual(look.status, [0, h - 24, w, 24]);
    assert.deepEqual(look.ai, [w - 460, 40, 460, h - 64]);
    assert.equal(look.editor[0], 48 + 280);
    assert.equal(look.editor[1], 40 + 36);
    assert.equal(look.editor[2], w - 48 - 280 - 460);
    assert.deepEqual(look.colours, { bg: colours.bg, panel: colours.panel, status: colours.panel, text: colours.text });
    assert.equal(look.titlePadding, '12px');
    if (process.env.LUMRA_E2E_SHOTS) {
      // The view's snapshot can trail the document by a frame or two.
      await app.executeAsync('requestAnimationFrame(() => requestAnimationFrame(() => arguments[0]()))');
      writeFileSync(join(process.env.LUMRA_E2E_SHOTS, `lumra-${theme}.png`), await app.screenshot());
    }
  });
}
