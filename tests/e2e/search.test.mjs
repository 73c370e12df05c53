// The search panel in the real window: when typing searches, which run draws, the list, the hints,
// the replace's question, a replace into a dirty tab and a file that cannot be written.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, readFileSync } from 'node:fs';
import { ENTER, SHIFT, BACKSPACE } from './driver.mjs';
import { openWorkspace, handle, CTRL } from './workspace.mjs';

const ws = await openWorkspace({
  alpha: {
    'notes.md': 'a needle in a haystack\n',
    'src/app.js': 'const needle = 1;\n\n    let x = needle + 2;\n',
    'src/zeta.txt': 'haystack\n',
    'lots.txt': 'pine-a\n'.repeat(499) + 'pine-b\n',
    'swap/clean.txt': 'swap three\n',
    'swap/dirty.txt': 'swap one\nswap two\n',
    'swap/latin1.txt': Buffer.from('swap caf\xe9\n', 'latin1'),
    'locked/ok.txt': 'frozen\n',
    'locked/ro.txt': 'frozen\n',
  },
});
const file = (rel) => ws.path('alpha', rel);
const disk = (rel) => readFileSync(file(rel), 'utf8');
const { app } = ws;

// Root is not held back by file modes; the immutable attribute holds it too.
const asRoot = process.getuid() === 0;
function lock(path, on) {
  if (asRoot) execFileSync('chattr', [on ? '+i' : '-i', path]);
  else chmodSync(path, on ? 0o444 : 0o644);
}
after(async () => {
  try {
    lock(file('locked/ro.txt'), false);
  } finally {
    await ws.close();
  }
});

// The list as [kind, text] rows: a header shows its name, a hit row "line|text", a hint its text.
const drawn = () => app.execute(`return [...document.querySelectorAll('#search-results > *')].map((n) =>
  n.classList.contains('search-file') ? ['file', n.querySelector('.name').textContent]
    : n.classList.contains('search-hit') ? ['hit', n.querySelector('.ln').textContent + '|' + n.querySelector('.tx').textContent]
      : [n.className, n.textContent])`);
const focused = () => app.execute(`return document.activeElement?.id ?? null`);
const question = () => app.execute(`return document.querySelector('#overlay .modal-body')?.textContent ?? null`);
const dialogButton = (label) => app.execute(`return [...document.querySelectorAll('#overlay button')].find((b) => b.textContent === arguments[0]) ?? null`, label)
  .then(handle);

// Every search the panel sends and every Enter pressed in the search field, in the order they came,
// and how many searches were sent and have answered. The page's own Enter handler came first, so
// "Enter" follows whatever that handler sent during the same key press.
const logged = () => app.execute(`return window.searchLog`);
const allAnswered = () => app.execute(`return window.searchesSent === window.searchesAnswered`);
await app.executeAsync(`const done = arguments[0];
  Object.assign(window, { searchLog: [], searchesSent: 0, searchesAnswered: 0 });
  document.getElementById('search-input').addEventListener('keydown', (e) => { if (e.key === 'Enter') window.searchLog.push('Enter'); });
  import('./js/api.js').then(({ api }) => {
    const search = api.search;
    api.search = (...args) => {
      window.searchLog.push(args[1]);
      window.searchesSent += 1;
      return search(...args).finally(() => { window.searchesAnswered += 1; });
    };
    done(true);
  })`);

async function showPanel(name) {
  if (!(await app.execute(`return document.querySelector('#sidebar .panel[data-panel="' + arguments[0] + '"]').classList.contains('active')`, name))) {
    await app.click(await app.find(`.activity-btn[data-panel="${name}"]`));
  }
}

async function showSearch() {
  await showPanel('search');
  await app.click(await app.find('#search-input'));
}

// Puts a query into the field as the user would and runs it with Enter; gives the list once the
// Enter's run and the one typing started 250 ms later have both answered and drawn.
async function searchFor(query) {
  await showSearch();
  await app.execute(`window.searchLog.length = 0`);
  await ws.chord(CTRL, 'a');
  await ws.type(query + ENTER);
  await ws.waitFor(() => app.execute(`return window.searchLog.filter((q) => q === arguments[0]).length >= 2
    && window.searchesSent === window.searchesAnswered`, query), `two runs of ${query}`);
  return drawn();
}

async function openFile(rel) {
  await showPanel('files');
  await ws.openFromTree(file(rel));
}

async function setReplacement(text) {
  await app.click(await app.find('#replace-input'));
  await ws.chord(CTRL, 'a');
  await ws.type(text || BACKSPACE);
}

async function askedAndCancelled(start) {
  await start();
  const text = await ws.waitFor(question, 'the question');
  await app.click(await dialogButton('Cancel'));
  await ws.waitFor(async () => (await question()) === null, 'the closed question');
  return text;
}

const NEEDLES = [
  ['file', 'notes.md'], ['hit', '1|a needle in a haystack'],
  ['file', 'src/app.js'], ['hit', '1|const needle = 1;'], ['hit', '3|let x = needle + 2;'],
];

test('the shortcuts show the panel with the right field focused', async () => {
  await ws.chord(CTRL, SHIFT, 'h');
  await ws.waitFor(async () => (await focused()) === 'replace-input', 'the focused replace field');
  await ws.chord(CTRL, SHIFT, 'f');
  await ws.waitFor(async () => (await focused()) === 'search-input', 'the focused search field');
});

test('typing searches once after the last key, Enter at once, and clearing empties the list', async () => {
  await showSearch();
  await ws.waitFor(async () => (await focused()) === 'search-input', 'the focused search field');
  await app.execute(`window.searchLog.length = 0`);
  await ws.type('needl');
  await ws.waitFor(async () => (await logged()).at(-1) === 'needl' && (await allAnswered())
    && JSON.stringify(await drawn()) === JSON.stringify(NEEDLES), 'the list of needl');
  // A pause between keys longer than the wait may search a prefix on the way; the whole text once.
  const typed = await logged();
  assert.ok(typed.every((query, i) => 'needl'.startsWith(query) && query.length > (typed[i - 1]?.length ?? 0)), String(typed));
  assert.equal(typed.at(-1), 'needl');

  // The typed "e" starts a wait that runs once whatever Enter does; Enter runs within its own key press.
  await app.execute(`window.searchLog.length = 0`);
  await ws.type('e' + ENTER);
  const needles = async () => (await logged()).filter((query) => query === 'needle').length;
  await ws.waitFor(async () => (await needles()) === 2 && (await allAnswered()), 'the run of Enter and the one after the wait');
  const pressed = await logged();
  assert.equal(pressed[pressed.indexOf('Enter') - 1], 'needle', String(pressed));
  assert.deepEqual(pressed.filter((entry) => entry !== 'needle' && entry !== 'Enter'), [], String(pressed));
  const before = (await logged()).length;
  await ws.chord(CTRL, 'a');
  await ws.type(BACKSPACE);
  await ws.waitFor(async () => (await drawn()).length === 0, 'the emptied list');
  assert.equal((await logged()).length, before, 'an empty query asks nothing');
});

test('an older search that answers last is dropped', async () => {
  const result = await app.executeAsync(`const done = arguments[0];
    Promise.all([import('./js/api.js'), import('./js/main.js')]).then(async ([{ api }, main]) => {
      const search = api.search;
      let release;
      const held = new Promise((r) => { release = r; });
      api.search = (...args) => search(...args).then(async (hits) => { if (args[1] === 'needle') await held; return hits; });
      try {
        const older = main.runSearch('needle');
        await main.runSearch('haystack');
        release();
        await older;
      } finally {
        api.search = search;
      }
      done(true);
    }, (e) => done(String(e)))`);
  assert.equal(result, true);
  assert.deepEqual(await drawn(), [['file', 'notes.md'], ['hit', '1|a needle in a haystack'], ['file', 'src/zeta.txt'], ['hit', '1|haystack']]);
});

test('a row opens its file at its line', async () => {
  await searchFor('needle');
  const row = await app.execute(`return [...document.querySelectorAll('#search-results .search-hit')].find((r) => r.querySelector('.ln').textContent === '3')`);
  await ws.clickAt(row);
  await ws.waitFor(async () => (await ws.activeTab()) === file('src/app.js'), 'the tab of src/app.js');
  await ws.waitFor(() => app.execute(`return window.monaco.editor.getEditors()[0].getPosition()?.lineNumber === 3`), 'the cursor on line 3');
  await ws.closeAll();
});

test('the limit hint shows at 500 hits and not at 499', async () => {
  const limit = ['panel-hint', 'Showing the first 500 matching lines. Replace all changes every match.'];
  const cases = [['pine', 500, [limit]], ['pine-a', 499, []]];
  for (const [query, hits, hints] of cases) {
    const rows = await searchFor(query);
    assert.equal(rows.filter(([kind]) => kind === 'hit').length, hits, query);
    assert.deepEqual(rows.filter(([kind]) => kind === 'panel-hint'), hints, query);
    assert.deepEqual(rows[0], ['file', 'lots.txt']);
  }
});

test('an expression the matcher refuses shows its text as the list hint', async () => {
  await searchFor('a*');
  const toggle = await app.find('#search-regex');
  await app.click(toggle);
  const empty = [['panel-hint', 'That regular expression matches empty text; make it match at least one character.']];
  await ws.waitFor(async () => JSON.stringify(await drawn()) === JSON.stringify(empty), 'the empty-text hint');
  assert.equal(await app.execute(`return document.getElementById('search-regex').getAttribute('aria-pressed')`), 'true');
  const [[kind, text], ...rest] = await searchFor('(');
  assert.deepEqual([kind, rest], ['panel-hint', []]);
  assert.match(text, /^That isn't a regular expression Lumra IDE can read: \S/);
  await app.click(toggle);
  await ws.waitFor(async () => (await drawn())[0]?.[1] === 'No results', 'the literal search of "("');
  assert.equal(await app.execute(`return document.getElementById('search-regex').getAttribute('aria-pressed')`), 'false');
});

test('the question names the count, the place, the replacement and both notes; declining writes nothing', async () => {
  await openFile('swap/dirty.txt');
  await ws.type('x');
  await ws.waitFor(async () => (await ws.status()) === '1 unsaved', 'the dirty tab');
  await searchFor('swap');
  const notes = ' Files with unsaved changes are changed in the editor and stay unsaved. 1 file that isn\'t UTF-8 text is left alone.';
  await setReplacement('trade');
  assert.equal(await askedAndCancelled(async () => app.click(await app.find('#btn-replace-all'))),
    `Replace 3 matches in 2 files with “trade”?${notes}`);
  await setReplacement('');
  assert.equal(await askedAndCancelled(() => ws.type(ENTER)), `Replace 3 matches in 2 files with nothing?${notes}`);
  // The file header's own button, shown while the pointer is on the header.
  const header = await app.execute(`return [...document.querySelectorAll('#search-results .search-file')].find((h) => h.title === 'swap/clean.txt')`);
  assert.equal(await askedAndCancelled(async () => {
    await app.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', origin: header, x: 0, y: 0 }] }]);
    await ws.clickAt(await app.execute(`return arguments[0].querySelector('.replace-file')`, header));
  }), 'Replace 1 match in swap/clean.txt with nothing?');
  assert.deepEqual([disk('swap/clean.txt'), disk('swap/dirty.txt')], ['swap three\n', 'swap one\nswap two\n']);
});

test('a confirmed replace changes the dirty tab in the editor, reloads a clean one, and one Undo takes it back', async () => {
  await openFile('swap/clean.txt');
  await openFile('swap/dirty.txt');
  await searchFor('swap');
  await setReplacement('trade');
  await app.click(await app.find('#btn-replace-all'));
  await ws.waitFor(question, 'the question');
  await app.click(await dialogButton('Replace'));
  await ws.waitFor(async () => (await ws.toasts()).includes('Replaced 3 matches in 2 files.'), 'the success toast');
  assert.equal(await ws.editorText(), 'xtrade one\ntrade two\n');
  assert.deepEqual([disk('swap/dirty.txt'), disk('swap/clean.txt')], ['swap one\nswap two\n', 'trade three\n']);
  assert.equal(disk('swap/latin1.txt'), Buffer.from('swap caf\xe9\n', 'latin1').toString('utf8'));
  assert.deepEqual(await ws.tabs(), [{ name: 'dirty.txt', active: true, dirty: true }, { name: 'clean.txt', active: false, dirty: false }]);
  const cleanText = await app.executeAsync(`const done = arguments[1];
    import('./js/state.js').then(({ state }) => done(state.views[state.project].tabs.find((t) => t.path === arguments[0]).model.getValue()))`,
  file('swap/clean.txt'));
  assert.equal(cleanText, 'trade three\n');
  // The search runs again: only the file left alone still holds the word.
  await ws.waitFor(async () => (await drawn())[0]?.[1] === 'swap/latin1.txt', 'the search after the replace');
  await app.execute(`window.monaco.editor.getEditors()[0].focus()`);
  await ws.chord(CTRL, 'z');
  await ws.waitFor(async () => (await ws.editorText()) === 'xswap one\nswap two\n', 'the text before the replace');
  assert.deepEqual((await ws.tabs())[0], { name: 'dirty.txt', active: true, dirty: true });
  await ws.closeAll();
});

test('a file that cannot be written is listed in an error toast and the others are replaced', async (t) => {
  try {
    lock(file('locked/ro.txt'), true);
  } catch (error) {
    t.skip(`the file cannot be locked here: ${error.message}`);
    return;
  }
  await searchFor('frozen');
  await setReplacement('thawed');
  await app.click(await app.find('#btn-replace-all'));
  assert.equal(await ws.waitFor(question, 'the question'), 'Replace 2 matches in 2 files with “thawed”?');
  await app.click(await dialogButton('Replace'));
  await ws.waitFor(async () => (await ws.toasts()).includes('Replaced 1 match in 1 file.'), 'the success toast');
  const reason = asRoot ? 'Operation not permitted (os error 1)' : 'Permission denied (os error 13)';
  assert.ok((await ws.toasts()).includes(`Couldn't write locked/ro.txt: ${reason}`), String(await ws.toasts()));
  assert.deepEqual([disk('locked/ok.txt'), disk('locked/ro.txt')], ['thawed\n', 'frozen\n']);
});
