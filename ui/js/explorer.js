// The file panel's tree with its cached listings, menus and dialogs, and the projects panel's list.
import { api } from "./api.js";
import { state, on, emit, view, projectName, saveSettings } from "./state.js";
import {
  $, $$, el, toast, formatError, basename, dirname, joinPath, relPath, isAtOrBelow, contextMenu, confirmDialog,
  promptDialog,
} from "./ui.js";
import { openFile, fileRemoved, switchProjectView } from "./editor.js";

// Folder path to its entries as listed; page-wide, so listings of several projects sit here at once.
const listings = new Map();
// Absolute path to git status letter, and the folders that hold changes.
const gitLetters = new Map();
const gitFolders = new Set();
let renderSeq = 0;

export function initExplorer() {
  $("#btn-new-file").addEventListener("click", () => createInSelection(false));
  $("#btn-new-folder").addEventListener("click", () => createInSelection(true));
  $("#btn-refresh-files").addEventListener("click", () => refreshTree());
  $("#file-tree").addEventListener("contextmenu", (e) => treeMenu(e));
  on("tab", (tab) => { if (tab?.kind === "file") highlight(tab.path); });
}

// Listings

async function listFolder(path) {
  if (listings.has(path)) return listings.get(path);
  try {
    const entries = await api.list(path);
    listings.set(path, entries);
    return entries;
  } catch (err) {
    // Not cached: the next render asks again.
    toast(formatError(err), "error");
    return [];
  }
}

export function invalidate(paths) {
  for (const path of paths) {
    listings.delete(path);
    listings.delete(dirname(path));
  }
}

export function refreshTree({ keepCache = false } = {}) {
  if (!keepCache) listings.clear();
  return renderTree();
}

// Rows

const SVG_NS = "http://www.w3.org/2000/svg";

function icon(paths, stroke = "currentColor") {
  const svg = document.createElementNS(SVG_NS, "svg");
  for (const [name, value] of [["viewBox", "0 0 14 14"], ["width", "14"], ["height", "14"], ["aria-hidden", "true"]]) {
    svg.setAttribute(name, value);
  }
  for (const d of paths) {
    const path = document.createElementNS(SVG_NS, "path");
    for (const [name, value] of [["d", d], ["fill", "none"], ["stroke", stroke], ["stroke-width", "1.2"], ["stroke-linejoin", "round"]]) {
      path.setAttribute(name, value);
    }
    svg.append(path);
  }
  return svg;
}

const FOLDER_CLOSED = ["M1.5 3a1 1 0 0 1 1-1h3l1.5 1.5h4.5a1 1 0 0 1 1 1V11a1 1 0 0 1-1 1h-9a1 1 0 0 1-1-1z"];
const FOLDER_OPEN = ["M1.5 11V3a1 1 0 0 1 1-1h3l1.5 1.5h4a1 1 0 0 1 1 1V6", "M1.5 11.5 3.3 6.6a1 1 0 0 1 .9-.6h8.3l-2 5.5a1 1 0 0 1-.9.6H2.4z"];
const PAGE = ["M3 1.5h5l3 3v8h-8z", "M8 1.5v3h3"];

const EXTENSION_COLOURS = new Map([
  ...["js", "mjs"].map((e) => [e, "#e5c35a"]),
  ...["ts", "tsx", "jsx"].map((e) => [e, "#6ba6f0"]),
  ["py", "#7fb8e8"], ["rs", "#e09a6a"], ["go", "#6fc7e6"], ["rb", "#e06a6a"], ["swift", "#f08a5a"],
  ["json", "#d8c270"], ["md", "#9ab0c8"], ["html", "#e8865a"], ["css", "#8f7ff0"], ["scss", "#d07ab8"],
  ["sh", "#8fd38f"], ...["toml", "yml", "yaml"].map((e) => [e, "#c99a7a"]), ["sql", "#d8a560"],
  ["svg", "#f0a85a"], ...["png", "jpg"].map((e) => [e, "#a890f0"]), ["lock", "#8a8a92"],
]);

function entryIcon(entry, open) {
  if (entry.is_dir) return icon(open ? FOLDER_OPEN : FOLDER_CLOSED);
  const dot = entry.name.lastIndexOf(".");
  const extension = dot < 0 ? null : entry.name.slice(dot + 1).toLowerCase();
  return icon(PAGE, EXTENSION_COLOURS.get(extension));
}

// The status mark of a path from the decoration tables, or null for none.
function statusMark(path, isDir) {
  const letter = gitLetters.get(path);
  if (letter) return { letter, text: letter };
  return isDir && gitFolders.has(path) ? { letter: null, text: "•" } : null;
}

function markElement(mark) {
  return el("span", { class: mark.letter ? `tree-status s-${mark.letter}` : "tree-status", text: mark.text });
}

function treeRow(v, entry, depth, open) {
  const isDir = !!entry.is_dir;
  const mark = statusMark(entry.path, isDir);
  const classes = ["tree-row", open ? "open" : "", mark?.letter ? `git-${mark.letter}` : "", entry.path === v.selected ? "selected" : ""];
  const row = el("div", {
    class: classes.filter(Boolean).join(" "),
    title: entry.path,
    dataset: { path: entry.path, dir: isDir ? "1" : "0" },
    onclick: () => clickRow(v, entry),
    ondblclick: () => { if (!isDir) openFile(entry.path); },
  }, [
    el("span", { class: "tree-arrow", text: isDir ? "▶" : "" }),
    el("span", { class: "tree-icon" }, entryIcon(entry, open)),
    el("span", { class: "tree-name", text: entry.name }),
    mark ? markElement(mark) : null,
  ]);
  row.style.paddingLeft = `${6 + 14 * depth}px`;
  return row;
}

function clickRow(v, entry) {
  select(v, entry.path);
  if (!entry.is_dir) {
    openFile(entry.path);
    return;
  }
  if (v.expanded.has(entry.path)) v.expanded.delete(entry.path);
  else v.expanded.add(entry.path);
  renderTree();
}

// One folder after another, never in parallel, each open folder's rows right after its own.
async function drawFolder(parent, v, folder, depth) {
  for (const entry of await listFolder(folder)) {
    const open = !!entry.is_dir && v.expanded.has(entry.path);
    parent.append(treeRow(v, entry, depth, open));
    if (!open) continue;
    const children = el("div", { class: "tree-children", dataset: { parent: entry.path } });
    parent.append(children);
    await drawFolder(children, v, entry.path, depth + 1);
  }
}

export async function renderTree() {
  const seq = ++renderSeq;
  const tree = $("#file-tree");
  const v = view();
  $("#files-title").textContent = v ? projectName(v.path) : "Explorer";
  if (!v) {
    tree.replaceChildren(el("div", { class: "empty-state", text: "Open a project to browse its files." }));
    delete tree.dataset.root;
    return;
  }
  // Another project's rows go at once; this project's stay until the new ones are ready, so the tree
  // does not blink empty on every change.
  if (tree.dataset.root !== v.path) tree.replaceChildren();
  tree.dataset.root = v.path;
  const fragment = document.createDocumentFragment();
  await drawFolder(fragment, v, v.path, 0);
  // A later render draws the tree.
  if (seq !== renderSeq) return;
  tree.replaceChildren(fragment);
  const active = v.tabs.find((t) => t.id === v.activeTab);
  if (active?.kind === "file") highlight(active.path);
}

// Selection and highlight

const rows = () => $$(".tree-row", $("#file-tree"));
const rowOf = (path) => rows().find((row) => row.dataset.path === path) || null;

function select(v, path) {
  v.selected = path;
  for (const row of rows()) row.classList.toggle("selected", row.dataset.path === path);
}

function highlight(path) {
  for (const row of rows()) row.classList.toggle("active", row.dataset.path === path);
  rowOf(path)?.scrollIntoView?.({ block: "nearest" });
}

export async function revealInTree(path) {
  const v = view();
  if (!v || path === v.path || !isAtOrBelow(path, v.path)) return;
  for (let folder = dirname(path); folder !== v.path && isAtOrBelow(folder, v.path); folder = dirname(folder)) {
    v.expanded.add(folder);
  }
  v.selected = path;
  await renderTree();
  highlight(path);
}

// Creating, renaming and moving to the trash

function selectionFolder(v) {
  const row = v.selected ? rowOf(v.selected) : null;
  if (!row) return v.path;
  return row.dataset.dir === "1" ? v.selected : dirname(v.selected);
}

function createInSelection(isDir) {
  const v = view();
  if (v) createEntry(v, selectionFolder(v), isDir);
}

async function createEntry(v, folder, isDir) {
  const inside = folder === v.path ? basename(v.path) : relPath(v.path, folder);
  const answer = await promptDialog(isDir ? "New folder" : "New file", {
    label: `Inside ${inside}`,
    placeholder: isDir ? "folder-name" : "file.ext",
    ok: "Create",
  });
  const name = answer?.trim();
  if (!name) return;
  const path = joinPath(folder, name);
  try {
    await api.create(path, isDir);
  } catch (err) {
    toast(formatError(err), "error");
    return;
  }
  v.expanded.add(folder);
  // A nested name ("a/b/c.txt") makes a new first segment in the folder itself.
  invalidate([path, folder]);
  await renderTree();
  if (!isDir) await openFile(path);
  select(v, path);
}

function moveTabs(v, from, to) {
  let moved = false;
  for (const tab of v.tabs) {
    if (tab.kind !== "file" || !isAtOrBelow(tab.path, from)) continue;
    tab.path = to + tab.path.slice(from.length);
    tab.title = basename(tab.path);
    moved = true;
  }
  if (moved) switchProjectView();
}

async function renameEntry(v, path) {
  const name = basename(path);
  const answer = await promptDialog("Rename", { value: name, ok: "Rename" });
  if (!answer || answer === name) return;
  const to = joinPath(dirname(path), answer);
  try {
    await api.rename(path, to);
  } catch (err) {
    toast(formatError(err), "error");
    return;
  }
  invalidate([path, to]);
  moveTabs(v, path, to);
  await renderTree();
  emit("fs-renamed", { from: path, to });
}

async function trashEntry(path) {
  const confirmed = await confirmDialog(`Move ${basename(path)} to the Trash?`, "You can put it back from the Trash in Finder.", {
    ok: "Move to Trash",
    danger: true,
  });
  if (!confirmed) return;
  try {
    await api.remove(path);
  } catch (err) {
    toast(formatError(err), "error");
    return;
  }
  fileRemoved(path);
  invalidate([path]);
  await renderTree();
}

// Neither the reveal nor the copies report a failure: there is nothing the user could do about it.
const reveal = (path) => api.reveal(path).catch(() => {});
const copyText = (text) => navigator.clipboard?.writeText(text)?.catch(() => {});

function treeMenu(event) {
  const v = view();
  if (!v) return;
  event.preventDefault();
  const row = event.target.closest?.(".tree-row");
  if (row) select(v, row.dataset.path);
  const target = row ? { path: row.dataset.path, isDir: row.dataset.dir === "1" } : { path: v.path, isDir: true };
  const folder = target.isDir ? target.path : dirname(target.path);
  const onRoot = target.path === v.path;
  contextMenu(event.clientX, event.clientY, [
    { label: "New file", action: () => createEntry(v, folder, false) },
    { label: "New folder", action: () => createEntry(v, folder, true) },
    { separator: true },
    !onRoot && { label: "Rename", action: () => renameEntry(v, target.path) },
    !onRoot && { label: "Move to Trash", danger: true, action: () => trashEntry(target.path) },
    !onRoot && { separator: true },
    { label: "Reveal in Finder", action: () => reveal(target.path) },
    { label: "Copy path", action: () => copyText(target.path) },
    { label: "Copy relative path", action: () => copyText(relPath(v.path, target.path)) },
    { separator: true },
    { label: "Refresh", action: () => refreshTree() },
  ]);
}

// Git decorations

const statusLetter = (entry) => {
  if (entry.untracked) return "U";
  if (entry.conflicted) return "C";
  const letter = entry.worktree && entry.worktree !== " " ? entry.worktree : entry.index;
  return letter === "?" ? "U" : letter;
};

export function setGitDecorations(status) {
  gitLetters.clear();
  gitFolders.clear();
  if (status?.is_repo) {
    const root = status.root;
    for (const entry of status.entries || []) {
      const path = joinPath(root, entry.path);
      gitLetters.set(path, statusLetter(entry));
      for (let folder = dirname(path); isAtOrBelow(folder, root); folder = dirname(folder)) {
        gitFolders.add(folder);
        if (folder === root || folder === "/") break;
      }
    }
  }
  for (const row of rows()) decorate(row);
}

function decorate(row) {
  for (const name of [...row.classList]) if (/^git-.$/u.test(name)) row.classList.remove(name);
  const mark = statusMark(row.dataset.path, row.dataset.dir === "1");
  const old = $(".tree-status", row);
  if (mark?.letter) row.classList.add(`git-${mark.letter}`);
  if (!mark) old?.remove();
  else if (old) old.replaceWith(markElement(mark));
  else row.append(markElement(mark));
}

// Project list

function initials(name) {
  const words = name.replace(/[-_.]+/g, " ").trim().split(/\s+/).filter(Boolean);
  return (words.length >= 2 ? words[0][0] + words[1][0] : name.slice(0, 2)).toUpperCase();
}

function changeCount(path) {
  const git = Object.hasOwn(state.views, path) ? state.views[path].git : null;
  return git?.is_repo ? (git.entries || []).length : 0;
}

async function renameProject(project) {
  const answer = await promptDialog("Project name", { value: project.name || basename(project.path), ok: "Save" });
  const name = answer?.trim();
  if (!name) return;
  project.name = name;
  saveSettings();
  emit("projects");
}

function changesBadge(count) {
  return el("span", {
    class: "project-changes",
    text: count > 99 ? "99+" : count,
    title: count === 1 ? "1 changed file" : `${count} changed files`,
  });
}

export function renderProjects(onSwitch, onRemove) {
  const list = $("#projects-list");
  const projects = state.settings?.projects || [];
  list.replaceChildren();
  $("#projects-empty").hidden = projects.length > 0;
  for (const project of projects) {
    const name = project.name || basename(project.path);
    const count = changeCount(project.path);
    list.append(el("div", {
      class: project.path === state.project ? "project-row active" : "project-row",
      title: project.path,
      onclick: () => onSwitch(project.path),
      oncontextmenu: (e) => {
        e.preventDefault();
        contextMenu(e.clientX, e.clientY, [
          { label: "Open", action: () => onSwitch(project.path) },
          { label: "Rename", action: () => renameProject(project) },
          { label: "Reveal in Finder", action: () => reveal(project.path) },
          { label: "Copy path", action: () => copyText(project.path) },
          { separator: true },
          { label: "Remove from list", danger: true, action: () => onRemove(project.path) },
        ]);
      },
    }, [
      el("div", { class: "project-icon", text: initials(name) }),
      el("div", { class: "project-text" }, [
        el("span", { class: "project-name", text: name }),
        // Isolated, so the right-to-left cut at the start keeps the path's own slashes in place.
        el("span", { class: "project-path" }, el("bdi", { text: project.path })),
      ]),
      count ? changesBadge(count) : null,
      el("button", {
        class: "icon-btn small project-remove",
        type: "button",
        title: "Remove from list",
        text: "×",
        onclick: (e) => { e.stopPropagation(); onRemove(project.path); },
      }),
    ]));
  }
}
