// The file panel's tree and the projects panel's list.
import { api } from "./api.js";
import { state, on, emit, view, projectName, saveSettings } from "./state.js";
import { $, $$, el, toast, formatError, basename, contextMenu, promptDialog } from "./ui.js";
import { openFile } from "./editor.js";

let renderSeq = 0;

export function initExplorer() {
  $("#btn-refresh-files").addEventListener("click", () => renderTree());
  on("tab", (tab) => { if (tab?.kind === "file") highlight(tab.path); });
}

function highlight(path) {
  for (const row of $$(".tree-row", $("#file-tree"))) row.classList.toggle("active", row.dataset.path === path);
}

function treeRow(entry) {
  const isDir = !!entry.is_dir;
  return el("div", {
    class: "tree-row",
    title: entry.path,
    dataset: { path: entry.path, dir: isDir ? "1" : "0" },
    onclick: () => { if (!isDir) openFile(entry.path); },
  }, [
    el("span", { class: "tree-arrow", text: isDir ? "▶" : "" }),
    el("span", { class: "tree-icon" }),
    el("span", { class: "tree-name", text: entry.name ?? basename(entry.path) }),
  ]);
}

export async function renderTree() {
  const seq = ++renderSeq;
  const tree = $("#file-tree");
  const v = view();
  tree.replaceChildren();
  $("#files-title").textContent = v ? projectName(v.path) : "Explorer";
  if (!v) {
    tree.append(el("div", { class: "empty-state", text: "Open a project to browse its files." }));
    return;
  }
  let entries;
  try {
    entries = await api.list(v.path);
  } catch (err) {
    if (seq === renderSeq) toast(formatError(err), "error");
    return;
  }
  if (seq !== renderSeq) return;
  tree.replaceChildren(...entries.map(treeRow));
}

export async function revealInTree(path) {
  const v = view();
  if (!v || !path.startsWith(`${v.path}/`)) return;
  v.selected = path;
  await renderTree();
  for (const row of $$(".tree-row", $("#file-tree"))) row.classList.toggle("selected", row.dataset.path === path);
  highlight(path);
}

function initials(name) {
  const words = name.replace(/[-_.]+/g, " ").trim().split(/\s+/).filter(Boolean);
  return (words.length >= 2 ? words[0][0] + words[1][0] : name.slice(0, 2)).toUpperCase();
}

function changeCount(path) {
  const git = state.views[path]?.git;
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

export function renderProjects(onSwitch, onRemove) {
  const list = $("#projects-list");
  const projects = state.settings?.projects || [];
  list.replaceChildren();
  $("#projects-empty").hidden = projects.length > 0;
  for (const project of projects) {
    const name = project.name || basename(project.path);
    const count = changeCount(project.path);
    const row = el("div", {
      class: project.path === state.project ? "project-row active" : "project-row",
      title: project.path,
      onclick: () => onSwitch(project.path),
      oncontextmenu: (e) => {
        e.preventDefault();
        contextMenu(e.clientX, e.clientY, [
          { label: "Open", action: () => onSwitch(project.path) },
          { label: "Rename", action: () => renameProject(project) },
          // Neither entry reports a failure: there is nothing the user could do about it.
          { label: "Reveal in Finder", action: () => api.reveal(project.path).catch(() => {}) },
          { label: "Copy path", action: () => navigator.clipboard?.writeText(project.path)?.catch(() => {}) },
          { separator: true },
          { label: "Remove from list", danger: true, action: () => onRemove(project.path) },
        ]);
      },
    }, [
      el("div", { class: "project-icon", text: initials(name) }),
      el("div", { class: "project-text" }, [
        el("span", { class: "project-name", text: name }),
        el("span", { class: "project-path", text: project.path }),
      ]),
      count ? el("span", {
        class: "project-changes",
        text: count > 99 ? "99+" : count,
        title: count === 1 ? "1 changed file" : `${count} changed files`,
      }) : null,
      el("button", {
        class: "icon-btn small project-remove",
        type: "button",
        title: "Remove from list",
        text: "×",
        onclick: (e) => { e.stopPropagation(); onRemove(project.path); },
      }),
    ]);
    list.append(row);
  }
}
