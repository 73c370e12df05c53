// The window's one code editor and one read-only diff editor, the tabs of each project, and how open
// documents follow the disk.
import { api } from "./api.js";
import { state, emit, on, view } from "./state.js";
import { $, el, toast, formatError, basename, dirname, confirmDialog, isAtOrBelow } from "./ui.js";

// A long-lived editor keeps native memory of every view it made (some 200 KB each time it is given
// another model, none of it reachable from script) until the editor itself goes. So both editors are
// let go when the shown file's tab closes, whenever no tab is shown once they have shown one, and
// after the code editor was given SWITCHES_PER_EDITOR other files; the next tab gets new ones. Making
// an editor costs a switch some 50 ms, so not every switch pays it.
let editor = null;
let diffEditor = null;
let editorsShowed = false;
let switches = 0;
const SWITCHES_PER_EDITOR = 16;
let nextTabId = 1;

// Models that no tab owns, made for the language client; each lives at most ten minutes.
const loose = new Set();
const LOOSE_MS = 600000;

// Each diff tab's view model, made by the diff editor of the tab's first show. A view model goes only
// after its pending diff computation, which fails as an unhandled error when its models go under it;
// the tab's models wait for that in turn (`diffViewsGone`).
const diffViews = new Map();
const diffViewsGone = new WeakMap();

// The tab whose model is being reloaded from disk: its change notice must not count it as dirty.
let reloading = null;

// A new tab's disk fingerprint is taken after its first frame, which hashing a large text
// held up; until then the text waits here, and whatever reads or replaces `disk` settles it.
const unhashed = new WeakMap();

// 32-bit FNV-1a over the UTF-16 code units, with the length: enough to tell whether the disk copy
// changed without keeping a second copy of every open file.
export function textHash(text) {
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193);
  }
  return `${(hash >>> 0).toString(16)}:${text.length}`;
}

function hashLater(tab, text) {
  unhashed.set(tab, text);
  requestAnimationFrame(() => setTimeout(() => settleDisk(tab), 0));
}

function settleDisk(tab) {
  if (!unhashed.has(tab)) return;
  tab.disk = textHash(unhashed.get(tab));
  unhashed.delete(tab);
}

// A file's byte-order mark: the model holds the text after it, the tab the mark, and every save and
// every comparison with the disk puts it back in front.
const BOM = "\ufeff";
const marks = new WeakMap();
const markOf = (text) => (text.startsWith(BOM) ? BOM : "");

// The tab's text as its file holds it.
export function fileText(tab) {
  return (marks.get(tab) ?? "") + tab.model.getValue();
}

// Puts a text as a file holds it into the tab: its mark to the tab, the rest (with the line end
// given, else the model's own) as one undo step.
function putFileText(tab, text, eol) {
  const mark = markOf(text);
  marks.set(tab, mark);
  replaceText(tab.model, text.slice(mark.length), eol);
}

// The model writes one kind of line end throughout, so a file holding others changes at its
// first save: the user hears of it when it opens.
function lineEndWarning(name, text, eol) {
  if (!text.includes("\r")) return null;
  const written = eol === "\r\n" ? "CRLF" : "LF";
  const loneCr = /\r(?!\n)/.test(text);
  if (loneCr && !text.includes("\n")) return `${name} ends its lines with CR alone. Saving it writes every line end as ${written}.`;
  if (loneCr || /(?:^|[^\r])\n/.test(text)) return `${name} has mixed line endings. Saving it writes every line end as ${written}.`;
  return null;
}

// The editor library

// Workers start as classic scripts from stable names: the page cannot start module workers from blob addresses.
const WORKER_FILES = new Map([
  ["json", "json"],
  ["css", "css"], ["scss", "css"], ["less", "css"],
  ["html", "html"], ["handlebars", "html"], ["razor", "html"],
  ["typescript", "ts"], ["javascript", "ts"],
]);

function startWorker(label) {
  const url = `vendor/monaco/workers/${WORKER_FILES.get(label) || "editor"}.worker.js`;
  const worker = new Worker(url, { name: label });
  worker.addEventListener("error", (event) => {
    const text = `The editor's ${label} worker failed to load (${url}). `
      + "Diffs and language features will not work. Rebuild after running scripts/vendor.sh.";
    console.error(text, event.message || "");
    toast(text, "error");
  });
  return worker;
}

function loadMonaco() {
  return new Promise((resolve, reject) => {
    const amdRequire = globalThis.require;
    if (typeof amdRequire !== "function" || typeof amdRequire.config !== "function") {
      reject(new Error("the editor library's loader is missing"));
      return;
    }
    const factory = { getWorker: (_id, label) => startWorker(label) };
    globalThis.MonacoEnvironment = factory;
    amdRequire.config({ paths: { vs: "vendor/monaco/vs" } });
    // The library's start-up sets a factory of its own over the page's: the page's goes back before
    // any editor or model can ask for a worker.
    amdRequire(["vs/editor/editor.main"], () => {
      globalThis.MonacoEnvironment = factory;
      resolve(globalThis.monaco);
    }, reject);
  });
}

function defineThemes(monaco) {
  monaco.editor.defineTheme("lumra-dark", {
    base: "vs-dark",
    inherit: true,
    rules: [],
    colors: {
      "editor.background": "#121214",
      "editor.lineHighlightBackground": "#1a1a1e",
      "editorLineNumber.foreground": "#505058",
      "editorLineNumber.activeForeground": "#9a9aa3",
      "editorIndentGuide.background1": "#232328",
      "editor.selectionBackground": "#2d3a5c",
      "minimap.background": "#121214",
      "scrollbarSlider.background": "#2a2a2f80",
      "diffEditor.insertedTextBackground": "#7ccf8a22",
      "diffEditor.removedTextBackground": "#ef7b7b22",
    },
  });
  monaco.editor.defineTheme("lumra-light", {
    base: "vs",
    inherit: true,
    rules: [],
    colors: {
      "editor.background": "#ffffff",
      "editor.lineHighlightBackground": "#f3f3f6",
      "editorLineNumber.foreground": "#b5b5bd",
    },
  });
}

function editorOptions(settings) {
  return {
    fontSize: settings?.font_size || 13,
    fontFamily: '"SF Mono", "JetBrains Mono", Menlo, Monaco, monospace',
    tabSize: settings?.tab_size || 4,
    wordWrap: settings?.word_wrap ? "on" : "off",
    minimap: { enabled: true, renderCharacters: false },
    automaticLayout: false,
    scrollBeyondLastLine: false,
    smoothScrolling: true,
    cursorBlinking: "smooth",
    renderWhitespace: "selection",
    padding: { top: 8 },
    bracketPairColorization: { enabled: true },
    stickyScroll: { enabled: true },
  };
}

// The library would go inline below 900 px and hide white-space changes; the diff view never does.
const DIFF_OPTIONS = {
  readOnly: true,
  originalEditable: false,
  renderSideBySide: true,
  useInlineViewWhenSpaceIsLimited: false,
  ignoreTrimWhitespace: false,
};

function resolveTheme(theme) {
  if (theme === "light" || theme === "dark") return theme;
  return window.matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark";
}

const libraryTheme = (resolved) => (resolved === "light" ? "lumra-light" : "lumra-dark");

export function applyTheme(theme) {
  const resolved = resolveTheme(theme);
  document.body.dataset.theme = resolved;
  if (state.monaco) state.monaco.editor.setTheme(libraryTheme(resolved));
  emit("theme", resolved);
}

// A size measured while a host is hidden would stick, so hidden hosts are never measured.
export function layout() {
  for (const [instance, id] of [[editor, "#editor"], [diffEditor, "#diff-editor"]]) {
    const host = $(id);
    if (instance && host && !host.hidden && host.clientHeight > 0) {
      instance.layout({ width: host.clientWidth, height: host.clientHeight });
    }
  }
}

// The boot begins this as it starts, so that the library's files are fetched and run while the
// settings and the login shell answer; the editors are still made at initEditor's step.
export function loadEditorLibrary() {
  const library = loadMonaco();
  // initEditor awaits it and so reports a failure; a boot that stopped sooner leaves it unheard.
  library.catch(() => {});
  return library;
}

const SAVE_COMMAND = "lumra.save";

export async function initEditor(library = loadEditorLibrary()) {
  const monaco = await library;
  state.monaco = monaco;
  defineThemes(monaco);
  // Once for every editor: an editor's own command stays registered after the editor is gone.
  monaco.editor.addCommand({ id: SAVE_COMMAND, run: () => saveActive() });
  monaco.editor.addKeybindingRule({ keybinding: monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS, command: SAVE_COMMAND });
  codeEditor();
  diffView();
  window.addEventListener("resize", () => layout());
  new ResizeObserver(() => layout()).observe($("#editor-area"));
  on("settings", (settings) => {
    editor?.updateOptions(editorOptions(settings));
    diffEditor?.updateOptions(editorOptions(settings));
    applyTheme(settings.theme);
  });
  applyTheme(state.settings?.theme);
  switchProjectView();
}

// Made in the theme that applyTheme sets, which then has nothing to redraw.
const currentTheme = () => libraryTheme(resolveTheme(state.settings?.theme));

function codeEditor() {
  if (editor) return editor;
  editor = state.monaco.editor.create($("#editor"), { ...editorOptions(state.settings), theme: currentTheme(), model: null });
  editor.onDidChangeCursorPosition(({ position }) => showCursor(position));
  return editor;
}

// The code editor is made first, so that it stays the first of the library's editors.
function diffView() {
  codeEditor();
  diffEditor ??= state.monaco.editor.createDiffEditor($("#diff-editor"),
    { ...editorOptions(state.settings), ...DIFF_OPTIONS, theme: currentTheme() });
  return diffEditor;
}

function dropDiffView(tab) {
  const viewModel = diffViews.get(tab);
  if (!viewModel) return;
  diffViews.delete(tab);
  const gone = viewModel.waitForDiff().then(() => viewModel.dispose());
  diffViewsGone.set(tab, Promise.all([diffViewsGone.get(tab), gone]));
}

// After a drop the diff editor is made again only for a diff, so it may be missing here.
function dropEditors() {
  editor.setModel(null);
  diffEditor?.setModel(null);
  for (const tab of [...diffViews.keys()]) dropDiffView(tab);
  diffEditor?.dispose();
  editor.dispose();
  diffEditor = null;
  editor = null;
  editorsShowed = false;
  switches = 0;
}

// The cursor's place goes into the status bar after the frame that shows the key: written in that
// frame, its layout and paint made each key's frame about 3 ms longer on the CPU-painted view.
let cursorText = null;

function showCursor(position) {
  const pending = cursorText !== null;
  cursorText = `Ln ${position.lineNumber}, Col ${position.column}`;
  if (!pending) requestAnimationFrame(() => setTimeout(writeCursor, 0));
}

function writeCursor() {
  if (cursorText !== null) $("#status-cursor").textContent = cursorText;
  cursorText = null;
}

function clearCursor() {
  cursorText = null;
  $("#status-cursor").textContent = "";
}

// Tabs

const viewOf = (path) => (Object.hasOwn(state.views, path) ? state.views[path] : null);
const activeTabOf = (v) => v?.tabs.find((t) => t.id === v.activeTab) || null;
const fileTabOf = (v, path) => v?.tabs.find((t) => t.kind === "file" && t.path === path) || null;

export function getActiveFile() {
  const tab = activeTabOf(view());
  return tab?.kind === "file" ? tab : null;
}

export function getActiveContent() {
  return getActiveFile()?.model.getValue() ?? "";
}

export function getSelectionText() {
  const tab = getActiveFile();
  const selection = tab && editor.getSelection();
  return selection && !selection.isEmpty() ? tab.model.getValueInRange(selection) : "";
}

export function insertAtCursor(text) {
  if (!getActiveFile()) {
    toast("Open a file to insert into.");
    return;
  }
  editor.executeEdits("ai", [{ range: editor.getSelection(), text, forceMoveMarkers: true }]);
  editor.focus();
}

export function countDirty() {
  const v = view();
  return v ? v.tabs.filter((t) => t.kind === "file" && t.dirty).length : 0;
}

export function dirtyTabs(projectPath) {
  return viewOf(projectPath)?.tabs.filter((t) => t.kind === "file" && t.dirty) ?? [];
}

function trackDirty(tab) {
  tab.model.onDidChangeContent(() => {
    if (reloading === tab) return;
    const dirty = tab.model.getAlternativeVersionId() !== tab.savedVersion;
    if (dirty) keepSoon();
    if (dirty === tab.dirty) return;
    tab.dirty = dirty;
    if (!dirty) dropCopy(tab);
    renderTabs();
    emit("dirty", countDirty());
  });
}

function showDiff(tab) {
  $("#editor").hidden = true;
  $("#diff-editor").hidden = false;
  const diff = diffView();
  if (!diffViews.has(tab)) diffViews.set(tab, diff.createViewModel({ original: tab.original, modified: tab.modified }));
  diff.setModel(diffViews.get(tab));
  editorsShowed = true;
  // The host has just become visible: lay out now and once more when the frame has its size.
  layout();
  requestAnimationFrame(() => layout());
  $("#status-language").textContent = "diff";
  clearCursor();
}

function showFile(tab) {
  $("#diff-editor").hidden = true;
  $("#editor").hidden = false;
  if (editor?.getModel() && editor.getModel() !== tab.model && ++switches >= SWITCHES_PER_EDITOR) dropEditors();
  codeEditor().setModel(tab.model);
  editorsShowed = true;
  if (tab.viewState) editor.restoreViewState(tab.viewState);
  layout();
  const language = tab.model.getLanguageId();
  $("#status-language").textContent = language === "plaintext" ? "Plain text" : language;
}

function showView() {
  const tab = activeTabOf(view());
  if (!tab) {
    if (editorsShowed) dropEditors();
    $("#editor").hidden = true;
    $("#diff-editor").hidden = true;
    $("#welcome").hidden = false;
    $("#status-language").textContent = "";
    clearCursor();
    emit("no-tab");
    return;
  }
  $("#welcome").hidden = true;
  if (tab.kind === "diff") showDiff(tab);
  else showFile(tab);
  emit("tab", tab);
}

function activateTab(id) {
  const v = view();
  const leaving = activeTabOf(v);
  if (leaving?.kind === "file" && leaving.id !== id) leaving.viewState = editor.saveViewState();
  v.activeTab = id;
  showView();
  renderTabs();
}

function renderTabs() {
  const strip = $("#editor-tabs");
  strip.replaceChildren();
  const v = view();
  if (!v) return;
  for (const tab of v.tabs) {
    const classes = ["tab", tab.id === v.activeTab ? "active" : "", tab.dirty ? "dirty" : "", tab.kind];
    const node = el("div", {
      class: classes.filter(Boolean).join(" "),
      title: tab.path,
      // The press on the tab took the focus from the text: keys typed next go to the file.
      onclick: () => {
        activateTab(tab.id);
        if (tab.kind === "file") editor.focus();
      },
      onauxclick: (e) => { if (e.button === 1) closeTab(tab.id); },
    }, [
      el("span", { class: "tab-name", text: tab.external ? `${tab.title} (changed on disk)` : tab.title }),
      el("button", {
        class: "tab-close",
        type: "button",
        title: "Close",
        text: "×",
        onclick: (e) => { e.stopPropagation(); closeTab(tab.id); },
      }),
    ]);
    strip.append(node);
    if (tab.id === v.activeTab) node.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }
}

export function switchProjectView() {
  showView();
  renderTabs();
}

function modelUri(path, id) {
  const monaco = state.monaco;
  const uri = monaco.Uri.file(path);
  const existing = monaco.editor.getModel(uri);
  if (existing && loose.delete(existing)) existing.dispose();
  // Still taken: the same file in a nested project, or a tab that a rename moved away from here.
  return monaco.editor.getModel(uri) ? uri.with({ fragment: String(id) }) : uri;
}

// The view's tab of the path, or a new one of the file as read now (`file`), or why there is none.
async function fileTab(v, path) {
  const open = fileTabOf(v, path);
  if (open) return { tab: open };
  let file;
  try {
    file = await api.read(path);
  } catch (err) {
    return { failure: formatError(err), kind: "error" };
  }
  if (file.binary) return { failure: `${basename(path)} is a binary file.`, kind: "info" };
  // A second open of the same path (a double click) finished first: its tab.
  const opened = fileTabOf(v, path);
  if (opened) return { tab: opened };
  const id = nextTabId++;
  const mark = markOf(file.content);
  const model = state.monaco.editor.createModel(file.content.slice(mark.length), undefined, modelUri(path, id));
  const tab = {
    id,
    kind: "file",
    path,
    title: basename(path),
    model,
    viewState: null,
    savedVersion: model.getAlternativeVersionId(),
    dirty: false,
    external: false,
    disk: null,
  };
  marks.set(tab, mark);
  hashLater(tab, file.content);
  trackDirty(tab);
  v.tabs.push(tab);
  emit("file-opened", { project: v.path, tab });
  const warning = lineEndWarning(tab.title, file.content, model.getEOL());
  if (warning) toast(warning, "warning", 7000);
  return { tab, file };
}

export async function openFile(path, { line, column } = {}) {
  const v = view();
  if (!v) return null;
  const { tab, failure, kind } = await fileTab(v, path);
  if (!tab) {
    toast(failure, kind);
    return null;
  }
  activateTab(tab.id);
  // The project switched during the read: the tab is not shown.
  if (editor?.getModel() !== tab.model) return tab;
  if (line) {
    editor.revealLineInCenter(line);
    editor.setPosition({ lineNumber: line, column: column || 1 });
  }
  // Focusing a focused editor again still cost a layout.
  if (!editor.hasTextFocus()) editor.focus();
  return tab;
}

const OVERWRITE_TEXT = "The file changed on disk after you started editing it. Saving replaces that version with yours.";

// The other program's version is gone once the save writes: only the user may decide that.
async function mayOverwrite(tab, text) {
  if (!tab.external && (await diskUnchanged(tab, text))) return true;
  return confirmDialog(`Overwrite ${tab.title}?`, OVERWRITE_TEXT, { ok: "Overwrite", danger: true });
}

// The disk as a save finds it just before it writes: the watcher reports a change only after a
// quiet spell, and never for a file it does not cover. A dirty tab found changed is marked as the
// watcher's report would mark it.
async function diskUnchanged(tab, text) {
  settleDisk(tab);
  // The version the tab was read from, as it stood when the save began: a watcher notice that
  // lands during the read moves `tab.disk` to the other program's version and marks the tab.
  const known = tab.disk;
  let file;
  try {
    file = await api.read(tab.path);
  } catch {
    return !(await isListed(tab.path));
  }
  if (tab.external) return false;
  if (!file.binary && (file.content === text || textHash(file.content) === known)) return true;
  if (tab.dirty) {
    tab.external = true;
    renderTabs();
  }
  return false;
}

// A file that is not there loses nothing to a save; one there that cannot be read might.
async function isListed(path) {
  const entries = await api.list(dirname(path)).catch(() => []);
  return entries.some((entry) => entry.name === basename(path));
}

// The write would make a folder that was moved away anew, holding only this file.
async function folderStillThere(tab) {
  const folder = dirname(tab.path);
  let found;
  try {
    found = await api.resolve(folder);
  } catch {
    return true;
  }
  if (found.is_dir) return true;
  toast(`${folder} no longer exists, so ${tab.title} was not saved.`, "error");
  return false;
}

// The version and text are taken as the save starts: keys typed while it asks, checks or writes
// keep the tab dirty.
async function saveTab(tab) {
  const version = tab.model.getAlternativeVersionId();
  const text = fileText(tab);
  if (!(await mayOverwrite(tab, text)) || !(await folderStillThere(tab))) return false;
  try {
    await api.write(tab.path, text);
  } catch (err) {
    toast(formatError(err), "error");
    return false;
  }
  tab.savedVersion = version;
  unhashed.delete(tab);
  tab.disk = textHash(text);
  tab.dirty = !tab.model.isDisposed() && tab.model.getAlternativeVersionId() !== version;
  tab.external = false;
  savedCopy(tab);
  renderTabs();
  emit("dirty", countDirty());
  emit("saved", tab.path);
  return true;
}

export async function saveActive() {
  const tab = getActiveFile();
  return tab ? saveTab(tab) : false;
}

export async function saveAll() {
  for (const tab of dirtyTabs(state.project)) await saveTab(tab);
}

export async function saveTabs(list) {
  for (const tab of list) {
    if (!(await saveTab(tab))) return false;
  }
  return true;
}

function disposeDiffModels(tab) {
  // Disposing a model the diff editor still shows makes the library throw: detach first.
  const shown = diffEditor?.getModel();
  if (shown && (shown.original === tab.original || shown.modified === tab.modified)) diffEditor.setModel(null);
  dropDiffView(tab);
  Promise.resolve(diffViewsGone.get(tab)).then(() => {
    tab.original.dispose();
    tab.modified.dispose();
  });
}

function disposeTab(tab) {
  if (tab.kind === "diff") {
    disposeDiffModels(tab);
    return;
  }
  if (editor?.getModel() === tab.model) dropEditors();
  tab.model.dispose();
  dropCopy(tab);
}

export async function closeTab(id, { force = false } = {}) {
  const v = view();
  if (!v) return false;
  const tab = v.tabs.find((t) => t.id === id);
  if (!tab) return true;
  if (tab.kind === "file" && tab.dirty && !force) {
    const ok = await confirmDialog(`Close ${tab.title}?`, "The file has unsaved changes. Closing it throws them away.", {
      ok: "Close without saving",
      danger: true,
    });
    if (!ok) return false;
  }
  const at = v.tabs.indexOf(tab);
  if (at < 0) return true;
  v.tabs.splice(at, 1);
  disposeTab(tab);
  if (v.activeTab === id) v.activeTab = (v.tabs[at] ?? v.tabs[v.tabs.length - 1])?.id ?? null;
  showView();
  renderTabs();
  emit("dirty", countDirty());
  return true;
}

export async function closeAllTabs(projectPath) {
  const v = viewOf(projectPath);
  if (!v) return;
  const tabs = v.tabs;
  v.tabs = [];
  v.activeTab = null;
  tabs.forEach(disposeTab);
  if (projectPath === state.project) switchProjectView();
  emit("dirty", countDirty());
}

export async function looseModel(path) {
  const monaco = state.monaco;
  if (!monaco) return null;
  const uri = monaco.Uri.file(path);
  const found = monaco.editor.getModel(uri);
  if (found) return found;
  let file;
  try {
    file = await api.read(path);
  } catch {
    return null;
  }
  if (file.binary) return null;
  const late = monaco.editor.getModel(uri);
  if (late) return late;
  const model = monaco.editor.createModel(file.content, undefined, uri);
  loose.add(model);
  setTimeout(() => { if (loose.delete(model)) model.dispose(); }, LOOSE_MS);
  return model;
}

// Replaces a model's whole text, and its line end when one is given, as one undo step of its own.
function replaceText(model, text, eol) {
  model.pushStackElement();
  if (eol && eol !== model.getEOL()) {
    const { EndOfLineSequence } = state.monaco.editor;
    model.pushEOL(eol === "\r\n" ? EndOfLineSequence.CRLF : EndOfLineSequence.LF);
  }
  model.pushEditOperations([], [{ range: model.getFullModelRange(), text }], () => null);
  model.pushStackElement();
}

export function replaceUnsaved(projectPath, path, text) {
  const tab = fileTabOf(viewOf(projectPath), path);
  if (!tab) return;
  putFileText(tab, text);
  keepPaced();
}

export function fileRemoved(path) {
  const v = view();
  if (!v) return;
  for (const tab of v.tabs.filter((t) => t.kind === "file" && !t.dirty && isAtOrBelow(t.path, path))) {
    closeTab(tab.id, { force: true });
  }
}

// The diff view

export function languageFor(path) {
  const name = basename(path).toLowerCase();
  const ext = `.${name.slice(name.lastIndexOf(".") + 1)}`;
  const fits = (list, wanted) => (list || []).some((entry) => entry.toLowerCase() === wanted);
  for (const language of state.monaco.languages.getLanguages()) {
    if (fits(language.filenames, name) || fits(language.extensions, ext)) return language.id;
  }
  return "plaintext";
}

export function openDiff({ title, path, original, modified, language }) {
  const v = view();
  if (!v) return;
  const key = `diff:${path}:${title}`;
  let tab = v.tabs.find((t) => t.kind === "diff" && t.key === key);
  if (tab) {
    tab.original.setValue(original);
    tab.modified.setValue(modified);
  } else {
    const lang = language || languageFor(path);
    const monaco = state.monaco;
    tab = {
      id: nextTabId++,
      kind: "diff",
      key,
      path,
      title,
      original: monaco.editor.createModel(original, lang),
      modified: monaco.editor.createModel(modified, lang),
    };
    v.tabs.push(tab);
  }
  activateTab(tab.id);
}

// Disk changes

export function openFilePaths() {
  return Object.values(state.views).flatMap((v) => v.tabs.filter((t) => t.kind === "file").map((t) => t.path));
}

const readable = (path) => api.read(path).then(() => true, () => false);
const listable = (path) => api.list(path).then(() => true, () => false);

export async function recheckFiles(paths) {
  const open = openFilePaths();
  for (const path of new Set(paths)) {
    if (!open.some((p) => isAtOrBelow(p, path))) continue;
    if (await readable(path)) await fileChangedOnDisk(path);
    else if (!(await listable(path))) fileRemoved(path);
  }
}

function reload(v, tab, text) {
  const shown = v === view() && v.activeTab === tab.id && editor?.getModel() === tab.model;
  const viewState = shown ? editor.saveViewState() : null;
  reloading = tab;
  try {
    putFileText(tab, text);
  } finally {
    reloading = null;
  }
  tab.savedVersion = tab.model.getAlternativeVersionId();
  tab.dirty = false;
  tab.external = false;
  if (viewState) editor.restoreViewState(viewState);
  emit("dirty", countDirty());
}

// Decided on the tab's state after the read: keys typed meanwhile must not be reloaded over.
function followDisk(v, tab, file) {
  // A clean tab would keep the old text as clean, and a save would write it over the new content.
  if (file.binary) {
    tab.external = true;
    return;
  }
  settleDisk(tab);
  const hash = textHash(file.content);
  if (fileText(tab) === file.content) {
    tab.external = false;
    tab.disk = hash;
    return;
  }
  if (tab.dirty && tab.disk === hash) return;
  if (tab.dirty && !tab.external) basis.set(tab, tab.disk);
  tab.disk = hash;
  if (tab.dirty) tab.external = true;
  else reload(v, tab, file.content);
}

export async function fileChangedOnDisk(path) {
  for (const v of Object.values(state.views)) {
    const tab = fileTabOf(v, path);
    if (!tab) continue;
    let file;
    try {
      file = await api.read(path);
    } catch {
      continue;
    }
    if (v.tabs.includes(tab)) followDisk(v, tab, file);
  }
  renderTabs();
}

// Unsaved copies

// The native side keeps a copy of every dirty file tab, so that a dead page, a signal or a crash
// loses none of its text: sent once typing pauses for a second, at the latest every ten seconds
// while it goes on, and at once when the window or the program is about to end; removed when the
// tab turns clean or goes without a save. Each copy has a name of its own, never one made from its
// path. `copies` holds a tab's name for its copy (null while it has none) and the version of its
// text that was sent last, or that needs none.
const PAUSE_MS = 1000;
const LONGEST_MS = 10000;
// The editor's file limit, 24 MiB: a text of more UTF-16 units has more bytes too.
const TEXT_LIMIT = 25165824;
const copies = new WeakMap();
// The disk fingerprint a tab marked changed on disk was read from, for its copy.
const basis = new WeakMap();
const tooLarge = new WeakSet();
let pauseTimer = null;
let longestTimer = null;
let warned = false;

function keepSoon() {
  clearTimeout(pauseTimer);
  pauseTimer = setTimeout(keepPaced, PAUSE_MS);
  longestTimer ??= setTimeout(keepPaced, LONGEST_MS);
}

function warnOnce(error) {
  if (warned) return;
  warned = true;
  toast(`Unsaved changes cannot be kept for recovery: ${error}`, "warning", 7000);
}

const lineEndOf = (tab) => (tab.model.getEOL() === "\r\n" ? "CRLF" : "LF");

function fingerprint(tab) {
  settleDisk(tab);
  return tab.external ? basis.get(tab) ?? tab.disk : tab.disk;
}

// A large text goes in parts, each a short task for the page and the window (a 5 MB text in one
// call held a key typed meanwhile for a quarter of a second); a pair of surrogates stays together.
const PART = 1 << 17;

function parts(text) {
  const found = [];
  for (let at = 0; at < text.length || !found.length;) {
    let end = Math.min(text.length, at + PART);
    const last = text.charCodeAt(end - 1);
    if (end < text.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
    found.push(text.slice(at, end));
    at = end;
  }
  return found;
}

const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

// One send at a time, so that the parts of two texts of a tab never mix; a send in a hurry (the
// window or the program is about to end) gives keys no turns between parts.
let sending = Promise.resolve();
let queued = 0;
let hurry = false;

// Sends the text of every dirty tab whose copy is older than it; settles once the native side has
// answered (written them or failed to).
export function keepUnsent({ hurried = true } = {}) {
  clearTimeout(pauseTimer);
  clearTimeout(longestTimer);
  pauseTimer = longestTimer = null;
  hurry ||= hurried;
  queued++;
  const done = sending.then(sendUnsent).catch((err) => console.warn("unsaved copy", err));
  sending = done.finally(() => {
    if (--queued === 0) hurry = false;
  });
  return done;
}

const keepPaced = () => keepUnsent({ hurried: false });

const unsent = (project, tab) => state.views[project]?.tabs.includes(tab) && tab.dirty
  && copies.get(tab)?.version !== tab.model.getAlternativeVersionId();

async function sendUnsent() {
  const answers = [];
  // Asked again before each: a tab may close or turn clean while the one before it goes.
  for (const { project, tab } of allFileTabs()) if (unsent(project, tab)) answers.push(await sendCopy(project, tab));
  await Promise.all(answers);
}

// Gives the promise of the native side's answer once the text is on its way.
async function sendCopy(project, tab) {
  const version = tab.model.getAlternativeVersionId();
  const mark = marks.get(tab) ?? "";
  if (tab.model.getValueLength() + mark.length > TEXT_LIMIT) {
    noCopy(tab);
    tooLargeToKeep(tab);
    return null;
  }
  const entry = copies.get(tab) ?? { id: null, version: null };
  copies.set(tab, entry);
  entry.id ??= crypto.randomUUID();
  entry.version = version;
  const copy = { copy: entry.id, project, path: tab.path, bom: mark === BOM, lineEnd: lineEndOf(tab), disk: fingerprint(tab) };
  const pieces = parts(tab.model.getValue());
  const sent = [];
  for (let part = 0; part < pieces.length; part++) {
    if (part && !hurry) await nextTask();
    // Dropped meanwhile: the rest is not wanted.
    if (copies.get(tab) !== entry) return Promise.allSettled(sent);
    sent.push(api.unsavedKeep({ ...copy, text: pieces[part], part, parts: pieces.length }));
  }
  return Promise.all(sent).then((answers) => kept(tab, answers.at(-1)), (err) => {
    if (entry.version === version) entry.version = null;
    warnOnce(formatError(err));
  });
}

function kept(tab, answer) {
  if (!answer.kept) {
    tooLargeToKeep(tab);
    return;
  }
  tooLarge.delete(tab);
  if (!answer.dropped.length) {
    warned = false;
    return;
  }
  const gone = new Set(answer.dropped);
  const paths = allFileTabs().filter(({ tab: t }) => gone.has(copies.get(t)?.id)).map(({ tab: t }) => t.path);
  warnOnce(`at most 64 files and 256 MB are kept, and the oldest copies went first (${paths.join(", ")})`);
}

function tooLargeToKeep(tab) {
  if (tooLarge.has(tab)) return;
  tooLarge.add(tab);
  toast(`${tab.title} is larger than 24 MB, so its unsaved changes cannot be kept for recovery.`, "warning", 7000);
}

function allFileTabs() {
  return Object.values(state.views).flatMap((v) => v.tabs.filter((t) => t.kind === "file").map((tab) => ({ project: v.path, tab })));
}

function dropCopy(tab) {
  const id = copies.get(tab)?.id;
  copies.delete(tab);
  return id ? api.unsavedDrop(id).catch((err) => console.warn("unsaved copy", err)) : Promise.resolve();
}

// The tab's copy goes, and its text as it is now needs none.
function noCopy(tab) {
  const dropped = dropCopy(tab);
  copies.set(tab, { id: null, version: tab.model.getAlternativeVersionId() });
  return dropped;
}

// A saved tab's copy goes; one typed into during its save is kept again, against the new disk text.
function savedCopy(tab) {
  if (!tab.dirty) {
    dropCopy(tab);
    return;
  }
  const entry = copies.get(tab);
  if (entry) entry.version = null;
  keepSoon();
}

// "Quit without saving": every copy goes before the window does; only keys typed after it make one.
export function dropAllCopies() {
  return Promise.all(allFileTabs().map(({ tab }) => noCopy(tab)));
}

// A moved file's copy names its new path at once.
on("fs-renamed", ({ to }) => {
  for (const { tab } of allFileTabs()) {
    const entry = copies.get(tab);
    if (entry && isAtOrBelow(tab.path, to)) entry.version = null;
  }
  keepPaced();
});

// Brings back the copies the native side kept (after a dead page or a program that ended without
// a clean exit): each opens in its project as a tab opens, then takes the kept text as one undo
// step, so the tab is dirty and an undo shows the disk's text. A copy that cannot come back is set
// aside and the user is told where. Gives how many came back.
export async function restoreCopies({ copies: kept = [], set_aside: damaged = [] } = {}) {
  for (const { path, kept_in: keptIn } of damaged) notRestored(path, keptIn);
  let restored = 0;
  for (const copy of kept) if (await restoreCopy(copy)) restored++;
  if (kept.length) switchProjectView();
  return restored;
}

function notRestored(path, keptIn) {
  toast(`${path} could not be restored, so its unsaved text is kept in ${keptIn}.`, "error");
}

async function restoreCopy(copy) {
  const listed = (state.settings?.projects ?? []).some((p) => p.path === copy.project);
  const v = listed ? view(copy.project) : null;
  // A second copy of one file (two programs that ended) is set aside too.
  const { tab, file } = v && !fileTabOf(v, copy.path) ? await fileTab(v, copy.path) : {};
  if (!file) {
    try {
      notRestored(copy.path, await api.unsavedSetAside(copy.copy));
    } catch (err) {
      toast(formatError(err), "error");
    }
    return false;
  }
  const text = (copy.bom ? BOM : "") + copy.text;
  if (text === file.content) {
    api.unsavedDrop(copy.copy).catch((err) => console.warn("unsaved copy", err));
    return false;
  }
  const entry = { id: copy.copy, version: null };
  copies.set(tab, entry);
  putFileText(tab, text, copy.line_end === "CRLF" ? "\r\n" : "\n");
  entry.version = tab.model.getAlternativeVersionId();
  unhashed.delete(tab);
  tab.disk = textHash(file.content);
  if (tab.disk !== copy.disk) {
    basis.set(tab, copy.disk);
    tab.external = true;
  }
  v.activeTab = tab.id;
  return true;
}
