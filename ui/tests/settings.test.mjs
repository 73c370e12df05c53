// The settings dialog against a recording fake of the native bridge, with fake timers for the saves.
import { test, mock, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { Window } from "happy-dom";

const window = new Window({ url: "http://localhost/" });
Object.assign(globalThis, { window, document: window.document, Node: window.Node });
document.body.innerHTML = '<div id="overlay" class="overlay" hidden></div><div id="toasts"></div>';

// Commands answer from `replies`; any other rejects as the unbuilt commands do today.
const calls = [];
let replies = {};
globalThis.__LUMRA__ = {
  invoke(cmd, args) {
    calls.push({ cmd, args: structuredClone(args) });
    return cmd in replies ? replies[cmd](args) : Promise.reject(`${cmd} is not built yet`);
  },
  listen: () => Promise.resolve(() => {}),
};

const { state, on } = await import("../js/state.js");
const { initLanguageServers } = await import("../js/lsp.js");
const { openSettings, fillDatalist } = await import("../js/settings.js");

const BUILT_IN = "Write a short subject line.\n\nExplain why.";
const PROVIDERS = [
  { id: "claude", name: "Claude Code", kind: "cli", available: true, detail: "/usr/bin/claude" },
  { id: "openrouter", name: "OpenRouter", kind: "api", available: false, detail: "Add an API key in Settings." },
];
const INFO = { version: "0.1.0-build.35", home: "/home/u", shell: "/bin/bash", path: "/usr/bin:/bin", selftest: false, os: "linux", updates: false };

const settle = async () => { for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r)); };
const $ = (css) => document.querySelector(css);
const $$ = (css) => [...document.querySelectorAll(css)];
const page = (name) => $(`.settings-page[data-page="${name}"]`);
const toasts = () => $$("#toasts .toast").map((t) => [t.className.replace("toast ", ""), t.textContent]);
const fieldOf = (name, label) =>
  [...page(name).querySelectorAll(".field")].find((f) => f.querySelector(":scope > label")?.textContent === label);
const control = (name, label) => fieldOf(name, label).querySelector("input, select, textarea");
const button = (text) => $$(".settings-page button").find((b) => b.textContent === text);
const savedRecords = () => calls.filter((c) => c.cmd === "settings_save").map((c) => c.args.settings);

function change(node, value) {
  if (value !== undefined) node.value = value;
  node.dispatchEvent(new window.Event("change", { bubbles: true }));
}

// A promise the test settles by hand, to look at the dialog while a command runs.
function pending() {
  let resolve, reject;
  const promise = new Promise((a, b) => { resolve = a; reject = b; });
  return { promise, resolve, reject };
}

beforeEach(() => {
  mock.timers.enable({ apis: ["setTimeout"] });
  calls.length = 0;
  replies = { settings_save: () => Promise.resolve(null) };
  state.settings = {
    theme: "dark", font_size: 13, tab_size: 4, word_wrap: false, language_servers: true,
    claude_model: "", claude_args: "", openrouter_api_key: "", openrouter_model: "anthropic/claude-sonnet-4.5",
    commit_provider: "claude", commit_instructions: "",
  };
  state.providers = [];
  state.info = INFO;
  state.defaultCommitInstructions = BUILT_IN;
  $("#toasts").replaceChildren();
});

afterEach(() => {
  document.dispatchEvent(new window.KeyboardEvent("keydown", { key: "Escape" }));
  mock.timers.tick(1000);
  mock.timers.reset();
});

test("four tabs and pages in order; the named page alone is active; a new open replaces the old dialog", () => {
  openSettings();
  assert.equal($(".modal .modal-title").textContent, "Settings");
  assert.ok($(".modal").classList.contains("wide"));
  assert.deepEqual($$(".settings-tab").map((t) => [t.dataset.page, t.textContent]),
    [["general", "General"], ["providers", "Providers"], ["commit", "Commit messages"], ["about", "About"]]);
  assert.deepEqual($$(".settings-page").map((p) => p.dataset.page), ["general", "providers", "commit", "about"]);
  const active = () => [$$(".settings-tab.active").map((t) => t.dataset.page), $$(".settings-page.active").map((p) => p.dataset.page)];
  assert.deepEqual(active(), [["general"], ["general"]]);

  $$(".settings-tab")[2].click();
  assert.deepEqual(active(), [["commit"], ["commit"]]);

  openSettings("providers");
  assert.equal($$("#overlay .modal").length, 1);
  assert.deepEqual(active(), [["providers"], ["providers"]]);

  openSettings("x");
  assert.equal($$("#overlay .modal").length, 1);
  assert.deepEqual(active(), [[], []]);

  // Escape closes it; the next open starts from a clean overlay.
  document.dispatchEvent(new window.KeyboardEvent("keydown", { key: "Escape" }));
  assert.ok($("#overlay").hidden);
  openSettings();
  assert.equal($$("#overlay .modal").length, 1);
});

test("the number fields save whole numbers in the settings file's range", () => {
  const cases = [["12.5", 13], ["2.5", 3], ["-1", 0], ["", 0], ["abc", 0], ["10000000000", 4294967295], ["17", 17]];
  openSettings();
  assert.equal(control("general", "Font size").value, "13");
  assert.equal(control("general", "Font size").min, "9");
  assert.equal(control("general", "Tab size").max, "8");
  for (const [typed, saved] of cases) {
    change(control("general", "Font size"), typed);
    mock.timers.tick(150);
    assert.equal(savedRecords().at(-1).font_size, saved, `font size typed as ${JSON.stringify(typed)}`);
  }
  change(control("general", "Tab size"), "2.5");
  mock.timers.tick(150);
  assert.equal(savedRecords().at(-1).tab_size, 3);
});

test("a check box saves true or false at once; a text field saves on change, not on input, untrimmed", () => {
  const announced = [];
  const off = on("settings", (s) => announced.push(s.word_wrap));
  try {
    openSettings();
    const wrap = $$(".settings-page[data-page=general] label.check")[0];
    assert.equal(wrap.textContent, " Wrap long lines");
    const box = wrap.querySelector("input");
    assert.equal(box.checked, false);
    box.checked = true;
    change(box);
    assert.deepEqual(announced, [true]);
    box.checked = false;
    change(box);
    assert.deepEqual(announced, [true, false]);

    const model = control("providers", "Model (optional)");
    assert.equal(model.getAttribute("spellcheck"), "false");
    model.value = "  opus  ";
    model.dispatchEvent(new window.Event("input", { bubbles: true }));
    assert.equal(announced.length, 2);
    change(model);
    assert.equal(announced.length, 3);
    mock.timers.tick(150);
    assert.equal(savedRecords().length, 1);
    assert.equal(savedRecords()[0].lumra_model, "  opus  ");
  } finally {
    off();
  }
});

test("each tool block binds its own model and arguments", () => {
  openSettings("providers");
  for (const [block, id] of [["Lumra AI", "lumra"], ["Claude Code", "claude"], ["Codex", "codex"], ["Grok", "grok"]]) {
    const [model, args] = fieldOf("providers", block).querySelectorAll("input");
    assert.deepEqual([model.placeholder, args.placeholder], ["default", "e.g. --permission-mode acceptEdits"]);
    change(model, `${id}-m`);
    change(args, `--${id}`);
    assert.deepEqual([state.settings[`${id}_model`], state.settings[`${id}_args`]], [`${id}-m`, `--${id}`]);
    assert.match(fieldOf("providers", block).querySelector(":scope > .hint").textContent, new RegExp(`^Started as: ${id} `));
  }
});

test("the instructions store the empty text for the built-in text; Reset to default restores it", () => {
  const cases = [
    [`\n\n${BUILT_IN}\n\n  `, ""],
    ["Use the imperative mood.\n", "Use the imperative mood.\n"],
  ];
  state.settings.commit_instructions = "  Mine.  ";
  openSettings("commit");
  const text = control("commit", "Instructions");
  assert.equal(text.value, "Mine.");
  assert.equal(text.getAttribute("rows"), "14");
  for (const [typed, stored] of cases) {
    change(text, typed);
    assert.equal(state.settings.commit_instructions, stored, JSON.stringify(typed));
  }
  button("Reset to default").click();
  assert.equal(text.value, BUILT_IN);
  assert.equal(state.settings.commit_instructions, "");

  // Without built-in instructions the area opens empty and a reset leaves it empty.
  state.defaultCommitInstructions = "";
  openSettings("commit");
  assert.equal(control("commit", "Instructions").value, "");
  change(control("commit", "Instructions"), "x");
  button("Reset to default").click();
  assert.equal(control("commit", "Instructions").value, "");
  assert.equal(state.settings.commit_instructions, "");
});

test("the status line and the default provider's options follow the provider list", () => {
  state.providers = PROVIDERS;
  openSettings("providers");
  assert.equal($(".settings-status").textContent, "Claude Code: ready  ·  OpenRouter: not set up");
  const choice = control("commit", "Default provider");
  assert.deepEqual([...choice.options].map((o) => [o.value, o.textContent]), [["claude", "Claude Code"], ["openrouter", "OpenRouter"]]);
  assert.equal(choice.value, "claude");
  change(choice, "openrouter");
  assert.equal(state.settings.commit_provider, "openrouter");

  state.providers = [];
  openSettings("providers");
  assert.equal($(".settings-status").textContent, "");
  assert.equal(control("commit", "Default provider").options.length, 0);
});

test("Check tools again redraws the status line, or leaves it and lets the failure go unhandled", async () => {
  // The runner's own listener would fail the test on the rejection this test waits for.
  const runners = process.listeners("unhandledRejection");
  process.removeAllListeners("unhandledRejection");
  const unhandled = [];
  process.on("unhandledRejection", (reason) => unhandled.push(reason));
  try {
    state.providers = PROVIDERS;
    openSettings("providers");
    replies.ai_providers = () => Promise.resolve(PROVIDERS.map((p) => ({ ...p, available: true })));
    button("Check tools again").click();
    await settle();
    assert.equal($(".settings-status").textContent, "Claude Code: ready  ·  OpenRouter: ready");

    delete replies.ai_providers;
    button("Check tools again").click();
    await settle();
    assert.equal($(".settings-status").textContent, "Claude Code: ready  ·  OpenRouter: ready");
    assert.deepEqual(unhandled, ["ai_providers is not built yet"]);
  } finally {
    process.removeAllListeners("unhandledRejection");
    for (const listener of runners) process.on("unhandledRejection", listener);
  }
});

test("the language-server hint names the servers found, each program once, or none", async () => {
  const hint = () => fieldOf("general", " Language servers").querySelector(".hint").textContent;
  state.monaco = { editor: { registerEditorOpener() {}, registerLinkOpener() {} } };
  replies.lsp_servers = () => Promise.resolve([
    { language: "python", program: "pylsp" }, { language: "c", program: "clangd" }, { language: "cpp", program: "clangd" },
  ]);
  await initLanguageServers();
  openSettings();
  assert.match(hint(), /^Errors and warnings as you type, hover, and Go to Definition \(F12, or Cmd\+click\), from the language servers installed on this computer: rust-analyzer, typescript-language-server, Pyright or pylsp, gopls and clangd\. Found: pylsp, clangd\.$/);

  delete replies.lsp_servers;
  await initLanguageServers();
  openSettings();
  assert.ok(hint().endsWith("and clangd. None found on the PATH."), hint());
});

test("the About page with the app info, without it, and with updates", () => {
  const about = () => [...page("about").children].map((n) => n.textContent);
  openSettings("about");
  assert.deepEqual(about(), [
    "Lumra IDE 0.1.0-build.35",
    "An offline editor. Nothing leaves this computer except what you send to the providers you choose.",
    "Shell/bin/bash",
    "PATH seen by terminals and agents/usr/bin:/bin",
  ]);

  state.info = null;
  openSettings("about");
  assert.deepEqual(about(), [
    "Lumra IDE ",
    "An offline editor. Nothing leaves this computer except what you send to the providers you choose.",
    "Shell",
    "PATH seen by terminals and agents",
  ]);

  state.info = { ...INFO, updates: true };
  openSettings("about");
  assert.equal(about()[1], "Check for UpdatesLumra IDE checks for updates on its own every few hours. Check now to get a new version straight away.");
});

test("Check for Updates reads Checking… while the check runs, then comes back; a rejection is an error toast", async () => {
  state.info = { ...INFO, updates: true };
  openSettings("about");
  const check = button("Check for Updates");
  for (const outcome of ["resolve", "reject"]) {
    const reply = pending();
    replies.check_for_updates = () => reply.promise;
    check.click();
    assert.deepEqual([check.textContent, check.disabled], ["Checking…", true]);
    if (outcome === "resolve") reply.resolve(null);
    else reply.reject("bridge gone");
    await settle();
    assert.deepEqual([check.textContent, check.disabled], ["Check for Updates", false]);
  }
  assert.deepEqual(toasts(), [["error", "bridge gone"]]);
});

test("the API key field saves the key and reads the providers again 300 ms later", async () => {
  openSettings("providers");
  const key = control("providers", "API key");
  assert.deepEqual([key.type, key.placeholder, key.getAttribute("spellcheck"), key.getAttribute("autocomplete")],
    ["password", "sk-or-…", "false", "off"]);
  assert.equal(fieldOf("providers", "API key").querySelector(".hint").textContent,
    "Kept in the desktop's secret store, for your user account only.");
  replies.ai_providers = () => Promise.resolve(PROVIDERS);
  change(key, " sk-or-v1-abc ");
  mock.timers.tick(150);
  assert.equal(savedRecords().at(-1).openrouter_api_key, " sk-or-v1-abc ");
  mock.timers.tick(149);
  assert.equal(calls.filter((c) => c.cmd === "ai_providers").length, 0);
  mock.timers.tick(1);
  assert.equal(calls.filter((c) => c.cmd === "ai_providers").length, 1);
  await settle();
  assert.deepEqual(state.providers, PROVIDERS);
  // The refresh does not redraw the line drawn when the dialog opened.
  assert.equal($(".settings-status").textContent, "");
});

test("Load model list fills the suggestions, or shows the command's error; the button is off while it runs", async () => {
  fillDatalist([{ id: "old/model", name: "Old", context: 1 }]);
  openSettings("providers");
  const model = control("providers", "Model");
  assert.equal(model.getAttribute("list"), "openrouter-models");
  const load = button("Load model list");

  const reply = pending();
  replies.ai_openrouter_models = () => reply.promise;
  load.click();
  assert.equal(load.disabled, true);
  reply.resolve([
    { id: "a/one", name: "<b>One</b>", context: 200000 },
    { id: "b/two", name: "", context: 0 },
  ]);
  await settle();
  assert.equal(load.disabled, false);
  const options = $$("#openrouter-models option");
  assert.deepEqual(options.map((o) => [o.value, o.textContent]), [["a/one", "<b>One</b>"], ["b/two", ""]]);
  assert.equal($("#openrouter-models").querySelector("b"), null);
  assert.equal($("#openrouter-models").parentNode, document.body);

  replies.ai_openrouter_models = () => Promise.reject("OpenRouter: HTTP 401: No auth credentials found");
  load.click();
  await settle();
  assert.equal(load.disabled, false);
  assert.equal($$("#openrouter-models option").length, 2);
  assert.deepEqual(toasts(), [["success", "2 models available."], ["error", "OpenRouter: HTTP 401: No auth credentials found"]]);
});
