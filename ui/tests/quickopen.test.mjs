// Quick open: the fuzzy score, the marked names and the palette, with the page shell imported under
// a settings load that never answers, so its boot waits.
import { test, describe, mock, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { pageWindow } from "./support/dom.mjs";

const window = pageWindow('<div id="overlay" hidden></div><div id="toasts"></div>');

const calls = [];
let walkReply = () => Promise.resolve([]);
globalThis.__LUMRA__ = {
  invoke(cmd, args) {
    calls.push({ cmd, args });
    if (cmd === "fs_walk") return walkReply(args);
    if (cmd === "fs_read") return Promise.resolve({ content: "", binary: true, size: 1 });
    return new Promise(() => {});
  },
  listen: () => Promise.resolve(() => {}),
};

const { fuzzy, highlight, quickOpen } = await import("../js/main.js");
const { state, view } = await import("../js/state.js");

const settle = () => new Promise((r) => setImmediate(r));
const $ = (css) => document.querySelector(css);
const items = () => [...document.querySelectorAll(".palette-item")].map((n) => n.textContent);
const key = (name) => $(".palette input").dispatchEvent(new window.KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true }));
function type(text) {
  const input = $(".palette input");
  input.value = text;
  input.dispatchEvent(new window.Event("input", { bubbles: true }));
}

beforeEach(() => {
  calls.length = 0;
  $("#overlay").hidden = true;
  $("#overlay").replaceChildren();
  $("#toasts").replaceChildren();
});

describe("fuzzy", () => {
  test("ranks exact names, prefixes, parts, path parts and subsequences by the table's scores", () => {
    const files = ["src/app.js", "main/x.txt", "domain.ts", "lib/main.js", "main"];
    assert.deepEqual(fuzzy(files, "main"), ["main", "lib/main.js", "domain.ts", "main/x.txt"]);
    // A subsequence only: main.js holds m, j and s in order but not together.
    assert.deepEqual(fuzzy(["main.js", "readme.md"], "mjs"), ["main.js"]);
    assert.deepEqual(fuzzy(files, "zzz"), []);
  });

  test("equal scores keep the file list's order; long names may score below zero and still rank", () => {
    const long = `${"d/".repeat(600)}main-and-more.txt`;
    const files = ["b/util.ts", "a/util.ts", long, "c/util.ts"];
    assert.deepEqual(fuzzy(files, "util.ts"), ["b/util.ts", "a/util.ts", "c/util.ts"]);
    assert.deepEqual(fuzzy([long, "x/main.c"], "main"), ["x/main.c", long]);
  });
});

describe("highlight", () => {
  test("marks the first case-insensitive occurrence in the name's own case and escapes every piece", () => {
    const cases = [
      ["MainView.js", "main", "<mark>Main</mark>View.js"],
      ["a&b.txt", "b", "a&amp;<mark>b</mark>.txt"],
      ["a&b.txt", "amp", "a&amp;b.txt"],
      ["<b>x</b>.txt", "x", "&lt;b&gt;<mark>x</mark>&lt;/b&gt;.txt"],
      // "İ" lower-cases to two units: offsets of the name itself keep the mark on the right letters.
      ["İstanbul.md", "stan", "İ<mark>stan</mark>bul.md"],
      // A capital sigma lower-cases to the final form only at a word's end: here only as a piece.
      ["ΟΔΟΣΑ.txt", "οδος", "<mark>ΟΔΟΣ</mark>Α.txt"],
      ["main.js", "mjs", "main.js"],
      ["main.js", "", "main.js"],
    ];
    for (const [name, q, want] of cases) assert.equal(highlight(name, q), want, `${name} / ${q}`);
  });
});

describe("the palette", () => {
  const project = "/work/proj";
  const files = ["README.md", ...Array.from({ length: 70 }, (_, i) => `src/m${i}.c`)];

  test("without a project it only says so", async () => {
    state.project = null;
    await quickOpen();
    assert.equal($("#toasts").textContent, "Open a project first.");
    assert.equal($(".palette"), null);
  });

  test("lists the first 40 files, at most 60 matches, walks the keys and opens the chosen file", async () => {
    state.project = project;
    view(project).fileList = files;
    await quickOpen();
    assert.ok($("#overlay > .palette > input + .palette-list"));
    assert.equal(items().length, 40);
    assert.deepEqual(items().slice(0, 2), ["README.md", "m0.csrc"]);
    type("  M1 ");
    assert.equal(items().length, 16, "m1, m10 to m19, and m21 to m61 as subsequences");
    assert.equal($(".palette-item.selected mark").textContent, "m1");
    type("m");
    assert.equal(items().length, 60);
    key("ArrowUp");
    key("ArrowDown");
    key("ArrowDown");
    assert.equal($(".palette-item.selected .pi-name").textContent, "m2.c");
    key("Enter");
    await settle();
    assert.equal($("#overlay").hidden, true);
    assert.deepEqual(calls.map((c) => [c.cmd, c.args.path]), [["fs_read", `${project}/src/m2.c`]]);
  });

  test("with no match shows the empty line, and Enter only closes", async () => {
    state.project = project;
    view(project).fileList = files;
    await quickOpen();
    type("nothing-like-it");
    assert.equal($(".palette-list").textContent, "No matching files");
    key("ArrowDown");
    key("Enter");
    await settle();
    assert.equal($("#overlay").hidden, true);
    assert.deepEqual(calls, []);
  });

  test("walks the project once within 30 s of a fetch and afresh after", async () => {
    mock.timers.enable({ apis: ["setTimeout"] });
    try {
      const other = "/work/other";
      state.project = other;
      walkReply = () => Promise.resolve(["a.txt"]);
      await quickOpen();
      $("#overlay").hidden = true;
      mock.timers.tick(29999);
      await quickOpen();
      assert.equal(calls.filter((c) => c.cmd === "fs_walk").length, 1);
      mock.timers.tick(1);
      assert.equal(view(other).fileList, null);
      await quickOpen();
      assert.deepEqual(calls.filter((c) => c.cmd === "fs_walk").map((c) => c.args.root), [other, other]);
    } finally {
      mock.timers.reset();
    }
  });

  test("a failed walk shows its text and no palette", async () => {
    state.project = "/work/broken";
    walkReply = () => Promise.reject("task 7 panicked with message \"boom\"");
    await quickOpen();
    assert.equal($("#toasts .toast.error").textContent, "task 7 panicked with message \"boom\"");
    assert.equal($(".palette"), null);
  });
});
