// The AI dock against a fake native bridge, a fake terminal widget and editor, and fake timers.
import { test, mock, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { register } from "node:module";
import { pageWindow } from "./support/dom.mjs";
import { fakeBridge, $, $$, flush, toasts } from "./support/fake-bridge.mjs";

register(new URL("./support/dock-hooks.mjs", import.meta.url));

const window = pageWindow('<div id="ai-dock" class="ai-dock"><div id="ai-tabs"></div><div id="ai-actions"></div>'
  + '<div id="ai-body"></div></div><div id="gutter-ai"></div><button id="btn-toggle-ai"></button>'
  + '<div id="overlay" hidden></div><div id="toasts"></div>');
globalThis.requestAnimationFrame = (fn) => setTimeout(fn, 0);
globalThis.Event = window.Event;

const bridge = fakeBridge();
const { sent, commands } = bridge;

mock.timers.enable({ apis: ["setTimeout", "Date"] });

const { state, view } = await import("../js/state.js");
const { terms, calls, editor } = await import("./support/fake-dock-deps.mjs");
const dock = await import("../js/aipanel.js");

const P = "/home/u/proj";
const button = (text, scope = document) => [...scope.querySelectorAll("button")].find((b) => b.textContent === text);
const click = async (text, scope) => {
  const target = button(text, scope);
  assert.ok(target, `a button "${text}" in: ${(scope || document.body).textContent}`);
  target.click();
  await flush();
};
const lastTerm = () => terms[terms.length - 1];
const saved = async () => {
  mock.timers.tick(200);
  await flush();
  return commands("settings_save").at(-1)?.settings;
};

function providers(available = {}) {
  return ["lumra", "claude", "codex", "grok", "openrouter"].map((id) => ({
    id, name: id, kind: id === "openrouter" ? "api" : "cli", available: !!available[id], detail: available[id] ? `/bin/${id}` : `${id} missing`,
  }));
}

function reset({ settings = {}, list = providers(), project = P } = {}) {
  sent.length = 0;
  calls.length = 0;
  bridge.answers = {};
  for (const v of Object.values(state.views)) for (const t of Object.values(v.agents)) t?.dispose();
  state.views = {};
  state.settings = { projects: [{ path: P, name: "proj" }], ai_tabs: {}, claude_sessions: {}, openrouter_model: "m/x", ...settings };
  state.providers = list;
  state.project = project;
  Object.assign(editor, { file: null, content: "", selection: "" });
  $("#overlay").hidden = true;
  $("#overlay").replaceChildren();
  $("#toasts").replaceChildren();
}

beforeEach(() => reset());

dock.initAiPanel();

test("the current tab: the view's own, else a valid stored one, else lumra", () => {
  const cases = [
    { name: "no project", project: null, want: "lumra" },
    { name: "nothing stored", want: "lumra" },
    { name: "stored id", stored: { [P]: "codex" }, want: "codex" },
    { name: "stored id that is no tab", stored: { [P]: "bogus" }, want: "lumra" },
    { name: "the view's own wins", stored: { [P]: "codex" }, aiTab: "grok", want: "grok" },
  ];
  for (const c of cases) {
    reset({ settings: { ai_tabs: c.stored || {} }, project: c.project === undefined ? P : c.project });
    if (c.aiTab) view().aiTab = c.aiTab;
    assert.equal(dock.currentTab(), c.want, c.name);
  }
});

test("start arguments and the start page's command", () => {
  const row = (id) => dock.PROVIDERS.find((p) => p.id === id);
  const cases = [
    { id: "codex", lead: ["resume", "--last"], settings: { codex_model: "o3", codex_args: "--full-auto" }, want: ["resume", "--last", "-m", "o3", "--full-auto"] },
    { id: "claude", lead: [], settings: { claude_args: "--permission-mode  acceptEdits" }, want: ["--permission-mode", "acceptEdits"] },
    { id: "claude", lead: [], settings: { claude_model: " x " }, want: ["--model", "x"] },
    { id: "grok", lead: [], settings: { grok_model: "   ", grok_args: "  " }, want: [] },
    { id: "claude", lead: ["attach", "s1"], settings: { claude_model: "opus", claude_args: "-v" }, exact: true, want: ["attach", "s1"] },
  ];
  for (const c of cases) assert.deepEqual(dock.agentArgs(row(c.id), c.lead, c.settings, c.exact), c.want, JSON.stringify(c));
  assert.equal(dock.startPreview(row("claude"), P, { claude_model: " x " }), "cd proj && claude agents --model  x ");
  assert.equal(dock.startPreview(row("codex"), P, { codex_args: "-a b" }), "cd proj && codex -a b");
});

test("the session pick prefers the project, then the newest", () => {
  const sessions = [
    { id: "other", name: "fix", cwd: "/home/u/project-two", started_at: 50 },
    { id: "sub", name: "fix", cwd: `${P}/src`, started_at: 10 },
    { id: "root-old", name: "fix", cwd: P, started_at: 5 },
    { id: "named-else", name: "fix it", cwd: P, started_at: 99 },
  ];
  assert.equal(dock.pickSession(sessions, "fix", P).id, "sub");
  assert.equal(dock.pickSession(sessions.slice(0, 1), "fix", P).id, "other");
  assert.equal(dock.pickSession(sessions, "nothing", P), null);
  // A title cannot hold a tab or any other control character of the session's name.
  const named = [{ id: "tabbed", name: "fix\tthe\u0085 redirect\x07", cwd: P, started_at: 1 }, { id: "unnamed", cwd: P, started_at: 2 }];
  assert.equal(dock.pickSession(named, "fixthe redirect", P).id, "tabbed");
  assert.equal(dock.pickSession(named, "fix\tthe redirect", P).id, "tabbed");
  assert.equal(dock.pickSession(named, "undefined", P), null);
});

test("the installer command is the one the native provider detail names", () => {
  const header = readFileSync(new URL("../../native/src/ai/ai.hpp", import.meta.url), "utf8");
  const native = /lumra_installer = "([^"]+)"/.exec(header)[1];
  assert.equal(dock.PROVIDERS[0].install, native);
});

test("tabs mark missing and running tools, and a click remembers the tab", async () => {
  state.providers = providers({ codex: true });
  dock.renderAll();
  const tab = (id) => $(`.ai-tab[data-tab="${id}"]`);
  assert.ok(tab("lumra").classList.contains("active"));
  assert.ok(tab("lumra").classList.contains("missing"));
  assert.ok(!tab("codex").classList.contains("missing"));
  assert.equal(tab("codex").title, "/bin/codex");
  tab("codex").click();
  await flush();
  assert.deepEqual((await saved()).ai_tabs, { [P]: "codex" });
  await click("Start Codex");
  assert.equal(lastTerm().cwd, P);
  assert.equal(lastTerm().program, "codex");
  assert.ok(tab("codex").classList.contains("running"));

  // Before the provider list has arrived nothing is missing and nothing can start.
  reset({ list: [] });
  dock.renderAll();
  assert.equal($$(".ai-tab.missing").length, 0);
  assert.ok(button("Start Lumra AI").disabled);
});

test("restart asks only for a running terminal; an ended one shows its exit bar", async () => {
  state.providers = providers({ grok: true });
  state.settings.ai_tabs = { [P]: "grok" };
  dock.renderAll();
  await click("Continue last session");
  const first = lastTerm();
  assert.deepEqual(first.args, ["--continue"]);
  assert.equal(button("↻").title, "Restart");
  assert.equal(button("×").title, "Stop");

  await click("↻");
  assert.match($("#overlay").textContent, /Restart Grok\?/);
  await click("Cancel", $("#overlay"));
  assert.equal(lastTerm(), first, "cancel keeps the session");
  await click("↻");
  await click("Restart", $("#overlay"));
  const second = lastTerm();
  assert.notEqual(second, first);
  assert.ok(first.disposed);
  assert.deepEqual(second.args, [], "a restart has no lead arguments");

  second.exit(3);
  await flush();
  assert.equal($(".term-exit span").textContent, "Grok session ended (exit 3). The output stays until you close it.");
  assert.equal(button("×").title, "Close");
  await click("Restart", $(".term-exit"));
  assert.equal($("#overlay").hidden, true, "no question for an ended session");
  assert.notEqual(lastTerm(), second);

  lastTerm().exit(null);
  await flush();
  assert.equal($(".term-exit span").textContent, "Grok session ended. The output stays until you close it.");
  await click("Close", $(".term-exit"));
  assert.ok(button("Start Grok"), "the start page returns");
});

test("the Claude tab attaches to the remembered session while the list has it", async () => {
  const cases = [
    { name: "listed", list: [{ id: "s1", name: "a" }], want: ["attach", "s1"], kept: "s1" },
    { name: "gone", list: [{ id: "s2", name: "b" }], want: ["agents", "--model", "opus"], kept: undefined },
    { name: "no list", list: () => Promise.reject(new Error("claude missing")), want: ["agents", "--model", "opus"], kept: "s1" },
  ];
  for (const c of cases) {
    reset({ settings: { ai_tabs: { [P]: "claude" }, claude_sessions: { [P]: "s1" }, claude_model: "opus" }, list: providers({ claude: true }) });
    bridge.answers.ai_claude_sessions = c.list;
    dock.renderAll();
    assert.equal($("#ai-body").textContent, "Opening Claude…", c.name);
    await flush();
    assert.deepEqual(lastTerm().args, c.want, c.name);
    assert.equal(lastTerm().program, "claude");
    assert.equal(button("↻").title, "Reload");
    assert.equal(button("×").title, "Close. Background sessions keep running.");
    mock.timers.tick(200);
    await flush();
    assert.equal(state.settings.claude_sessions[P], c.kept, c.name);
  }
});

test("Claude's title names the session, which is looked up once per name and retried once", async () => {
  reset({ settings: { ai_tabs: { [P]: "claude" } }, list: providers({ claude: true }) });
  bridge.answers.ai_claude_sessions = [];
  dock.renderAll();
  await flush();
  const term = lastTerm();
  assert.deepEqual(term.args, ["agents"]);
  sent.length = 0;

  term.onTitle("✳ fix the login redirect");
  await flush();
  term.onTitle("✢ fix the login redirect");
  await flush();
  assert.equal(commands("ai_claude_sessions").length, 1, "a turning glyph is the same name");
  bridge.answers.ai_claude_sessions = [{ id: "s9", name: "fix the login redirect", cwd: P, started_at: 1 }];
  mock.timers.tick(2000);
  await flush();
  assert.equal(commands("ai_claude_sessions").length, 2);
  assert.deepEqual((await saved()).claude_sessions, { [P]: "s9" });

  for (const title of ["claude agents", "✳ claude agents", "2 awaiting input · claude agents"]) {
    term.claudeName = "x";
    term.onTitle(title);
    assert.equal(term.claudeName, null, title);
  }
});

test("install puts the command on a shell's line without a line end, then reads the providers again", async () => {
  dock.renderAll();
  await click("Install Lumra AI");
  const term = lastTerm();
  assert.equal(term.program, null, "the login shell");
  assert.equal(term.cwd, P);
  assert.equal(term.install, true);
  assert.deepEqual(commands("pty_write"), [{ id: term.id, data: "curl -fsSL https://lumra.dev/install.sh | sh" }]);
  bridge.answers.ai_providers = providers({ lumra: true });
  term.exit(0);
  await flush();
  assert.ok(!$('.ai-tab[data-tab="lumra"]').classList.contains("missing"));
  assert.match($(".term-exit span").textContent, /session ended \(exit 0\)/);
});

test("switching projects hides the other project's terminals and keeps them running", async () => {
  const Q = "/home/u/other";
  state.settings.projects.push({ path: Q, name: "other" });
  state.providers = providers({ lumra: true });
  dock.renderAll();
  await click("Start Lumra AI");
  const mine = lastTerm();
  state.project = Q;
  dock.renderAll();
  await click("Start Lumra AI");
  const theirs = lastTerm();
  assert.equal(mine.el.hidden, true);
  assert.equal(theirs.el.hidden, false);
  state.project = P;
  dock.renderAll();
  assert.deepEqual([mine.el.hidden, theirs.el.hidden, mine.disposed, theirs.disposed], [false, true, false, false]);
});

test("chat context: the selection when ticked and present, else the open file cut at 60000", () => {
  const file = { path: `${P}/src/a.js`, title: "a.js" };
  const big = "x".repeat(100000);
  const cases = [
    { name: "selection", chat: { attachSelection: true }, file, selection: "sel", want: "\n\nSelected text in src/a.js:\n```\nsel\n```" },
    { name: "long selection whole", chat: { attachSelection: true }, file, selection: big, want: `\n\nSelected text in src/a.js:\n\`\`\`\n${big}\n\`\`\`` },
    { name: "nothing selected: the file", chat: { attachSelection: true }, file, content: "body", want: "\n\nOpen file src/a.js:\n```\nbody\n```" },
    { name: "long file cut", chat: {}, file, content: big, want: `\n\nOpen file src/a.js:\n\`\`\`\n${big.slice(0, 60000)}\n\`\`\`` },
    { name: "cut keeps a pair whole", chat: {}, file, content: `${"y".repeat(59999)}😀z`, want: `\n\nOpen file src/a.js:\n\`\`\`\n${"y".repeat(59999)}😀\n\`\`\`` },
    { name: "both unticked", chat: { attachFile: false }, file, content: "body", selection: "sel", want: "" },
    { name: "no file open", chat: {}, file: null, want: "" },
  ];
  for (const c of cases) {
    const got = dock.chatContext(c.chat, { root: P, file: c.file, content: c.content ?? "", selection: c.selection ?? "" });
    assert.equal(got, c.want, c.name);
  }
});

test("chat history: the system message and the last 20 questions and finished replies", () => {
  const messages = [];
  for (let i = 0; i < 30; i++) messages.push({ role: "user", content: `q${i}`, display: `q${i}` }, { role: "assistant", content: `a${i}` });
  messages.push({ role: "error", content: "boom" }, { role: "user", content: "new", display: "new" }, { role: "assistant", content: "", streaming: true });
  const sentMessages = dock.chatMessages("proj", P, messages);
  assert.equal(sentMessages.length, 21);
  assert.deepEqual(sentMessages[0], {
    role: "system",
    content: `You are a senior software engineer helping inside Lumra IDE, an editor. The project is "proj" at ${P}. `
      + "Answer precisely, show code in fenced blocks with the language, and keep prose short. "
      + "When you change code, show only the parts that change unless asked for the whole file.",
  });
  assert.deepEqual(sentMessages[1], { role: "assistant", content: "a20" });
  assert.deepEqual(sentMessages.at(-1), { role: "user", content: "new" });
});

async function openChat(available = true) {
  state.providers = providers({ openrouter: available });
  state.settings.ai_tabs = { [P]: "openrouter" };
  dock.renderAll();
}

async function ask(text) {
  const box = $(".chat-compose textarea");
  box.value = text;
  box.dispatchEvent(new window.Event("input"));
  box.dispatchEvent(new window.KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
  await flush();
}

test("a blank question or a missing key sends nothing", async () => {
  await openChat(false);
  assert.equal($(".chat-empty").textContent, "Add an OpenRouter API key in Settings to chat.");
  await ask("   ");
  assert.equal($(".chat-compose textarea").value, "   ", "the box is left alone");
  await ask("hello");
  assert.deepEqual(calls, [["openSettings", "providers"]]);
  assert.deepEqual(toasts(), ["Add an OpenRouter API key in Settings."]);
  assert.equal(commands("ai_openrouter_chat").length, 0);
  assert.equal($$(".msg").length, 0);
});

test("a key the locked secret store holds is named as locked wherever the chat would say it is missing", async () => {
  const locked = "The secret store is locked, so the API key cannot be read.";
  state.providers = providers();
  state.providers.find((p) => p.id === "openrouter").detail = locked;
  state.settings.ai_tabs = { [P]: "openrouter" };
  dock.renderAll();
  assert.equal($(".chat-empty").textContent, locked);
  assert.equal($(`.ai-tab[data-tab="openrouter"]`).title, locked);
  await ask("hello");
  assert.deepEqual(toasts(), [locked]);
  assert.deepEqual(calls, [["openSettings", "providers"]]);
  assert.equal(commands("ai_openrouter_chat").length, 0);
});

test("a reply streams in, shows model text only as escaped Markdown, and ends with a kept part and an error note", async () => {
  await openChat();
  assert.equal($(".chat-empty").textContent, "Ask m/x about proj. Attach the open file or a selection for context.");
  editor.file = { path: `${P}/a.js`, title: "a.js" };
  editor.content = "let a;";
  dock.renderAll();
  assert.equal($(".chat-attach").textContent, "Open file (a.js)");
  await ask("why?");
  const [request] = commands("ai_openrouter_chat");
  assert.match(request.id, /^chat-\d+-[0-9a-z]+$/);
  assert.equal(request.model, "m/x");
  assert.deepEqual(request.messages.slice(1), [{ role: "user", content: "why?\n\nOpen file a.js:\n```\nlet a;\n```" }]);
  assert.equal($(".msg.user").textContent, "why?");
  assert.ok($(".msg.assistant").classList.contains("cursor"));
  assert.ok(button("Stop"));

  bridge.emit("ai:delta", { id: request.id, text: "Use <img src=x onerror=alert(1)> and\n```js\nlet b;\n```" });
  bridge.emit("ai:delta", { id: "chat-other", text: "not ours" });
  assert.equal($(".msg.assistant img"), null, "model text is never markup");
  assert.match($(".msg.assistant .md").textContent, /Use <img src=x onerror=alert\(1\)> and/);
  $('.code-block button[data-act="insert"]').click();
  assert.deepEqual(calls.at(-1), ["insertAtCursor", "let b;"]);

  bridge.emit("ai:done", { id: request.id, error: "OpenRouter answered 402: <b>no credit</b>" });
  await flush();
  assert.equal($(".msg.error").textContent, "OpenRouter answered 402: <b>no credit</b>");
  assert.ok($(".msg.assistant"), "the part that arrived stays");
  assert.ok(!$(".msg.assistant").classList.contains("cursor"));
  assert.ok(button("Send"));
  bridge.emit("ai:delta", { id: request.id, text: "late" });
  assert.doesNotMatch($(".msg.assistant").textContent, /late/);
});

test("stop cancels, an empty reply with an error goes, and a cleared list stays clear", async () => {
  await openChat();
  await ask("one");
  const first = commands("ai_openrouter_chat")[0].id;
  await click("Stop");
  assert.deepEqual(commands("ai_cancel"), [{ id: first }]);
  bridge.emit("ai:done", { id: first, error: null });
  await flush();
  assert.equal($$(".msg.assistant").length, 1, "a stopped empty reply stays");

  await ask("two");
  const second = commands("ai_openrouter_chat")[1];
  assert.equal(second.messages.length, 4, "system, one, the stopped reply, two");
  bridge.emit("ai:done", { id: second.id, error: "Add an OpenRouter API key in Settings." });
  await flush();
  assert.deepEqual($$(".msg").map((m) => m.className), ["msg user", "msg assistant", "msg user", "msg error"]);

  await ask("three");
  const third = commands("ai_openrouter_chat")[2].id;
  await click("⌫");
  assert.equal($$(".msg").length, 0);
  assert.ok(button("Stop"), "the stream still runs");
  bridge.emit("ai:delta", { id: third, text: "late reply" });
  bridge.emit("ai:done", { id: third, error: null });
  await flush();
  assert.equal($$(".msg").length, 0);
  assert.ok(button("Send"));
});

test("a rejected chat call ends the reply with its text; a reply keeps growing after a redraw", async () => {
  await openChat();
  bridge.answers.ai_openrouter_chat = () => Promise.reject(new Error("invalid args `messages` for command `ai_openrouter_chat`"));
  await ask("bad");
  assert.equal($(".msg.error").textContent, "invalid args `messages` for command `ai_openrouter_chat`");
  assert.equal($$(".msg.assistant").length, 0);

  bridge.answers = {};
  await ask("good");
  const id = commands("ai_openrouter_chat").at(-1).id;
  bridge.emit("ai:delta", { id, text: "Hel" });
  state.project = null;
  dock.renderAll();
  state.project = P;
  dock.renderAll();
  bridge.emit("ai:delta", { id, text: "lo" });
  assert.equal($$(".msg.assistant").at(-1).textContent, "Hello");
});

test("a switch of editor tab redraws only the compose row: the label follows, the box keeps its focus and the list its scroll", async () => {
  const { emit } = await import("../js/state.js");
  editor.file = { path: `${P}/a.js`, title: "a.js" };
  await openChat();
  view().chat.messages = [{ role: "user", content: "q", display: "q" }, { role: "assistant", content: "r" }];
  dock.renderAll();
  const attach = () => [$(".chat-attach").textContent, $(".chat-attach").title, $(".chat-attach input").checked];
  const list = $(".chat-messages");
  const box = $(".chat-compose textarea");
  box.focus();
  list.scrollTop = 37;
  $(".chat-attach input").click();
  assert.deepEqual(attach(), ["Open file (a.js)", `${P}/a.js`, false]);

  editor.file = { path: `${P}/src/b.js`, title: "b.js" };
  emit("tab", editor.file);
  assert.deepEqual(attach(), ["Open file (b.js)", `${P}/src/b.js`, false]);
  // The last tab closed: no "tab" comes, the editor's own hook does.
  editor.file = null;
  emit("no-tab");
  assert.deepEqual(attach(), ["Open file", "No file open", false]);
  assert.equal($(".chat-messages"), list);
  assert.equal(list.scrollTop, 37);
  assert.equal(document.activeElement, box);
  assert.ok(button("Send"));

  // Elsewhere in the dock a switch of editor tab draws nothing.
  await click("Codex");
  const start = $(".ai-start");
  emit("tab", editor.file);
  assert.equal($(".ai-start"), start);
  assert.equal($(".chat-attach"), null);
});
