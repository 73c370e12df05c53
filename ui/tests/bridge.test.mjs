// The bridge module, the page state and the bus, against a fake native bridge.
import { test, describe, mock, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { pageWindow } from "./support/dom.mjs";

pageWindow('<div id="toasts"></div>');

const calls = [];
const listeners = new Map();
const replies = new Map();

globalThis.__LUMRA__ = {
  invoke(cmd, args) {
    calls.push({ cmd, args });
    const reply = replies.get(cmd);
    if (reply instanceof Error) return Promise.reject(reply.message);
    return Promise.resolve(typeof reply === "function" ? reply(args) : reply ?? null);
  },
  listen(name, handler) {
    listeners.set(name, handler);
    return Promise.resolve(() => listeners.delete(name));
  },
};

const { api, invoke, listen, onDragDrop, callEarly, dropEarly } = await import("../js/api.js");
const { state, on, emit, saveSettings, loadSettings, commitInstructions, projectName, view, refreshProviders, provider } =
  await import("../js/state.js");

beforeEach(() => {
  calls.length = 0;
  replies.clear();
});

const lastCall = () => calls[calls.length - 1];

describe("api", () => {
  // Every method, its command and the argument object it sends.
  const table = [
    ["appInfo", [], "app_info", {}],
    ["checkForUpdates", [], "check_for_updates", {}],
    ["log", ["info", "hi"], "ui_log", { level: "info", message: "hi" }],
    ["settingsLoad", [], "settings_load", {}],
    ["settingsSave", [{ theme: "dark" }], "settings_save", { settings: { theme: "dark" } }],
    ["defaultCommitInstructions", [], "default_commit_instructions", {}],
    ["pickFolder", [], "pick_folder", {}],
    ["resolve", ["/p"], "fs_resolve", { path: "/p" }],
    ["list", ["/p"], "fs_list", { path: "/p" }],
    ["read", ["/p/a"], "fs_read", { path: "/p/a" }],
    ["write", ["/p/a", "x"], "fs_write", { path: "/p/a", content: "x" }],
    ["create", ["/p/d", true], "fs_create", { path: "/p/d", isDir: true }],
    ["rename", ["/a", "/b"], "fs_rename", { from: "/a", to: "/b" }],
    ["remove", ["/a"], "fs_delete", { path: "/a" }],
    ["reveal", ["/a"], "fs_reveal", { path: "/a" }],
    ["openExternal", ["https://x.org"], "open_external", { target: "https://x.org" }],
    ["walk", ["/p"], "fs_walk", { root: "/p" }],
    ["search", ["/p", "q", { case: true, regex: false }, { "a.txt": "x" }], "fs_search",
      { root: "/p", query: "q", options: { case: true, regex: false }, unsaved: { "a.txt": "x" } }],
    ["replace", [{ root: "/p" }], "fs_replace", { request: { root: "/p" } }],
    ["watch", ["/p"], "fs_watch", { root: "/p" }],
    ["lspServers", [], "lsp_servers", {}],
    ["lspStart", ["/p", "clangd"], "lsp_start", { root: "/p", program: "clangd" }],
    ["lspSend", [3, "{}"], "lsp_send", { id: 3, body: "{}" }],
    ["lspStop", [3], "lsp_stop", { id: 3 }],
    ["gitStatus", ["/r"], "git_status", { repo: "/r" }],
    ["gitStage", ["/r", ["a"]], "git_stage", { repo: "/r", paths: ["a"] }],
    ["gitUnstage", ["/r", ["a"]], "git_unstage", { repo: "/r", paths: ["a"] }],
    ["gitDiscard", ["/r", ["a"], ["b"]], "git_discard", { repo: "/r", tracked: ["a"], untracked: ["b"] }],
    ["gitDiff", ["/r", "a", true, false], "git_diff", { repo: "/r", path: "a", staged: true, untracked: false }],
    ["gitDiffAll", ["/r", false], "git_diff_all", { repo: "/r", staged: false }],
    ["gitShow", ["/r", "HEAD:a"], "git_show", { repo: "/r", spec: "HEAD:a" }],
    ["gitCommit", ["/r", "m"], "git_commit", { repo: "/r", message: "m", amend: false }],
    ["gitLog", ["/r", 30], "git_log", { repo: "/r", count: 30 }],
    ["gitBranches", ["/r"], "git_branches", { repo: "/r" }],
    ["gitCheckout", ["/r", "dev", 1], "git_checkout", { repo: "/r", name: "dev", create: true }],
    ["gitPush", ["/r"], "git_push", { repo: "/r" }],
    ["gitPull", ["/r"], "git_pull", { repo: "/r" }],
    ["gitFetch", ["/r"], "git_fetch", { repo: "/r" }],
    ["gitInit", ["/p"], "git_init", { path: "/p" }],
    ["ptySpawn", ["/p", null, [], 80, 24], "pty_spawn", { cwd: "/p", program: null, args: [], cols: 80, rows: 24 }],
    ["ptyWrite", [1, "ls\n"], "pty_write", { id: 1, data: "ls\n" }],
    ["ptyResize", [1, 100, 30], "pty_resize", { id: 1, cols: 100, rows: 30 }],
    ["ptyKill", [1], "pty_kill", { id: 1 }],
    ["aiProviders", [], "ai_providers", {}],
    ["aiComplete", ["claude", "hi", "/p", "opus"], "ai_complete", { provider: "claude", prompt: "hi", cwd: "/p", model: "opus" }],
    ["aiClaudeSessions", [], "ai_claude_sessions", {}],
    ["aiModels", [], "ai_openrouter_models", {}],
    ["aiChat", ["c1", "m", [{ role: "user", content: "x" }]], "ai_openrouter_chat",
      { id: "c1", model: "m", messages: [{ role: "user", content: "x" }] }],
    ["aiCancel", ["c1"], "ai_cancel", { id: "c1" }],
    ["windowClose", ["asking"], "window_close", { answer: "asking" }],
    ["unsavedKeep", [{ copy: "c1", project: "/p", path: "/p/a", text: "t", bom: false, lineEnd: "LF", disk: "d", part: 0, parts: 1, x: 1 }],
      "unsaved_keep", { copy: "c1", project: "/p", path: "/p/a", text: "t", bom: false, lineEnd: "LF", disk: "d", part: 0, parts: 1 }],
    ["unsavedDrop", ["c1"], "unsaved_drop", { copy: "c1" }],
    ["unsavedList", [], "unsaved_list", {}],
    ["unsavedSetAside", ["c1"], "unsaved_set_aside", { copy: "c1" }],
  ];

  test("has exactly the 54 command methods, each sending its command and keys", async () => {
    assert.equal(Object.keys(api).length, 54);
    assert.deepEqual(Object.keys(api).sort(), table.map(([m]) => m).sort());
    for (const [method, args, cmd, sent] of table) {
      await api[method](...args);
      assert.deepEqual(lastCall(), { cmd, args: sent }, method);
    }
  });

  test("optional arguments left out are absent, booleans are forced, an empty model is null", async () => {
    await api.search("/p", "q");
    assert.deepEqual(Object.keys(lastCall().args), ["root", "query"]);
    await api.gitCommit("/r", "m", "yes");
    assert.equal(lastCall().args.amend, true);
    await api.gitCheckout("/r", "dev");
    assert.equal(lastCall().args.create, false);
    for (const model of ["", undefined, null]) {
      await api.aiComplete("claude", "p", "/p", model);
      assert.equal(lastCall().args.model, null);
    }
  });

  test("invoke sends an empty object without arguments and rejects with the error text", async () => {
    await invoke("app_info");
    assert.deepEqual(lastCall().args, {});
    replies.set("fs_read", new Error("/x: No such file or directory (os error 2)"));
    await assert.rejects(api.read("/x"), (e) => e === "/x: No such file or directory (os error 2)");
  });

  test("log converts its message to text and never rejects", async () => {
    await api.log("error", new TypeError("bad"));
    assert.equal(lastCall().args.message, "TypeError: bad");
    await api.log("info", 42);
    assert.equal(lastCall().args.message, "42");
    replies.set("ui_log", new Error("refused"));
    const errors = mock.method(console, "error", () => {});
    await assert.doesNotReject(api.log("info", "x"));
    assert.equal(errors.mock.callCount(), 0);
    errors.mock.restore();
  });

  test("log neither throws nor rejects when the message has no text form or the bridge throws", async () => {
    const untextable = { toString() { throw new Error("no text"); } };
    await assert.doesNotReject(api.log("error", untextable));
    await assert.doesNotReject(api.log("error", Object.create(null)));
    replies.set("ui_log", () => { throw new Error("bridge gone"); });
    await assert.doesNotReject(api.log("info", "x"));
  });

  test("an early call answers the first identical call only; others, and all after dropEarly, go to the bridge", async () => {
    let n = 0;
    replies.set("fs_list", () => ++n);
    replies.set("git_status", new Error("not a repository"));
    callEarly("fs_list", { path: "/p" });
    callEarly("git_status", { repo: "/p" });
    assert.equal(calls.length, 2);
    assert.equal(await api.list("/p"), 1);
    assert.equal(calls.length, 2);
    assert.equal(await api.list("/q"), 2);
    assert.equal(await api.list("/p"), 3);
    await assert.rejects(api.gitStatus("/p"), (e) => e === "not a repository");
    assert.equal(calls.length, 4);
    callEarly("fs_list", { path: "/p" });
    dropEarly();
    assert.equal(await api.list("/p"), 5);
    assert.equal(calls.length, 6);
    // An early call nobody takes fails without an unhandled rejection.
    callEarly("git_status", { repo: "/r" });
    dropEarly();
    await new Promise((r) => setTimeout(r, 0));
  });

  test("listen hands the payload alone; a drop without paths gives an empty list", async () => {
    const seen = [];
    const unlisten = await listen("pty:exit", (p) => seen.push(p));
    listeners.get("pty:exit")({ event: "pty:exit", payload: { id: 3, code: 0 } });
    assert.deepEqual(seen, [{ id: 3, code: 0 }]);
    assert.equal(typeof unlisten, "function");

    const drops = [];
    await onDragDrop((paths) => drops.push(paths));
    const [dropName] = [...listeners.keys()].filter((k) => k !== "pty:exit");
    listeners.get(dropName)({ payload: { paths: ["/a", "/b"] } });
    listeners.get(dropName)({ payload: {} });
    listeners.get(dropName)({});
    assert.deepEqual(drops, [["/a", "/b"], [], []]);
  });
});

describe("page bus", () => {
  test("a handler subscribed twice runs twice; each unsubscriber removes only its own, once", () => {
    let count = 0;
    const handler = () => { count += 1; };
    const off1 = on("tab", handler);
    const off2 = on("tab", handler);
    emit("tab");
    assert.equal(count, 2);
    off1();
    off1();
    emit("tab");
    assert.equal(count, 3);
    off2();
    emit("tab");
    assert.equal(count, 3);
  });

  test("subscribers run in order with the detail; a throwing one does not stop the rest", () => {
    const reported = [];
    const original = globalThis.reportError;
    globalThis.reportError = (e) => reported.push(e);
    const seen = [];
    const offs = [
      on("fs-renamed", (d) => seen.push(["first", d])),
      on("fs-renamed", () => { throw new Error("boom"); }),
      on("fs-renamed", (d) => seen.push(["third", d])),
    ];
    emit("fs-renamed", 7);
    offs.forEach((off) => off());
    globalThis.reportError = original;
    assert.deepEqual(seen, [["first", 7], ["third", 7]]);
    assert.equal(reported.length, 1);
    assert.equal(reported[0].message, "boom");
  });

  test("a name outside the table of bus events is refused by both ends", () => {
    for (const name of ["open-project", "Tab", "", undefined]) {
      assert.throws(() => on(name, () => {}), /unknown page bus event/);
      assert.throws(() => emit(name), /unknown page bus event/);
    }
  });
});

describe("settings", () => {
  test("saveSettings announces each call at once and writes once, 150 ms after the last", async () => {
    mock.timers.enable({ apis: ["setTimeout"] });
    try {
      state.settings = { theme: "dark", ai_tabs: { "/a": "claude" }, sidebar_width: 0 };
      const events = [];
      const off = on("settings", (s) => events.push({ ...s }));
      saveSettings({ sidebar_width: 300 });
      mock.timers.tick(100);
      saveSettings({ ai_tabs: { "/b": "codex" } });
      assert.equal(events.length, 2);
      mock.timers.tick(149);
      assert.equal(calls.filter((c) => c.cmd === "settings_save").length, 0);
      mock.timers.tick(1);
      const saves = calls.filter((c) => c.cmd === "settings_save");
      assert.equal(saves.length, 1);
      assert.deepEqual(saves[0].args.settings, { theme: "dark", ai_tabs: { "/b": "codex" }, sidebar_width: 300 });
      off();
    } finally {
      mock.timers.reset();
    }
  });

  const shown = () => [...document.querySelectorAll("#toasts .toast.error")].map((t) => t.textContent);
  // One save with the reply given (null without one), under fake timers.
  const save = async (reply) => {
    if (reply) replies.set("settings_save", reply);
    else replies.delete("settings_save");
    saveSettings();
    mock.timers.tick(150);
    await new Promise((r) => setImmediate(r));
  };

  // Gutter drags save again and again on a full disk: each failure is logged, one toast says so.
  test("a failed save is logged each time and shown once, until a save goes through", async () => {
    mock.timers.enable({ apis: ["setTimeout"] });
    const errors = mock.method(console, "error", () => {});
    try {
      state.settings = { theme: "dark" };
      await save(new Error("disk full"));
      await save(new Error("disk full"));
      assert.deepEqual(shown(), ["Settings could not be saved: disk full"]);
      await save(null);
      assert.equal(shown().length, 1);
      await save(new Error("read-only file system"));
      assert.deepEqual(shown(), ["Settings could not be saved: disk full", "Settings could not be saved: read-only file system"]);
    } finally {
      mock.timers.reset();
      errors.mock.restore();
      document.querySelector("#toasts").replaceChildren();
    }
    const ours = errors.mock.calls.map((c) => c.arguments).filter(([first]) => first === "settings");
    assert.deepEqual(ours, [["settings", "disk full"], ["settings", "disk full"], ["settings", "read-only file system"]]);
  });

  // A locked secret store: the rest of the settings is saved, and the key's failure is its own.
  test("a key the secret store did not take is shown once, apart from the settings' own failures, until it is stored", async () => {
    mock.timers.enable({ apis: ["setTimeout"] });
    const errors = mock.method(console, "error", () => {});
    const locked = () => ({ key_error: "the secret store is locked" });
    const keyToast = "The API key could not be stored: the secret store is locked";
    try {
      state.settings = { theme: "dark", openrouter_api_key: "sk-typed" };
      await save(locked);
      await save(locked);
      assert.deepEqual(shown(), [keyToast]);
      await save(new Error("disk full"));
      await save(locked);
      assert.deepEqual(shown(), [keyToast, "Settings could not be saved: disk full"]);
      await save(null);
      await save(locked);
      assert.deepEqual(shown(), [keyToast, "Settings could not be saved: disk full", keyToast]);
    } finally {
      mock.timers.reset();
      errors.mock.restore();
      document.querySelector("#toasts").replaceChildren();
    }
  });

  test("loadSettings keeps the built-in instructions, or an empty text when they fail", async () => {
    replies.set("settings_load", () => ({ projects: [], commit_instructions: "   " }));
    replies.set("default_commit_instructions", "Write a message.");
    assert.deepEqual(await loadSettings(), { projects: [], commit_instructions: "   " });
    assert.equal(commitInstructions(), "Write a message.");
    state.settings.commit_instructions = "  mine \n";
    assert.equal(commitInstructions(), "mine");
    replies.set("default_commit_instructions", new Error("no"));
    await loadSettings();
    assert.equal(state.defaultCommitInstructions, "");
    assert.equal(commitInstructions(), "");
  });

  test("loadSettings rejects when the settings cannot be read", async () => {
    replies.set("settings_load", new Error("settings_load is broken"));
    await assert.rejects(loadSettings(), (e) => e === "settings_load is broken");
  });
});

describe("projects and views", () => {
  test("view records are made on first use, for any path, and never for an empty one", () => {
    state.project = null;
    assert.equal(view(), null);
    assert.equal(view(""), null);
    assert.equal(view(null), null);
    assert.equal(Object.keys(state.views).length, 0);
    const v = view("/elsewhere");
    assert.equal(view("/elsewhere"), v);
    assert.equal(v.path, "/elsewhere");
    assert.deepEqual(v.chat, { messages: [], draft: "", streamingId: null });
    assert.ok(v.expanded instanceof Set);
    state.project = "/elsewhere";
    assert.equal(view(), v);
    state.project = null;
  });

  test("projectName uses the stored name, else the folder's base name", () => {
    state.settings = { projects: [{ path: "/w/app", name: "App" }, { path: "/w/lib", name: "" }] };
    assert.equal(projectName("/w/app"), "App");
    assert.equal(projectName("/w/lib"), "lib");
    assert.equal(projectName("/w/other/"), "other");
  });

  test("providers are stored and announced; a failure keeps the old list", async () => {
    const list = [{ id: "claude", kind: "cli", available: true }];
    replies.set("ai_providers", list);
    const seen = [];
    const off = on("providers", (l) => seen.push(l));
    assert.equal(await refreshProviders(), list);
    assert.equal(provider("claude"), list[0]);
    assert.equal(provider("nope"), null);
    replies.set("ai_providers", new Error("down"));
    await assert.rejects(refreshProviders());
    assert.equal(state.providers, list);
    assert.equal(seen.length, 1);
    off();
  });
});
