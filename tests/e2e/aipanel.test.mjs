// The AI dock in the real window: its tabs from the provider list, a chat streamed from a loopback
// HTTPS gateway and stopped, and Generate filling the commit box with a fake `claude`'s answer.
// The tools are scripts on the login search path of a temporary HOME; the gateway is the native
// tests' python server with a certificate made per run and trusted only through SSL_CERT_FILE.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { launch, ROOT } from './driver.mjs';

const SERVER = join(ROOT, 'native/tests/support/https_server.py');

// A HOME whose login shell puts `bin` first on the search path, with a git identity.
function makeHome(t) {
  const home = realpathSync(mkdtempSync(join(tmpdir(), 'lumra-ai-e2e-')));
  t.after(() => rmSync(home, { recursive: true, force: true }));
  mkdirSync(join(home, 'bin'));
  writeFileSync(join(home, '.profile'), `PATH='${join(home, 'bin')}':/usr/bin:/bin; export PATH\n`);
  writeFileSync(join(home, '.gitconfig'), '[user]\n\tname = Test\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n');
  return home;
}

function fakeTool(home, name, body) {
  const path = join(home, 'bin', name);
  writeFileSync(path, `#!/bin/sh\nprintf '%s\\n' "$@" > '${home}/${name}.args'\npwd > '${home}/${name}.cwd'\n${body}\n`);
  chmodSync(path, 0o755);
}

// The loopback gateway; `routes` is what it answers, `release(name)` lets a held reply go on.
async function startGateway(t, home) {
  const dir = join(home, 'gateway');
  mkdirSync(dir);
  const server = spawn('/usr/bin/python3', [SERVER, dir], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => server.kill());
  const [port] = await new Promise((resolve, reject) => {
    createInterface({ input: server.stdout }).once('line', (line) => resolve([Number(line)]));
    server.once('exit', () => reject(new Error('the gateway did not start')));
  });
  return {
    url: `https://127.0.0.1:${port}/api/v1`,
    cert: join(dir, 'cert.pem'),
    routes: (routes) => writeFileSync(join(dir, 'routes.json'), JSON.stringify(routes)),
    release: (name) => writeFileSync(join(dir, `release-${name}`), ''),
    requests: () => (existsSync(join(dir, 'requests.jsonl'))
      ? readFileSync(join(dir, 'requests.jsonl'), 'utf8').trim().split('\n').map((line) => JSON.parse(line))
      : []),
  };
}

async function start(t, home, project, { settings = {}, env = {} } = {}) {
  const data = join(home, '.local/share/dev.lumra.ide');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'settings.json'), JSON.stringify({
    projects: [{ path: project, name: 'proj' }], active_project: project, ...settings,
  }));
  const app = await launch({
    home,
    env: { SHELL: '/bin/sh', XDG_DATA_HOME: join(home, '.local/share'), GIT_CONFIG_NOSYSTEM: '1', ...env },
  });
  t.after(() => app.close());
  await app.waitFor(() => /\[ui:info\] booted project=/.test(app.stderr()), { timeout: 60000, message: 'the boot' });
  return app;
}

const tabs = (app) => app.execute(`return [...document.querySelectorAll('#ai-tabs .ai-tab')].map((tab) => ({
  name: tab.textContent, active: tab.classList.contains('active'), missing: tab.classList.contains('missing'),
}))`);
const bodyText = (app) => app.execute(`return document.getElementById('ai-body').textContent`);

test('the dock draws a tab per provider, marks the missing ones and keeps the chosen tab', async (t) => {
  const home = makeHome(t);
  fakeTool(home, 'codex', 'exit 0');
  const project = join(home, 'proj');
  mkdirSync(project);
  const app = await start(t, home, project);

  await app.waitFor(async () => (await tabs(app)).some((tab) => tab.missing), { message: 'the provider list' });
  // The gateway's mark depends on a key that an earlier test may have left in the session's keyring.
  assert.deepEqual((await tabs(app)).slice(0, 4), [
    { name: 'Lumra AI', active: true, missing: true },
    { name: 'Claude', active: false, missing: true },
    { name: 'Codex', active: false, missing: false },
    { name: 'Grok', active: false, missing: true },
  ]);
  assert.equal((await tabs(app))[4].name, 'OpenRouter');
  assert.match(await bodyText(app), /`lumra` is not installed\. Install it from this tab, or run `curl -fsSL https:\/\/lumra\.dev\/install\.sh \| sh`\./);
  await app.clickText('#ai-tabs .ai-tab', 'Codex');
  await app.waitFor(async () => /cd proj && codex/.test(await bodyText(app)), { message: 'the Codex start page' });
  const stored = () => JSON.parse(readFileSync(join(home, '.local/share/dev.lumra.ide/settings.json'), 'utf8')).ai_tabs;
  await app.waitFor(() => stored()?.[project] === 'codex', { message: 'the tab saved' });
});

test('a chat reply streams from the gateway into the dock and stops at the next line', async (t) => {
  const home = makeHome(t);
  const project = join(home, 'proj');
  mkdirSync(project);
  const gateway = await startGateway(t, home);
  const delta = (text) => `data: ${JSON.stringify({ choices: [{ delta: { content: text } }] })}\n\n`;
  gateway.routes({
    '/api/v1/chat/completions': {
      status: 200,
      headers: { 'Content-Type': 'text/event-stream' },
      body: [delta('Hel'), delta('lo **there**'), { wait: 'more' }, ': keep-alive\n\n', delta(' never shown'), 'data: [DONE]\n\n'],
    },
  });
  const app = await start(t, home, project, {
    settings: { openrouter_api_key: 'sk-test', openrouter_model: 'test/model', ai_tabs: { [project]: 'openrouter' } },
    env: { LUMRA_TEST_GATEWAY_URL: gateway.url, SSL_CERT_FILE: gateway.cert },
  });
  await app.waitFor(async () => /Ask test\/model about proj\./.test(await bodyText(app)), { message: 'the empty chat' });

  await app.keys(await app.find('.chat-compose textarea'), 'What is this?');
  await app.clickText('.chat-compose .btn', 'Send');
  const reply = () => app.execute(`const r = [...document.querySelectorAll('#ai-body .msg.assistant')].pop();
    return r ? { html: r.querySelector('.md').innerHTML, text: r.textContent, streaming: r.classList.contains('cursor') } : null`);
  await app.waitFor(async () => (await reply())?.text === 'Hello there', { message: 'the streamed reply' });
  assert.match((await reply()).html, /<strong>there<\/strong>/);
  assert.equal((await reply()).streaming, true);

  await app.clickText('.chat-compose .btn', 'Stop');
  gateway.release('more');
  await app.waitFor(async () => (await app.execute(`return [...document.querySelectorAll('.chat-compose .btn')].map((b) => b.textContent)`)).includes('Send'),
    { message: 'the stream to end' });
  assert.deepEqual(await reply(), { html: '<p>Hello <strong>there</strong></p>', text: 'Hello there', streaming: false });
  assert.equal(await app.count('#ai-body .msg.error'), 0);

  const [request] = gateway.requests();
  const body = JSON.parse(request.body);
  assert.equal(body.model, 'test/model');
  assert.equal(body.messages[0].role, 'system');
  assert.deepEqual(body.messages.slice(1), [{ role: 'user', content: 'What is this?' }]);
  assert.ok(request.headers.some(([name, value]) => name === 'Authorization' && value === 'Bearer sk-test'));
});

test('Generate fills the commit box with the answer of a fake claude run in the repository', async (t) => {
  const home = makeHome(t);
  fakeTool(home, 'claude', `cat > '${home}/claude.stdin'\nprintf '%s\\n' '\`\`\`' 'Add the greeting' 'It says hello.' 'Co-authored-by: Bot <b@x>' '\`\`\`'`);
  const project = join(home, 'proj');
  mkdirSync(project);
  const git = (...args) => execFileSync('git', args, { cwd: project, env: { ...process.env, HOME: home, GIT_CONFIG_NOSYSTEM: '1' } });
  git('init', '-q');
  writeFileSync(join(project, 'a.txt'), 'one\n');
  git('add', '-A');
  git('commit', '-qm', 'Start the file');
  writeFileSync(join(project, 'hello.txt'), 'hello\n');
  git('add', 'hello.txt');

  const app = await start(t, home, project, { settings: { commit_provider: 'claude' } });
  await app.click(await app.find('.activity-btn[data-panel="git"]'));
  await app.waitFor(() => app.execute(`return document.querySelector('.git-generate')?.title ?? ''`)
    .then((title) => title === 'Write the message from the selected changes with Claude Code'), { message: 'the Generate button' });
  // A click while the panel is still being laid out can miss: click until the tool has run.
  await app.waitFor(async () => {
    const text = await app.execute(`return document.querySelector('.git-generate').textContent`);
    if (text === 'Writing…' || existsSync(join(home, 'claude.args'))) return true;
    await app.click(await app.find('#git-panel .git-generate'));
    return false;
  }, { message: 'the claude run' });
  await app.waitFor(async () => (await app.execute(`return document.querySelector('#git-panel textarea').value`)) === 'Add the greeting\n\nIt says hello.',
    { message: 'the generated message' });
  assert.equal(readFileSync(join(home, 'claude.cwd'), 'utf8').trim(), project);
  assert.deepEqual(readFileSync(join(home, 'claude.args'), 'utf8').split('\n').slice(0, 5), ['-p', '--output-format', 'text', '--model', 'haiku']);
  const prompt = readFileSync(join(home, 'claude.stdin'), 'utf8');
  assert.match(prompt, /- Start the file\n/);
  assert.match(prompt, /A hello\.txt {2}\+1 -0\n/);
  assert.match(prompt, /```diff\n.*\+hello\n/s);
});

// What the project's agent terminal of a tab shows, with its program and arguments.
const agent = (app, id) => app.executeAsync(`const done = arguments[arguments.length - 1];
  const tab = arguments[0];
  import('./js/state.js').then(({ state }) => {
    const term = state.views[state.project]?.agents[tab];
    // The widget exists once the terminal library has loaded.
    if (!term?.term) return done(null);
    const buffer = term.term.buffer.active;
    const lines = [];
    for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i).translateToString(true));
    done({ text: lines.join('\\n'), id: term.id, program: term.program, args: term.args, exited: term.exited, fleet: !!term.fleet });
  });`, id);
const waitScreen = (app, id, pattern, message) =>
  app.waitFor(async () => pattern.test((await agent(app, id))?.text ?? ''), { message, timeout: 20000 });
const lines = (path) => (existsSync(path) ? readFileSync(path, 'utf8').trim().split('\n') : []);

test('agent terminals run the tool in the project folder; restart asks only for a running non-fleet one', async (t) => {
  const home = makeHome(t);
  const interactive = (name) => `if [ "$1" = agents ] && [ "$2" = --json ]; then echo '[]'; exit 0; fi
echo "$*" >> '${home}/${name}.runs'; pwd >> '${home}/${name}.cwds'
# Output sent before the widget has the session id is not shown yet; a real tool prints after it loads.
sleep 0.5; printf '\\033]0;claude agents\\007'; echo "${name} ready $$"; read line`;
  fakeTool(home, 'claude', interactive('claude'));
  fakeTool(home, 'codex', interactive('codex'));
  const project = join(home, 'proj');
  mkdirSync(project);
  const app = await start(t, home, project, { settings: { ai_tabs: { [project]: 'claude' }, codex_model: 'o3' } });

  await waitScreen(app, 'claude', /claude ready/, 'the Claude agents page')
  assert.deepEqual(lines(join(home, 'claude.runs')), ['agents']);
  assert.deepEqual(lines(join(home, 'claude.cwds')), [project]);
  assert.equal((await agent(app, 'claude')).fleet, true);
  const firstId = (await agent(app, 'claude')).id;
  await app.click(await app.find('#ai-actions button[title="Reload"]'));
  await app.waitFor(async () => lines(join(home, 'claude.runs')).length === 2, { message: 'the agents page reopened' });
  assert.equal(await app.execute(`return document.getElementById('overlay').hidden`), true, 'a fleet terminal reloads without asking');
  await waitScreen(app, 'claude', /claude ready/, 'the reopened page');
  assert.notEqual((await agent(app, 'claude')).id, firstId);

  await app.clickText('#ai-tabs .ai-tab', 'Codex');
  await app.clickText('#ai-body .btn', 'Continue last session');
  await waitScreen(app, 'codex', /codex ready/, 'codex');
  assert.deepEqual((await agent(app, 'codex')).args, ['resume', '--last', '-m', 'o3']);
  await app.click(await app.find('#ai-actions button[title="Restart"]'));
  await app.clickText('#overlay .btn', 'Restart');
  await app.waitFor(async () => lines(join(home, 'codex.runs')).length === 2, { message: 'codex restarted' });
  assert.deepEqual(lines(join(home, 'codex.runs')), ['resume --last -m o3', '-m o3']);
  assert.deepEqual(lines(join(home, 'codex.cwds')), [project, project]);

  await waitScreen(app, 'codex', /codex ready/, 'the restarted codex');
  await app.click(await app.find('#ai-actions button[title="Stop"]'));
  await app.waitFor(() => app.execute(`return document.querySelector('#ai-body .term-exit span')?.textContent ?? ''`)
    .then((text) => /^Codex session ended( \(exit -?\d+\))?\. The output stays until you close it\.$/.test(text)), { message: 'the exit bar' });
});

test('install puts the installer on a shell command line without running it; the tab is found afterwards', async (t) => {
  const home = makeHome(t);
  // A curl that leaves a mark: the installer line must not run by itself.
  fakeTool(home, 'curl', `touch '${home}/curl-ran'`);
  const project = join(home, 'proj');
  mkdirSync(project);
  const app = await start(t, home, project);
  await app.clickText('#ai-body .btn', 'Install Lumra AI');
  await waitScreen(app, 'lumra', /curl -fsSL https:\/\/lumra\.dev\/install\.sh \| sh/, 'the installer on the command line');
  const term = await agent(app, 'lumra');
  assert.equal(term.program, null, 'a login shell');
  const write = (data) => app.executeAsync(`const done = arguments[arguments.length - 1];
    import('./js/api.js').then(({ api }) => api.ptyWrite(arguments[0], arguments[1])).then(() => done(true), (e) => done(String(e)))`, term.id, data);
  // Ctrl+U erases the line, then a command of our own proves the shell reads its input.
  await write(`\x15echo done-$((40+2)); printf '#!/bin/sh\\n' > '${home}/bin/lumra'\r`);
  await waitScreen(app, 'lumra', /done-42/, 'our own command');
  assert.equal(existsSync(join(home, 'curl-ran')), false);
  await write('exit\r');
  await app.waitFor(() => app.execute(`return !document.querySelector('#ai-tabs .ai-tab.active').classList.contains('missing')`),
    { message: 'lumra found after the shell ended' });
  assert.match(await app.execute(`return document.querySelector('#ai-body .term-exit span').textContent`), /^Lumra AI session ended \(exit 0\)\./);
});
