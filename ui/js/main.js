// The page's entry. Its sections, in this order:
//   Error hooks         uncaught errors, rejections and console lines become toasts and log lines;
//                       the block shown when the boot fails
//   Project list        adding, switching to and removing projects
//   Quit question       what a close request asks while tabs hold unsaved work
//   Chrome              the sidebar's panels, the bars' buttons, the search inputs, web links
//   Keyboard shortcuts
//   Gutters             panel sizes dragged and stored
//   Drag and drop       a dropped folder opens as a project, a file in the editor
//   Disk changes        the active project's files and repository changed, as the watcher and the
//                       panels report it
//   Quick open          the file palette and its fuzzy match
//   Search panel        project search and replace
//   Self-test           the start-up run that drives the panels once and logs what it saw
//   Boot                the order the page comes up in, started when the module is evaluated
import { api, listen, onDragDrop, onDragEnter, onDragLeave, callEarly, dropEarly } from "./api.js";
import {
  state, on, emit, loadSettings, saveSettings, projectName, view, refreshProviders,
} from "./state.js";
import {
  $, $$, el, toast, formatError, basename, joinPath, relPath, escapeHtml, debounce, confirmDialog, choiceDialog, showModal,
  isModalOpen, isAtOrBelow, delay, withoutControls,
} from "./ui.js";
import { openSettings } from "./settings.js";
import { initExplorer, renderTree, refreshTree, invalidate, renderProjects, revealInTree } from "./explorer.js";
import {
  loadEditorLibrary, initEditor, applyTheme, layout, openFile, saveActive, saveAll, saveTabs, dirtyTabs, closeTab,
  closeAllTabs, switchProjectView, recheckFiles, openFilePaths, fileChangedOnDisk, replaceUnsaved, fileText,
  keepUnsent, dropAllCopies, restoreCopies,
} from "./editor.js";
import {
  initTerminals, toggleTerminalPanel, newShell, switchProjectTerminals, decodeBase64, attachSession, detachSession,
} from "./terminal.js";
import { initGit, refreshGit, refreshGitSoon, showGit, startBackgroundGit, readGitEarly } from "./gitpanel.js";
import { initAiPanel, toggleAiDock, renderAll } from "./aipanel.js";
import { initLanguageServers } from "./lsp.js";

// Error hooks

// JavaScriptCore's stack lists only the frames; keep the message in front of them.
function stackOf(err) {
  const stack = err?.stack;
  if (!stack) return "";
  const head = `${err.name || "Error"}: ${err.message ?? ""}`;
  return stack.startsWith(head) || (err.message && stack.includes(err.message)) ? stack : `${head}\n${stack}`;
}

const isCanceled = (reason) => reason?.name === "Canceled" || reason?.message === "Canceled";

function installHooks() {
  window.addEventListener("error", (event) => {
    // The event's own message already reads "Error: …" for a thrown Error.
    const message = event.error instanceof Error ? event.error.message : event.message;
    toast(`Error: ${message}`, "error");
    api.log("error", `${event.message} @ ${event.filename}:${event.lineno}`);
  });
  window.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason;
    if (isCanceled(reason)) {
      event.preventDefault();
      return;
    }
    toast(`Error: ${formatError(reason)}`, "error");
    api.log("error", `unhandled: ${formatError(reason)} ${stackOf(reason)}`);
  });
  const consoleError = console.error.bind(console);
  console.error = (...args) => {
    consoleError(...args);
    api.log("console", args.map((a) => stackOf(a) || formatError(a)).join(" "));
  };
  const consoleWarn = console.warn.bind(console);
  console.warn = (...args) => {
    consoleWarn(...args);
    api.log("warn", args.map((a) => formatError(a)).join(" "));
  };
}

function showBootFailure(err) {
  console.error(err);
  const detail = stackOf(err) || String(err);
  document.body.append(el("pre", { class: "boot-failure", text: `Lumra IDE failed to start:\n${detail}` }));
}

// Project list

const APP_NAME = "Lumra IDE";
let switchSeq = 0;

function renderProjectList() {
  renderProjects(switchProject, removeProject);
}

function trimTrailingSlashes(path) {
  return path.replace(/\/+$/, "") || path;
}

async function addProject(path) {
  if (!path) return;
  let key;
  let name;
  try {
    const resolved = await api.resolve(path);
    key = resolved.path;
    name = resolved.name;
  } catch {
    key = trimTrailingSlashes(path);
    name = basename(key);
  }
  const projects = state.settings.projects || (state.settings.projects = []);
  if (!projects.some((p) => p.path === key)) {
    projects.push({ path: key, name });
    saveSettings();
  }
  await switchProject(key);
}

async function pickProject() {
  try {
    const folder = await api.pickFolder();
    if (folder === null || folder === undefined) return;
    await addProject(folder);
  } catch (err) {
    toast(formatError(err), "error");
  }
}

async function switchProject(path) {
  if (path === state.project) {
    showPanel("files");
    return;
  }
  state.project = path;
  view(path);
  saveSettings({ active_project: path });
  await afterSwitch();
  // A later switch owns the panels and the watcher now.
  if (state.project !== path) return;
  showPanel("files");
  api.watch(path).catch((err) => console.warn("watch", err));
}

async function afterSwitch() {
  const seq = ++switchSeq;
  const path = state.project;
  const v = view(path);
  const name = v ? projectName(path) : null;
  $("#title-project").textContent = name ?? APP_NAME;
  $("#quick-open-label").textContent = name ? `Search ${name}` : "Search files";
  document.title = name ? `${name} · ${APP_NAME}` : APP_NAME;

  renderProjectList();
  switchProjectView();
  switchProjectTerminals();
  showGit();
  renderAll();
  await Promise.all([renderTree(), v ? refreshGit(v) : refreshGit()]);
  if (seq === switchSeq) emit("project", path ?? null);
}

const REMOVE_TEXT = "The folder stays on disk. Open terminals and agent sessions for it are stopped.";

const unsavedLead = (n) => (n === 1 ? "1 file has unsaved changes." : `${n} files have unsaved changes.`);

async function askRemoval(path) {
  const title = `Remove ${projectName(path)} from the list?`;
  const dirty = dirtyTabs(path);
  if (!dirty.length) return confirmDialog(title, REMOVE_TEXT, { ok: "Remove" });
  const answer = await choiceDialog(title, `${unsavedLead(dirty.length)} ${REMOVE_TEXT}`, [
    { label: "Cancel", value: "cancel" },
    { label: "Remove without saving", value: "discard", danger: true },
    { label: "Save and remove", value: "save", primary: true },
  ]);
  if (answer === "save") return saveTabs(dirty);
  return answer === "discard";
}

function disposeProjectView(path) {
  const v = state.views[path];
  if (!v) return;
  for (const shell of v.shells) shell.term?.dispose();
  for (const agent of Object.values(v.agents)) agent?.dispose?.();
  closeAllTabs(path);
  delete state.views[path];
}

export async function removeProject(path) {
  if (!(await askRemoval(path))) return;
  disposeProjectView(path);
  state.settings.projects = (state.settings.projects || []).filter((p) => p.path !== path);
  if (state.project === path) {
    state.project = null;
    const next = state.settings.projects[0]?.path ?? null;
    saveSettings({ active_project: next });
    if (next) await switchProject(next);
    else await afterSwitch();
  } else {
    saveSettings();
  }
  renderProjectList();
}

// Quit question

// Closing the window, or restarting into a new release: the native side asks here first, since a
// tab may hold unsaved work. The answer goes back at once, "close" when no project has a dirty file
// tab, else "asking" while the user decides; the window closes only on a later "close". Without an
// answer the native side closes after a while, as it must for a hung page.
const QUIT_TITLE = "Quit Lumra IDE?";

// "Save all and quit" is under way: a close request meanwhile changes nothing.
let savingToQuit = false;

export function quitText(n) {
  return `${unsavedLead(n)} Quitting throws them away.`;
}

function unsavedTabs() {
  return Object.keys(state.views).flatMap((path) => dirtyTabs(path));
}

// Another dialog may have taken the question's place (only one shows): then it is asked again.
function quitQuestionShown() {
  return isModalOpen() && $("#overlay .modal-title")?.textContent === QUIT_TITLE;
}

function answerClose(word) {
  api.windowClose(word).catch((err) => console.warn("close", err));
}

function onCloseRequest() {
  // The texts not yet kept go now, whatever the answer: the window may still close without one.
  keepUnsent();
  if (savingToQuit || quitQuestionShown()) {
    answerClose("asking");
    return;
  }
  const dirty = unsavedTabs();
  if (!dirty.length) {
    answerClose("close");
    return;
  }
  answerClose("asking");
  askQuit(dirty.length);
}

async function askQuit(n) {
  const choice = await choiceDialog(QUIT_TITLE, quitText(n), [
    { label: "Cancel", value: "cancel" },
    { label: "Quit without saving", value: "discard", danger: true },
    { label: "Save all and quit", value: "save", primary: true },
  ]);
  // The copies of what is given up go before the window does, or the next start would bring them back.
  if (choice === "discard") await dropAllCopies();
  if (choice === "discard" || (choice === "save" && (await saveEverything()))) answerClose("close");
}

// A failed save has shown its toast and keeps the window; so does typing that went on while the
// files were written, since that text is not on disk.
async function saveEverything() {
  savingToQuit = true;
  try {
    return (await saveTabs(unsavedTabs())) && !unsavedTabs().length;
  } finally {
    savingToQuit = false;
  }
}

// Keys typed right before a close request may still wait in the window, which hands the page one
// key at a time, while the request comes at once: the question would take the focus before they
// reach the editor. So the window sends a key of its own through that queue after each request,
// and the request is acted on once it has come. No keyboard sends it (an unidentified key with
// Shift, Ctrl, Alt and Meta held), and nothing else sees it. A page that never gets it still
// answers well within the window's limit of 3 s.
const KEYS_WAIT_MS = 1000;

function isKeysMarker(event) {
  return event.key === "Unidentified" && event.code === "Unidentified" && event.keyCode === 0
    && event.shiftKey && event.ctrlKey && event.altKey && event.metaKey;
}

// `handler`, run for each request once the marker behind it has come or the wait ran out. The
// marker may come first; one that comes after its request gave up waiting counts for nothing.
function afterTypedKeys(handler) {
  let balance = 0; // markers less requests, kept within -1..1
  let waiting = null;
  const run = () => {
    clearTimeout(waiting);
    waiting = null;
    handler();
  };
  const swallow = (event) => {
    if (!isKeysMarker(event)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    if (event.type !== "keydown") return;
    balance = Math.min(balance + 1, 1);
    if (waiting && balance === 0) run();
  };
  window.addEventListener("keydown", swallow, true);
  window.addEventListener("keyup", swallow, true);
  return () => {
    balance = Math.max(balance - 1, -1);
    if (balance === 0) run();
    else waiting ??= setTimeout(run, KEYS_WAIT_MS);
  };
}

function listenForClose() {
  listen("window:close-requested", afterTypedKeys(onCloseRequest)).catch((err) => console.warn("close", err));
  // A signal ends the program without a question: the native side waits a moment for the texts
  // not yet sent.
  listen("window:ending", (_payload, hold) => {
    keepUnsent().finally(hold?.() ?? (() => {}));
  }).catch((err) => console.warn("close", err));
}

// Chrome

function showPanel(name) {
  for (const node of $$(".activity-btn")) node.classList.toggle("active", node.dataset.panel === name);
  for (const node of $$("#sidebar .panel")) node.classList.toggle("active", node.dataset.panel === name);
  $("#sidebar").classList.remove("collapsed");
  $("#gutter-sidebar").hidden = false;
  if (name === "git") refreshGit();
  if (name === "search") setTimeout(() => $("#search-input").focus(), 0);
  window.dispatchEvent(new Event("resize"));
}

function toggleSidebar() {
  const collapsed = $("#sidebar").classList.toggle("collapsed");
  $("#gutter-sidebar").hidden = collapsed;
  window.dispatchEvent(new Event("resize"));
}

function activePanel() {
  return $(".activity-btn.active")?.dataset.panel ?? null;
}

function bindLinks() {
  document.addEventListener("click", (event) => {
    const link = event.target?.closest?.("a[href]");
    if (!link || link.hasAttribute("data-external")) return;
    if (!link.getAttribute("href").startsWith("http")) return;
    event.preventDefault();
    api.openExternal(link.href).catch(() => {});
  });
}

function bindChrome() {
  for (const button of $$(".activity-btn")) {
    button.addEventListener("click", () => {
      const name = button.dataset.panel;
      if (name === activePanel() && !$("#sidebar").classList.contains("collapsed")) toggleSidebar();
      else showPanel(name);
    });
  }
  $("#btn-add-project").addEventListener("click", () => pickProject());
  $("#projects-empty").addEventListener("click", () => pickProject());
  $("#btn-settings").addEventListener("click", () => openSettings());
  $("#btn-toggle-terminal").addEventListener("click", () => toggleTerminalPanel());
  $("#btn-toggle-ai").addEventListener("click", () => toggleAiDock());
  $("#btn-quick-open").addEventListener("click", () => quickOpen());

  $("#btn-toggle-ai").classList.add("active");
  $("#gutter-terminal").hidden = true;

  const searchInput = $("#search-input");
  const searchSoon = debounce(() => runSearch(), 250);
  searchInput.addEventListener("input", searchSoon);
  searchInput.addEventListener("keydown", (e) => { if (e.key === "Enter") runSearch(); });
  for (const id of ["#search-case", "#search-regex"]) {
    const toggle = $(id);
    toggle.addEventListener("click", () => {
      toggle.setAttribute("aria-pressed", toggle.getAttribute("aria-pressed") === "true" ? "false" : "true");
      runSearch();
    });
  }
  $("#replace-input").addEventListener("keydown", (e) => { if (e.key === "Enter") replaceInProject(); });
  $("#btn-replace-all").addEventListener("click", () => replaceInProject());

  bindLinks();
  on("dirty", (n) => { $("#status-message").textContent = n ? `${n} unsaved` : ""; });
}

// Keyboard shortcuts

function activeFileTab() {
  const v = view();
  const tab = v?.tabs.find((t) => t.id === v.activeTab);
  return tab?.kind === "file" ? tab : null;
}

const SHORTCUTS = [
  { key: "s", shift: false, run: () => saveActive() },
  { key: "s", shift: true, run: () => saveAll() },
  { key: "p", shift: false, run: () => quickOpen() },
  { key: "f", shift: true, run: () => showPanel("search") },
  { key: "h", shift: true, run: () => { showPanel("search"); setTimeout(() => $("#replace-input").focus(), 0); } },
  { key: "b", shift: false, run: () => toggleSidebar() },
  { key: "j", shift: false, run: () => toggleTerminalPanel() },
  { key: "`", run: () => toggleTerminalPanel() },
  { key: "a", shift: true, run: () => toggleAiDock() },
  { key: ",", run: () => openSettings() },
  { key: "o", shift: false, run: () => pickProject() },
  { key: "w", shift: false, run: () => { const v = view(); if (v?.activeTab != null) closeTab(v.activeTab); } },
  { key: "1", run: () => showPanel("projects") },
  { key: "2", run: () => showPanel("files") },
  { key: "3", run: () => showPanel("git") },
  { key: "n", shift: true, run: () => newShell() },
  {
    key: "e",
    shift: true,
    run: () => {
      const tab = activeFileTab();
      if (!tab) return;
      showPanel("files");
      revealInTree(tab.path);
    },
  },
];

function bindShortcuts() {
  const mac = navigator.platform.startsWith("Mac");
  window.addEventListener("keydown", (event) => {
    const held = mac ? event.metaKey || (event.ctrlKey && event.key === "`") : event.ctrlKey;
    if (!held || typeof event.key !== "string") return;
    const key = event.key.toLowerCase();
    const shortcut = SHORTCUTS.find((s) => s.key === key && (s.shift === undefined || s.shift === event.shiftKey));
    if (!shortcut) return;
    event.preventDefault();
    event.stopPropagation();
    shortcut.run();
  }, true);
}

// Gutters

const clamp = (value, low, high) => Math.max(low, Math.min(high, value));

const GUTTERS = [
  {
    id: "#gutter-sidebar",
    cursor: "col-resize",
    property: "--sidebar",
    setting: "sidebar_width",
    size: (e) => clamp(e.clientX - 48, 180, 600),
  },
  {
    id: "#gutter-ai",
    cursor: "col-resize",
    property: "--ai",
    setting: "ai_panel_width",
    size: (e) => Math.max(300, Math.min(window.innerWidth - 500, window.innerWidth - e.clientX)),
  },
  {
    id: "#gutter-terminal",
    cursor: "row-resize",
    property: "--terminal",
    setting: "terminal_height",
    size: (e) => {
      const column = $("#main-column").getBoundingClientRect();
      return Math.max(100, Math.min(column.height - 120, column.bottom - e.clientY));
    },
  },
];

function startDrag(gutter, spec, down) {
  down.preventDefault();
  gutter.classList.add("dragging");
  document.body.style.cursor = spec.cursor;
  const move = (e) => {
    const size = Math.round(spec.size(e));
    document.documentElement.style.setProperty(spec.property, `${size}px`);
    state.settings[spec.setting] = size;
    layout();
  };
  const up = () => {
    gutter.classList.remove("dragging");
    document.body.style.cursor = "";
    window.removeEventListener("mousemove", move);
    window.removeEventListener("mouseup", up);
    saveSettings();
    window.dispatchEvent(new Event("resize"));
  };
  window.addEventListener("mousemove", move);
  window.addEventListener("mouseup", up);
}

function bindGutters() {
  for (const spec of GUTTERS) {
    const gutter = $(spec.id);
    gutter.addEventListener("mousedown", (e) => startDrag(gutter, spec, e));
  }
}

function applySizes() {
  for (const spec of GUTTERS) {
    const value = state.settings?.[spec.setting];
    if (value) document.documentElement.style.setProperty(spec.property, `${value}px`);
  }
}

// Drag and drop

// The project's own folder, dropped again, goes through the project list as any other folder does.
const insideProject = (path) => !!state.project && path !== state.project && isAtOrBelow(path, state.project);

async function handleDrop(paths) {
  $(".drop-hint")?.remove();
  for (const dropped of paths) {
    let target;
    try {
      target = await api.resolve(dropped);
    } catch {
      target = { path: dropped, is_dir: false };
    }
    if (insideProject(target.path)) {
      // A folder of the open project has nothing to open as a file: show it in the tree.
      if (target.is_dir) {
        showPanel("files");
        revealInTree(target.path);
      } else {
        openFile(target.path);
      }
    } else if (target.is_dir) {
      await addProject(target.path);
    } else {
      openFile(target.path);
    }
  }
}

function bindDragDrop() {
  onDragEnter(() => {
    if (!$(".drop-hint")) document.body.append(el("div", { class: "drop-hint", text: "Drop a folder to open it as a project" }));
  });
  onDragLeave(() => $(".drop-hint")?.remove());
  onDragDrop((paths) => handleDrop(paths).catch((err) => toast(formatError(err), "error")));
}

// Disk changes

// Each step waits for the one before; separate events are not queued behind each other.
async function followDiskChange({ paths = [], overflow }) {
  if (overflow) {
    await recheckFiles(openFilePaths());
    await refreshTree();
  } else {
    invalidate(paths);
    await recheckFiles(paths);
    await renderTree();
  }
  refreshGitSoon();
}

function bindFsEvents() {
  listen("fs:changed", (change) => {
    if (!state.project || change?.root !== state.project) return;
    followDiskChange(change).catch((err) => console.error("fs:changed", err));
  });
  listen("git:changed", (change) => {
    if (state.project && change?.root === state.project) refreshGitSoon();
  });
  on("fs-discarded", (paths) => {
    invalidate(paths);
    for (const path of paths) fileChangedOnDisk(path);
    renderTree();
  });
  on("fs-renamed", () => refreshGitSoon());
  window.addEventListener("focus", () => refreshGitSoon());
}

// Quick open

const FILE_LIST_MS = 30000;
const FIRST_FILES = 40;
const MAX_RESULTS = 60;

// Fetched on first use and dropped 30 s after each fetch, used or not.
async function projectFiles(v) {
  if (v.fileList) return v.fileList;
  const list = await api.walk(v.path);
  v.fileList = list;
  setTimeout(() => { if (v.fileList === list) v.fileList = null; }, FILE_LIST_MS);
  return list;
}

// `chars` are the query's characters (code points, so a pair is never matched half by half).
function isSubsequence(chars, text) {
  let at = 0;
  for (let i = 0; i < chars.length; i++) {
    at = text.indexOf(chars[i], at);
    if (at < 0) return false;
    at += chars[i].length;
  }
  return true;
}

// Every stronger match is also a subsequence, so a path that is not one is out at once.
function score(lower, name, q, chars) {
  if (!isSubsequence(chars, lower)) return null;
  if (name === q) return 1000;
  if (name.startsWith(q)) return 500 - name.length;
  if (name.includes(q)) return 300 - name.length;
  if (lower.includes(q)) return 100 - lower.length / 10;
  return 10 - lower.length / 50;
}

// Each file list's lower-cased paths and names while the list lives (a fetch makes a new list, none
// changes in place): every keystroke scores all of it.
const lowered = new WeakMap();

function lowerCased(files) {
  if (!lowered.has(files)) {
    const paths = files.map((path) => path.toLowerCase());
    lowered.set(files, { paths, names: paths.map((path) => path.slice(path.lastIndexOf("/") + 1)) });
  }
  return lowered.get(files);
}

// `q` comes trimmed and lower-cased. Scores are multiples of 1/50, so a score and a list position
// pack into one number whose plain numeric sort ranks best first and keeps equal scores in order.
export function fuzzy(files, q) {
  const { paths, names } = lowerCased(files);
  const chars = [...q];
  const n = files.length;
  const keys = [];
  for (let i = 0; i < n; i++) {
    const value = score(paths[i], names[i], q, chars);
    if (value !== null) keys.push(-Math.round(value * 50) * n + i);
  }
  return Array.from(Float64Array.from(keys).sort(), (key) => files[key - Math.floor(key / n) * n]);
}

// The first case-insensitive occurrence in raw offsets of the name itself, so lower-casing that
// changes a text's length cannot shift the mark; every piece is escaped.
export function highlight(name, q) {
  if (!q) return escapeHtml(name);
  const wanted = q.toLowerCase();
  // Lower-casing depends on context only for a capital sigma: without one, the whole name tells
  // at once whether any piece can match.
  if (!name.includes("Σ") && !name.toLowerCase().includes(wanted)) return escapeHtml(name);
  for (let i = 0; i < name.length; i++) {
    // Lower-casing never shortens a text, so a longer slice cannot match.
    for (let j = i + 1; j <= name.length && j - i <= wanted.length; j++) {
      if (name.slice(i, j).toLowerCase() !== wanted) continue;
      return `${escapeHtml(name.slice(0, i))}<mark>${escapeHtml(name.slice(i, j))}</mark>${escapeHtml(name.slice(j))}`;
    }
  }
  return escapeHtml(name);
}

function paletteItem(rel, query, selected, choose) {
  const slash = rel.lastIndexOf("/");
  const name = el("span", { class: "pi-name" });
  // The one place the page builds markup from outside text: highlight escapes every piece.
  name.innerHTML = highlight(rel.slice(slash + 1), query);
  return el("div", { class: selected ? "palette-item selected" : "palette-item", onclick: choose }, [
    name,
    el("span", { class: "pi-dir", text: slash < 0 ? "" : rel.slice(0, slash) }),
  ]);
}

export async function quickOpen() {
  const v = view();
  if (!v) {
    toast("Open a project first.");
    return;
  }
  let files;
  try {
    files = await projectFiles(v);
  } catch (err) {
    toast(formatError(err), "error");
    return;
  }
  const input = el("input", { class: "input", type: "text", placeholder: "Go to file", spellcheck: "false", autocomplete: "off" });
  const list = el("div", { class: "palette-list" });
  let results = [];
  let selected = 0;
  // Scrolling needs a layout, which costs more than the whole redraw: only after the arrow keys.
  let scrolled = false;

  const handle = showModal({});
  handle.modal.className = "palette";
  handle.modal.replaceChildren(input, list);

  const choose = (index) => {
    handle.close(null);
    if (index < results.length) openFile(joinPath(v.path, results[index]));
  };
  const draw = () => {
    if (!results.length) {
      list.replaceChildren(el("div", { class: "palette-empty", text: "No matching files" }));
      return;
    }
    const query = input.value.trim();
    list.replaceChildren(...results.map((rel, i) => paletteItem(rel, query, i === selected, () => choose(i))));
  };
  const move = (by) => {
    selected = Math.min(Math.max(selected + by, 0), Math.max(results.length - 1, 0));
    draw();
    list.children[selected]?.scrollIntoView?.({ block: "nearest" });
    scrolled = true;
  };
  const fill = () => {
    const q = input.value.trim().toLowerCase();
    results = (q ? fuzzy(files, q) : files.slice(0, FIRST_FILES)).slice(0, MAX_RESULTS);
    selected = 0;
    draw();
    if (scrolled) list.scrollTop = 0;
    scrolled = false;
  };
  const keys = {
    ArrowDown: () => move(1),
    ArrowUp: () => move(-1),
    Enter: () => choose(selected),
  };
  input.addEventListener("input", fill);
  input.addEventListener("keydown", (e) => {
    const act = Object.hasOwn(keys, e.key) ? keys[e.key] : null;
    if (!act) return;
    e.preventDefault();
    e.stopPropagation();
    act();
  });
  fill();
  input.focus();
}

// Search panel

export const SEARCH_LIMIT = 500;
let searchRun = 0;

const pressed = (id) => $(id).getAttribute("aria-pressed") === "true";
const searchOptions = () => ({ case: pressed("#search-case"), regex: pressed("#search-regex") });

export function count(n, one, many = `${one}s`) {
  return `${n.toLocaleString()} ${n === 1 ? one : many}`;
}

// What the editors hold of the project's unsaved files, as the files would hold it, keyed as the
// native side names files.
function unsavedText(v) {
  return Object.fromEntries(dirtyTabs(v.path).map((tab) => [relPath(v.path, tab.path), fileText(tab)]));
}

// Each dirty tab's version, noted with its text: a version that moved by the reply means keys typed meanwhile.
function unsavedVersions(v) {
  return new Map(dirtyTabs(v.path).map((tab) => [relPath(v.path, tab.path), { tab, version: tab.model.getAlternativeVersionId() }]));
}

const hint = (text) => el("div", { class: "panel-hint", text });

function fileHeader(path) {
  return el("div", { class: "search-file", title: path }, [
    el("span", { class: "name", text: path }),
    el("button", {
      class: "replace-file", type: "button", title: `Replace the matches in ${path}`, text: "Replace",
      onclick: () => replaceInProject(path),
    }),
  ]);
}

function hitRow(root, hit) {
  return el("div", { class: "search-hit", onclick: () => openFile(`${root}/${hit.path}`, { line: hit.line }) }, [
    el("span", { class: "ln", text: hit.line }),
    el("span", { class: "tx", text: hit.text }),
  ]);
}

// The native reply keeps each file's hits together, so one header per change of path is one per file.
function hitList(root, hits) {
  if (!hits.length) return [hint("No results")];
  const rows = [];
  hits.forEach((hit, i) => {
    if (i === 0 || hit.path !== hits[i - 1].path) rows.push(fileHeader(hit.path));
    rows.push(hitRow(root, hit));
  });
  if (hits.length >= SEARCH_LIMIT) rows.push(hint("Showing the first 500 matching lines. Replace all changes every match."));
  return rows;
}

export async function runSearch(query = $("#search-input").value) {
  const run = ++searchRun;
  const results = $("#search-results");
  const root = state.project;
  if (!root || !query) {
    results.replaceChildren();
    return;
  }
  let hits;
  try {
    hits = await api.search(root, query, searchOptions(), unsavedText(view(root)));
  } catch (err) {
    if (run === searchRun) results.replaceChildren(hint(formatError(err)));
    return;
  }
  // Typing starts searches one after another: only the latest one draws.
  if (run === searchRun) results.replaceChildren(...hitList(root, hits));
}

const leftAloneNote = (n) => (n ? ` ${count(n, "file")} that isn't UTF-8 text ${n === 1 ? "is" : "are"} left alone.` : "");

function replaceQuestion(counted, { only, replacement }) {
  const where = only ?? count(counted.files.length, "file");
  const into = replacement ? `with “${replacement}”` : "with nothing";
  const inEditor = Object.keys(counted.unsaved).length
    ? " Files with unsaved changes are changed in the editor and stay unsaved." : "";
  return `Replace ${count(counted.replacements, "match", "matches")} in ${where} ${into}?${inEditor}${leftAloneNote(counted.skipped.length)}`;
}

// A tab typed into or closed while the replace ran keeps what it holds: the new text was made from
// the copy sent, and putting it in would throw the later keys away. Gives the tabs left alone.
function intoEditors(root, sent, texts) {
  const leftAlone = [];
  for (const [rel, text] of Object.entries(texts)) {
    const { tab, version } = sent.get(rel) ?? {};
    const open = tab && (state.views[root]?.tabs ?? []).includes(tab);
    if (open && tab.model.getAlternativeVersionId() === version) replaceUnsaved(root, tab.path, text);
    else leftAlone.push(rel);
  }
  return leftAlone;
}

export async function replaceInProject(only = null) {
  const root = state.project;
  const query = $("#search-input").value;
  if (!root || !query) {
    $("#search-input").focus();
    return;
  }
  const replacement = $("#replace-input").value;
  const request = { root, query, replacement, options: searchOptions(), only: only === null ? null : [only] };
  let counted;
  try {
    counted = await api.replace({ ...request, unsaved: unsavedText(view(root)), dryRun: true });
  } catch (err) {
    toast(formatError(err), "error");
    return;
  }
  if (!counted.replacements) {
    toast(`Nothing to replace.${leftAloneNote(counted.skipped.length)}`);
    return;
  }
  if (!(await confirmDialog("Replace", replaceQuestion(counted, { only, replacement }), { ok: "Replace" }))) return;
  // Taken afresh: edits made while the question was open count.
  const sent = unsavedVersions(view(root));
  const unsaved = unsavedText(view(root));
  let done;
  try {
    done = await api.replace({ ...request, unsaved, dryRun: false });
  } catch (err) {
    toast(formatError(err), "error");
    return;
  }
  const leftAlone = intoEditors(root, sent, done.unsaved);
  for (const rel of leftAlone) toast(`${rel} was edited during the replace, so its matches were left alone.`, "warning", 7000);
  await recheckFiles(done.files.filter((rel) => !Object.hasOwn(done.unsaved, rel)).map((rel) => `${root}/${rel}`));
  if (done.failed.length) toast(`Couldn't write ${done.failed.join("; ")}`, "error", 9000);
  const files = done.files.length - leftAlone.length;
  toast(`Replaced ${count(done.replacements, "match", "matches")} in ${count(files, "file")}.`, "success");
  runSearch();
}

// Self-test

const SHELL_ECHO = "echo LUMRA_$((40+2)) agentvars=$(env | grep -c '^CLAUDE')";
const PONG_PROMPT = "Reply with exactly the word PONG and nothing else.";

// Waits at most 2 s for each answer and puts the terminal mode back on every path, so a terminal
// that never answers leaves no blocked python3 in raw mode. The markers are split so that the
// echo of the typed line never holds them.
const KEY_PROBE = String.raw`import os, select, sys, termios, time, tty
fd = sys.stdin.fileno()
saved = termios.tcgetattr(fd)
def put(data):
    os.write(1, data)
def answer():
    return os.read(fd, 64) if select.select([fd], [], [], 2)[0] else b""
pushed = False
try:
    tty.setraw(fd)
    put(b"\x1b[?u"); time.sleep(0.4); q = answer()
    put(b"READ" + b"Y1\r\n"); k1 = answer()
    put(b"\x1b[>1u"); pushed = True; time.sleep(0.2); put(b"\x1b[?u"); time.sleep(0.4); q2 = answer()
    put(b"READ" + b"Y2\r\n"); k2 = answer()
finally:
    if pushed: put(b"\x1b[<u")
    termios.tcsetattr(fd, termios.TCSADRAIN, saved)
print("KEY" + "PROBE", repr(q), repr(k1), repr(q2), repr(k2))`;

// One line for the shell: the script as a Python string literal, the whole in single quotes.
const KEY_PROBE_LINE = `python3 -c 'exec("${KEY_PROBE.replace(/[\\"]/g, "\\$&").replace(/\n/g, "\\n")}")'`;

const escapeControl = (c) => (c === "\n" ? "\\n" : `\\u${c.charCodeAt(0).toString(16).padStart(4, "0")}`);

// A value from a file, git or a tool is written on one line and carries no control sequence, so it
// can neither forge a later finding nor rewrite a terminal that shows the log.
export function plainText(value) {
  return String(value).replace(/\p{Cc}/gu, escapeControl);
}

// JSON already escapes C0; escaping DEL and C1 as well keeps it JSON that reads back the same.
export function jsonText(value) {
  return plainText(JSON.stringify(value) ?? "undefined");
}

export function selfTestFailure(err) {
  return `FAILED ${plainText(formatError(err))} ${plainText(err?.stack ?? "")}`;
}

const note = (text) => api.log("selftest", text);
const pauseUntil = (at) => delay(Math.max(0, at - performance.now()));
const shows = (node) => !!node && !node.hidden && node.getClientRects().length > 0;
const found = (node, what) => {
  if (!node) throw new Error(`self-test: no ${what}`);
  return node;
};

// Checks every 100 ms until `check` gives a value or `ms` have passed (then null).
async function poll(check, ms) {
  const end = performance.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (performance.now() >= end) return null;
    await delay(100);
  }
}

// A session's output decoded as text, with whether it ended.
function outputBuffer() {
  const decoder = new TextDecoder();
  return {
    text: "",
    exited: false,
    write(bytes, parsed = null) {
      this.text += decoder.decode(bytes, { stream: true });
      parsed?.();
    },
  };
}

// A copy of what a running terminal shows from now on, from the panel's own event stream.
async function terminalCopy(id) {
  const out = outputBuffer();
  out.stop = await listen("pty:data", (payload) => {
    if (payload?.id === id) out.write(decodeBase64(payload.data));
  });
  return out;
}

async function openFirstFile() {
  const row = $('#file-tree .tree-row[data-dir="0"]');
  if (!row) return;
  const tab = await openFile(row.dataset.path);
  const lines = tab ? tab.model.getLineCount() : "none";
  const language = tab ? tab.model.getLanguageId() : "";
  note(`opened ${plainText(row.dataset.path)} lines=${lines} lang=${plainText(language)} editorVisible=${shows($("#editor"))}`);
}

function gitReading(v) {
  const git = v.git;
  const staged = git ? git.entries.filter((entry) => entry.staged).length : -1;
  note(`git repo=${git?.is_repo ?? null} branch=${plainText(git?.branch ?? null)} entries=${git ? git.entries.length : -1} staged=${staged}`);
  note(`git rows rendered=${$$("#git-panel .git-row").length}`);
  if (!git) return;
  const entries = git.entries.map((e) => ({ p: e.path, sub: e.submodule, stageable: e.stageable, inner: e.sub_changes, add: e.add, del: e.del }));
  note(`git entries ${jsonText(entries)}`);
}

const rectSize = (node) => {
  if (!node) return "none";
  const { width, height } = node.getBoundingClientRect();
  return `${Math.round(width)}x${Math.round(height)}`;
};
const layoutSize = (editor) => {
  const { width, height } = editor.getLayoutInfo();
  return `${width}x${height}`;
};

async function diffTab(v) {
  const row = $("#git-panel .git-row");
  if (!row) return;
  row.click();
  await delay(2500);
  const diff = found(state.monaco.editor.getDiffEditors()[0], "diff editor");
  const host = $("#diff-editor");
  const changes = diff.getLineChanges();
  const ranges = diff.getModifiedEditor().getVisibleRanges().length;
  note(`diff tab open=${shows(host)} lineChanges=${changes ? changes.length : "null (not computed)"} visibleRanges=${ranges} tabs=${v.tabs.length}`);
  const root = host?.querySelector(".monaco-diff-editor") ?? null;
  const lines = host ? host.querySelectorAll(".view-line") : [];
  const inline = !!root && !root.classList.contains("side-by-side");
  note(`diff sizes host=${rectSize(host)} root=${rectSize(root)} modified=${layoutSize(diff.getModifiedEditor())} `
    + `original=${layoutSize(diff.getOriginalEditor())} viewLines=${lines.length} firstLine=${jsonText(lines[0]?.textContent ?? null)} inline=${inline}`);
  try {
    await closeTab(v.tabs.find((tab) => tab.kind === "diff").id);
    note(`diff tab closed cleanly tabs=${v.tabs.length}`);
  } catch (err) {
    note(`diff close threw ${plainText(formatError(err))}`);
  }
}

function pressShiftEnter(term) {
  const input = found(term.term.textarea, "terminal input");
  input.dispatchEvent(new KeyboardEvent("keydown", {
    key: "Enter", code: "Enter", keyCode: 13, shiftKey: true, bubbles: true, cancelable: true,
  }));
}

async function keyProbe(term, out) {
  out.text = "";
  term.send(`${KEY_PROBE_LINE}\n`);
  const markers = ["READY1\r", "READY2\r"];
  const result = await poll(() => {
    if (markers.length && out.text.includes(markers[0])) {
      markers.shift();
      pressShiftEnter(term);
    }
    return out.text.match(/KEYPROBE ([^\r\n]*)[\r\n]/)?.[1];
  }, 9000);
  return result === null ? `timeout ${jsonText(out.text.slice(-200))}` : plainText(result);
}

async function terminalRoundTrip(v) {
  const started = performance.now();
  await newShell();
  const shell = found(v.activeShell, "shell");
  const out = await terminalCopy(shell.term.id);
  try {
    await pauseUntil(started + 1500);
    shell.term.send(`${SHELL_ECHO}\n`);
    const echo = await poll(() => out.text.includes("LUMRA_42") && out.text.slice(-160), 8000);
    note(`terminal echo=${jsonText(echo ?? false)} cols=${shell.term.term.cols} rows=${shell.term.term.rows}`);
    note(`keys ${await keyProbe(shell.term, out)}`);
  } finally {
    await out.stop();
  }
}

async function oneShot(v) {
  const cli = state.providers.find((p) => p.available && p.kind === "cli");
  if (!cli) return;
  const id = plainText(cli.id);
  const started = performance.now();
  try {
    const answer = String(await api.aiComplete(cli.id, PONG_PROMPT, v.path, null));
    note(`complete ${id} ms=${Math.round(performance.now() - started)} out=${jsonText(answer.slice(0, 80))}`);
  } catch (err) {
    note(`complete ${id} error=${plainText(formatError(err))}`);
  }
}

// Step 13 of the run: an agent's terminal stays open after its program ends. The session's events
// wait with the panel's until the spawn names it: on a busy machine even its exit comes first.
export async function agentShell(v) {
  const started = performance.now();
  const out = outputBuffer();
  const id = await api.ptySpawn(v.path, "true", [], 80, 24);
  attachSession(id, out);
  await pauseUntil(started + 4000);
  detachSession(id);
  const result = `sawExitNote=${out.text.includes("exited with status 0")} shellStillOpen=${!out.exited}`;
  await pauseUntil(started + 4500);
  await api.ptyKill(id);
  note(`agent shell ${result}`);
}

async function gitTiming(v) {
  const started = performance.now();
  await refreshGit(v);
  note(`git refresh ms=${Math.round(performance.now() - started)}`);
  const projects = state.settings.projects || [];
  const read = projects.filter((p) => Object.hasOwn(state.views, p.path) && state.views[p.path].git).length;
  note(`background git read=${read}/${projects.length} counts shown=${$$(".project-changes").length}`);
}

const newestDone = (sessions) => sessions
  .filter((session) => session.state === "done")
  .reduce((best, session) => (!best || session.started_at > best.started_at ? session : best), null);

const reload = () => found($("#ai-actions button"), "AI dock action").click();
const claudeArgs = (v) => plainText(v.agents.claude?.args.join(" ") ?? "");

// Step 15 of the run: the Claude agents page, its session memory and its Reload.
export async function selfTestClaude(v) {
  const term = v.agents.claude;
  if (!term) {
    note("claude tab not started");
    return;
  }
  note(`claude tab ${plainText(term.program)} ${claudeArgs(v)} fleet=${!!term.fleet} title=${jsonText(term.title)}`);
  if (!term.fleet) return;
  const kept = structuredClone(state.settings.claude_sessions ?? {});
  // The user's session memory goes back also when a later step fails.
  try {
    let sessions = [];
    try {
      sessions = await api.aiClaudeSessions();
    } catch (err) {
      note(`claude sessions error=${plainText(formatError(err))}`);
    }
    const target = newestDone(sessions);
    note(`claude sessions=${sessions.length} target=${target ? `${plainText(target.id)} ${jsonText(target.name)}` : "none none"}`);
    if (target) {
      // Shown as the program's own output: as input its letters would be keys in the real session.
      term.write(`\x1b]0;${withoutControls(target.name)}\x07`);
      await delay(1500);
      note(`claude remembered=${plainText(state.settings.claude_sessions?.[v.path] ?? null)} expected=${plainText(target.id)}`);
    }
    reload();
    await delay(2500);
    note(`claude reopened ${claudeArgs(v)}`);
  } finally {
    saveSettings({ claude_sessions: kept });
  }
  reload();
  await delay(2500);
  note(`claude restored ${claudeArgs(v)}`);
}

export async function selfTest() {
  const v = view();
  if (!v) {
    note("no project");
    return;
  }
  note(`tree rows=${$$("#file-tree .tree-row").length}`);
  await openFirstFile();
  gitReading(v);
  await diffTab(v);
  await terminalRoundTrip(v);
  note(`walk files=${(await api.walk(v.path)).length}`);
  note(`search hits=${(await api.search(v.path, "Lumra")).length}`);
  await oneShot(v);
  await agentShell(v);
  await gitTiming(v);
  await selfTestClaude(v);
  note("DONE");
}

// Boot

// The stored active project when it is listed, else the first listed one, else none.
function projectToOpen() {
  const projects = state.settings.projects || [];
  return (projects.find((p) => p.path === state.settings.active_project) ?? projects[0])?.path ?? null;
}

// Marks each step's end on the page's timeline, for the start-up benchmark.
const mark = (step) => performance.mark(`boot:${step}`);

// A page loaded again after its web process died: the native side names why on the address.
const STOPPED = new Map([["crashed", "it crashed"], ["memory", "it ran out of memory"], ["ended", "it was ended"]]);

export function reloadNotice(search, restored = 0) {
  const reason = STOPPED.get(new URLSearchParams(search).get("stopped"));
  if (!reason) return null;
  const notice = `The window stopped (${reason}) and was reloaded.`;
  return restored ? `${notice} Unsaved changes of ${count(restored, "file")} were restored.` : notice;
}

// A page that follows a dead one, or the first page after a program that ended without a clean
// exit, gets back the copies of the unsaved tabs.
async function restoreUnsaved() {
  try {
    return await restoreCopies(await api.unsavedList());
  } catch (err) {
    console.warn("unsaved copies", err);
    return 0;
  }
}

export const sessionNotice = (restored) =>
  (restored ? `Unsaved changes of ${count(restored, "file")} from the last session were restored.` : null);

function showRestoreNotice(restored) {
  const notice = reloadNotice(location.search, restored);
  if (notice) toast(notice, "error");
  else if (restored) toast(sessionNotice(restored), "info", 7000);
}

async function boot() {
  const library = loadEditorLibrary();
  await loadSettings();
  mark("settings");
  try {
    state.info = await api.appInfo();
  } catch {
    state.info = null;
  }
  mark("app-info");
  // The provider list and the project's first tree and git readings are asked for now and awaited at
  // their own steps: the login shell and git run while the editor library loads, and those steps
  // find their replies there.
  const ahead = projectToOpen();
  callEarly("ai_providers");
  callEarly("unsaved_list");
  if (ahead) {
    callEarly("fs_list", { path: ahead });
    readGitEarly(ahead);
  }
  if (state.info) document.body.dataset.os = state.info.os;
  applyTheme(state.settings.theme);
  applySizes();
  mark("theme-and-sizes");
  await initEditor(library);
  mark("editor");
  initLanguageServers().catch((err) => console.error("language servers", err));
  initTerminals();
  initExplorer();
  initGit();
  initAiPanel();
  bindChrome();
  bindShortcuts();
  bindGutters();
  bindDragDrop();
  bindFsEvents();
  mark("panels-and-chrome");
  try {
    await refreshProviders();
  } catch {
    // the AI dock and the git panel draw without providers
  }
  mark("providers");
  renderProjectList();
  for (const name of ["projects", "settings", "git-status"]) on(name, () => renderProjectList());

  const chosen = projectToOpen();
  if (chosen) await switchProject(chosen);
  else showPanel("projects");
  const restored = await restoreUnsaved();
  dropEarly();
  mark("project");

  startBackgroundGit();
  window.matchMedia("(prefers-color-scheme: light)").addEventListener("change", () => {
    if (state.settings.theme === "system") applyTheme("system");
  });
  const providers = state.providers.map((p) => `${p.id}:${p.available ? "true" : "false"}`).join(",");
  mark("booted");
  api.log("info", `booted project=${state.project ?? "null"} providers=${providers}`);
  showRestoreNotice(restored);
  if (state.info?.selftest) selfTest().catch((err) => api.log("selftest", selfTestFailure(err)));
}

installHooks();
// Before the boot: a page that fails to start still answers a close request at once.
listenForClose();
boot().catch(showBootFailure);
