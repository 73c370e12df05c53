// The window's close request against a fake native bridge: the answer that goes back at once, the
// question over every project's unsaved tabs, and what each reply to it does. The page shell is
// imported under a settings load that never answers, so its boot waits; the saves are the editor's
// own, on stand-in models.
import { test, beforeEach, mock } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { pageWindow } from "./support/dom.mjs";
import { standInTab, standInRead } from "./support/stand-in-model.mjs";
import { fakeBridge, $, $$, flush } from "./support/fake-bridge.mjs";

const window = pageWindow('<div id="editor-tabs"></div><div id="overlay" hidden></div><div id="toasts"></div>');
const bridge = fakeBridge();
bridge.answers.settings_load = () => new Promise(() => {});
bridge.answers.fs_resolve = ({ path }) => ({ path, name: "", is_dir: true });
bridge.answers.fs_read = standInRead;
bridge.answers.unsaved_keep = { kept: true, dropped: [] };

const { quitText } = await import("../js/main.js");
const { state } = await import("../js/state.js");
const { textHash } = await import("../js/editor.js");

const answers = () => bridge.commands("window_close").map((args) => args.answer);
// The key the window sends after each close request, behind the keys typed before it, as the page
// gets it: an unidentified key with all four modifiers, press and release.
const keyEvent = (type, init) => new window.KeyboardEvent(type, { bubbles: true, cancelable: true, ...init });
const MARKER = { key: "Unidentified", code: "Unidentified", keyCode: 0, shiftKey: true, ctrlKey: true, altKey: true, metaKey: true };
const pressKey = (init, target = document.activeElement) => ["keydown", "keyup"].map((type) => {
  const event = keyEvent(type, init);
  target.dispatchEvent(event);
  return event;
});
const marker = () => pressKey(MARKER);
const request = () => bridge.emit("window:close-requested", null);
const requestClose = () => {
  request();
  marker();
};
const buttons = () => $$("#overlay .modal-footer button");
const press = (label) => buttons().find((b) => b.textContent === label).click();
const written = () => bridge.commands("fs_write").map((args) => args.path);
// The copies of unsaved tabs asked for and given up, and the close answers, in the order sent.
const copiesAndAnswers = () => bridge.sent.filter(({ cmd }) => ["unsaved_keep", "unsaved_drop", "window_close"].includes(cmd))
  .map(({ cmd, args }) => [cmd, args.path ?? args.copy ?? args.answer]);
const dirty = (path) => state.views[path].tabs.map((tab) => tab.dirty);
const escape = () => document.dispatchEvent(new window.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));

function project(path, tabs) {
  state.views[path] = {
    path,
    tabs: tabs.map(([name, dirty], i) => (name.endsWith("±")
      ? { id: i + 1, kind: "diff", path: `${path}/${name}`, dirty }
      : standInTab(i + 1, `${path}/${name}`, dirty, textHash))),
  };
}

beforeEach(async () => {
  // Whatever a test left open ends as Escape ends it.
  escape();
  await flush();
  bridge.sent.length = 0;
  delete bridge.answers.fs_write;
  state.views = {};
  state.project = "/a";
});

test("the question counts the unsaved files in words", () => {
  const cases = [
    [1, "1 file has unsaved changes. Quitting throws them away."],
    [2, "2 files have unsaved changes. Quitting throws them away."],
    [12, "12 files have unsaved changes. Quitting throws them away."],
  ];
  for (const [n, text] of cases) assert.equal(quitText(n), text);
});

test("with nothing unsaved the window may close at once, and no question shows", async () => {
  project("/a", [["clean.txt", false], ["x.diff±", true]]);
  requestClose();
  assert.deepEqual(answers(), ["close"]);
  await flush();
  assert.equal($("#overlay").hidden, true);
});

test("unsaved tabs of every project are asked about, once, with saving as the focused choice", async () => {
  project("/a", [["one.txt", true], ["clean.txt", false]]);
  project("/b", [["two.txt", true], ["three.txt", true]]);
  requestClose();
  assert.deepEqual(answers(), ["asking"], "the answer goes back before the question");
  assert.equal($("#overlay .modal-title").textContent, "Quit Lumra IDE?");
  assert.equal($("#overlay .modal-body").textContent, "3 files have unsaved changes. Quitting throws them away.");
  assert.deepEqual(buttons().map((b) => [b.textContent, b.className]), [
    ["Cancel", "btn"], ["Quit without saving", "btn danger"], ["Save all and quit", "btn primary"],
  ]);
  await sleep(5);  // the focus moves on the dialog's next turn
  assert.equal(document.activeElement.textContent, "Save all and quit");

  requestClose();
  assert.deepEqual(answers(), ["asking", "asking"]);
  assert.equal($$("#overlay .modal").length, 1);
  assert.equal($("#overlay .modal-body").textContent, "3 files have unsaved changes. Quitting throws them away.");
});

test("Cancel and Escape keep the window and every edit", async () => {
  for (const dismiss of [() => press("Cancel"), escape]) {
    bridge.sent.length = 0;
    project("/a", [["one.txt", true]]);
    requestClose();
    dismiss();
    await flush();
    assert.deepEqual(answers(), ["asking"]);
    assert.deepEqual(written(), []);
    assert.deepEqual(dirty("/a"), [true]);
    assert.equal($("#overlay").hidden, true);
  }
});

test("Quit without saving closes without writing anything, once the copies the request sent are gone", async () => {
  project("/a", [["one.txt", true], ["clean.txt", false]]);
  project("/b", [["two.txt", true]]);
  requestClose();
  await flush();
  const [one, two] = bridge.commands("unsaved_keep").map((args) => args.copy);
  press("Quit without saving");
  await flush();
  assert.deepEqual(copiesAndAnswers(), [
    ["window_close", "asking"], ["unsaved_keep", "/a/one.txt"], ["unsaved_keep", "/b/two.txt"],
    ["unsaved_drop", one], ["unsaved_drop", two], ["window_close", "close"],
  ]);
  assert.deepEqual(written(), []);
  // Given up, the texts make no copy again; a key typed after the question does.
  requestClose();
  await flush();
  assert.equal(bridge.commands("unsaved_keep").length, 2);
  escape();
  state.views["/a"].tabs[0].model.type("?");
  requestClose();
  await flush();
  assert.deepEqual(bridge.commands("unsaved_keep").slice(2).map((args) => args.text), ["?!one.txt\n"]);
});

test("a signal's request sends each unsent copy, and the event is released once they are written", async () => {
  project("/a", [["one.txt", true], ["clean.txt", false]]);
  let write;
  bridge.answers.unsaved_keep = () => new Promise((resolve) => { write = resolve; });
  let released = 0;
  bridge.handlers["window:ending"]({ payload: null, hold: () => () => { released++; } });
  await flush();
  assert.deepEqual(bridge.commands("unsaved_keep").map((args) => [args.project, args.path, args.text, args.lineEnd]),
    [["/a", "/a/one.txt", "!one.txt\n", "LF"]]);
  assert.equal(released, 0);
  write({ kept: true, dropped: [] });
  await flush();
  assert.equal(released, 1);
  bridge.answers.unsaved_keep = { kept: true, dropped: [] };
});

test("Save all and quit writes every project's unsaved tabs, then closes", async () => {
  project("/a", [["one.txt", true]]);
  project("/b", [["two.txt", true], ["clean.txt", false]]);
  requestClose();
  press("Save all and quit");
  await flush();
  assert.deepEqual(written(), ["/a/one.txt", "/b/two.txt"]);
  assert.deepEqual([dirty("/a"), dirty("/b")], [[false], [false, false]]);
  assert.deepEqual(answers(), ["asking", "close"]);
});

test("a failed save keeps the window; a request while the saves run asks nothing new", async () => {
  project("/a", [["one.txt", true], ["two.txt", true]]);
  let release;
  bridge.answers.fs_write = ({ path }) => {
    if (path.endsWith("one.txt")) return new Promise((r) => { release = r; });
    throw new Error(`${path}: No space left on device (os error 28)`);
  };
  requestClose();
  press("Save all and quit");
  await flush();
  requestClose();
  assert.deepEqual(answers(), ["asking", "asking"]);
  assert.equal($("#overlay").hidden, true);
  release(null);
  await flush();
  assert.deepEqual(answers(), ["asking", "asking"]);
  assert.deepEqual(dirty("/a"), [false, true]);
});

test("typing while the files are written keeps the window, since that text is not on disk", async () => {
  project("/a", [["one.txt", true]]);
  // Keys arrive while the write is on its way.
  bridge.answers.fs_write = () => state.views["/a"].tabs[0].model.type("?");
  requestClose();
  press("Save all and quit");
  await flush();
  assert.deepEqual(written(), ["/a/one.txt"]);
  assert.deepEqual(dirty("/a"), [true]);
  assert.deepEqual(answers(), ["asking"]);
});

test("a question that another dialog took the place of is asked again", async () => {
  project("/a", [["one.txt", true]]);
  requestClose();
  const { confirmDialog } = await import("../js/ui.js");
  confirmDialog("Close one.txt?", "The file has unsaved changes.");
  requestClose();
  assert.deepEqual(answers(), ["asking", "asking"]);
  assert.equal($("#overlay .modal-title").textContent, "Quit Lumra IDE?");
  press("Quit without saving");
  await flush();
  assert.deepEqual(answers(), ["asking", "asking", "close"]);
});

test("a dialog on show when the request comes gives way to the question, and Escape then ends both", async () => {
  project("/a", [["one.txt", true]]);
  const { confirmDialog } = await import("../js/ui.js");
  const earlier = confirmDialog("Close one.txt?", "The file has unsaved changes.", { ok: "Close without saving", danger: true });
  requestClose();
  assert.equal($$("#overlay .modal").length, 1);
  assert.equal($("#overlay .modal-title").textContent, "Quit Lumra IDE?");
  escape();
  assert.equal(await earlier, false);
  await flush();
  assert.deepEqual(answers(), ["asking"]);
  assert.deepEqual(dirty("/a"), [true]);
});

test("a request waits for the window's key behind it, in either order, and nothing else sees that key", async () => {
  const editor = document.body.appendChild(document.createElement("textarea"));
  const seen = [];
  for (const type of ["keydown", "keyup"]) editor.addEventListener(type, (event) => seen.push(`${type} ${event.key}`));
  const cases = [
    { what: "the request first", steps: [request, marker], answered: [[], ["asking"]] },
    { what: "the key first", steps: [marker, request], answered: [[], ["asking"]] },
  ];
  try {
    for (const { what, steps, answered } of cases) {
      bridge.sent.length = 0;
      project("/a", [["one.txt", true]]);
      editor.focus();
      const got = [];
      const swallowed = [];
      for (const step of steps) {
        const events = step();
        if (events) swallowed.push(...events.map((event) => event.defaultPrevented));
        got.push(answers());
      }
      assert.deepEqual(got, answered, what);
      assert.deepEqual(swallowed, [true, true], what);
      assert.equal($("#overlay .modal-title").textContent, "Quit Lumra IDE?", what);
      escape();
      await flush();
    }
    assert.deepEqual(seen, []);
    // Other keys, the same key with fewer modifiers among them, reach the editor.
    editor.focus();
    pressKey({ key: "a", code: "KeyA", keyCode: 65 });
    pressKey({ ...MARKER, metaKey: false });
    assert.deepEqual(seen, ["keydown a", "keyup a", "keydown Unidentified", "keyup Unidentified"]);
  } finally {
    editor.remove();
  }
});

test("a key that comes late or never holds a request up a second at most, and stray keys let only one request through", () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    project("/a", [["clean.txt", false]]);
    request();
    mock.timers.tick(999);
    assert.deepEqual(answers(), []);
    mock.timers.tick(1);
    assert.deepEqual(answers(), ["close"]);
    marker();
    request();
    mock.timers.tick(999);
    assert.deepEqual(answers(), ["close"], "the next request waits for its own key");
    marker();
    assert.deepEqual(answers(), ["close", "close"]);
    // A key that never came holds up no later request.
    request();
    mock.timers.tick(1000);
    request();
    marker();
    assert.deepEqual(answers(), ["close", "close", "close", "close"]);
    // Keys with no request let the next one through at once, and only that one.
    marker();
    marker();
    request();
    assert.equal(answers().length, 5);
    request();
    assert.equal(answers().length, 5);
    marker();
    assert.equal(answers().length, 6);
  } finally {
    mock.timers.reset();
  }
});
