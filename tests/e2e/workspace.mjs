// A real window on a temporary HOME with project folders of the test's own, and the page
// operations the file tests need.
//
//   const ws = await openWorkspace({ alpha: { 'a.txt': 'x\n', 'src/b.js': '' } });
//   ws.path('alpha', 'a.txt')          // absolute path of a project file
//   await ws.clickRow(ws.path('alpha', 'a.txt'))   // real clicks on tree rows
//   await ws.page('editor', 'openDiff', {...})      // any export of a page module
//   await ws.close()
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { launch } from './driver.mjs';

export { CTRL } from './driver.mjs';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// The handle app.click takes, from an element reference that a script gave back (or null).
export const handle = (ref) => ref && { id: ref[ELEMENT] };

export function writeTree(root, files) {
  for (const [rel, content] of Object.entries(files)) {
    const path = join(root, rel);
    mkdirSync(dirname(path), { recursive: true });
    if (rel.endsWith('/')) mkdirSync(path, { recursive: true });
    else writeFileSync(path, content);
  }
}

// The first project is the active one.
export async function openWorkspace(projects) {
  const home = realpathSync(mkdtempSync(join(tmpdir(), 'lumra-files-e2e-')));
  const path = (name, rel = '') => (rel ? join(home, name, rel) : join(home, name));
  for (const [name, files] of Object.entries(projects)) {
    mkdirSync(path(name), { recursive: true });
    writeTree(path(name), files);
  }
  const data = join(home, '.local/share/dev.lumra.ide');
  mkdirSync(data, { recursive: true });
  const names = Object.keys(projects);
  writeFileSync(join(data, 'settings.json'), JSON.stringify({
    projects: names.map((name) => ({ path: path(name), name })),
    active_project: path(names[0]),
  }));
  let app;
  try {
    app = await launch({ home, env: { XDG_DATA_HOME: join(home, '.local/share') } });
    await app.waitFor(() => /\[ui:info\] booted project=/.test(app.stderr()), { timeout: 60000, message: 'the boot log line' });
  } catch (error) {
    await app?.close();
    rmSync(home, { recursive: true, force: true });
    throw error;
  }
  const ws = {
    app,
    home,
    path,
    // Runs an export of a page module with JSON arguments and gives its JSON result.
    page: (module, name, ...args) => app.executeAsync(`const done = arguments[arguments.length - 1];
      import('./js/' + arguments[0] + '.js').then((m) => m[arguments[1]](...arguments[2]))
        .then((value) => done({ value: value === undefined ? null : JSON.parse(JSON.stringify(value, (k, v) => (k === 'model' || k === 'original' || k === 'modified' ? undefined : v))) }),
          (error) => done({ error: String(error) }))`, module, name, args).then((r) => {
      if (r.error) throw new Error(r.error);
      return r.value;
    }),
    // Switches to a project through the projects panel, as a user would.
    async switchTo(name) {
      await app.click(await app.find('.activity-btn[data-panel="projects"]'));
      const row = await app.execute(`return [...document.querySelectorAll('.project-row')].find((r) => r.title === arguments[0])`, path(name));
      await app.click(handle(row));
      await app.waitFor(() => app.execute('return document.getElementById("files-title").textContent === arguments[0]', name), {
        message: `the tree of ${name}`,
      });
    },
    // A row that a redraw replaced between the script and its reply is stale: not there yet.
    row: (abs) => app.execute(`return [...document.querySelectorAll('#file-tree .tree-row')].find((r) => r.dataset.path === arguments[0]) ?? null`, abs)
      .catch((error) => {
        if (/stale element/.test(error.message)) return null;
        throw error;
      }),
    async clickRow(abs, times = 1) {
      await ws.clickAt(await ws.waitFor(() => ws.row(abs), `the tree row ${abs}`), times);
    },
    // Real pointer clicks on an element reference that a script gave back.
    async clickAt(element, times = 1) {
      const clicks = [];
      for (let i = 0; i < times; i++) clicks.push({ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 });
      await app.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
        { type: 'pointerMove', origin: element, x: 0, y: 0 }, ...clicks,
      ] }]);
    },
    activeTab: () => app.execute(`return document.querySelector('#editor-tabs .tab.active')?.title ?? null`),
    isOpen: (abs) => app.execute(`return [...document.querySelectorAll('#file-tree .tree-row.open')].some((r) => r.dataset.path === arguments[0])`, abs),
    // Clicks the file's folder open, then the file, again where a redraw of the tree (after a disk
    // change) swallowed a click.
    async openFromTree(abs) {
      const folder = dirname(abs);
      const clickIfDrawn = async (target) => {
        const row = await ws.row(target);
        if (row) await ws.clickAt(row);
        return !!row;
      };
      await ws.waitFor(async () => {
        try {
          if ((await ws.activeTab()) === abs) return true;
          if (!(await clickIfDrawn(abs)) && !(await ws.isOpen(folder))) await clickIfDrawn(folder);
        } catch (error) {
          // The row went in a redraw between finding and clicking it: try again.
          if (!/stale element/.test(error.message)) throw error;
        }
        return false;
      }, `the tab of ${abs}`);
    },
    // The active project's tabs as the strip draws them.
    tabs: () => app.execute(`return [...document.querySelectorAll('#editor-tabs .tab')].map((t) => ({
      name: t.querySelector('.tab-name').textContent, active: t.classList.contains('active'), dirty: t.classList.contains('dirty'),
    }))`),
    // The text of the shown code editor's model, or null.
    editorText: () => app.execute(`return window.monaco.editor.getEditors()[0].getModel()?.getValue() ?? null`),
    status: () => app.execute(`return document.getElementById('status-message').textContent`),
    async chord(...keys) {
      const down = keys.map((value) => ({ type: 'keyDown', value }));
      const up = [...keys].reverse().map((value) => ({ type: 'keyUp', value }));
      await app.actions([{ type: 'key', id: 'keyboard', actions: [...down, ...up] }]);
    },
    // Real key presses into whatever has the focus (element "send keys" confuses the editor's undo).
    type: (text) => app.actions([{ type: 'key', id: 'keyboard', actions: [...text].flatMap((value) => [
      { type: 'keyDown', value }, { type: 'keyUp', value }]) }]),
    toasts: () => app.execute(`return [...document.querySelectorAll('#toasts .toast')].map((t) => t.textContent)`),
    waitFor: (check, message, timeout = 15000) => app.waitFor(check, { message, timeout }),
    // Drops every tab of the active project without asking, so each test starts on the welcome block.
    closeAll: () => app.executeAsync(`const done = arguments[0];
      Promise.all([import('./js/state.js'), import('./js/editor.js')])
        .then(([{ state }, editor]) => editor.closeAllTabs(state.project)).then(() => done(true), (e) => done(String(e)))`),
    async close() {
      await app.close();
      rmSync(home, { recursive: true, force: true });
    },
  };
  return ws;
}
