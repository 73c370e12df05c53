// The window's one code editor and one read-only diff editor, and the file tabs of each project.
import { api } from "./api.js";
import { state, emit, on, view } from "./state.js";
import { $, el, toast, formatError, basename, confirmDialog } from "./ui.js";

let editor = null;
let diffEditor = null;
let nextTabId = 1;

// Workers start as classic scripts from stable names: the page cannot start module workers from blob addresses.
const WORKER_FILES = {
  json: "json",
  css: "css", scss: "css", less: "css",
  html: "html", handlebars: "html", razor: "html",
  typescript: "ts", javascript: "ts",
};

function loadMonaco() {
  return new Promise((resolve, reject) => {
    const amdRequire = globalThis.require;
    if (typeof amdRequire !== "function" || typeof amdRequire.config !== "function") {
      reject(new Error("the editor library's loader is missing"));
      return;
    }
    globalThis.MonacoEnvironment = {
      getWorker: (_id, label) => new Worker(`vendor/monaco/workers/${WORKER_FILES[label] || "editor"}.worker.js`),
    };
    amdRequire.config({ paths: { vs: "vendor/monaco/vs" } });
    amdRequire(["vs/editor/editor.main"], () => resolve(globalThis.monaco), reject);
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

function resolveTheme(theme) {
  if (theme === "light" || theme === "dark") return theme;
  return window.matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark";
}

export function applyTheme(theme) {
  const resolved = resolveTheme(theme);
  document.body.dataset.theme = resolved;
  if (state.monaco) state.monaco.editor.setTheme(resolved === "light" ? "lumra-light" : "lumra-dark");
  emit("theme", resolved);
}

function shows(host) {
  return !host.hidden && host.clientHeight > 0;
}

export function layout() {
  for (const [instance, id] of [[editor, "#editor"], [diffEditor, "#diff-editor"]]) {
    const host = $(id);
    if (instance && host && shows(host)) instance.layout({ width: host.clientWidth, height: host.clientHeight });
  }
}

export async function initEditor() {
  const monaco = await loadMonaco();
  state.monaco = monaco;
  defineThemes(monaco);
  editor = monaco.editor.create($("#editor"), { ...editorOptions(state.settings), model: null });
  diffEditor = monaco.editor.createDiffEditor($("#diff-editor"), { ...editorOptions(state.settings), readOnly: true });
  editor.onDidChangeCursorPosition(({ position }) => {
    $("#status-cursor").textContent = `Ln ${position.lineNumber}, Col ${position.column}`;
  });
  editor.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS, () => saveActive());
  window.addEventListener("resize", () => layout());
  new ResizeObserver(() => layout()).observe($("#editor-area"));
  on("settings", (settings) => {
    editor.updateOptions(editorOptions(settings));
    diffEditor.updateOptions(editorOptions(settings));
    applyTheme(settings.theme);
  });
  applyTheme(state.settings?.theme);
  switchProjectView();
}

// Tabs

const activeTabOf = (v) => v?.tabs.find((t) => t.id === v.activeTab) || null;

function dirtyCount() {
  const v = view();
  return v ? v.tabs.filter((t) => t.dirty).length : 0;
}

function trackDirty(tab) {
  tab.model.onDidChangeContent(() => {
    const dirty = tab.model.getAlternativeVersionId() !== tab.savedVersion;
    if (dirty === tab.dirty) return;
    tab.dirty = dirty;
    renderTabs();
    emit("dirty", dirtyCount());
  });
}

function showView() {
  const tab = activeTabOf(view());
  const code = $("#editor");
  const diff = $("#diff-editor");
  if (!tab) {
    editor?.setModel(null);
    code.hidden = true;
    diff.hidden = true;
    $("#welcome").hidden = false;
    $("#status-language").textContent = "";
    $("#status-cursor").textContent = "";
    return;
  }
  $("#welcome").hidden = true;
  diff.hidden = true;
  code.hidden = false;
  editor.setModel(tab.model);
  if (tab.viewState) editor.restoreViewState(tab.viewState);
  layout();
  const language = tab.model.getLanguageId();
  $("#status-language").textContent = language === "plaintext" ? "Plain text" : language;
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
    const classes = ["tab", tab.kind, tab.id === v.activeTab ? "active" : "", tab.dirty ? "dirty" : ""];
    const node = el("div", {
      class: classes.filter(Boolean).join(" "),
      title: tab.path,
      onclick: () => activateTab(tab.id),
      onauxclick: (e) => { if (e.button === 1) closeTab(tab.id); },
    }, [
      el("span", { class: "tab-name", text: tab.title }),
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

export async function openFile(path, { line, column } = {}) {
  const v = view();
  if (!v) return null;
  let tab = v.tabs.find((t) => t.kind === "file" && t.path === path);
  if (!tab) {
    let file;
    try {
      file = await api.read(path);
    } catch (err) {
      toast(formatError(err), "error");
      return null;
    }
    if (file.binary) {
      toast(`${basename(path)} is a binary file.`);
      return null;
    }
    if (v.tabs.some((t) => t.kind === "file" && t.path === path)) return openFile(path, { line, column });
    const id = nextTabId++;
    const monaco = state.monaco;
    let uri = monaco.Uri.file(path);
    if (monaco.editor.getModel(uri)) uri = uri.with({ fragment: String(id) });
    const model = monaco.editor.createModel(file.content, undefined, uri);
    tab = { id, kind: "file", path, title: basename(path), model, viewState: null, savedVersion: model.getAlternativeVersionId(), dirty: false, external: false, disk: null };
    trackDirty(tab);
    v.tabs.push(tab);
    emit("file-opened", { project: v.path, tab });
  }
  activateTab(tab.id);
  if (line) {
    editor.revealLineInCenter(line);
    editor.setPosition({ lineNumber: line, column: column || 1 });
  }
  editor.focus();
  return tab;
}

async function saveTab(tab) {
  try {
    await api.write(tab.path, tab.model.getValue());
  } catch (err) {
    toast(formatError(err), "error");
    return false;
  }
  tab.savedVersion = tab.model.getAlternativeVersionId();
  tab.dirty = false;
  renderTabs();
  emit("dirty", dirtyCount());
  emit("saved", tab.path);
  return true;
}

export async function saveActive() {
  const tab = activeTabOf(view());
  if (!tab || tab.kind !== "file") return false;
  return saveTab(tab);
}

export async function saveAll() {
  const v = view();
  if (!v) return;
  for (const tab of v.tabs.filter((t) => t.kind === "file" && t.dirty)) await saveTab(tab);
}

export async function saveTabs(list) {
  for (const tab of list) {
    if (!(await saveTab(tab))) return false;
  }
  return true;
}

export function dirtyTabs(projectPath) {
  const v = state.views[projectPath];
  return v ? v.tabs.filter((t) => t.kind === "file" && t.dirty) : [];
}

export async function closeTab(id) {
  const v = view();
  const at = v ? v.tabs.findIndex((t) => t.id === id) : -1;
  if (at < 0) return true;
  const tab = v.tabs[at];
  if (tab.dirty) {
    const ok = await confirmDialog(`Close ${tab.title}?`, "The file has unsaved changes. Closing it throws them away.", { ok: "Close without saving", danger: true });
    if (!ok) return false;
  }
  v.tabs.splice(at, 1);
  if (v.activeTab === id) v.activeTab = (v.tabs[at] || v.tabs[at - 1])?.id ?? null;
  if (editor?.getModel() === tab.model) editor.setModel(null);
  tab.model?.dispose();
  switchProjectView();
  emit("dirty", dirtyCount());
  return true;
}

export async function closeAllTabs(projectPath) {
  const v = state.views[projectPath];
  if (!v) return;
  const models = v.tabs.map((t) => t.model).filter(Boolean);
  v.tabs = [];
  v.activeTab = null;
  if (models.includes(editor?.getModel())) editor.setModel(null);
  models.forEach((m) => m.dispose());
  if (projectPath === state.project) switchProjectView();
  emit("dirty", dirtyCount());
}
