// The terminal widget's keyboard protocols, its Enter rule, its options and the shell titles.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Window } from "happy-dom";

const window = new Window({ url: "http://localhost/" });
Object.assign(globalThis, { window, document: window.document, Node: window.Node, navigator: window.navigator });
globalThis.getComputedStyle = window.getComputedStyle.bind(window);
const invoked = [];
globalThis.__LUMRA__ = {
  invoke: (cmd, args) => { invoked.push({ cmd, args }); return Promise.resolve(null); },
  listen: () => Promise.resolve(() => {}),
};

const { kittySequence, kittyTop, modifyOtherKeysSequence, enterSequence, terminalFontSize, terminalOptions, shellName } =
  await import("../js/terminal.js");

const ESC = "\x1b";
const fresh = () => ({ kittyStack: [], modifyOtherKeys: 0 });

// Each step is [prefix, params] of CSI … u; "?" steps give the reply expected.
const run = (p, steps) => steps.map(([prefix, params]) => kittySequence(p, prefix, params)).filter(Boolean);

test("the kitty flag stack answers queries and follows push, pop and set", () => {
  const cases = [
    { name: "query of an empty stack", steps: [["?", [0]]], replies: [`${ESC}[?0u`], stack: [] },
    { name: "push then query", steps: [[">", [1]], ["?", [0]]], replies: [`${ESC}[?1u`], stack: [1] },
    { name: "pop without a count pops one", steps: [[">", [1]], ["<", [0]], ["?", [0]]], replies: [`${ESC}[?0u`], stack: [] },
    { name: "pop of more than there is empties", steps: [[">", [1]], [">", [3]], ["<", [5]]], replies: [], stack: [] },
    { name: "pop two of three", steps: [[">", [1]], [">", [2]], [">", [3]], ["<", [2]]], replies: [], stack: [1] },
    { name: "set mode 2 ORs, mode 3 clears", steps: [[">", [1]], ["=", [4, 2]], ["?", []], ["=", [1, 3]], ["?", []]],
      replies: [`${ESC}[?5u`, `${ESC}[?4u`], stack: [4] },
    { name: "set mode missing, 1 or other replaces", steps: [[">", [1]], ["=", [7]], ["=", [2, 1]], ["=", [9, 8]]],
      replies: [], stack: [9] },
    { name: "set on an empty stack pushes", steps: [["=", [3, 2]]], replies: [], stack: [3] },
    { name: "non-numeric parameters count as 0", steps: [[">", [[1, 2]]], ["?", []]], replies: [`${ESC}[?0u`], stack: [0] },
  ];
  for (const c of cases) {
    const p = fresh();
    assert.deepEqual(run(p, c.steps), c.replies, c.name);
    assert.deepEqual(p.kittyStack, c.stack, c.name);
  }
});

test("thirty-three pushes keep the last 32", () => {
  const p = fresh();
  for (let flags = 1; flags <= 33; flags++) kittySequence(p, ">", [flags]);
  assert.equal(p.kittyStack.length, 32);
  assert.equal(p.kittyStack[0], 2);
  assert.equal(kittyTop(p), 33);
});

test("modifyOtherKeys follows only its own parameter", () => {
  const p = fresh();
  for (const [params, level] of [[[4, 2], 2], [[1, 1], 2], [[4], 0], [[4, 1], 1]]) {
    modifyOtherKeysSequence(p, params);
    assert.equal(p.modifyOtherKeys, level, JSON.stringify(params));
  }
});

test("Enter with modifiers under each protocol", () => {
  const combos = ["", "S", "A", "C", "SA", "SC", "AC", "SAC"];
  const mod = (c) => 1 + (c.includes("S") ? 1 : 0) + (c.includes("A") ? 2 : 0) + (c.includes("C") ? 4 : 0);
  const protocols = {
    none: { state: fresh(), sends: (c) => (c === "S" || c === "SA" ? `${ESC}\r` : null) },
    "kitty flag 1": { state: { kittyStack: [3], modifyOtherKeys: 0 }, sends: (c) => `${ESC}[13;${mod(c)}u` },
    "kitty flag 2 only": { state: { kittyStack: [2], modifyOtherKeys: 0 }, sends: (c) => (c === "S" || c === "SA" ? `${ESC}\r` : null) },
    "modifyOtherKeys 2": { state: { kittyStack: [], modifyOtherKeys: 2 }, sends: (c) => `${ESC}[27;${mod(c)};13~` },
  };
  for (const [name, { state, sends }] of Object.entries(protocols)) {
    for (const combo of combos) {
      const event = { type: "keydown", key: "Enter", shiftKey: combo.includes("S"), altKey: combo.includes("A"), ctrlKey: combo.includes("C") };
      assert.equal(enterSequence(state, event), combo ? sends(combo) : null, `${name} ${combo || "plain"}`);
      assert.equal(enterSequence(state, { ...event, metaKey: true }), null, `${name} Meta ${combo}`);
      assert.equal(enterSequence(state, { ...event, type: "keypress" }), null, `${name} keypress ${combo}`);
    }
    assert.equal(enterSequence(state, { type: "keydown", key: "a", shiftKey: true }), null, name);
  }
  const p = fresh();
  modifyOtherKeysSequence(p, [4, 2]);
  assert.equal(enterSequence(p, { type: "keydown", key: "Enter", ctrlKey: true, shiftKey: true }), `${ESC}[27;6;13~`);
});

test("the terminal font is a size below the editor's, at least 11", () => {
  for (const [settings, size] of [[{ font_size: 13 }, 12], [{ font_size: 9 }, 11], [{ font_size: 0 }, 12], [{}, 12], [null, 12], [{ font_size: 20 }, 19]]) {
    assert.equal(terminalFontSize(settings), size, JSON.stringify(settings));
  }
});

test("links a program marks open in the browser only when they are web addresses", () => {
  const { linkHandler } = terminalOptions({ font_size: 13 }, "dark");
  const cases = [
    ["https://example.org/a?b=1&c=2#d", true],
    ["http://127.0.0.1:8080/", true],
    ["HTTPS://EXAMPLE.ORG/", true],
    ["file:///etc/passwd", false],
    ["javascript:alert(1)", false],
    ["ssh://host/", false],
    ["vscode://x/y", false],
    ["not a url", false],
    ["", false],
  ];
  for (const [uri, opens] of cases) {
    invoked.length = 0;
    linkHandler.activate(new window.MouseEvent("click"), uri);
    assert.deepEqual(invoked, opens ? [{ cmd: "open_external", args: { target: uri } }] : [], uri);
  }
  // The library offers other schemes only when the handler asks for them.
  assert.notEqual(linkHandler.allowNonHttpProtocols, true);
});

test("shell names drop the folder and a final .exe", () => {
  for (const [shell, name] of [["/bin/bash", "bash"], ["/usr/bin/zsh", "zsh"], ["C:/Tools/PowerShell.EXE", "PowerShell"],
    ["fish.exe.sh", "fish.exe.sh"], ["", "shell"], [undefined, "shell"], [null, "shell"]]) {
    assert.equal(shellName(shell), name, String(shell));
  }
});
