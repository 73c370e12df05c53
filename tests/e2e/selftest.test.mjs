// The start-up self-test of the real program (no WebDriver): a fixture repository, a fake claude,
// and the "[ui:selftest]" lines it writes to standard error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { endTree, ROOT } from './driver.mjs';
import { writeTree } from './workspace.mjs';

const PROGRAM = join(ROOT, 'build/lumra-ide');
const RUN_LIMIT_MS = 150000;
const KEPT_SESSIONS = { '/elsewhere/project': 's-elsewhere' };

// The newest session is running; the target is the newest one that is done, with a tab in its name
// that no terminal title can hold.
const SESSIONS = [
  { id: 's-old', name: 'older work', cwd: '/tmp', state: 'done', startedAt: 100 },
  { id: 's-running', name: 'still going', cwd: '/tmp', state: 'running', startedAt: 300 },
  { id: 's-done', name: 'fix the\tlogin redirect', cwd: '/tmp', state: 'done', startedAt: 200 },
];

const FAKE_CLAUDE = `#!/bin/sh
case "$1" in
  -p) cat >/dev/null; echo PONG ;;
  agents) [ "$2" = --json ] && printf '%s\\n' '${JSON.stringify(SESSIONS)}' && exit 0; exec sleep 600 ;;
  attach) exec sleep 600 ;;
  *) exit 2 ;;
esac
`;

// Three files, four lines holding the searched word.
const TRACKED = { 'README.md': 'Lumra fixture\nplain line\n', 'src/app.js': 'const a = "Lumra";\n// Lumra again\n' };
const SEARCH_HITS = 4;

function makeHome() {
  const home = realpathSync(mkdtempSync(join(tmpdir(), 'lumra-selftest-')));
  writeFileSync(join(home, '.gitconfig'), '[user]\n\tname = Test\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n');
  mkdirSync(join(home, '.local/bin'), { recursive: true });
  writeFileSync(join(home, '.local/bin/claude'), FAKE_CLAUDE);
  chmodSync(join(home, '.local/bin/claude'), 0o755);
  mkdirSync(join(home, '.local/share/dev.lumra.ide'), { recursive: true });
  return home;
}

function makeFixture(home) {
  const repo = join(home, 'fixture');
  mkdirSync(repo);
  writeTree(repo, TRACKED);
  const git = (...args) => execFileSync('git', args, { cwd: repo, env: { ...process.env, HOME: home, GIT_CONFIG_NOSYSTEM: '1' } });
  git('init', '-q');
  git('add', '.');
  git('commit', '-q', '-m', 'first');
  writeTree(repo, { 'README.md': 'Lumra fixture\nchanged line\n', 'notes.txt': 'Lumra notes\n' });
  return repo;
}

const settingsFile = (home) => join(home, '.local/share/dev.lumra.ide/settings.json');

function writeSettings(home, repo) {
  const projects = repo ? [{ path: repo, name: 'fixture' }] : [];
  writeFileSync(settingsFile(home), JSON.stringify({
    projects,
    active_project: repo,
    ai_tabs: repo ? { [repo]: 'claude' } : {},
    claude_sessions: KEPT_SESSIONS,
  }));
}

// The program in a process group of its own, under the test run's display or a new one.
function startProgram(home, env) {
  const [command, args] = process.env.DISPLAY ? [PROGRAM, []] : ['xvfb-run', ['-a', PROGRAM]];
  const childEnv = {
    ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local/share'), SHELL: '/bin/bash',
    CLAUDE_SELFTEST_PROBE: '1', NO_AT_BRIDGE: '1', ...env,
  };
  // An entry of undefined takes the variable away.
  for (const [name, value] of Object.entries(childEnv)) if (value === undefined) delete childEnv[name];
  const child = spawn(command, args, {
    env: childEnv,
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  const lines = [];
  const waiting = new Set();
  let partial = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    const parts = (partial + chunk).split('\n');
    partial = parts.pop();
    lines.push(...parts);
    for (const wait of waiting) wait();
  });
  // A program that cannot start gives an error and no exit.
  const ended = new Promise((resolve) => {
    child.once('exit', resolve);
    child.once('error', resolve);
  });
  return {
    lines,
    selftest: () => lines.filter((l) => l.startsWith('[ui:selftest] ')).map((l) => l.slice('[ui:selftest] '.length)),
    // Resolves with the first line that matches; fails at the limit or when the program ends first.
    waitForLine(pattern, limit = 60000) {
      return new Promise((resolve, reject) => {
        const seen = () => lines.filter((l) => l.startsWith('[ui:')).slice(-40).join('\n');
        const timer = setTimeout(() => finish(new Error(`no line matching ${pattern} within ${limit} ms; page lines:\n${seen()}`)), limit);
        const finish = (error, line) => {
          clearTimeout(timer);
          waiting.delete(check);
          if (error) reject(error);
          else resolve(line);
        };
        const check = () => {
          const line = lines.find((l) => pattern.test(l));
          if (line !== undefined) finish(null, line);
        };
        waiting.add(check);
        check();
        ended.then(() => waiting.has(check) && finish(new Error(`the program ended before a line matching ${pattern}; page lines:\n${seen()}`)));
      });
    },
    // Also the web view's sandboxed processes, which could still write into the home the test
    // then removes.
    async stop() {
      await endTree(child.pid, ended);
      child.stderr.destroy();
    },
  };
}

async function withProgram(home, env, body) {
  const program = startProgram(home, env);
  try {
    return await body(program);
  } finally {
    await program.stop();
  }
}

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
const sessionsInFile = (home) => JSON.parse(readFileSync(settingsFile(home), 'utf8')).claude_sessions;

async function until(check, limit, message) {
  const end = Date.now() + limit;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${message}`);
    await new Promise((resolve) => { setTimeout(resolve, 100); });
  }
}

test('the self-test walks the fixture from the first file to DONE', { timeout: RUN_LIMIT_MS + 30000 }, async () => {
  const home = makeHome();
  try {
    const repo = makeFixture(home);
    writeSettings(home, repo);
    await withProgram(home, { LUMRA_IDE_SELFTEST: '1' }, async (program) => {
      await program.waitForLine(/^\[ui:selftest\] (DONE|FAILED)/, RUN_LIMIT_MS);
      const lines = program.selftest();
      // Each finding in the run's order, whole lines; JSON values are checked apart below.
      const expected = [
        /^tree rows=\d+$/,
        new RegExp(`^opened ${escape(repo)}/\\S+ lines=\\d+ lang=\\S* editorVisible=true$`),
        /^git repo=true branch=main entries=2 staged=0$/,
        /^git rows rendered=2$/,
        /^git entries (\[.*\])$/,
        /^diff tab open=true lineChanges=.+ visibleRanges=\d+ tabs=\d+$/,
        /^diff sizes host=\S+ root=\S+ modified=\S+ original=\S+ viewLines=\d+ firstLine=.* inline=(true|false)$/,
        /^diff tab closed cleanly tabs=\d+$/,
        /^terminal echo=(".*") cols=\d+ rows=\d+$/,
        // The flags before and after the push, and what Shift+Enter sent under each.
        /^keys b'\\x1b\[\?0u' b'\\x1b\\r' b'\\x1b\[\?1u' b'\\x1b\[13;2u'$/,
        /^walk files=3$/,
        new RegExp(`^search hits=${SEARCH_HITS}$`),
        /^complete claude ms=\d+ out="PONG"$/,
        /^agent shell sawExitNote=true shellStillOpen=true$/,
        /^git refresh ms=\d+$/,
        /^background git read=1\/1 counts shown=\d+$/,
        /^claude tab claude agents fleet=true title=".*"$/,
        /^claude sessions=3 target=s-done "fix the\\tlogin redirect"$/,
        /^claude remembered=s-done expected=s-done$/,
        /^claude reopened attach s-done$/,
        /^claude restored agents$/,
        /^DONE$/,
      ];
      assert.equal(lines.length, expected.length, `self-test lines:\n${lines.join('\n')}`);
      const matches = expected.map((pattern, i) => {
        const match = lines[i].match(pattern);
        assert.ok(match, `line ${i + 1} ${JSON.stringify(lines[i])} should match ${pattern}`);
        return match;
      });
      const entries = JSON.parse(matches[4][1]);
      assert.deepEqual(entries.map((e) => e.p).sort(), ['README.md', 'notes.txt']);
      assert.match(JSON.parse(matches[8][1]), /LUMRA_42 agentvars=0/);
      assert.deepEqual(program.lines.filter((l) => l.startsWith('[ui:error]')), []);
      // The run saves the session memory back; the write comes 150 ms after the last save.
      await until(() => JSON.stringify(sessionsInFile(home)) === JSON.stringify(KEPT_SESSIONS), 10000, 'the kept claude_sessions in the settings file');
    });
  } finally {
    rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  }
});

test('without a project the run writes one line, and without the variable none', { timeout: 2 * RUN_LIMIT_MS }, async () => {
  // Each run ends once its last line is out: the self-test writes its first line in the boot's
  // own page task, right after the boot line.
  const cases = [
    { env: { LUMRA_IDE_SELFTEST: '' }, last: /^\[ui:selftest\] no project$/, lines: ['no project'] },
    { env: { LUMRA_IDE_SELFTEST: undefined }, last: /^\[ui:info\] booted project=null /, lines: [] },
  ];
  for (const { env, last, lines } of cases) {
    const home = makeHome();
    try {
      writeSettings(home, null);
      const seen = await withProgram(home, env, async (program) => {
        await program.waitForLine(last);
        return program;
      });
      assert.deepEqual(seen.selftest(), lines, `LUMRA_IDE_SELFTEST=${env.LUMRA_IDE_SELFTEST}`);
    } finally {
      rmSync(home, { recursive: true, force: true, maxRetries: 5 });
    }
  }
});
