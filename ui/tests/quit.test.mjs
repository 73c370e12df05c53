// The window's close request against a fake native bridge and a fake editor: the answer that goes
// back at once, the question over every project's unsaved tabs, and what each reply to it does.
import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { register } from "node:module";
import { setTimeout as sleep } from "node:timers/promises";
import { pageWindow } from "./support/dom.mjs";
import { fakeBridge, $, $$, flush } from "./support/fake-bridge.mjs";

register(new URL("./support/panel-hooks.mjs", import.meta.url));

const window = pageWindow('<div id="overlay" hidden></div><div id="toasts"></div>');
const bridge = fakeBridge();

const { state } = await import("../js/state.js");
const { calls, saving } = await import("./support/fake-editor-explorer.mjs");
const { initQuit, quitText } = await import("../js/quit.js");
initQuit();

const answers = () => bridge.commands("window_close").map((args) => args.answer);
const requestClose = () => bridge.emit("window:close-requested", null);
const buttons = () => $$("#overlay .modal-footer button");
const press = (label) => buttons().find((b) => b.textContent === label).click();
const saves = () => calls.filter(([name]) => name === "saveTabs").map(([, paths]) => paths);
const escape = () => document.dispatchEvent(new window.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));

function project(path, tabs) {
  state.views[path] = {
    path,
    tabs: tabs.map(([name, dirty], i) => ({ id: i + 1, kind: name.endsWith("±") ? "diff" : "file", path: `${path}/${name}`, dirty })),
  };
}

beforeEach(async () => {
  // Whatever a test left open ends as Escape ends it.
  escape();
  await flush();
  bridge.sent.length = 0;
  calls.length = 0;
  state.views = {};
  state.project = "/a";
  saving.save = (tab) => {
    tab.dirty = false;
    return true;
  };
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
    assert.deepEqual(saves(), []);
    assert.equal(state.views["/a"].tabs[0].dirty, true);
    assert.equal($("#overlay").hidden, true);
  }
});

test("Quit without saving closes without writing anything", async () => {
  project("/a", [["one.txt", true]]);
  requestClose();
  press("Quit without saving");
  await flush();
  assert.deepEqual(answers(), ["asking", "close"]);
  assert.deepEqual(saves(), []);
});

test("Save all and quit writes every project's unsaved tabs, then closes", async () => {
  project("/a", [["one.txt", true]]);
  project("/b", [["two.txt", true], ["clean.txt", false]]);
  requestClose();
  press("Save all and quit");
  await flush();
  assert.deepEqual(saves(), [["/a/one.txt", "/b/two.txt"]]);
  assert.deepEqual(answers(), ["asking", "close"]);
});

test("a failed save keeps the window; a request while the saves run asks nothing new", async () => {
  project("/a", [["one.txt", true], ["two.txt", true]]);
  let release;
  saving.save = (tab) => (tab.path.endsWith("one.txt") ? new Promise((r) => { release = r; }) : false);
  requestClose();
  press("Save all and quit");
  await flush();
  requestClose();
  assert.deepEqual(answers(), ["asking", "asking"]);
  assert.equal($("#overlay").hidden, true);
  release(true);
  await flush();
  assert.deepEqual(answers(), ["asking", "asking"]);
  assert.equal(state.views["/a"].tabs[1].dirty, true);
});

test("typing while the files are written keeps the window, since that text is not on disk", async () => {
  project("/a", [["one.txt", true]]);
  saving.save = () => true;  // written, but the tab is dirty again
  requestClose();
  press("Save all and quit");
  await flush();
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
  assert.equal(state.views["/a"].tabs[0].dirty, true);
});
