// The language-server client against a recording native bridge, fake servers behind it, a small
// stand-in for the editor library and fake timers.
import { test, before, beforeEach, mock } from "node:test";
import assert from "node:assert/strict";
import { pathToFileURL } from "node:url";
import { Window } from "happy-dom";

const window = new Window({ url: "http://localhost/" });
Object.assign(globalThis, { window, document: window.document, Node: window.Node });
document.body.innerHTML = '<div id="toasts"></div><button id="status-language"></button>';

// Commands answer from `replies` (a thrown text rejects); events go to the page through `deliver`.
const calls = [];
const replies = {};
const listeners = {};
globalThis.__LUMRA__ = {
  invoke(cmd, args) {
    calls.push({ cmd, args });
    return cmd in replies ? Promise.resolve().then(() => replies[cmd](args)) : Promise.reject(`${cmd} is not built yet`);
  },
  listen(name, handler) {
    listeners[name] = handler;
    return Promise.resolve(() => {});
  },
};
const deliver = (event, payload) => listeners[event]({ payload });

// Just enough of the editor library: file addresses, models, markers and provider registration.
class Uri {
  constructor(text) {
    const url = new URL(text);
    this.scheme = url.protocol.slice(0, -1);
    this.path = decodeURIComponent(url.pathname);
    this.text = url.href;
  }
  // As the library's: skipping the encoding gives the decoded text.
  toString(skipEncoding = false) { return skipEncoding ? decodeURI(this.text) : this.text; }
  static file(path) { return new Uri(pathToFileURL(path).href); }
  static parse(text) { return new Uri(text); }
}

function subscribe(list, handler) {
  list.push(handler);
  return { dispose: () => list.splice(list.indexOf(handler), 1) };
}

class Model {
  constructor(path, text, language) {
    Object.assign(this, { uri: Uri.file(path), text, language, changes: [], disposing: [], disposed: false });
  }
  getLanguageId() { return this.language; }
  getValue() { return this.text; }
  isDisposed() { return this.disposed; }
  onDidChangeContent(handler) { return subscribe(this.changes, handler); }
  onWillDispose(handler) { return subscribe(this.disposing, handler); }
  type(text) {
    this.text += text;
    for (const handler of [...this.changes]) handler();
  }
  dispose() {
    for (const handler of [...this.disposing]) handler();
    this.disposed = true;
  }
}

const markers = new Map();
const providers = { hover: {}, definition: {} };
const modeConfiguration = () => ({ diagnostics: true, hovers: true, definitions: true, completionItems: true });
const monaco = {
  Uri,
  MarkerSeverity: { Hint: 1, Info: 2, Warning: 4, Error: 8 },
  editor: {
    registerEditorOpener(opener) { monaco.opener = opener; },
    registerLinkOpener(opener) { monaco.linkOpener = opener; },
    setModelMarkers(model, owner, list) { markers.set(model, { owner, list }); },
  },
  languages: {
    registerHoverProvider(language, provider) { providers.hover[language] = provider; },
    registerDefinitionProvider(language, provider) { providers.definition[language] = provider; },
    typescript: {
      typescriptDefaults: { modeConfiguration: modeConfiguration(), setModeConfiguration(c) { this.modeConfiguration = c; } },
      javascriptDefaults: { modeConfiguration: modeConfiguration(), setModeConfiguration(c) { this.modeConfiguration = c; } },
    },
  },
};

const { state, on, emit, view } = await import("../js/state.js");
const { initLanguageServers, installedServers } = await import("../js/lsp.js");

const SERVERS = [
  ["rust", "rust-analyzer"], ["typescript", "typescript-language-server"], ["javascript", "typescript-language-server"],
  ["python", "pylsp"], ["go", "gopls"], ["c", "clangd"], ["cpp", "clangd"],
].map(([language, program]) => ({ language, program }));

// Fake servers: each lsp_start makes one; `answer` decides what it replies to a request, undefined
// meaning no reply. Every message it got is kept in order.
const started = new Map();
let answer;
let capabilities;

let ids = 0;
function installServers() {
  replies.lsp_servers = () => SERVERS;
  replies.lsp_start = ({ root, program }) => {
    const id = ++ids;
    started.set(id, { root, program, got: [] });
    return id;
  };
  replies.lsp_send = ({ id, body }) => {
    const message = JSON.parse(body);
    started.get(id).got.push(message);
    if (message.id === undefined || message.method === undefined) return null;
    const result = answer(message);
    if (result !== undefined) setImmediate(() => deliver("lsp-message", { id, body: JSON.stringify({ jsonrpc: "2.0", id: message.id, ...result }) }));
    return null;
  };
  replies.lsp_stop = () => null;
}

const defaultAnswer = (message) => {
  if (message.method === "initialize") return { result: { capabilities } };
  if (message.method === "shutdown") return { result: null };
  return undefined;
};

const settle = async () => { for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r)); };
async function advance(ms) {
  mock.timers.tick(ms);
  await settle();
}

const serverOf = (program, root) => [...started.entries()].filter(([, s]) => s.program === program && (!root || s.root === root));
const methods = (id) => started.get(id).got.map((m) => m.method ?? `answer ${m.id}`);
const lastServer = () => [...started.keys()].at(-1);
const sentTo = (id, method) => started.get(id).got.filter((m) => m.method === method);
const toasts = () => [...document.querySelectorAll("#toasts .toast")].map((t) => t.textContent);
const status = () => [$status().textContent, $status().title];
const $status = () => document.querySelector("#status-language");
const commands = (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);

let projects = 0;
const newProject = () => `/work/p${++projects}`;
let tabIds = 0;

// Opens a file tab the way the editor does: the tab record, "file-opened", then "tab" once shown.
async function openTab(project, name, language, text = "") {
  const path = `${project}/${name}`;
  const tab = { id: ++tabIds, kind: "file", path, title: name, model: new Model(path, text, language), dirty: false };
  const projectView = view(project);
  projectView.tabs.push(tab);
  projectView.activeTab = tab.id;
  state.project = project;
  emit("file-opened", { project, tab });
  emit("tab", tab);
  await settle();
  return tab;
}

function setLanguageServers(on) {
  state.settings = { ...state.settings, language_servers: on };
  emit("settings", state.settings);
}

before(async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  state.monaco = monaco;
  state.settings = { language_servers: false };
  state.info = { path: "/home/u/bin:/usr/local/bin:/usr/bin" };
  installServers();
  answer = defaultAnswer;
  capabilities = {};
  await initLanguageServers();
});

beforeEach(() => {
  answer = defaultAnswer;
  capabilities = { hoverProvider: true, definitionProvider: true };
  calls.length = 0;
  document.querySelector("#toasts").replaceChildren();
  // A global npm install: the server under /usr/local/bin, TypeScript beside it.
  replies.fs_list = ({ path }) => (path === "/usr/local/bin" ? [{ name: "typescript-language-server" }] : [{ name: "other" }]);
  replies.fs_resolve = ({ path }) => ({ path, is_dir: path === "/usr/local/lib/node_modules/typescript/lib" });
});

test("off at start-up: nothing starts, the editor's TypeScript services step aside; turning it on attaches every tab", async () => {
  assert.deepEqual(installedServers(), ["rust-analyzer", "typescript-language-server", "pylsp", "gopls", "clangd"]);
  for (const defaults of ["typescriptDefaults", "javascriptDefaults"]) {
    assert.deepEqual(monaco.languages.typescript[defaults].modeConfiguration,
      { diagnostics: false, hovers: false, definitions: false, completionItems: true });
  }
  const project = newProject();
  const first = await openTab(project, "a.c", "c", "int main(void) { return 0; }\n");
  const second = await openTab(project, "b.c", "c", "int b;\n");
  assert.equal(started.size, 0);
  assert.deepEqual(status(), ["c", ""]);

  setLanguageServers(true);
  assert.deepEqual(status(), ["c · starting clangd…", ""]);
  await settle();
  const [[id, server]] = serverOf("clangd");
  assert.equal(server.root, project);
  const uri = (name) => pathToFileURL(`${project}/${name}`).href;
  assert.deepEqual(server.got.slice(0, 2), [
    {
      jsonrpc: "2.0", id: 1, method: "initialize",
      params: {
        processId: null,
        clientInfo: { name: "Lumra IDE" },
        rootUri: pathToFileURL(project).href,
        rootPath: project,
        workspaceFolders: [{ uri: pathToFileURL(project).href, name: project.split("/").at(-1) }],
        capabilities: {
          textDocument: {
            synchronization: { didSave: true, dynamicRegistration: false },
            publishDiagnostics: { relatedInformation: false },
            hover: { contentFormat: ["markdown", "plaintext"] },
            definition: { linkSupport: true },
          },
          workspace: { workspaceFolders: true, configuration: true },
        },
      },
    },
    { jsonrpc: "2.0", method: "initialized", params: {} },
  ]);
  assert.deepEqual(sentTo(id, "textDocument/didOpen").map((m) => m.params.textDocument), [
    { uri: uri("a.c"), languageId: "c", version: 1, text: first.model.getValue() },
    { uri: uri("b.c"), languageId: "c", version: 1, text: second.model.getValue() },
  ]);
  assert.deepEqual(status(), ["c · clangd", "clangd checks this file"]);
  assert.ok(providers.hover.c && providers.definition.c);
});

test("one client per project and program; language ids for .tsx and .jsx; the options that keep project code from running", async () => {
  const project = newProject();
  for (const [name, language] of [["a.ts", "typescript"], ["b.js", "javascript"], ["c.TSX", "typescript"], ["d.jsx", "javascript"]]) {
    await openTab(project, name, language);
  }
  await openTab(project, "main.rs", "rust");
  await openTab(project, "x.c", "c");
  await openTab(newProject(), "y.c", "c");

  const [[ts, tsServer], ...more] = serverOf("typescript-language-server", project);
  assert.equal(more.length, 0);
  assert.deepEqual(tsServer.got[0].params.initializationOptions, { tsserver: { path: "/usr/local/lib/node_modules/typescript/lib" } });
  assert.deepEqual(sentTo(ts, "textDocument/didOpen").map((m) => m.params.textDocument.languageId),
    ["typescript", "javascript", "typescriptreact", "javascriptreact"]);
  const [[, rust]] = serverOf("rust-analyzer", project);
  assert.deepEqual(rust.got[0].params.initializationOptions,
    { cargo: { buildScripts: { enable: false } }, procMacro: { enable: false }, checkOnSave: false });
  const [[, clangd]] = serverOf("clangd", project);
  assert.equal("initializationOptions" in clangd.got[0].params, false);
  assert.equal(serverOf("clangd").length, 3, "the first test's project, this one and the other one");
});

test("typescript-language-server without a TypeScript beside it is never started", async () => {
  replies.fs_list = ({ path }) => (path === "/usr/bin" ? [{ name: "typescript-language-server" }] : []);
  replies.fs_resolve = ({ path }) => ({ path, is_dir: false });
  const project = newProject();
  await openTab(project, "a.ts", "typescript");
  assert.equal(serverOf("typescript-language-server", project).length, 0);
  assert.deepEqual(commands("lsp_start"), []);
  const reason = "no TypeScript found beside typescript-language-server";
  assert.deepEqual(toasts(), [`typescript-language-server didn't start: ${reason}`]);
  assert.deepEqual(status(), ["typescript · typescript-language-server didn't start", reason]);
});

test("server requests: configuration, folders and the null answers; anything else is not supported", async () => {
  const project = newProject();
  await openTab(project, "a.py", "python");
  const id = lastServer();
  const folder = { uri: pathToFileURL(project).href, name: project.split("/").at(-1) };
  const cases = [
    ["workspace/configuration", { items: [{ section: "a" }, { section: "b" }] }, { result: [null, null] }],
    ["workspace/configuration", {}, { result: [] }],
    ["workspace/workspaceFolders", null, { result: [folder] }],
    ["window/workDoneProgress/create", { token: "t" }, { result: null }],
    ["client/registerCapability", { registrations: [] }, { result: null }],
    ["client/unregisterCapability", { unregisterations: [] }, { result: null }],
    ["window/showMessageRequest", { message: "?" }, { result: null }],
    ["window/showDocument", { uri: "https://x" }, { error: { code: -32601, message: "window/showDocument isn't supported" } }],
  ];
  for (const [at, [method, params]] of cases.entries()) {
    deliver("lsp-message", { id, body: JSON.stringify({ jsonrpc: "2.0", id: `s${at}`, method, params }) });
  }
  // Bodies that are not JSON and events of unknown servers are dropped.
  deliver("lsp-message", { id, body: "{not json" });
  deliver("lsp-message", { id: 999, body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "workspace/configuration" }) });
  await settle();
  const answers = started.get(id).got.filter((m) => typeof m.id === "string");
  assert.deepEqual(answers, cases.map(([, , reply], at) => ({ jsonrpc: "2.0", id: `s${at}`, ...reply })));
});

test("changes go out whole after 300 ms of quiet, and hover, definition and save flush them first, in order", async () => {
  const project = newProject();
  const tab = await openTab(project, "a.c", "c", "int a;");
  const id = lastServer();
  const uri = pathToFileURL(tab.path).href;
  answer = (m) => ({ "textDocument/hover": { result: null }, "textDocument/definition": { result: [] } })[m.method] ?? defaultAnswer(m);

  tab.model.type("\nint b;");
  await advance(299);
  tab.model.type("\nint c;");
  await advance(299);
  assert.deepEqual(sentTo(id, "textDocument/didChange"), []);
  await advance(1);
  assert.deepEqual(sentTo(id, "textDocument/didChange").map((m) => m.params),
    [{ textDocument: { uri, version: 2 }, contentChanges: [{ text: "int a;\nint b;\nint c;" }] }]);

  // The first flushed change is held in its send: nothing may overtake it.
  const send = replies.lsp_send;
  let release;
  replies.lsp_send = (args) => (release ? send(args) : new Promise((r) => { release = () => r(send(args)); }));
  try {
    tab.model.type(" ");
    const hovered = providers.hover.c.provideHover(tab.model, { lineNumber: 3, column: 5 });
    tab.model.type("x");
    const defined = providers.definition.c.provideDefinition(tab.model, { lineNumber: 1, column: 1 });
    await settle();
    assert.equal(methods(id).at(-1), "textDocument/didChange");
    assert.equal(sentTo(id, "textDocument/didChange").length, 1);
    release();
    assert.equal(await hovered, null);
    assert.deepEqual(await defined, []);
  } finally {
    replies.lsp_send = send;
  }
  assert.deepEqual(started.get(id).got.slice(-4).map((m) => [m.method, m.params.textDocument.version ?? m.params.position]), [
    ["textDocument/didChange", 3],
    ["textDocument/hover", { line: 2, character: 4 }],
    ["textDocument/didChange", 4],
    ["textDocument/definition", { line: 0, character: 0 }],
  ]);
  // No flush pending: nothing more is sent after the quiet time.
  await advance(300);
  assert.equal(sentTo(id, "textDocument/didChange").length, 3);
});

test("a save sends the text only to a server that asked for it, after the pending change", async () => {
  const cases = [
    [{ textDocumentSync: { change: 1, save: { includeText: true } } }, true],
    [{ textDocumentSync: { change: 1, save: true } }, false],
    [{ textDocumentSync: 2 }, false],
  ];
  for (const [sync, withText] of cases) {
    capabilities = sync;
    const tab = await openTab(newProject(), "a.py", "python", "x = 1");
    const id = lastServer();
    tab.model.type("\n");
    emit("saved", tab.path);
    await settle();
    const expected = { textDocument: { uri: pathToFileURL(tab.path).href } };
    if (withText) expected.text = "x = 1\n";
    assert.deepEqual(started.get(id).got.slice(-2).map((m) => [m.method, m.params]),
      [["textDocument/didChange", { textDocument: { uri: expected.textDocument.uri, version: 2 }, contentChanges: [{ text: "x = 1\n" }] }],
        ["textDocument/didSave", expected]], JSON.stringify(sync));
  }
});

test("diagnostics become markers, also those published before the file opened; closing the tab clears them", async () => {
  const project = newProject();
  const first = await openTab(project, "first.c", "c");
  const id = lastServer();
  const range = (line, from, to) => ({ start: { line, character: from }, end: { line, character: to } });
  const publish = (name, diagnostics) => deliver("lsp-message", {
    id, body: JSON.stringify({ jsonrpc: "2.0", method: "textDocument/publishDiagnostics", params: { uri: `file://${project}/${name}`, diagnostics } }),
  });
  // Written with a raw blank, as a server may: the address still matches the tab's.
  publish("later file.c", [
    { range: range(0, 4, 7), severity: 1, message: "bad", source: "clang", code: "E1" },
    { range: range(2, 0, 1), severity: 2, message: "careful", code: { value: 42, target: "x" } },
    { range: range(3, 0, 0), severity: 3, message: "note", code: null },
    { range: range(4, 1, 2), severity: 4, message: "hint", code: 7 },
    { range: range(5, 0, 3), message: "no severity" },
  ]);
  await settle();
  const later = await openTab(project, "later file.c", "c");
  assert.deepEqual(markers.get(later.model), {
    owner: "lsp",
    list: [
      { severity: 8, message: "bad", source: "clang", code: "E1", startLineNumber: 1, startColumn: 5, endLineNumber: 1, endColumn: 8 },
      { severity: 4, message: "careful", source: undefined, code: "42", startLineNumber: 3, startColumn: 1, endLineNumber: 3, endColumn: 2 },
      { severity: 2, message: "note", source: undefined, code: undefined, startLineNumber: 4, startColumn: 1, endLineNumber: 4, endColumn: 1 },
      { severity: 1, message: "hint", source: undefined, code: "7", startLineNumber: 5, startColumn: 2, endLineNumber: 5, endColumn: 3 },
      { severity: 8, message: "no severity", source: undefined, code: undefined, startLineNumber: 6, startColumn: 1, endLineNumber: 6, endColumn: 4 },
    ],
  });
  publish("first.c", [{ range: range(0, 0, 1), message: "x" }]);
  await settle();
  assert.equal(markers.get(first.model).list.length, 1);
  publish("first.c", undefined);
  await settle();
  assert.deepEqual(markers.get(first.model).list, []);

  later.model.dispose();
  await settle();
  assert.deepEqual(sentTo(id, "textDocument/didClose").map((m) => m.params), [{ textDocument: { uri: later.model.uri.toString() } }]);
  // Detached: its markers are cleared, its listeners gone, and later changes are not sent.
  assert.deepEqual(markers.get(later.model).list, []);
  assert.deepEqual([later.model.changes.length, later.model.disposing.length], [0, 0]);
  later.model.type("x");
  await advance(300);
  assert.deepEqual(sentTo(id, "textDocument/didChange"), []);
});

test("hover texts: strings stay Markdown, plain text and language blocks are fenced, blank entries go", async () => {
  const tab = await openTab(newProject(), "a.c", "c");
  let contents;
  let range;
  answer = (m) => (m.method === "textDocument/hover" ? { result: { contents, range } } : defaultAnswer(m));
  const hover = () => providers.hover.c.provideHover(tab.model, { lineNumber: 1, column: 1 });
  const cases = [
    ["**int** x", ["**int** x"]],
    [{ kind: "plaintext", value: "int x" }, ["```\nint x\n```"]],
    [{ kind: "markdown", value: "*x*" }, ["*x*"]],
    [["", "  ", { language: "c", value: "int x;" }, { kind: "markdown", value: "" }, "doc"], ["```c\nint x;\n```", "doc"]],
  ];
  for (const [given, expected] of cases) {
    contents = given;
    assert.deepEqual((await hover()).contents.map((c) => c.value), expected, JSON.stringify(given));
  }
  range = { start: { line: 1, character: 2 }, end: { line: 1, character: 5 } };
  assert.deepEqual((await hover()).range, { startLineNumber: 2, startColumn: 3, endLineNumber: 2, endColumn: 6 });
  for (const empty of [[], ["   "], null]) {
    contents = empty;
    assert.equal(await hover(), null);
  }
  capabilities = {};
  const plain = await openTab(newProject(), "b.c", "c");
  assert.equal(await providers.hover.c.provideHover(plain.model, { lineNumber: 1, column: 1 }), null);
  assert.equal(sentTo(lastServer(), "textDocument/hover").length, 0);
});

test("definitions: links and locations in the same file point at the model; other schemes and broken targets go", async () => {
  const tab = await openTab(newProject(), "a.c", "c");
  const here = pathToFileURL(tab.path).href;
  const range = { start: { line: 3, character: 1 }, end: { line: 3, character: 4 } };
  const converted = { startLineNumber: 4, startColumn: 2, endLineNumber: 4, endColumn: 5 };
  let result;
  answer = (m) => (m.method === "textDocument/definition" ? { result } : defaultAnswer(m));
  const define = () => providers.definition.c.provideDefinition(tab.model, { lineNumber: 1, column: 1 });
  const cases = [
    [{ uri: here, range }, [{ uri: tab.model.uri, range: converted }]],
    [[{ targetUri: here, targetRange: range, targetSelectionRange: range }, { uri: "untitled:x", range }, { uri: here }, { targetUri: here }],
      [{ uri: tab.model.uri, range: converted }]],
    [null, null],
  ];
  for (const [given, expected] of cases) {
    result = given;
    assert.deepEqual(await define(), expected, JSON.stringify(given));
  }
  assert.equal(await monaco.opener.openCodeEditor(null, Uri.parse("untitled:x"), null), false);
});

test("web links in an editor open in the browser; files and other schemes are left to the editor's openers", async () => {
  const cases = [
    ["https://example.org/a%20b?x=1&y=2#f", "https://example.org/a%20b?x=1&y=2#f"],
    ["http://127.0.0.1:8080/", "http://127.0.0.1:8080/"],
    ["file:///tmp/a.c", null],
    ["mailto:a@example.org", null],
    ["command:editor.action.x", null],
  ];
  for (const [address, opened] of cases) {
    const before = commands("open_external").length;
    assert.equal(await monaco.linkOpener.open(Uri.parse(address)), opened !== null, address);
    assert.deepEqual(commands("open_external").slice(before), opened ? [{ target: opened }] : [], address);
  }
  // Opening in the editor still answers only for files.
  assert.equal(await monaco.opener.openCodeEditor(null, Uri.parse("https://example.org/"), null), false);
});

test("a server that cannot start: one toast, the status says so, and that project starts it no more", async () => {
  replies.lsp_start = ({ program }) => { throw `${program} isn't installed`; };
  const project = newProject();
  try {
    await openTab(project, "a.go", "go");
    await openTab(project, "b.go", "go");
  } finally {
    installServers();
  }
  assert.deepEqual(toasts(), ["gopls didn't start: gopls isn't installed"]);
  assert.deepEqual(status(), ["go · gopls didn't start", "gopls isn't installed"]);
  assert.equal(commands("lsp_start").length, 1);
  assert.deepEqual(commands("lsp_stop"), []);
});

test("a server that ends during its start gives its last error line; one that never answers times out", async () => {
  answer = () => undefined;
  await openTab(newProject(), "a.cpp", "cpp");
  const ended = lastServer();
  deliver("lsp-exit", { id: ended, log: "starting\nerror: bad flag  \n  \n" });
  await settle();
  assert.deepEqual(toasts(), ["clangd didn't start: error: bad flag"]);
  assert.deepEqual(status(), ["cpp · clangd didn't start", "error: bad flag"]);

  document.querySelector("#toasts").replaceChildren();
  await openTab(newProject(), "b.cpp", "cpp");
  const silent = lastServer();
  await advance(59999);
  assert.deepEqual(toasts(), []);
  await advance(1);
  assert.deepEqual(toasts(), ["clangd didn't start: clangd didn't answer initialize"]);
  assert.deepEqual(status(), ["cpp · clangd didn't start", "clangd didn't answer initialize"]);
  assert.deepEqual(commands("lsp_stop").map((a) => a.id), [ended, silent]);
});

test("a request unanswered for 15 s is forgotten; its late answer is ignored", async () => {
  answer = (m) => (m.method === "textDocument/hover" ? undefined : defaultAnswer(m));
  const tab = await openTab(newProject(), "a.c", "c");
  const id = lastServer();
  let done = false;
  const hovered = providers.hover.c.provideHover(tab.model, { lineNumber: 1, column: 1 }).finally(() => { done = true; });
  await advance(14999);
  assert.equal(done, false);
  await advance(1);
  assert.equal(await hovered, null);
  const [request] = sentTo(id, "textDocument/hover");
  deliver("lsp-message", { id, body: JSON.stringify({ jsonrpc: "2.0", id: request.id, result: { contents: "late" } }) });
  await settle();
  assert.deepEqual(methods(id), ["initialize", "initialized", "textDocument/didOpen", "textDocument/hover"]);
});

test("a server that keeps ending is not started again after the third time", async () => {
  const project = newProject();
  const crash = async (name, log) => {
    const tab = await openTab(project, name, "python");
    assert.deepEqual(status(), ["python · pylsp", "pylsp checks this file"]);
    deliver("lsp-exit", { id: lastServer(), log });
    await settle();
    return tab;
  };
  const first = await crash("a.py", "");
  assert.deepEqual(status(), ["python", ""]);
  assert.equal(markers.get(first.model).list.length, 0);
  await crash("b.py", "Traceback\nKeyError: x");
  await crash("c.py", "Traceback\nKeyError: y");
  assert.deepEqual(status(), ["python · pylsp didn't start", "it stopped 3 times: KeyError: y"]);
  const count = serverOf("pylsp", project).length;
  await openTab(project, "d.py", "python");
  assert.equal(serverOf("pylsp", project).length, count);
  assert.equal(count, 3);
  assert.deepEqual(toasts(), []);
});

test("turning the setting off sends shutdown and exit, stops every server and clears markers; on again reattaches", async () => {
  const project = newProject();
  const tab = await openTab(project, "a.c", "c");
  const id = lastServer();
  deliver("lsp-message", { id, body: JSON.stringify({ jsonrpc: "2.0", method: "textDocument/publishDiagnostics", params: { uri: pathToFileURL(tab.path).href, diagnostics: [{ range: { start: { line: 0, character: 0 }, end: { line: 0, character: 1 } }, message: "e" }] } }) });
  await settle();
  assert.equal(markers.get(tab.model).list.length, 1);
  // The first test's server still runs in its own project; it stops too.
  const [[other]] = serverOf("clangd", "/work/p1");

  setLanguageServers(false);
  await settle();
  assert.deepEqual(started.get(id).got.slice(-2).map((m) => [m.method, m.params]), [["shutdown", null], ["exit", undefined]]);
  assert.ok(commands("lsp_stop").some((a) => a.id === id));
  const stopAt = calls.findIndex((c) => c.cmd === "lsp_stop" && c.args.id === id);
  const exitAt = calls.findIndex((c) => c.cmd === "lsp_send" && c.args.id === id && JSON.parse(c.args.body).method === "exit");
  assert.ok(exitAt >= 0 && exitAt < stopAt, "exit leaves before the process is stopped");
  assert.deepEqual(markers.get(tab.model).list, []);
  assert.deepEqual(status(), ["c", ""]);
  assert.deepEqual(methods(other).slice(-2), ["shutdown", "exit"]);
  assert.ok(commands("lsp_stop").some((a) => a.id === other));
  deliver("lsp-exit", { id, log: "killed" });

  setLanguageServers(true);
  await settle();
  assert.equal(serverOf("clangd", project).length, 2);
  assert.deepEqual(status(), ["c · clangd", "clangd checks this file"]);

  // Off and on again before the stop is through: the tab gets a fresh client, not the stopping one.
  setLanguageServers(false);
  setLanguageServers(true);
  await settle();
  assert.equal(serverOf("clangd", project).length, 3);
  assert.deepEqual(status(), ["c · clangd", "clangd checks this file"]);
  assert.deepEqual(toasts(), []);
});
