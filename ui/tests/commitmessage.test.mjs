// Commit messages written by an AI provider: the prompt, the cleaning of the answer, and the
// Generate and provider buttons of the source-control panel against a fake native bridge.
import { test, mock, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { register } from "node:module";
import { pageWindow } from "./support/dom.mjs";
import { fakeBridge, $, $$, flush, toasts } from "./support/fake-bridge.mjs";

register(new URL("./support/panel-hooks.mjs", import.meta.url));

pageWindow('<button id="btn-git-refresh"></button><span id="git-badge" hidden></span>'
  + '<div id="git-panel"></div><button id="status-branch"></button><span id="status-sync"></span>'
  + '<div id="overlay" hidden></div><div id="context-menu" hidden></div><div id="toasts"></div>');

const bridge = fakeBridge();
const { sent, commands } = bridge;

mock.timers.enable({ apis: ["setTimeout", "Date"] });

const { state } = await import("../js/state.js");
const git = await import("../js/gitpanel.js");
git.initGit();

const ROOT = "/repo";

const entry = (path, index, fields = {}) => ({
  path, orig_path: null, index, worktree: " ", staged: true, unstaged: false, untracked: false, conflicted: false,
  add: 1, del: 0, staged_add: 1, staged_del: 0, submodule: false, sub_changes: 0, stageable: true, ...fields,
});

test("cleaning an answer leaves the bare message", () => {
  const cases = [
    ["a fence with a word", "```text\nFix the login\n```", "Fix the login"],
    ["a bare fence", "```\nFix it\n\nBecause.\n```", "Fix it\n\nBecause."],
    ["two fenced blocks are not one", "```\na\n```\nb\n```\nc\n```", "```\n\na\n```\nb\n```\nc\n```"],
    ["a label in any case", "Commit Message :  Fix the login", "Fix the login"],
    ["a short label", "message:\nFix it", "Fix it"],
    ["double quotes", '"Fix the login"', "Fix the login"],
    ["single quotes", "'Fix the login'", "Fix the login"],
    ["a lone quote stays", '"', '"'],
    ["carriage returns", "Fix it\r\n\r\nBody\r\n", "Fix it\n\nBody"],
    ["trailers and attribution", "Fix it\n\nBody\n\nCo-authored-by: A <a@b>\n  signed-off-by : B\n🤖 Generated with [Claude Code](x)\nGenerated-With: tool",
      "Fix it\n\nBody"],
    ["a blank second line is added", "Fix it\nBody line", "Fix it\n\nBody line"],
    ["only a trailer", "Co-Authored-By: A", ""],
    ["everything at once", "```\nCommit message: \"Fix it\nBody\"\n```", "Fix it\n\nBody"],
  ];
  for (const [name, answer, want] of cases) assert.equal(git.cleanMessage(answer), want, name);
});

test("the prompt names the repository, the recent subjects, the files and the staged diff", () => {
  const prompt = git.buildPrompt({
    instructions: "Write well.",
    name: "proj",
    branch: "main",
    log: [],
    selected: [entry("new.txt", "?", { staged_add: 3 }), entry("b.js", "R", { orig_path: "a.js", staged_add: 2, staged_del: 1 })],
    left: [entry("left.txt", " ", { staged: false })],
    diff: "diff --git a/b.js b/b.js",
  });
  assert.equal(prompt, [
    "Write well.",
    "", "Repository: proj", "Branch: main",
    "", "Recent commit subjects, newest first (match their style):", "- (no commits yet)",
    "", "Files in this commit (status letter, path, lines added and removed):",
    "A new.txt  +3 -0", "R b.js (was a.js)  +2 -1",
    "", "Changed files NOT in this commit (do not describe them):", "- left.txt",
    "", "Staged diff:", "```diff", "diff --git a/b.js b/b.js", "```",
  ].join("\n"));

  const log = Array.from({ length: 20 }, (_, i) => ({ subject: `s${i}` }));
  const long = git.buildPrompt({ instructions: "", name: "p", branch: "b", log, selected: [], left: [], diff: "d".repeat(100000) });
  assert.match(long, /- s11\n\nFiles/, "twelve subjects");
  assert.doesNotMatch(long, /- s12/);
  assert.ok(long.endsWith(`\`\`\`diff\n${"d".repeat(90000)}\n\n[diff truncated: the change is larger than shown]\n\`\`\``));
  const exact = git.buildPrompt({ instructions: "", name: "p", branch: "b", log, selected: [], left: [], diff: "d".repeat(90000) });
  assert.doesNotMatch(exact, /truncated/);
});

async function showRepository(entries) {
  bridge.answers.git_status = { is_repo: true, root: ROOT, branch: "main", upstream: null, ahead: 0, behind: 0, entries, has_commits: true };
  bridge.answers.git_log = [{ hash: "h", short: "h", subject: "Earlier", author: "a", when: "now" }];
  await git.refreshGit();
  await flush();
}

const generate = () => $(".git-generate");
const box = () => $("#git-panel textarea");

beforeEach(async () => {
  sent.length = 0;
  bridge.answers = { git_diff_all: "" };
  $("#toasts").replaceChildren();
  state.settings = { projects: [{ path: ROOT, name: "proj" }], commit_provider: "claude", commit_instructions: "Be brief." };
  state.providers = [
    { id: "claude", name: "Claude Code", available: true, detail: "/bin/claude" },
    { id: "codex", name: "Codex", available: false, detail: "`codex` is not on your PATH." },
  ];
  state.project = ROOT;
  state.views = {};
  await showRepository([entry("a.txt", "M"), entry("b.txt", " ", { staged: false, unstaged: true, worktree: "M" })]);
});

test("Generate writes the provider's cleaned answer into the commit box, locking the buttons meanwhile", async () => {
  let answer;
  bridge.answers.git_diff_all = "the diff";
  bridge.answers.ai_complete = () => new Promise((resolve) => { answer = resolve; });
  assert.equal(generate().textContent, "✦ Generate");
  assert.equal(generate().title, "Write the message from the selected changes with Claude Code");
  assert.equal($(".git-provider").textContent, "Claude Code");
  generate().click();
  await flush();
  assert.equal(generate().textContent, "Writing…");
  assert.ok(generate().classList.contains("busy"));
  assert.deepEqual([generate().disabled, $(".git-provider").disabled, $(".split-btn .btn").disabled], [true, true, true]);
  generate().click();
  await flush();
  assert.equal(commands("ai_complete").length, 1, "one message at a time");

  const [request] = commands("ai_complete");
  assert.deepEqual([request.provider, request.cwd, request.model], ["claude", ROOT, null]);
  assert.match(request.prompt, /^Be brief\.\n\nRepository: proj\nBranch: main\n/);
  assert.match(request.prompt, /- Earlier\n/);
  assert.match(request.prompt, /M a\.txt  \+1 -0\n\nChanged files NOT in this commit \(do not describe them\):\n- b\.txt\n/);
  assert.deepEqual(commands("git_diff_all"), [{ repo: ROOT, staged: true }]);

  answer("```\nFix a\nMore\n```");
  await flush();
  assert.equal(box().value, "Fix a\n\nMore");
  assert.equal(state.views[ROOT].commitDraft, "Fix a\n\nMore");
  assert.equal(generate().textContent, "✦ Generate");
  assert.equal(generate().disabled, false);
  assert.equal(document.activeElement, box());
});

test("Generate refuses a provider that is not set up, and reports an empty or failed answer", async () => {
  state.settings.commit_provider = "codex";
  generate().click();
  await flush();
  assert.deepEqual(toasts(), ["Codex: `codex` is not on your PATH."]);
  assert.equal(commands("ai_complete").length, 0);

  state.settings.commit_provider = "claude";
  bridge.answers.ai_complete = "  Co-authored-by: x  ";
  generate().click();
  await flush();
  bridge.answers.ai_complete = () => Promise.reject(new Error("The provider took too long and was stopped."));
  generate().click();
  await flush();
  assert.deepEqual(toasts().slice(1), ["The provider returned an empty message.", "The provider took too long and was stopped."]);
  assert.equal(box().value, "");
});

test("the provider menu marks the current one and the ones not set up, and a choice is saved", async () => {
  $(".git-provider").click();
  const labels = $$("#context-menu .menu-label").map((n) => n.textContent);
  assert.deepEqual(labels, ["✓ Claude Code", "Codex  (not set up)"]);
  $$("#context-menu .menu-item")[1].click();
  await flush();
  assert.equal(state.settings.commit_provider, "codex");
  assert.equal($(".git-provider").textContent, "Codex");

  state.settings.commit_provider = "gone";
  state.providers = [];
  await showRepository([entry("a.txt", "M")]);
  assert.equal($(".git-provider").textContent, "Claude", "no provider list yet");
});
