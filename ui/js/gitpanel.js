// The source-control panel: the active project's git status, the status bar's branch and the badge.
import { api } from "./api.js";
import { state, on, emit, view } from "./state.js";
import { $, el, formatError } from "./ui.js";

export function initGit() {
  $("#btn-git-refresh").addEventListener("click", () => refreshGit());
  on("saved", () => refreshGit());
  on("providers", () => showGit());
}

const changeCount = (git) => (git?.is_repo ? git.entries.length : -1);

export async function refreshGit(v = view()) {
  if (!v) {
    showGit();
    return;
  }
  const seq = (v.gitSeq = (v.gitSeq || 0) + 1);
  let status;
  try {
    status = await api.gitStatus(v.path);
    status = { ...status, entries: (status.entries || []).filter((entry) => !entry.submodule) };
  } catch (err) {
    status = { is_repo: false, root: v.path, entries: [], error: formatError(err) };
  }
  if (seq !== v.gitSeq) return;
  const before = changeCount(v.git);
  v.git = status;
  if (v.path === state.project) showGit();
  if (changeCount(status) !== before) emit("git-status", v.path);
  if (!status.is_repo) return;
  const log = await api.gitLog(status.root || v.path, 30).catch(() => []);
  if (seq === v.gitSeq) v.log = log;
}

// A refresh 400 ms after the last change, but at most 1.5 s after the first change of a burst, so a
// build that keeps writing still refreshes.
const SOON_MS = 400;
const SOON_CAP_MS = 1500;
let soonTimer = null;
let burstStart = 0;

export function refreshGitSoon() {
  const now = Date.now();
  if (soonTimer === null) burstStart = now;
  clearTimeout(soonTimer);
  soonTimer = setTimeout(() => {
    soonTimer = null;
    refreshGit();
  }, Math.max(0, Math.min(SOON_MS, burstStart + SOON_CAP_MS - now)));
}

function message(text) {
  return el("div", { class: "empty-state", text });
}

export function showGit() {
  const panel = $("#git-panel");
  const v = view();
  const git = v?.git;
  const badge = $("#git-badge");
  $("#status-branch").textContent = git ? (git.is_repo ? git.branch || "" : "No repository") : "";
  $("#status-sync").textContent = "";
  const count = git?.is_repo ? git.entries.length : 0;
  badge.hidden = count === 0;
  badge.textContent = count > 99 ? "99+" : String(count);
  if (!v) panel.replaceChildren(message("Open a project to see its source control."));
  else if (!git) panel.replaceChildren(message("Loading…"));
  else if (!git.is_repo) panel.replaceChildren(message(git.error || "This folder is not a git repository."));
  else if (!git.entries.length) panel.replaceChildren(message("No changes."));
  else panel.replaceChildren(...git.entries.map((entry) => el("div", { class: "git-row", title: entry.path }, [
    el("span", { class: "git-name", text: entry.path }),
  ])));
}

let started = false;

export function startBackgroundGit() {
  if (started) return;
  started = true;
  let position = 0;
  let firstRound = true;
  const tick = async () => {
    let projects = state.settings?.projects || [];
    if (position >= projects.length) position = 0;
    if (projects.length) {
      await refreshGit(view(projects[position].path)).catch(() => {});
      position += 1;
      projects = state.settings?.projects || [];
    }
    // The first round ends with its last project, so the pause after it is already the slow one.
    if (position >= projects.length) firstRound = false;
    setTimeout(tick, firstRound ? 200 : 30000 / Math.max(1, projects.length));
  };
  setTimeout(tick, 1000);
}
