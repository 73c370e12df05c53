// The source-control panel against a fake native bridge, fake editor and tree, and fake timers.
import { test, mock, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { register } from "node:module";
import { Window } from "happy-dom";

register(new URL("./support/panel-hooks.mjs", import.meta.url));

const window = new Window({ url: "http://localhost/", width: 1024, height: 768 });
Object.assign(globalThis, { window, document: window.document, Node: window.Node });
document.body.innerHTML = '<button id="btn-git-refresh"></button><span id="git-badge" hidden></span>'
  + '<div id="git-panel"></div><button id="status-branch"></button><span id="status-sync"></span>'
  + '<div id="overlay" hidden></div><div id="context-menu" hidden></div><div id="toasts"></div>';

// Every command is recorded with the fake clock's time; a handler per command answers it.
const sent = [];
let answers = {};
globalThis.__LUMRA__ = {
  invoke(cmd, args) {
    sent.push({ cmd, args, at: Date.now() });
    const answer = answers[cmd];
    return Promise.resolve().then(() => (typeof answer === "function" ? answer(args) : answer ?? null));
  },
  listen: () => Promise.resolve(() => {}),
};

// Toast timers and the refresh timers only run when a test moves the clock.
mock.timers.enable({ apis: ["setTimeout", "Date"] });

const { state, on } = await import("../js/state.js");
const { calls: pageCalls } = await import("./support/fake-editor-explorer.mjs");
const git = await import("../js/gitpanel.js");
git.initGit();

const ROOT = "/repo";
const $ = (css) => document.querySelector(css);
const $$ = (css) => [...document.querySelectorAll(css)];
const flush = async () => { for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r)); };
const commands = (name) => sent.filter((c) => c.cmd === name).map((c) => c.args);
const toasts = () => $$("#toasts .toast").map((t) => t.textContent);
const button = (text, scope = document) => [...scope.querySelectorAll("button")].find((b) => b.textContent === text);

function entry(path, xy, fields = {}) {
  const [index, worktree] = xy;
  const untracked = xy === "??";
  const conflicted = xy === "UU";
  return {
    path, orig_path: null, index, worktree,
    staged: !untracked && !conflicted && index !== " ",
    unstaged: untracked || conflicted || worktree !== " ",
    untracked, conflicted,
    add: 1, del: 0, submodule: false, sub_changes: 0, stageable: true,
    ...fields,
  };
}

function repository(entries, fields = {}) {
  return { is_repo: true, root: ROOT, branch: "main", detached: false, upstream: "origin/main", ahead: 0, behind: 0, entries, has_commits: true, ...fields };
}

async function show(status, log = []) {
  answers.git_status = status;
  answers.git_log = log;
  await git.refreshGit();
  await flush();
}

async function answerDialog(label) {
  await flush();
  const choice = button(label, $("#overlay"));
  assert.ok(choice, `a dialog button "${label}" in: ${$("#overlay").textContent}`);
  choice.click();
  await flush();
}

const rowOf = (path) => $$(".git-row").find((row) => row.title === path);

beforeEach(() => {
  sent.length = 0;
  pageCalls.length = 0;
  answers = { git_log: [] };
  $("#toasts").replaceChildren();
  state.project = ROOT;
  state.settings = { projects: [{ path: ROOT, name: "repo" }] };
});

test("refresh soon: changes every 100 ms for 10 s refresh at most 1.5 s apart, the last within 400 ms", async () => {
  answers.git_status = repository([]);
  const start = Date.now();
  let last = start;
  for (let t = 0; t <= 10000; t += 100) {
    last = Date.now();
    git.refreshGitSoon();
    mock.timers.tick(100);
  }
  for (let t = 0; t < 1000; t++) mock.timers.tick(1);
  await flush();
  const reads = commands("git_status").length;
  const times = sent.filter((c) => c.cmd === "git_status").map((c) => c.at - start);
  assert.ok(reads >= 6 && reads <= 8, `refreshes at ${times}`);
  times.slice(1).forEach((at, i) => assert.ok(at - times[i] <= 1500 && at - times[i] >= 1400, `refreshes at ${times}`));
  const after = times.at(-1) - (last - start);
  assert.ok(after > 0 && after <= 400, `refreshes at ${times}`);

  // A lone change refreshes 400 ms later.
  sent.length = 0;
  const single = Date.now();
  git.refreshGitSoon();
  mock.timers.tick(399);
  assert.equal(commands("git_status").length, 0);
  mock.timers.tick(1);
  assert.deepEqual(sent.filter((c) => c.cmd === "git_status").map((c) => c.at - single), [400]);
  await flush();
});

test("a read that a newer one overtook is dropped and waits for the newer one", async () => {
  const pending = [];
  answers.git_status = () => new Promise((r) => pending.push(r));
  answers.git_log = [{ hash: "f".repeat(40), short: "fffffff", subject: "late", author: "A", when: "now" }];
  let firstDone = false;
  const first = git.refreshGit().then(() => { firstDone = true; });
  const second = git.refreshGit();
  await flush();
  pending[0](repository([], { branch: "older" }));
  await flush();
  assert.equal(firstDone, false);
  assert.notEqual(state.views[ROOT].git.branch, "older");
  pending[1](repository([entry("new.txt", " M")], { branch: "newer" }));
  await first;
  assert.equal(state.views[ROOT].git.branch, "newer");
  assert.equal($(".git-branch-name").textContent, "newer");
  assert.equal(commands("git_log").length, 1);
  await second;
});

test("submodules and nested repositories never reach the list, the badge, the count or the tree", async () => {
  const announced = [];
  const off = on("git-status", (path) => announced.push(path));
  try {
    const changes = Array.from({ length: 120 }, (_, i) => entry(`f${String(i).padStart(3, "0")}.txt`, "??"));
    await show(repository([...changes, entry("nested", "??", { submodule: true, stageable: false, sub_dirty: true })]));
    assert.equal($("#git-badge").textContent, "99+");
    assert.equal($("#git-badge").hidden, false);
    assert.equal($$(".git-row").length, 120);
    assert.equal(rowOf("nested"), undefined);
    assert.equal(pageCalls.filter(([name]) => name === "setGitDecorations").at(-1)[1].entries.length, 120);
    assert.equal(state.views[ROOT].git.entries.length, 120);
    assert.deepEqual(announced, [ROOT]);
    // The same count again announces nothing.
    await show(repository([...changes]));
    assert.deepEqual(announced, [ROOT]);
  } finally {
    off();
  }
});

test("status bar and badge follow the status", async () => {
  await show(repository([entry("a.txt", " M")], { ahead: 2, behind: 3 }));
  assert.equal($("#status-branch").textContent, "main");
  // The small branch icon is drawn, not left as an attribute.
  assert.ok($("#status-branch .branch-icon svg"));
  assert.equal($("#status-branch .branch-icon").hasAttribute("html"), false);
  assert.equal($("#status-sync").textContent, "↓3 ↑2");
  assert.equal($("#git-badge").textContent, "1");
  await show(repository([]));
  assert.equal($("#status-sync").textContent, "");
  assert.equal($("#git-badge").hidden, true);
});

test("a failing status read shows its text and initialises the repository on request", async () => {
  answers.git_status = () => Promise.reject("fatal: not a git repository");
  await git.refreshGit();
  await flush();
  assert.equal($("#git-panel p").textContent, "fatal: not a git repository");
  assert.equal($("#status-branch").textContent, "No repository");
  assert.equal($("#git-badge").hidden, true);
  // A refresh with the same answer keeps the button that a click may be on.
  const initialize = button("Initialize repository");
  await git.refreshGit();
  await flush();
  assert.equal(button("Initialize repository"), initialize);
  answers.git_status = () => Promise.reject("fatal: not a git repository (or any parent)");
  await git.refreshGit();
  await flush();
  assert.equal($("#git-panel p").textContent, "fatal: not a git repository (or any parent)");
  answers.git_status = repository([]);
  button("Initialize repository").click();
  await flush();
  assert.deepEqual(commands("git_init"), [{ path: ROOT }]);
  assert.deepEqual(toasts(), ["Repository initialized."]);
  assert.equal($(".empty-state").textContent, "No changes.");
});

test("each row shows the status letter of its entry", async () => {
  const cases = [
    ["untracked.txt", "??", "U"],
    ["conflict.txt", "UU", "C"],
    ["changed.txt", " M", "M"],
    ["staged.txt", "M ", "M"],
    ["added.txt", "A ", "A"],
    ["added-edited.txt", "AM", "M"],
    ["renamed.txt", "R ", "R"],
    ["deleted.txt", " D", "D"],
    ["removed.txt", "D ", "D"],
  ];
  await show(repository(cases.map(([path, xy]) => entry(path, xy))));
  for (const [path, , letter] of cases) {
    const mark = rowOf(path).querySelector(".letter");
    assert.equal(mark.textContent, letter, path);
    assert.equal(mark.className, `letter s-${letter}`, path);
  }
});

test("row checkboxes show the index and stage or unstage through git", async () => {
  const entries = [
    entry("all.txt", "M "),
    entry("part.txt", "MM"),
    entry("none.txt", " M"),
    entry("dir/conflict.txt", "UU"),
  ];
  await show(repository(entries));
  const box = (path) => rowOf(path).querySelector("input");
  assert.deepEqual(entries.map((e) => [box(e.path).checked, box(e.path).indeterminate, box(e.path).disabled, box(e.path).title]), [
    [true, false, false, "Unselect (unstage)"],
    [false, true, false, "Select for commit (stage)"],
    [false, false, false, "Select for commit (stage)"],
    [false, false, true, "Resolve the conflict first"],
  ]);
  assert.ok(rowOf("all.txt").classList.contains("checked"));
  assert.equal(rowOf("dir/conflict.txt").querySelector(".git-dir").textContent, "dir");
  assert.equal(rowOf("dir/conflict.txt").querySelector('[title="Discard changes"]'), null);

  const master = $(".git-changes-header input");
  assert.equal(master.indeterminate, true);
  assert.equal(master.title, "Select all");
  assert.equal($(".git-staged-count").textContent, "2/4");

  // Clicking the half-staged box stages the rest; git's answer is drawn even when nothing changed.
  box("part.txt").click();
  await flush();
  assert.deepEqual(commands("git_stage"), [{ repo: ROOT, paths: ["part.txt"] }]);
  assert.equal(commands("git_status").length, 2);
  assert.equal(box("part.txt").checked, false);
  assert.equal(box("part.txt").indeterminate, true);
  assert.equal(pageCalls.some(([name]) => name === "openDiff"), false);

  box("all.txt").click();
  await flush();
  assert.deepEqual(commands("git_unstage"), [{ repo: ROOT, paths: ["all.txt"] }]);

  $(".git-changes-header input").click();
  await flush();
  assert.deepEqual(commands("git_stage")[1], { repo: ROOT, paths: entries.map((e) => e.path) });

  await show(repository([entry("all.txt", "M "), entry("b.txt", "A ")]));
  assert.equal($(".git-changes-header input").title, "Unselect all");
  $(".git-changes-header input").click();
  await flush();
  assert.deepEqual(commands("git_unstage")[1], { repo: ROOT, paths: [] });
});

test("the chrome survives refreshes and the list is rebuilt only when its key changes", async () => {
  await show(repository([entry("a.txt", " M")]));
  const chromeButton = $(".git-branch-btn");
  const row = rowOf("a.txt");
  await show(repository([entry("a.txt", " M")], { branch: "dev", ahead: 1 }));
  assert.equal($(".git-branch-btn"), chromeButton);
  assert.equal($(".git-branch-name").textContent, "dev");
  assert.equal(rowOf("a.txt"), row);
  await show(repository([entry("a.txt", " M", { add: 5 })]));
  assert.notEqual(rowOf("a.txt"), row);
  assert.equal(rowOf("a.txt").querySelector(".git-counts").textContent, "+5−0");
  assert.equal(rowOf("a.txt").querySelector(".git-counts").title, "5 lines added, 0 removed");

  // Selecting a row opens its diff and marks it; the log adds the commits section.
  answers.git_show = "old\n";
  answers.fs_read = { content: "new\n", binary: false, size: 4 };
  rowOf("a.txt").click();
  await flush();
  assert.deepEqual(commands("git_show").at(-1), { repo: ROOT, spec: "HEAD:a.txt" });
  assert.deepEqual(pageCalls.find(([name]) => name === "openDiff")[1], {
    title: "a.txt (changes)", path: "/repo/a.txt", original: "old\n", modified: "new\n", language: "plaintext",
  });
  assert.ok(rowOf("a.txt").classList.contains("selected"));
  const log = [{ hash: "a".repeat(40), short: "aaaaaaa", subject: "First", author: "Ann", when: "2 days ago" }];
  await show(repository([entry("a.txt", " M", { add: 5 })]), log);
  assert.equal($(".git-log-count").textContent, "1");
  assert.equal($(".log-row"), null);
  $(".git-log-header").click();
  assert.equal($(".log-row").title, `${"a".repeat(40)}\nAnn, 2 days ago`);
  assert.equal($(".log-row .log-subject").textContent, "First");
  $(".git-log-header").click();
});

test("the diff of an entry compares HEAD with the file on disk", async () => {
  const cases = [
    { name: "a rename reads its old name", entry: entry("new.txt", "R ", { orig_path: "old.txt" }), show: "HEAD:old.txt", original: "old\n", modified: "disk\n" },
    { name: "a staged new file has no HEAD side", entry: entry("n.txt", "A "), show: null, original: "", modified: "disk\n" },
    { name: "an untracked file has no HEAD side", entry: entry("u.txt", "??"), show: null, original: "", modified: "disk\n" },
    { name: "a deleted file has no disk side", entry: entry("d.txt", " D"), show: "HEAD:d.txt", read: false, original: "old\n", modified: "" },
    { name: "an unreadable file counts as empty", entry: entry("x.txt", " M"), show: "HEAD:x.txt", file: () => Promise.reject("gone"), original: "old\n", modified: "" },
    { name: "a binary file opens nothing", entry: entry("b.png", " M"), show: "HEAD:b.png", file: { content: "", binary: true }, toast: "Binary file; no text diff." },
    { name: "a failing HEAD read shows its error", entry: entry("e.txt", " M"), gitShow: () => Promise.reject("fatal: bad object"), show: "HEAD:e.txt", toast: "fatal: bad object" },
  ];
  for (const c of cases) {
    await show(repository([c.entry]));
    sent.length = 0;
    pageCalls.length = 0;
    $("#toasts").replaceChildren();
    answers.git_show = c.gitShow ?? "old\n";
    answers.fs_read = c.file ?? { content: "disk\n", binary: false };
    rowOf(c.entry.path).click();
    await flush();
    assert.deepEqual(commands("git_show").map((args) => args.spec), c.show ? [c.show] : [], c.name);
    assert.equal(commands("fs_read").length, c.read === false ? 0 : c.gitShow ? 0 : 1, c.name);
    const opened = pageCalls.filter(([name]) => name === "openDiff").map(([, diff]) => [diff.original, diff.modified]);
    assert.deepEqual(opened, c.toast ? [] : [[c.original, c.modified]], c.name);
    assert.deepEqual(toasts(), c.toast ? [c.toast] : [], c.name);
  }
});

test("the draft is kept per project and not written back under the cursor", async () => {
  await show(repository([entry("a.txt", " M")]));
  const area = $(".git-message");
  area.value = "Fix the thing";
  area.dispatchEvent(new window.Event("input"));
  assert.equal(state.views[ROOT].commitDraft, "Fix the thing");
  area.focus();
  state.views[ROOT].commitDraft = "elsewhere";
  await show(repository([entry("a.txt", " M")]));
  assert.equal($(".git-message").value, "Fix the thing");
  area.blur();
  state.views[ROOT].commitDraft = "Fix the thing";

  state.project = "/other";
  await show(repository([], { root: "/other" }));
  assert.equal($(".git-message").value, "");
  state.project = ROOT;
  git.showGit();
  assert.equal($(".git-message").value, "Fix the thing");
  assert.equal($(".git-message").placeholder, "Select files below, then write or generate a message");
  state.views[ROOT].commitDraft = "";
});

test("discarding unstages first, restores tracked paths and deletes added ones", async () => {
  const announced = [];
  const off = on("fs-discarded", (paths) => announced.push(paths));
  try {
    await show(repository([
      entry("added.txt", "A "),
      entry("mod.txt", " M"),
      entry("new-name.txt", "R ", { orig_path: "old-name.txt" }),
      entry("stray.txt", "??"),
      entry("both.txt", "UU"),
    ]));
    button("↶", $(".git-changes-header")).click();
    await flush();
    assert.equal($("#overlay .modal-title").textContent, "Discard changes to 4 files?");
    await answerDialog("Discard");
    assert.deepEqual(commands("git_unstage"), [{ repo: ROOT, paths: ["added.txt", "mod.txt", "new-name.txt", "old-name.txt"] }]);
    assert.deepEqual(commands("git_discard"), [{
      repo: ROOT, tracked: ["mod.txt", "old-name.txt"], untracked: ["added.txt", "new-name.txt", "stray.txt"],
    }]);
    assert.deepEqual(announced, [["/repo/added.txt", "/repo/mod.txt", "/repo/new-name.txt", "/repo/stray.txt"]]);

    // One untracked file: nothing to unstage (an empty list would unstage everything).
    sent.length = 0;
    answers.git_discard = () => Promise.reject("error: cannot remove");
    rowOf("stray.txt").querySelector('[title="Discard changes"]').click();
    await flush();
    assert.equal($("#overlay .modal-title").textContent, "Discard changes to stray.txt?");
    await answerDialog("Discard");
    assert.deepEqual(commands("git_unstage"), []);
    assert.deepEqual(commands("git_discard"), [{ repo: ROOT, tracked: [], untracked: ["stray.txt"] }]);
    assert.deepEqual(toasts(), ["error: cannot remove"]);
    assert.deepEqual(announced.at(-1), ["/repo/stray.txt"]);

    sent.length = 0;
    rowOf("mod.txt").querySelector('[title="Discard changes"]').click();
    await answerDialog("Cancel");
    assert.deepEqual(sent, []);
  } finally {
    off();
  }
});

test("committing with nothing staged offers to stage every change first", async () => {
  const three = [entry("a.txt", " M"), entry("b.txt", "??"), entry("c.txt", " D"), entry("d.txt", "UU")];
  const cases = [
    [three, "Select all 3 changes and commit them?"],
    [three.slice(0, 1), "Select all 1 change and commit it?"],
  ];
  for (const [entries, text] of cases) {
    await show(repository(entries));
    button("Commit").click();
    await flush();
    assert.equal($("#overlay .modal-title").textContent, "No files are selected");
    assert.equal($("#overlay p").textContent, text);
    await answerDialog("Cancel");
    assert.deepEqual(commands("git_stage"), []);
  }

  await show(repository([entry("d.txt", "UU")]));
  button("Commit").click();
  await flush();
  assert.deepEqual(toasts(), ["There are no changes to commit."]);

  // Staged, but no message yet; then a message: saved editors, the commit, the draft cleared.
  await show(repository(three));
  answers.git_status = repository(three.map((e) => ({ ...e, staged: !e.conflicted })));
  button("Commit").click();
  await answerDialog("Select all");
  assert.deepEqual(commands("git_stage"), [{ repo: ROOT, paths: ["a.txt", "b.txt", "c.txt"] }]);
  assert.equal(toasts().at(-1), "Write a commit message first, or generate one.");
  assert.equal(button("Commit 3 files").disabled, false);

  answers.git_commit = "abc1234 Fix the thing";
  $(".git-message").value = "  Fix the thing \n";
  $(".git-message").dispatchEvent(new window.Event("input"));
  $(".git-message").dispatchEvent(new window.KeyboardEvent("keydown", { key: "Enter", ctrlKey: true }));
  await flush();
  assert.deepEqual(commands("git_commit"), [{ repo: ROOT, message: "Fix the thing", amend: false }]);
  assert.ok(pageCalls.findIndex(([name]) => name === "saveAll") >= 0);
  assert.equal(toasts().at(-1), "Committed abc1234 Fix the thing");
  assert.equal($(".git-message").value, "");
  assert.equal(state.views[ROOT].commitDraft, "");
});

test("the menu beside Commit commits and pushes, or amends without the staging check", async () => {
  const menu = async (label) => {
    $(".git-commit button[title=\"More ways to commit\"]").click();
    await flush();
    button(label, $("#context-menu")).click();
    await flush();
  };
  const staged = repository([entry("a.txt", "M ")]);
  answers.git_commit = "abc1234 Ship";
  for (const [output, shown] of [["one\ntwo\nthree\n", "two\nthree"], ["\n", "Pushed."]]) {
    await show(staged);
    answers.git_push = output;
    $(".git-message").value = "Ship";
    await menu("Commit and push");
    assert.deepEqual(toasts().slice(-2), ["Committed abc1234 Ship", shown]);
  }
  assert.equal(commands("git_push").length, 2);

  // Nothing staged: amending asks only about the amend and commits what the index holds.
  await show(repository([entry("b.txt", " M")]));
  $(".git-message").value = "Ship again";
  await menu("Amend last commit");
  assert.equal($("#overlay .modal-title").textContent, "Amend the last commit?");
  await answerDialog("Cancel");
  assert.equal(commands("git_commit").length, 2);
  await menu("Amend last commit");
  await answerDialog("Amend");
  assert.deepEqual(commands("git_commit").at(-1), { repo: ROOT, message: "Ship again", amend: true });
  assert.deepEqual(commands("git_stage"), []);
});

test("sync buttons show git's last lines or their own word, one at a time", async () => {
  await show(repository([]));
  let release;
  answers.git_fetch = () => new Promise((r) => { release = r; });
  button("↻", $(".git-sync")).click();
  await flush();
  assert.equal(button("Working…").disabled, true);
  button("↻", $(".git-sync")).click();
  await flush();
  assert.equal(commands("git_fetch").length, 1);
  release("  \n");
  await flush();
  assert.deepEqual(toasts(), ["Fetched."]);
  assert.equal(button("Commit").disabled, false);

  answers.git_pull = "one\ntwo\nthree\nfour\nfive\n";
  button("↓", $(".git-sync")).click();
  await flush();
  assert.equal(toasts().at(-1), "three\nfour\nfive");

  answers.git_push = () => Promise.reject("! [rejected] main -> main (fetch first)");
  button("↑", $(".git-sync")).click();
  await flush();
  assert.equal(toasts().at(-1), "! [rejected] main -> main (fetch first)");
  assert.equal($(".git-sync button:last-child").title, "Push");
});

test("the branch menu checks out local and remote branches", async () => {
  await show(repository([]));
  answers.git_branches = { current: "main", local: ["main", "dev"], remote: ["origin/feature"] };
  const labels = () => $$("#context-menu .menu-label").map((n) => n.textContent);
  $(".git-branch-btn").click();
  await flush();
  assert.deepEqual(labels(), ["New branch…", "✓ main", "dev", "origin/feature"]);
  button("✓ main", $("#context-menu")).click();
  await flush();
  assert.deepEqual(commands("git_checkout"), []);

  $("#status-branch").click();
  await flush();
  button("origin/feature", $("#context-menu")).click();
  await flush();
  assert.deepEqual(commands("git_checkout"), [{ repo: ROOT, name: "feature", create: false }]);

  $(".git-branch-btn").click();
  await flush();
  button("New branch…", $("#context-menu")).click();
  await flush();
  const input = $("#overlay input");
  assert.equal(input.placeholder, "feature/name");
  input.value = "  topic/x ";
  await answerDialog("Create");
  assert.deepEqual(commands("git_checkout")[1], { repo: ROOT, name: "topic/x", create: true });
});

test("background round: the first read after 1 s, the first round 200 ms apart, then 30 s shared", async () => {
  await show(repository([entry("a.txt", " M")]));
  sent.length = 0;
  answers.git_status = repository([]);
  answers.git_log = [];
  state.settings = { projects: [{ path: "/a", name: "a" }, { path: "/b", name: "b" }] };
  const announced = [];
  const off = on("git-status", (path) => announced.push(path));
  const reads = () => commands("git_status").map((args) => args.repo);
  const advance = async (ms) => { mock.timers.tick(ms); await flush(); };
  git.startBackgroundGit();
  await advance(999);
  assert.deepEqual(reads(), []);
  await advance(1);
  assert.deepEqual(reads(), ["/a"]);
  await advance(200);
  assert.deepEqual(reads(), ["/a", "/b"]);
  // The round is over: the next read waits 30000 / 2 ms.
  await advance(14999);
  assert.deepEqual(reads(), ["/a", "/b"]);
  await advance(1);
  assert.deepEqual(reads(), ["/a", "/b", "/a"]);
  await advance(15000);
  assert.deepEqual(reads(), ["/a", "/b", "/a", "/b"]);
  // Projects in the background only update their counts; the panel still shows the active one.
  assert.deepEqual(announced, ["/a", "/b"]);
  assert.equal($("#git-badge").textContent, "1");
  assert.ok(rowOf("a.txt"));
  off();
  state.settings = { projects: [] };
});
