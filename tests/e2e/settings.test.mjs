// The settings dialog in the real window: the shortcut, a number field reaching the file and
// the editor, and a theme choice that applies at once and survives a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, CTRL } from './driver.mjs';

const TAB = '\uE004';

const dataDir = (home) => join(home, '.local/share/dev.lumra.ide');
const settingsFile = (home) => join(dataDir(home), 'settings.json');
const stored = (home) => (existsSync(settingsFile(home)) ? JSON.parse(readFileSync(settingsFile(home), 'utf8')) : {});

// Starts the window on `home` (its own XDG_DATA_HOME, so an inherited one cannot point elsewhere)
// and waits for the boot's log line.
async function start(home) {
  const app = await launch({ home, env: { XDG_DATA_HOME: join(home, '.local/share') } });
  try {
    await app.waitFor(() => /\[ui:info\] booted project=/.test(app.stderr()), { timeout: 60000, message: 'the boot' });
  } catch (error) {
    await app.close();
    throw error;
  }
  return app;
}

function freshHome(t, settings) {
  const home = realpathSync(mkdtempSync(join(tmpdir(), 'lumra-settings-e2e-')));
  t.after(() => rmSync(home, { recursive: true, force: true }));
  mkdirSync(dataDir(home), { recursive: true });
  writeFileSync(settingsFile(home), JSON.stringify(settings));
  return home;
}

async function chord(app, ...keys) {
  const down = keys.map((value) => ({ type: 'keyDown', value }));
  const up = [...keys].reverse().map((value) => ({ type: 'keyUp', value }));
  await app.actions([{ type: 'key', id: 'keyboard', actions: [...down, ...up] }]);
}

const dialog = (app) => app.execute(`return {
  count: document.querySelectorAll('#overlay .settings-modal').length,
  tab: [...document.querySelectorAll('.settings-tab.active')].map((t) => t.dataset.page).join(','),
  page: [...document.querySelectorAll('.settings-page.active')].map((p) => p.dataset.page).join(','),
}`);

async function openWithShortcut(app) {
  await chord(app, CTRL, ',');
  await app.waitFor(async () => (await dialog(app)).count === 1, { message: 'the settings dialog' });
}

test('Ctrl+, opens General; a font size typed as 12.5 reaches the file and the editor as 13', async (t) => {
  const home = freshHome(t, { font_size: 16 });
  const app = await start(home);
  t.after(() => app.close());
  // The page's own module instance, for the editor that it made.
  const editorFont = () => app.executeAsync(`const done = arguments[arguments.length - 1];
    import(new URL('js/state.js', document.baseURI).href).then(({ state }) => {
      const editor = state.monaco.editor.getEditors()[0];
      done(editor.getOption(state.monaco.editor.EditorOption.fontSize));
    }, (error) => done(String(error)));`);
  assert.equal(await editorFont(), 16);

  await openWithShortcut(app);
  assert.deepEqual(await dialog(app), { count: 1, tab: 'general', page: 'general' });
  const font = await app.find('.settings-page.active input[type=number][min="9"]');
  await app.click(font);
  await chord(app, CTRL, 'a');
  await app.keys(font, `12.5${TAB}`);
  await app.waitFor(() => stored(home).font_size === 13, { message: 'font_size 13 in settings.json' });
  assert.equal(await editorFont(), 13);

  // From the Providers page the shortcut opens a fresh dialog on General.
  await app.click(await app.find('.settings-tab[data-page="providers"]'));
  assert.equal((await dialog(app)).page, 'providers');
  await openWithShortcut(app);
  assert.deepEqual(await dialog(app), { count: 1, tab: 'general', page: 'general' });
});

test('the theme choice "light" applies at once and survives a restart', async (t) => {
  const home = freshHome(t, { theme: 'dark' });
  const theme = (a) => a.execute('return document.body.dataset.theme');
  const app = await start(home);
  try {
    assert.equal(await theme(app), 'dark');
    await openWithShortcut(app);
    await app.click(await app.find('.settings-page.active select option[value="light"]'));
    await app.waitFor(async () => (await theme(app)) === 'light', { message: 'the light theme' });
    await app.waitFor(() => stored(home).theme === 'light', { message: 'theme "light" in settings.json' });
  } finally {
    await app.close();
  }

  const again = await start(home);
  t.after(() => again.close());
  assert.equal(await theme(again), 'light');
  await openWithShortcut(again);
  assert.equal(await again.execute(`return document.querySelector('.settings-page.active select').value`), 'light');
});
