// The source-control panel: every listed project's git status kept fresh, the active one drawn as
// branch and sync controls, a list of changes where a checked box means staged, the commit box,
// the branch menu and the last commits, plus the status bar's branch and the activity badge.
import { api, callEarly } from "./api.js";
import { state, on, emit, view, provider, projectName, commitInstructions, saveSettings } from "./state.js";
import {
  $, el, toast, formatError, contextMenu, confirmDialog, promptDialog, basename, joinPath, firstChars,
} from "./ui.js";
import { openFile, openDiff, languageFor, saveAll } from "./editor.js";
import { setGitDecorations } from "./explorer.js";

const LOG_COUNT = 30;
const SOON_MS = 400;
const BURST_CAP_MS = 1500;
const DISCARD_TEXT = "Working tree changes are thrown away. New files are deleted. This cannot be undone.";
const AMEND_TEXT = "The selected changes and this message replace the previous commit. Avoid this on a pushed branch.";
const BRANCH_ICON = '<svg width="12" height="12" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.6">'
  + '<circle cx="4" cy="3" r="1.8"/><circle cx="4" cy="13" r="1.8"/><circle cx="12" cy="5" r="1.8"/>'
  + '<path d="M4 5v6M12 7c0 3-8 2-8 4"/></svg>';

let busy = false;
// Written by the AI commit message while it runs; the Commit button waits for it.
let generating = false;
let showLog = false;
// The branch row and commit box as last built, for the view they were built for, and the list's key.
let chrome = null;
// The block a folder outside git shows as last built, for its view and text.
let noRepo = null;

function gitFields(v) {
  v.log ??= [];
  v.gitSeq ??= 0;
  v.commitDraft ??= "";
  return v;
}

const isActive = (v) => v.path === state.project;
const changeCount = (git) => (git?.is_repo ? git.entries.length : -1);
const countText = (n) => (n > 99 ? "99+" : String(n));
const plural = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function initGit() {
  $("#btn-git-refresh").addEventListener("click", () => refreshGit());
  $("#status-branch").addEventListener("click", (e) => branchMenu(e.currentTarget, true));
  on("saved", () => refreshGitSoon());
  on("providers", () => drawPanel());
}

// Refresh soon: 400 ms after the last call, but never later than 1.5 s after the first of a burst,
// so files that keep changing still get a fresh status.
let soonTimer = null;
let burstStart = 0;

export function refreshGitSoon() {
  const now = Date.now();
  if (soonTimer === null) burstStart = now;
  clearTimeout(soonTimer);
  soonTimer = setTimeout(() => {
    soonTimer = null;
    refreshGit();
  }, Math.max(0, Math.min(SOON_MS, burstStart + BURST_CAP_MS - now)));
}

// The latest read per project: a read that a newer one overtook waits for that one, so a caller
// that awaits a refresh (the staging check) sees the status it asked for.
const latestRead = new WeakMap();

// The boot's early reading of the project it will open: the status, then the log that the panel
// reads after it, taken by the panel's first reading (see `callEarly`).
export function readGitEarly(path) {
  callEarly("git_status", { repo: path }).then((status) => {
    if (status?.is_repo) callEarly("git_log", { repo: status.root, count: LOG_COUNT });
  }, () => {});
}

export async function refreshGit(v = view()) {
  if (!v) {
    showGit();
    return;
  }
  gitFields(v);
  latestRead.set(v, readGit(v, ++v.gitSeq));
  let read;
  do {
    read = latestRead.get(v);
    await read;
  } while (latestRead.get(v) !== read);
}

async function readGit(v, seq) {
  let status;
  try {
    const reply = await api.gitStatus(v.path);
    // Submodules and nested repositories are committed from inside them, never from here.
    status = { ...reply, entries: (reply.entries || []).filter((entry) => !entry.submodule) };
  } catch (err) {
    status = { is_repo: false, root: v.path, entries: [], error: formatError(err) };
  }
  if (seq !== v.gitSeq) return;
  const before = changeCount(v.git);
  v.git = status;
  if (isActive(v)) showGit();
  if (changeCount(status) !== before) emit("git-status", v.path);
  if (!status.is_repo) return;
  const log = await api.gitLog(status.root, LOG_COUNT).catch(() => []);
  if (seq !== v.gitSeq) return;
  v.log = log;
  if (isActive(v)) drawPanel();
}

export function showGit() {
  const v = view();
  const git = v ? gitFields(v).git : null;
  drawStatusBar(git);
  setGitDecorations(git);
  drawPanel();
}

function drawStatusBar(git) {
  const branch = $("#status-branch");
  const badge = $("#git-badge");
  const repo = !!git?.is_repo;
  if (repo) branch.replaceChildren(el("span", { class: "branch-icon", html: BRANCH_ICON }), git.branch);
  else branch.textContent = git ? "No repository" : "";
  $("#status-sync").textContent = repo
    ? [git.behind ? `↓${git.behind}` : "", git.ahead ? `↑${git.ahead}` : ""].filter(Boolean).join(" ")
    : "";
  const count = repo ? git.entries.length : 0;
  badge.hidden = count === 0;
  badge.textContent = countText(count);
}

// The panel

function emptyState(text) {
  return el("div", { class: "empty-state", text });
}

function drawPanel() {
  const panel = $("#git-panel");
  const v = view();
  const git = v?.git;
  // Rebuilding on every refresh would replace a button under a click in progress.
  const stillShown = (built) => built?.view === v && panel.contains(built.node);
  if (!v) panel.replaceChildren(emptyState("Open a project to see its source control."));
  else if (!git) panel.replaceChildren(emptyState("Loading…"));
  else if (!git.is_repo) {
    const text = git.error || "This folder is not a git repository.";
    if (!stillShown(noRepo) || noRepo.text !== text) {
      noRepo = { view: v, text, node: notRepository(v, text) };
      panel.replaceChildren(noRepo.node);
    }
  } else {
    if (!stillShown(chrome)) {
      chrome = buildChrome(v);
      panel.replaceChildren(chrome.node, chrome.list);
    }
    updateChrome(v);
    drawList(v);
  }
}

function notRepository(v, text) {
  return el("div", { class: "empty-state git-no-repo" }, [
    el("p", { text }),
    el("button", { class: "btn primary", type: "button", text: "Initialize repository", onclick: () => initRepository(v) }),
  ]);
}

async function initRepository(v) {
  try {
    await api.gitInit(v.path);
    toast("Repository initialized.", "success");
  } catch (err) {
    toast(formatError(err), "error");
  }
  await refreshGit(v);
}

function buildChrome(v) {
  const c = { view: v, listKey: null, list: el("div", { class: "git-list" }) };
  const button = (attrs, children) => el("button", { type: "button", ...attrs }, children);
  c.branchName = el("span", { class: "git-branch-name" });
  c.branchBtn = button({ class: "btn git-branch-btn", title: "Switch branch", onclick: () => branchMenu(c.branchBtn, false) },
    [c.branchName, el("span", { class: "git-caret", text: "▾" })]);
  c.fetchBtn = button({ class: "icon-btn small", title: "Fetch", text: "↻", onclick: () => sync(SYNC.fetch) });
  c.pullBtn = button({ class: "icon-btn small", title: "Pull", onclick: () => sync(SYNC.pull) });
  c.pushBtn = button({ class: "icon-btn small", onclick: () => sync(SYNC.push) });
  c.message = el("textarea", {
    class: "input git-message",
    spellcheck: "true",
    oninput: () => { v.commitDraft = c.message.value; },
    onkeydown: (e) => {
      if (e.key !== "Enter" || !(e.ctrlKey || e.metaKey)) return;
      e.preventDefault();
      commit(v);
    },
  });
  c.commitBtn = button({ class: "btn primary", onclick: () => commit(v) });
  c.moreBtn = button({ class: "btn", title: "More ways to commit", text: "▾", onclick: () => commitMenu(v, c.moreBtn) });
  c.node = el("div", { class: "git-chrome" }, [
    el("div", { class: "git-branch-row" }, [c.branchBtn, el("div", { class: "git-sync" }, [c.fetchBtn, c.pullBtn, c.pushBtn])]),
    el("div", { class: "git-commit" }, [c.message, commitAiRow(c, v), el("div", { class: "split-btn" }, [c.commitBtn, c.moreBtn])]),
  ]);
  return c;
}

function updateChrome(v) {
  const git = v.git;
  const staged = git.entries.filter((entry) => entry.staged).length;
  chrome.branchName.textContent = git.branch;
  chrome.pullBtn.textContent = git.behind ? `↓ ${git.behind}` : "↓";
  chrome.pushBtn.textContent = git.ahead ? `↑ ${git.ahead}` : "↑";
  chrome.pushBtn.title = git.upstream ? "Push" : "Publish branch";
  for (const btn of [chrome.fetchBtn, chrome.pullBtn, chrome.pushBtn, chrome.moreBtn]) btn.disabled = busy;
  // Writing the draft back under the cursor would undo what is being typed.
  if (document.activeElement !== chrome.message) chrome.message.value = v.commitDraft;
  chrome.message.placeholder = staged
    ? `Message for ${plural(staged, "file")} (⌘Enter to commit)`
    : "Select files below, then write or generate a message";
  chrome.commitBtn.textContent = busy ? "Working…" : staged ? `Commit ${plural(staged, "file")}` : "Commit";
  chrome.commitBtn.disabled = busy || generating;
  updateCommitAi(chrome);
}

// The list of changes and the commits, redrawn only when what they show has changed.

function listKey(v) {
  const entries = v.git.entries.map((e) => [e.path, e.index, e.worktree, e.staged, e.unstaged, e.add, e.del, e.sub_changes]);
  return JSON.stringify([entries, showLog, v.log.map((entry) => entry.short), v.gitSelected]);
}

function redrawList() {
  if (chrome) chrome.listKey = null;
}

function drawList(v) {
  const key = listKey(v);
  if (key === chrome.listKey) return;
  chrome.listKey = key;
  chrome.list.replaceChildren(...changes(v), ...commits(v));
}

function statusLetter(entry) {
  if (entry.untracked) return "U";
  if (entry.conflicted) return "C";
  return entry.worktree !== " " ? entry.worktree : entry.index;
}

function checkState(entry) {
  if (entry.conflicted) return "conflict";
  if (entry.staged) return entry.unstaged ? "part" : "all";
  return "none";
}

function lineCounter(add, del) {
  return el("span", { class: "git-counts", title: `${add} lines added, ${del} removed` }, [
    el("span", { class: "git-add", text: `+${add}` }),
    el("span", { class: "git-del", text: `−${del}` }),
  ]);
}

function checkbox({ checked, indeterminate, disabled, title, onchange }) {
  const box = el("input", { type: "checkbox", title, disabled, onchange, onclick: (e) => e.stopPropagation() });
  box.checked = checked;
  box.indeterminate = indeterminate;
  return box;
}

function changes(v) {
  const { root, entries } = v.git;
  if (!entries.length) return [emptyState("No changes.")];
  const stageable = entries.filter((entry) => entry.stageable);
  const allStaged = stageable.every((entry) => entry.staged && !entry.unstaged);
  const sum = (key) => stageable.reduce((total, entry) => total + (entry[key] || 0), 0);
  const header = el("div", { class: "git-section git-changes-header" }, [
    checkbox({
      checked: allStaged,
      indeterminate: !allStaged && entries.some((entry) => entry.staged),
      title: allStaged ? "Unselect all" : "Select all",
      onchange: () => act(v, () => (allStaged
        ? api.gitUnstage(root, [])
        : api.gitStage(root, stageable.map((entry) => entry.path)))),
    }),
    el("span", { class: "git-section-title", text: "Changes" }),
    el("span", { class: "git-staged-count", text: `${entries.filter((entry) => entry.staged).length}/${stageable.length}` }),
    lineCounter(sum("add"), sum("del")),
    el("button", {
      class: "icon-btn small", type: "button", title: "Discard all changes", text: "↶",
      onclick: () => discard(v, entries),
    }),
  ]);
  return [header, ...entries.map((entry) => entryRow(v, entry))];
}

function entryRow(v, entry) {
  const root = v.git.root;
  const absolute = joinPath(root, entry.path);
  const check = checkState(entry);
  const letter = statusLetter(entry);
  const slash = entry.path.lastIndexOf("/");
  const toggle = () => act(v, () => (check === "all" ? api.gitUnstage(root, [entry.path]) : api.gitStage(root, [entry.path])));
  const open = () => openFile(absolute);
  const select = () => {
    v.gitSelected = entry.path;
    openEntryDiff(root, entry);
    drawPanel();
  };
  const action = (title, text, run) => el("button", {
    class: "icon-btn small", type: "button", title, text,
    onclick: (e) => { e.stopPropagation(); run(); },
  });
  const classes = ["git-row", v.gitSelected === entry.path && "selected", check === "all" && "checked"];
  return el("div", {
    class: classes.filter(Boolean).join(" "),
    title: entry.path,
    onclick: select,
    oncontextmenu: (e) => {
      e.preventDefault();
      contextMenu(e.clientX, e.clientY, [
        { label: "Open file", action: open },
        { label: "Open changes", action: select },
        { separator: true },
        { label: check === "all" ? "Unselect" : "Select for commit", action: toggle },
        { label: "Discard changes", danger: true, action: () => discard(v, [entry]) },
        { separator: true },
        { label: "Reveal in Finder", action: () => api.reveal(absolute).catch((err) => toast(formatError(err), "error")) },
        { label: "Copy path", action: () => navigator.clipboard?.writeText(absolute)?.catch(() => {}) },
      ]);
    },
  }, [
    checkbox({
      checked: check === "all",
      indeterminate: check === "part",
      disabled: check === "conflict",
      title: check === "conflict" ? "Resolve the conflict first"
        : check === "all" ? "Unselect (unstage)" : "Select for commit (stage)",
      onchange: toggle,
    }),
    el("span", { class: "git-name", text: basename(entry.path) }),
    el("span", { class: "git-dir", text: slash > 0 ? entry.path.slice(0, slash) : "" }),
    entry.add || entry.del ? lineCounter(entry.add, entry.del) : null,
    el("span", { class: "git-actions" }, [
      action("Open file", "↗", open),
      entry.conflicted ? null : action("Discard changes", "↶", () => discard(v, [entry])),
    ]),
    el("span", { class: `letter s-${letter}`, text: letter }),
  ]);
}

function commits(v) {
  if (!v.log.length) return [];
  const header = el("div", {
    class: "git-section git-log-header",
    onclick: () => {
      showLog = !showLog;
      drawPanel();
    },
  }, [
    el("span", { class: showLog ? "git-arrow open" : "git-arrow", text: "▶" }),
    el("span", { class: "git-section-title", text: "Commits" }),
    el("span", { class: "git-log-count", text: String(v.log.length) }),
  ]);
  if (!showLog) return [header];
  return [header, ...v.log.map((entry) => el("div", { class: "log-row", title: `${entry.hash}\n${entry.author}, ${entry.when}` }, [
    el("span", { class: "log-hash", text: entry.short }),
    el("span", { class: "log-subject", text: entry.subject }),
    el("span", { class: "log-when", text: entry.when }),
  ]))];
}

// Acting on the repository

// A clicked checkbox has already toggled itself: the list is redrawn from git's answer either way.
async function act(v, operation) {
  try {
    await operation();
  } catch (err) {
    toast(formatError(err), "error");
  }
  redrawList();
  await refreshGit(v);
}

async function openEntryDiff(root, entry) {
  const absolute = joinPath(root, entry.path);
  try {
    const original = entry.untracked || entry.index === "A"
      ? ""
      : await api.gitShow(root, `HEAD:${entry.orig_path ?? entry.path}`);
    let modified = "";
    if (entry.worktree !== "D") {
      const file = await api.read(absolute).catch(() => null);
      if (file?.binary) {
        toast("Binary file; no text diff.");
        return;
      }
      modified = file?.content ?? "";
    }
    await openDiff({ title: `${basename(entry.path)} (changes)`, path: absolute, original, modified, language: languageFor(absolute) });
  } catch (err) {
    toast(formatError(err), "error");
  }
}

const ADDED_INDEX = new Set(["A", "R", "C"]);

// Staged paths are unstaged first, so that a staged new file or a rename's new name can be
// deleted and a rename's old name restored; git refuses a checkout that names a path it does not know.
function discardLists(entries) {
  const renameSources = entries.filter((e) => e.index === "R" && e.orig_path).map((e) => e.orig_path);
  const added = (e) => e.untracked || ADDED_INDEX.has(e.index);
  return {
    unstage: [...entries.filter((e) => !e.untracked).map((e) => e.path), ...renameSources],
    tracked: [...entries.filter((e) => !added(e)).map((e) => e.path), ...renameSources],
    untracked: entries.filter(added).map((e) => e.path),
  };
}

async function discard(v, chosen) {
  const entries = chosen.filter((entry) => !entry.conflicted);
  if (!entries.length) return;
  const root = v.git.root;
  const names = entries.length === 1 ? basename(entries[0].path) : `${entries.length} files`;
  if (!(await confirmDialog(`Discard changes to ${names}?`, DISCARD_TEXT, { ok: "Discard", danger: true }))) return;
  const { unstage, tracked, untracked } = discardLists(entries);
  await act(v, async () => {
    // An empty list would unstage everything.
    if (unstage.length) await api.gitUnstage(root, unstage);
    await api.gitDiscard(root, tracked, untracked);
  });
  emit("fs-discarded", entries.map((entry) => joinPath(root, entry.path)));
}

const hasStaged = (v) => !!v.git?.entries?.some((entry) => entry.staged);
const selectable = (v) => v.git.entries.filter((entry) => entry.stageable && !entry.conflicted);

// With nothing staged, offers to stage every change first; true when something is staged.
export async function ensureStaged(verb, v = view()) {
  if (!v?.git?.is_repo) return false;
  if (hasStaged(v)) return true;
  const candidates = selectable(v);
  const n = candidates.length;
  if (!n) {
    toast(`There are no changes to ${verb}.`);
    return false;
  }
  const root = v.git.root;
  const text = n === 1 ? `Select all 1 change and ${verb} it?` : `Select all ${n} changes and ${verb} them?`;
  if (!(await confirmDialog("No files are selected", text, { ok: "Select all" }))) return false;
  try {
    await api.gitStage(root, candidates.map((entry) => entry.path));
  } catch (err) {
    toast(formatError(err), "error");
    return false;
  }
  redrawList();
  await refreshGit(v);
  if (hasStaged(v)) return true;
  toast("Git staged nothing. Check the changes list.", "error");
  return false;
}

// Commit and sync share one page-wide busy flag: one of them at a time, for every project.
async function whileBusy(v, work) {
  if (busy) return;
  busy = true;
  drawPanel();
  try {
    await work();
  } catch (err) {
    toast(formatError(err), "error");
  }
  busy = false;
  drawPanel();
  await refreshGit(v);
}

const lastLines = (text, n) => (text || "").trim().split("\n").slice(-n).join("\n");

async function commit(v, { push = false } = {}) {
  if (busy || !(await ensureStaged("commit", v))) return;
  await commitMessage(v, { push });
}

async function commitMessage(v, { push = false, amend = false } = {}) {
  if (busy) return;
  const area = chrome?.view === v ? chrome.message : null;
  const message = (area ? area.value : v.commitDraft).trim();
  if (!message) {
    toast("Write a commit message first, or generate one.");
    area?.focus();
    return;
  }
  const root = v.git.root;
  await whileBusy(v, async () => {
    await saveAll();
    const summary = await api.gitCommit(root, message, amend);
    v.commitDraft = "";
    if (area) area.value = "";
    toast(`Committed ${summary}`, "success");
    if (push) toast(lastLines(await api.gitPush(root), 2) || "Pushed.", "success");
  });
}

function commitMenu(v, anchor) {
  const rect = anchor.getBoundingClientRect();
  contextMenu(rect.right - 200, rect.bottom + 4, [
    { label: "Commit", action: () => commit(v) },
    { label: "Commit and push", action: () => commit(v, { push: true }) },
    {
      label: "Amend last commit",
      action: async () => {
        if (await confirmDialog("Amend the last commit?", AMEND_TEXT, { ok: "Amend" })) await commitMessage(v, { amend: true });
      },
    },
    { separator: true },
    {
      label: "Select all and commit",
      action: async () => {
        const paths = selectable(v).map((entry) => entry.path);
        // An empty list would stage everything, conflicts included.
        if (paths.length) await act(v, () => api.gitStage(v.git.root, paths));
        await commit(v);
      },
    },
  ]);
}

const SYNC = {
  fetch: { run: (root) => api.gitFetch(root), done: "Fetched." },
  pull: { run: (root) => api.gitPull(root), done: "Pulled." },
  push: { run: (root) => api.gitPush(root), done: "Pushed." },
};

function sync({ run, done }) {
  const v = view();
  if (!v?.git?.is_repo) return;
  const root = v.git.root;
  return whileBusy(v, async () => toast(lastLines(await run(root), 3) || done, "success"));
}

// The branch menu, below the panel's branch button or above the status-bar item.
async function branchMenu(anchor, above) {
  const v = view();
  const root = v?.git?.is_repo ? v.git.root : null;
  if (!root) return;
  let branches;
  try {
    branches = await api.gitBranches(root);
  } catch (err) {
    toast(formatError(err), "error");
    return;
  }
  const checkout = (name, create) => act(v, () => api.gitCheckout(root, name, create));
  const items = [
    { label: "New branch…", action: () => newBranch(checkout) },
    { separator: true },
    ...branches.local.map((name) => (name === branches.current
      ? { label: `✓ ${name}` }
      : { label: name, action: () => checkout(name, false) })),
  ];
  const remote = branches.remote.slice(0, 30);
  if (remote.length) {
    items.push({ separator: true }, ...remote.map((name) => ({
      label: name,
      // origin/feature checks out feature, which git then sets up to track it.
      action: () => checkout(name.slice(name.indexOf("/") + 1), false),
    })));
  }
  const rect = anchor.getBoundingClientRect();
  const top = above ? Math.max(8, rect.top - Math.min(items.length, 14) * 27 - 8) : rect.bottom + 4;
  contextMenu(rect.left, top, items);
}

async function newBranch(checkout) {
  const name = (await promptDialog("New branch", { placeholder: "feature/name", ok: "Create" }))?.trim();
  if (name) await checkout(name, true);
}

// The background round: every listed project in turn, the first round quickly, then one full
// round about every 30 s whatever the number of projects.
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

// AI commit messages: the Generate and provider buttons beside the commit box.

const MAX_DIFF_CHARS = 90000;
const DIFF_CUT_NOTE = "[diff truncated: the change is larger than shown]";
const RECENT_SUBJECTS = 12;
const FENCE = "```";

const commitProviderName = () => provider(state.settings?.commit_provider)?.name ?? state.providers[0]?.name ?? "Claude";

function commitAiRow(c, v) {
  c.generateBtn = el("button", {
    class: "btn git-generate",
    type: "button",
    onclick: () => generateMessage(c.message, state.settings?.commit_provider, v),
  });
  c.providerBtn = el("button", {
    class: "btn git-provider",
    type: "button",
    title: "Provider that writes the message",
    onclick: () => commitProviderMenu(c.providerBtn),
  });
  return el("div", { class: "git-ai" }, [c.generateBtn, c.providerBtn]);
}

function updateCommitAi(c) {
  const name = commitProviderName();
  c.generateBtn.textContent = generating ? "Writing…" : "✦ Generate";
  c.generateBtn.classList.toggle("busy", generating);
  c.generateBtn.title = `Write the message from the selected changes with ${name}`;
  c.generateBtn.disabled = generating;
  c.providerBtn.textContent = name;
  c.providerBtn.disabled = generating;
}

function commitProviderMenu(anchor) {
  const rect = anchor.getBoundingClientRect();
  const current = state.settings?.commit_provider;
  contextMenu(rect.left, rect.bottom + 4, state.providers.map((p) => ({
    label: `${p.id === current ? "✓ " : ""}${p.name}${p.available ? "" : "  (not set up)"}`,
    action: () => {
      saveSettings({ commit_provider: p.id });
      drawPanel();
    },
  })));
}

// The prompt for one commit message; a diff longer than MAX_DIFF_CHARS is cut with a note.
export function buildPrompt({ instructions, name, branch, log, selected, left, diff }) {
  const kept = firstChars(diff, MAX_DIFF_CHARS);
  const text = kept === diff ? diff : `${kept}\n\n${DIFF_CUT_NOTE}`;
  const subjects = log.length ? log.slice(0, RECENT_SUBJECTS).map((entry) => `- ${entry.subject}`) : ["- (no commits yet)"];
  const files = selected.map((entry) => `${entry.index === "?" ? "A" : entry.index} ${entry.path}`
    + `${entry.orig_path ? ` (was ${entry.orig_path})` : ""}  +${entry.staged_add} -${entry.staged_del}`);
  const lines = [
    instructions,
    "", `Repository: ${name}`, `Branch: ${branch}`,
    "", "Recent commit subjects, newest first (match their style):", ...subjects,
    "", "Files in this commit (status letter, path, lines added and removed):", ...files,
  ];
  if (left.length) lines.push("", "Changed files NOT in this commit (do not describe them):", ...left.map((entry) => `- ${entry.path}`));
  lines.push("", "Staged diff:", `${FENCE}diff`, text, FENCE);
  return lines.join("\n");
}

const WHOLE_FENCE = /^```[A-Za-z]*\n((?:(?!```)[\s\S])*)\n```$/;
const LABEL = /^(?:commit message|message)\s*:\s*/i;
const TRAILER = /^[ \t]*(?:co-authored-by|signed-off-by|generated-by|generated-with|authored-by|assisted-by)[ \t]*:/i;
const ATTRIBUTION = /generated with claude|generated with \[claude|🤖 generated/i;
const quotedBy = (text, mark) => text.length >= 2 && text.startsWith(mark) && text.endsWith(mark);

// A provider's answer reduced to the bare message: no fence, label, quotes or trailers, and a
// blank line after the subject.
export function cleanMessage(answer) {
  let text = String(answer ?? "").replace(/\r/g, "").trim();
  const block = WHOLE_FENCE.exec(text);
  if (block) text = block[1].trim();
  text = text.replace(LABEL, "").trim();
  if (quotedBy(text, '"') || quotedBy(text, "'")) text = text.slice(1, -1).trim();
  const lines = text.split("\n").filter((line) => !TRAILER.test(line) && !ATTRIBUTION.test(line));
  while (lines.length && !lines[lines.length - 1].trim()) lines.pop();
  if (lines.length >= 2 && lines[1].trim()) lines.splice(1, 0, "");
  return lines.join("\n").trim();
}

async function generateMessage(textarea, providerId, v = view()) {
  if (!v?.git?.is_repo || generating) return;
  const record = provider(providerId);
  if (record && !record.available) {
    toast(`${record.name}: ${record.detail}`, "error");
    return;
  }
  if (!(await ensureStaged("describe", v))) return;
  const { root, branch, entries } = v.git;
  generating = true;
  drawPanel();
  try {
    const diff = await api.gitDiffAll(root, true);
    const prompt = buildPrompt({
      instructions: commitInstructions(),
      name: projectName(root),
      branch,
      log: v.log,
      selected: entries.filter((entry) => entry.staged),
      left: entries.filter((entry) => !entry.staged),
      diff,
    });
    const message = cleanMessage(await api.aiComplete(providerId, prompt, root, null));
    if (!message) throw new Error("The provider returned an empty message.");
    v.commitDraft = message;
    textarea.value = message;
  } catch (err) {
    toast(formatError(err), "error");
  }
  generating = false;
  drawPanel();
  textarea.focus();
}
