// The self-test's log lines: one finding per line whatever a value holds, and the Claude step
// giving the session memory back when a later sub-step fails. The page shell is imported under a
// settings load that never answers, so its boot waits.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pageWindow } from "./support/dom.mjs";
import { fakeBridge, flush } from "./support/fake-bridge.mjs";

pageWindow('<div id="toasts"></div><div id="ai-actions"></div><div id="terminal-panel" hidden><div id="terminal-tabs"></div>'
  + '<div id="terminal-body"></div></div><button id="btn-new-terminal"></button><button id="btn-close-terminal-panel"></button>');
const bridge = fakeBridge();
bridge.answers.settings_load = () => new Promise(() => {});

const { plainText, jsonText, selfTestFailure, selfTestClaude, agentShell } = await import("../js/main.js");
const { state, view } = await import("../js/state.js");
const { initTerminals } = await import("../js/terminal.js");

const logged = () => bridge.commands("ui_log").filter((a) => a.level === "selftest").map((a) => a.message);

test("values are written on one line with every control character escaped", () => {
  const cases = [
    ["a\nDONE", "a\\nDONE"],
    ["x\r\x1b[2Jy", "x\\u000d\\u001b[2Jy"],
    ["tab\there\x07", "tab\\u0009here\\u0007"],
    ["del\x7f c1\u009b\u0085", "del\\u007f c1\\u009b\\u0085"],
    ["naïve 日本 — ok", "naïve 日本 — ok"],
    [null, "null"],
  ];
  for (const [value, written] of cases) assert.equal(plainText(value), written, JSON.stringify(value));

  const value = { name: "line\nnext\u009b[31m\x7f" };
  const json = jsonText(value);
  assert.doesNotMatch(json, /\p{Cc}/u);
  assert.deepEqual(JSON.parse(json), value);

  const err = new Error("bad\nDONE");
  err.stack = "at one\nat two";
  assert.equal(selfTestFailure(err), "FAILED bad\\nDONE at one\\nat two");
  assert.equal(selfTestFailure("no stack\r"), "FAILED no stack\\u000d ");
});

test("the Claude step titles the terminal's display and restores claude_sessions when Reload is missing", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const kept = { "/elsewhere": "s-kept" };
  state.settings = { claude_sessions: structuredClone(kept) };
  state.project = "/p";
  const v = view("/p");
  const name = "fix\x1b[31m the\u009b redirect\x07";
  bridge.answers.ai_claude_sessions = [
    { id: "s-new", name: "running", state: "running", started_at: 3 },
    { id: "s-done", name, state: "done", started_at: 2 },
    { id: "s-older", name: "older", state: "done", started_at: 1 },
  ];
  const shown = [];
  v.agents.claude = {
    program: "claude",
    args: ["agents"],
    fleet: true,
    title: "",
    // The dock remembers the session whose name the title gives.
    write(text) {
      shown.push(text);
      state.settings.claude_sessions = { ...state.settings.claude_sessions, "/p": "s-done" };
    },
  };

  const run = selfTestClaude(v);
  await flush();
  t.mock.timers.tick(1500);
  await assert.rejects(run, /AI dock action/);

  assert.deepEqual(shown, ["\x1b]0;fix[31m the redirect\x07"]);
  assert.deepEqual(state.settings.claude_sessions, kept);
  assert.deepEqual(logged(), [
    'claude tab claude agents fleet=true title=""',
    'claude sessions=3 target=s-done "fix\\u001b[31m the\\u009b redirect\\u0007"',
    "claude remembered=s-done expected=s-done",
  ]);
});

test("the agent-shell step sees every event of its session, also those that come before the spawn answers", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  initTerminals();
  const data = (id, text) => bridge.emit("pty:data", { id, data: Buffer.from(text).toString("base64") });
  const cases = [
    {
      name: "the exit note before the reply",
      before: (id) => { data(id, "\r\n[true exited with st"); data(id + 1, "other"); },
      after: (id) => data(id, "atus 0]\r\n$ "),
      line: "agent shell sawExitNote=true shellStillOpen=true",
    },
    {
      name: "the session's end before the reply; another session's note",
      before: (id) => { bridge.emit("pty:exit", { id, code: 0 }); data(id + 1, "exited with status 0"); },
      after: () => {},
      line: "agent shell sawExitNote=false shellStillOpen=false",
    },
  ];
  let id = 100;
  for (const c of cases) {
    id += 10;
    bridge.sent.length = 0;
    let answer;
    bridge.answers.pty_spawn = () => new Promise((resolve) => { answer = resolve; });
    const run = agentShell(view("/p"));
    await flush();
    c.before(id);
    answer(id);
    await flush();
    c.after(id);
    // The step's clock is not the mocked one: its pauses last up to 4000 and 4500 ms.
    t.mock.timers.tick(4000);
    await flush();
    t.mock.timers.tick(4500);
    await run;
    assert.deepEqual(bridge.commands("pty_spawn"), [{ cwd: "/p", program: "true", args: [], cols: 80, rows: 24 }], c.name);
    assert.deepEqual(bridge.commands("pty_kill"), [{ id }], c.name);
    assert.deepEqual(logged(), [c.line], c.name);
  }
});
