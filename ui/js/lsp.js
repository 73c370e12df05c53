// The language-server client: one client per project and server program. It keeps the servers' view
// of the open files in step and turns what they say into Monaco markers, hovers and definitions.
import { api, listen } from "./api.js";
import { state, on } from "./state.js";
import { $, basename, dirname, formatError, toast } from "./ui.js";
import * as editor from "./editor.js";

const OWNER = "lsp";
const CHANGE_DELAY_MS = 300;
const REQUEST_TIMEOUT_MS = 15000;
const INITIALIZE_TIMEOUT_MS = 60000;
const SHUTDOWN_TIMEOUT_MS = 3000;

const CAPABILITIES = {
  textDocument: {
    synchronization: { didSave: true, dynamicRegistration: false },
    publishDiagnostics: { relatedInformation: false },
    hover: { contentFormat: ["markdown", "plaintext"] },
    definition: { linkSupport: true },
  },
  workspace: { workspaceFolders: true, configuration: true },
};

// Server requests that need no more than a null answer.
const NULL_ANSWERS = new Set([
  "window/workDoneProgress/create",
  "client/registerCapability",
  "client/unregisterCapability",
  "window/showMessageRequest",
]);

let monaco = null;
let servers = new Map();
const clients = new Map();
const byId = new Map();
const docs = new Map();
const registered = new Set();
const failed = new Map();
const crashes = new Map();
let enabled = false;

const isOn = (settings) => settings?.language_servers !== false;
const keyOf = (project, program) => `${project}\n${program}`;

// Addresses and positions

const fileUri = (path) => monaco.Uri.file(path).toString();
// Servers and the editor may write one address differently; compare only what the library writes back.
const canonical = (uri) => monaco.Uri.parse(uri).toString();

function pagePath(uri) {
  const path = uri.path;
  return /^\/[A-Za-z]:/.test(path) ? path[1].toUpperCase() + path.slice(2) : path;
}

const toPosition = (position) => ({ line: position.lineNumber - 1, character: position.column - 1 });

const toRange = (range) => ({
  startLineNumber: range.start.line + 1,
  startColumn: range.start.character + 1,
  endLineNumber: range.end.line + 1,
  endColumn: range.end.character + 1,
});

function languageId(tab) {
  const name = tab.path.toLowerCase();
  if (name.endsWith(".tsx")) return "typescriptreact";
  if (name.endsWith(".jsx")) return "javascriptreact";
  return tab.model.getLanguageId();
}

function lastLine(log) {
  const lines = String(log || "").split("\n").map((line) => line.trim()).filter(Boolean);
  return lines.at(-1) || "";
}

// Opening a file must not run the project's own code. rust-analyzer would run build scripts, macros and
// cargo check; typescript-language-server would load the project's node_modules/typescript.
async function initializationOptions(program) {
  if (program === "rust-analyzer") {
    return { cargo: { buildScripts: { enable: false } }, procMacro: { enable: false }, checkOnSave: false };
  }
  if (program === "typescript-language-server") return { tsserver: { path: await typescriptBeside() } };
  return null;
}

// The TypeScript that an npm install put beside the server: in the server's own node_modules, or next
// to it in the same node_modules folder (a global install, or a local one run from node_modules/.bin).
async function typescriptBeside() {
  const program = "typescript-language-server";
  for (const dir of (state.info?.path || "").split(":").filter(Boolean)) {
    const entries = await api.list(dir).catch(() => []);
    if (!entries.some((entry) => entry.name === program)) continue;
    const modules = dir.endsWith("/node_modules/.bin") ? dirname(dir) : `${dirname(dir)}/lib/node_modules`;
    for (const lib of [`${modules}/${program}/node_modules/typescript/lib`, `${modules}/typescript/lib`]) {
      const found = await api.resolve(lib).catch(() => null);
      if (found?.is_dir) return found.path;
    }
    break;
  }
  throw new Error(`no TypeScript found beside ${program}`);
}

// Clients

class Client {
  constructor(project, program) {
    this.project = project;
    this.program = program;
    this.key = keyOf(project, program);
    this.id = null;
    this.next = 1;
    this.pending = new Map();
    this.docs = new Map();
    this.diagnostics = new Map();
    this.capabilities = {};
    this.dead = false;
    this.queue = Promise.resolve();
    this.ready = null;
    this.started = false;
    this.stopping = false;
  }

  folder() {
    return { uri: fileUri(this.project), name: basename(this.project) };
  }

  // One send at a time, in order; a failed send does not stop the ones after it.
  send(message) {
    const body = JSON.stringify({ jsonrpc: "2.0", ...message });
    this.queue = this.queue.then(() => (this.id === null ? null : api.lspSend(this.id, body))).catch(() => {});
  }

  request(method, params, timeout = REQUEST_TIMEOUT_MS) {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${this.program} didn't answer ${method}`));
      }, timeout);
      const done = (settle) => (value) => { clearTimeout(timer); settle(value); };
      this.pending.set(id, { resolve: done(resolve), reject: done(reject) });
      this.send({ id, method, params });
    });
  }

  notify(method, params) {
    if (!this.dead) this.send({ method, params });
  }

  receive(message) {
    if (!message || typeof message !== "object") return;
    const { id, method } = message;
    if (id !== undefined && method === undefined) this.settle(id, message);
    else if (id !== undefined) this.send({ id, ...this.answerFor(method, message.params) });
    else if (method === "textDocument/publishDiagnostics") this.published(message.params);
  }

  settle(id, message) {
    const waiting = this.pending.get(id);
    if (!waiting) return;
    this.pending.delete(id);
    if (message.error) waiting.reject(new Error(message.error.message || "failed"));
    else waiting.resolve(message.result);
  }

  answerFor(method, params) {
    if (method === "workspace/configuration") {
      return { result: (Array.isArray(params?.items) ? params.items : []).map(() => null) };
    }
    if (method === "workspace/workspaceFolders") return { result: [this.folder()] };
    if (NULL_ANSWERS.has(method)) return { result: null };
    return { error: { code: -32601, message: `${method} isn't supported` } };
  }

  published(params) {
    if (typeof params?.uri !== "string") return;
    const uri = canonical(params.uri);
    const list = Array.isArray(params.diagnostics) ? params.diagnostics : [];
    this.diagnostics.set(uri, list);
    const doc = this.docs.get(uri);
    if (doc) showDiagnostics(doc.model, list);
  }

  exited(log = "") {
    if (this.dead) return;
    this.dead = true;
    const reason = lastLine(log) || "it stopped";
    if (!this.stopping) {
      const count = (crashes.get(this.key) || 0) + 1;
      crashes.set(this.key, count);
      if (!this.started) failed.set(this.key, reason);
      else if (count >= 3) failed.set(this.key, `it stopped ${count} times: ${reason}`);
    }
    for (const { reject } of this.pending.values()) reject(new Error(reason));
    this.pending.clear();
    for (const doc of [...this.docs.values()]) detach(doc);
    if (clients.get(this.key) === this) clients.delete(this.key);
    if (this.id !== null) byId.delete(this.id);
    showStatus();
  }
}

async function openServer(client) {
  const options = await initializationOptions(client.program);
  client.id = await api.lspStart(client.project, client.program);
  byId.set(client.id, client);
  return options;
}

async function start(client) {
  const opened = openServer(client);
  // Nothing leaves before the server has an id, not even a stop that comes during the start.
  client.queue = opened.then(() => {}, () => {});
  const options = await opened;
  if (client.dead) {
    // Stopped while the server was starting: this server has no client left to end it.
    byId.delete(client.id);
    api.lspStop(client.id).catch(() => {});
    throw new Error("stopped");
  }
  const params = {
    processId: null,
    clientInfo: { name: "Lumra IDE" },
    rootUri: fileUri(client.project),
    rootPath: client.project,
    workspaceFolders: [client.folder()],
    capabilities: CAPABILITIES,
  };
  if (options) params.initializationOptions = options;
  const answer = await client.request("initialize", params, INITIALIZE_TIMEOUT_MS);
  client.capabilities = answer?.capabilities || {};
  client.started = true;
  client.notify("initialized", {});
}

function startFailed(client, error) {
  // A server that ended during its start left its last error line as the reason.
  const reason = (client.dead && failed.get(client.key)) || formatError(error);
  if (client.id !== null) api.lspStop(client.id).catch(() => {});
  client.exited();
  failed.set(client.key, reason);
  toast(`${client.program} didn't start: ${reason}`, "error", 9000);
  showStatus();
}

function clientFor(project, program) {
  const key = keyOf(project, program);
  const live = clients.get(key);
  if (live && !live.stopping) return live;
  const client = new Client(project, program);
  clients.set(key, client);
  client.ready = start(client).then(() => true, (error) => {
    if (!client.stopping) startFailed(client, error);
    return false;
  });
  return client;
}

async function stop(client) {
  if (client.dead) return;
  client.stopping = true;
  // Its files are free at once, so turning the setting on again during the shutdown attaches them anew.
  for (const doc of [...client.docs.values()]) detach(doc);
  try {
    await client.request("shutdown", null, SHUTDOWN_TIMEOUT_MS);
    client.notify("exit");
    await client.queue;
  } catch {
    // no answer: the process is killed without its exit
  }
  if (client.id !== null) api.lspStop(client.id).catch(() => {});
  client.exited();
}

// Documents

function open(client, tab) {
  const uri = fileUri(tab.path);
  const doc = { client, tab, model: tab.model, uri, key: canonical(uri), version: 1, timer: null, listeners: [] };
  client.docs.set(doc.key, doc);
  docs.set(doc.model, doc);
  client.notify("textDocument/didOpen", {
    textDocument: { uri, languageId: languageId(tab), version: 1, text: doc.model.getValue() },
  });
  doc.listeners = [
    doc.model.onDidChangeContent(() => {
      clearTimeout(doc.timer);
      doc.timer = setTimeout(() => flush(doc), CHANGE_DELAY_MS);
    }),
    doc.model.onWillDispose(() => close(doc)),
  ];
  const stored = client.diagnostics.get(doc.key);
  if (stored) showDiagnostics(doc.model, stored);
}

function flush(doc) {
  if (doc.timer === null) return;
  clearTimeout(doc.timer);
  doc.timer = null;
  doc.version += 1;
  doc.client.notify("textDocument/didChange", {
    textDocument: { uri: doc.uri, version: doc.version },
    contentChanges: [{ text: doc.model.getValue() }],
  });
}

function saved(path) {
  for (const doc of [...docs.values()]) {
    if (doc.tab.path !== path) continue;
    flush(doc);
    const params = { textDocument: { uri: doc.uri } };
    if (doc.client.capabilities.textDocumentSync?.save?.includeText === true) params.text = doc.model.getValue();
    doc.client.notify("textDocument/didSave", params);
  }
}

function close(doc) {
  if (!doc.client.dead) doc.client.notify("textDocument/didClose", { textDocument: { uri: doc.uri } });
  detach(doc);
}

function detach(doc) {
  clearTimeout(doc.timer);
  doc.timer = null;
  for (const listener of doc.listeners) listener.dispose();
  if (doc.client.docs.get(doc.key) === doc) doc.client.docs.delete(doc.key);
  docs.delete(doc.model);
  if (!doc.model.isDisposed()) monaco.editor.setModelMarkers(doc.model, OWNER, []);
}

function codeText(code) {
  if (code === null || code === undefined) return undefined;
  return String(typeof code === "object" ? code.value : code);
}

function showDiagnostics(model, list) {
  if (model.isDisposed()) return;
  const severity = monaco.MarkerSeverity;
  const severities = { 1: severity.Error, 2: severity.Warning, 3: severity.Info, 4: severity.Hint };
  monaco.editor.setModelMarkers(model, OWNER, list.map((d) => ({
    severity: severities[d.severity] ?? severity.Error,
    message: String(d.message ?? ""),
    source: d.source,
    code: codeText(d.code),
    ...toRange(d.range),
  })));
}

// Hover and definitions

const fence = (language, value) => "```" + language + "\n" + value + "\n```";

function entryText(entry) {
  if (typeof entry === "string") return entry;
  if (typeof entry?.value !== "string" || !entry.value) return "";
  if (entry.kind === "plaintext") return fence("", entry.value);
  if (entry.kind === "markdown") return entry.value;
  return fence(entry.language || "", entry.value);
}

// Server text reaches the page only as Monaco markdown, which Monaco renders without raw HTML.
function hoverText(contents) {
  const entries = contents === null || contents === undefined ? [] : [contents].flat();
  return entries.map(entryText).filter((text) => text.trim());
}

// A position request of an attached file, once its pending change is out; a failure is no result.
async function ask(model, position, capability, method) {
  const doc = docs.get(model);
  if (!doc || !doc.client.capabilities[capability]) return null;
  flush(doc);
  const params = { textDocument: { uri: doc.uri }, position: toPosition(position) };
  const result = await doc.client.request(method, params).catch(() => null);
  return result ? { doc, result } : null;
}

async function hover(model, position) {
  const { result } = (await ask(model, position, "hoverProvider", "textDocument/hover")) || {};
  const texts = hoverText(result?.contents);
  if (!texts.length) return null;
  return { contents: texts.map((value) => ({ value })), range: result.range ? toRange(result.range) : undefined };
}

function targetOf(target) {
  if (target?.targetUri && target.targetSelectionRange) return { uri: target.targetUri, range: target.targetSelectionRange };
  if (target?.uri && target.range) return { uri: target.uri, range: target.range };
  return null;
}

async function placeOf(doc, { uri, range }) {
  if (canonical(uri) === doc.key) return { uri: doc.model.uri, range: toRange(range) };
  const address = monaco.Uri.parse(uri);
  if (address.scheme !== "file") return null;
  // A model the editor can preview; opening it for real goes through `openAt`.
  const model = await editor.looseModel(pagePath(address));
  return model ? { uri: model.uri, range: toRange(range) } : null;
}

async function definition(model, position) {
  const asked = await ask(model, position, "definitionProvider", "textDocument/definition");
  if (!asked) return null;
  const { doc, result } = asked;
  const targets = [result].flat().map(targetOf).filter(Boolean);
  return (await Promise.all(targets.map((target) => placeOf(doc, target)))).filter(Boolean);
}

// Web links in an editor (a hover's, or one in the text) open in the browser; anything else is left
// to the library's other openers, files to `openAt`. The address is written as the library's own
// default opener writes it.
function openWebLink(resource) {
  if (!/^https?$/i.test(resource.scheme)) return false;
  api.openExternal(encodeURI(resource.toString(true))).catch(() => {});
  return true;
}

async function openAt(resource, selection) {
  if (resource.scheme !== "file") return false;
  const line = selection?.startLineNumber ?? selection?.lineNumber;
  const column = selection?.startColumn ?? selection?.column;
  await editor.openFile(pagePath(resource), line ? { line, column } : {});
  return true;
}

function provide(language) {
  if (registered.has(language)) return;
  registered.add(language);
  monaco.languages.registerHoverProvider(language, { provideHover: (model, position) => hover(model, position) });
  monaco.languages.registerDefinitionProvider(language, {
    provideDefinition: (model, position) => definition(model, position),
  });
}

// Attaching tabs

async function attach(project, tab) {
  const model = tab?.model;
  if (!enabled || tab?.kind !== "file" || !model || docs.has(model) || model.isDisposed()) return;
  const program = servers.get(model.getLanguageId());
  if (!program || failed.has(keyOf(project, program))) return;
  const client = clientFor(project, program);
  showStatus();
  if (!(await client.ready)) return;
  if (client.dead || model.isDisposed() || docs.has(model)) return;
  open(client, tab);
  provide(model.getLanguageId());
  showStatus();
}

function attachAll() {
  for (const projectView of Object.values(state.views)) {
    for (const tab of projectView.tabs) attach(projectView.path, tab);
  }
}

function settingsChanged(settings) {
  const wanted = isOn(settings);
  if (wanted === enabled) return;
  enabled = wanted;
  if (wanted) {
    failed.clear();
    crashes.clear();
    attachAll();
  } else {
    for (const client of [...clients.values()]) stop(client);
  }
  showStatus();
}

// Status bar

function statusOf(tab, base) {
  const doc = docs.get(tab.model);
  if (doc) return [`${base} · ${doc.client.program}`, `${doc.client.program} checks this file`];
  const program = servers.get(tab.model.getLanguageId());
  const key = program && keyOf(state.project, program);
  if (program && enabled && failed.has(key)) return [`${base} · ${program} didn't start`, failed.get(key)];
  if (program && enabled && clients.has(key)) return [`${base} · starting ${program}…`, ""];
  return [base, ""];
}

function showStatus() {
  const node = $("#status-language");
  const projectView = state.views[state.project];
  const tab = projectView?.tabs.find((t) => t.id === projectView.activeTab);
  if (!node || tab?.kind !== "file" || !tab.model || tab.model.isDisposed()) return;
  const language = tab.model.getLanguageId();
  const [text, tooltip] = statusOf(tab, language === "plaintext" ? "Plain text" : language);
  node.textContent = text;
  node.title = tooltip;
}

// The editor's own TypeScript services would repeat what the server says, so they give way for good.
function stepAside() {
  const typescript = monaco.languages.typescript;
  for (const defaults of [typescript.typescriptDefaults, typescript.javascriptDefaults]) {
    defaults.setModeConfiguration({ ...defaults.modeConfiguration, diagnostics: false, hovers: false, definitions: false });
  }
}

function received(payload) {
  const client = byId.get(payload?.id);
  if (!client) return;
  let message;
  try {
    message = JSON.parse(payload.body);
  } catch {
    return;
  }
  client.receive(message);
}

export async function initLanguageServers() {
  if (!state.monaco) throw new Error("the editor has not started");
  monaco = state.monaco;
  monaco.editor.registerEditorOpener({ openCodeEditor: (_source, resource, selection) => openAt(resource, selection) });
  monaco.editor.registerLinkOpener({ open: (resource) => openWebLink(resource) });
  listen("lsp-message", received);
  listen("lsp-exit", (payload) => byId.get(payload?.id)?.exited(payload.log));
  on("file-opened", ({ project, tab }) => attach(project, tab));
  on("saved", (path) => saved(path));
  on("tab", () => showStatus());
  on("settings", (settings) => settingsChanged(settings));
  const list = await api.lspServers().catch(() => []);
  servers = new Map(list.map(({ language, program }) => [language, program]));
  enabled = isOn(state.settings);
  if (servers.has("typescript")) stepAside();
  attachAll();
}

// The settings dialog's list: one program can serve several languages.
export function installedServers() {
  return [...new Set(servers.values())];
}
