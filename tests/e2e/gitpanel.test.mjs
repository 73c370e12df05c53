// The source-control panel in the real window against real repositories in a temporary HOME:
// creating a repository and committing, the staging boxes, discarding, the branch menu, fetch,
// the badge for many changes, and nested repositories left out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch } from './driver.mjs';

const dataDir = (home) => join(home, '.local/share/dev.lumra.ide');

// A HOME whose git knows the user and names the first branch main, and a project folder in it.
function makeHome(t) {
  const home = realpathSync(mkdtempSync(join(tmpdir(), 'lumra-git-e2e-')));
  t.after(() => rmSync(home, { recursive: true, force: true }));
  writeFileSync(join(home, '.gitconfig'), '[user]\n\tname = Test\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n');
  return home;
}

function git(home, cwd, ...args) {
  return execFileSync('git', args, {
    cwd, encoding: 'utf8', env: { ...process.env, HOME: home, GIT_CONFIG_NOSYSTEM: '1' }, stdio: ['ignore', 'pipe', 'pipe'],
  }).trim();
}

function makeRepository(home, name, files = { 'a.txt': 'one\n' }) {
  const path = join(home, name);
  mkdirSync(path, { recursive: true });
  git(home, path, 'init', '-q');
  for (const [file, text] of Object.entries(files)) writeFileSync(join(path, file), text);
  git(home, path, 'add', '-A');
  git(home, path, 'commit', '-qm', 'First');
  return path;
}

// Starts the window with `project` active and the source-control panel shown.
async function start(t, home, project) {
  mkdirSync(dataDir(home), { recursive: true });
  writeFileSync(join(dataDir(home), 'settings.json'), JSON.stringify({
    projects: [{ path: project, name: 'proj' }], active_project: project,
  }));
  const app = await launch({ home, env: { XDG_DATA_HOME: join(home, '.local/share'), GIT_CONFIG_NOSYSTEM: '1' } });
  t.after(() => app.close());
  await app.waitFor(() => /\[ui:info\] booted project=/.test(app.stderr()), { timeout: 60000, message: 'the boot' });
  await app.click(await app.find('.activity-btn[data-panel="git"]'));
  return app;
}

const toasts = (app) => app.execute(`return [...document.querySelectorAll('#toasts .toast')].map((t) => t.textContent)`);
const waitToast = (app, text) => app.waitFor(async () => (await toasts(app)).includes(text), { message: `the toast "${text}"` });
const rows = (app) => app.execute(`return [...document.querySelectorAll('#git-panel .git-row')].map((row) => ({
  path: row.title,
  letter: row.querySelector('.letter').textContent,
  checked: row.querySelector('input').checked,
  indeterminate: row.querySelector('input').indeterminate,
}))`);
const rowOf = async (app, path) => (await rows(app)).find((row) => row.path === path);
const waitRow = (app, path, check = () => true, message = path) =>
  app.waitFor(async () => { const row = await rowOf(app, path); return row && check(row); }, { message });

// The row's action buttons show only while the pointer is over the row.
async function clickRowAction(app, path, title) {
  const rowCss = `#git-panel .git-row[title="${path}"]`;
  const row = await app.find(rowCss);
  await app.actions([{
    type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
    actions: [{ type: 'pointerMove', duration: 0, origin: { 'element-6066-11e4-a52e-4f735466cecf': row.id }, x: 0, y: 0 }],
  }]);
  await app.click(await app.find(`${rowCss} button[title="${title}"]`));
}

test('"Initialize repository" in a plain folder, then "Select all and commit"', async (t) => {
  const home = makeHome(t);
  const project = join(home, 'proj');
  mkdirSync(join(project, 'src'), { recursive: true });
  writeFileSync(join(project, 'README.md'), '# proj\n');
  writeFileSync(join(project, 'src/app.js'), 'export {};\n');
  const app = await start(t, home, project);

  await app.waitFor(async () => (await app.text(await app.find('#git-panel'))).includes('This folder is not a git repository.'),
    { message: 'the not-a-repository text' });
  assert.equal(await app.text(await app.find('#status-branch')), 'No repository');
  await app.clickText('#git-panel button', 'Initialize repository');
  await waitToast(app, 'Repository initialized.');
  assert.ok(existsSync(join(project, '.git')));
  await waitRow(app, 'src/app.js');
  assert.deepEqual((await rows(app)).map((row) => [row.path, row.letter, row.checked]), [
    ['README.md', 'U', false], ['src/app.js', 'U', false],
  ]);

  await app.keys(await app.find('#git-panel textarea'), 'Start the project');
  await app.click(await app.find('#git-panel button[title="More ways to commit"]'));
  await app.clickText('#context-menu .menu-item', 'Select all and commit');
  const summary = await app.waitFor(async () => (await toasts(app)).find((text) => text.startsWith('Committed ')),
    { message: 'the commit toast' });
  assert.equal(summary, `Committed ${git(home, project, 'log', '-1', '--format=%h %s')}`);
  assert.match(summary, /^Committed [0-9a-f]{7,} Start the project$/);
  await app.waitFor(async () => (await app.text(await app.find('#git-panel'))).includes('No changes.'), { message: '"No changes."' });
  assert.equal(await app.execute(`return document.querySelector('#git-panel textarea').value`), '');
  assert.equal(await app.text(await app.find('#status-branch')), 'main');
});

test('staged then edited shows the indeterminate box; a staged new file is deleted by discarding', async (t) => {
  const home = makeHome(t);
  const project = makeRepository(home, 'proj');
  const app = await start(t, home, project);
  await app.waitFor(async () => (await app.text(await app.find('#git-panel'))).includes('No changes.'), { message: '"No changes."' });

  // A change on disk reaches the panel through the watcher, the index through git's own folder.
  writeFileSync(join(project, 'a.txt'), 'one\ntwo\n');
  await waitRow(app, 'a.txt', (row) => row.letter === 'M' && !row.checked, 'a.txt modified');
  git(home, project, 'add', 'a.txt');
  await waitRow(app, 'a.txt', (row) => row.checked, 'a.txt staged');
  writeFileSync(join(project, 'a.txt'), 'one\ntwo\nthree\n');
  await waitRow(app, 'a.txt', (row) => row.indeterminate && !row.checked, 'the indeterminate box');
  // The box toggles itself at once; git's answer comes with the next status.
  await app.click(await app.find('#git-panel .git-row[title="a.txt"] input'));
  await app.waitFor(() => git(home, project, 'diff', '--name-only') === '', { message: 'a.txt staged whole' });
  await waitRow(app, 'a.txt', (row) => row.checked && !row.indeterminate, 'a.txt checked');

  writeFileSync(join(project, 'new.txt'), 'new\n');
  git(home, project, 'add', 'new.txt');
  await waitRow(app, 'new.txt', (row) => row.letter === 'A');
  await clickRowAction(app, 'new.txt', 'Discard changes');
  await app.waitFor(async () => (await app.text(await app.find('#overlay'))).includes('Discard changes to new.txt?'), { message: 'the discard question' });
  await app.clickText('#overlay button', 'Discard');
  await app.waitFor(async () => !existsSync(join(project, 'new.txt')) && !(await rowOf(app, 'new.txt')), { message: 'new.txt deleted' });
  assert.equal(git(home, project, 'status', '--porcelain', '--', 'new.txt'), '');

  // The watcher ignores build/: only window focus and a rename in the tree can bring these in.
  mkdirSync(join(project, 'build'));
  writeFileSync(join(project, 'build/focus.txt'), 'x\n');
  await app.execute(`window.dispatchEvent(new Event('focus'))`);
  await waitRow(app, 'build/focus.txt');
  writeFileSync(join(project, 'build/renamed.txt'), 'x\n');
  await app.executeAsync(`const done = arguments[arguments.length - 1];
    import(new URL('js/state.js', document.baseURI).href).then(({ emit }) => done(emit('fs-renamed', { from: '/x', to: '/y' })));`);
  await waitRow(app, 'build/renamed.txt');
});

test('the branch menu checks out origin/feature as feature; a fetch with nothing new says "Fetched."', async (t) => {
  const home = makeHome(t);
  const remote = join(home, 'remote.git');
  git(home, home, 'init', '-q', '--bare', remote);
  const seed = makeRepository(home, 'seed');
  git(home, seed, 'remote', 'add', 'origin', remote);
  git(home, seed, 'push', '-q', 'origin', 'main');
  git(home, seed, 'push', '-q', 'origin', 'main:feature');
  git(home, home, 'clone', '-q', remote, join(home, 'proj'));
  const project = join(home, 'proj');
  const app = await start(t, home, project);

  await app.waitFor(async () => (await app.text(await app.find('#status-branch'))) === 'main', { message: 'branch main' });
  await app.click(await app.find('#git-panel .git-branch-btn'));
  await app.clickText('#context-menu .menu-label', 'origin/feature');
  await app.waitFor(async () => (await app.text(await app.find('#status-branch'))) === 'feature', { message: 'branch feature' });
  assert.equal(git(home, project, 'rev-parse', '--abbrev-ref', 'feature@{u}'), 'origin/feature');

  await app.click(await app.find('#git-panel button[title="Fetch"]'));
  await waitToast(app, 'Fetched.');
});

test('120 changes show "99+"; a nested repository stays out of the list, the badge and the tree', async (t) => {
  const home = makeHome(t);
  const project = makeRepository(home, 'proj');
  for (let i = 0; i < 120; i++) writeFileSync(join(project, `f${String(i).padStart(3, '0')}.txt`), `${i}\n`);
  makeRepository(home, 'proj/inner', { 'inside.txt': 'in\n' });
  writeFileSync(join(project, 'inner/inside.txt'), 'changed\n');
  const app = await start(t, home, project);

  await app.waitFor(async () => (await rows(app)).length === 120, { message: '120 rows' });
  assert.equal(await rowOf(app, 'inner'), undefined);
  assert.equal(await app.text(await app.find('#git-badge')), '99+');
  assert.equal(await app.execute(`return document.querySelector('.git-staged-count').textContent`), '0/120');

  await app.click(await app.find('.activity-btn[data-panel="projects"]'));
  assert.equal(await app.text(await app.find('.project-row .project-changes')), '99+');

  await app.click(await app.find('.activity-btn[data-panel="files"]'));
  const marks = (path) => app.execute(`const row = document.querySelector('.tree-row[data-path="' + arguments[0] + '"]');
    return row && { classes: [...row.classList].filter((c) => c.startsWith('git-')), mark: row.querySelector('.tree-status')?.textContent ?? null }`, path);
  await app.waitFor(() => marks(join(project, 'f000.txt')), { message: 'the tree' });
  assert.deepEqual(await marks(join(project, 'f000.txt')), { classes: ['git-U'], mark: 'U' });
  assert.deepEqual(await marks(join(project, 'inner')), { classes: [], mark: null });
});
