// Removing a project from the list while some of its files hold unsaved edits: the question, and
// what each answer does to the list, the tabs and the disk. The page shell is imported under a
// settings load that never answers, so its boot waits.
import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as nextTimer } from "node:timers/promises";
import { pageWindow } from "./support/dom.mjs";
import { standInTab, standInRead } from "./support/stand-in-model.mjs";
import { fakeBridge, flush, $, $$ } from "./support/fake-bridge.mjs";

pageWindow('<div id="projects-list"></div><div id="projects-empty"></div><div id="editor-tabs"></div>'
  + '<div id="overlay" hidden></div><div id="toasts"></div>');
const bridge = fakeBridge();
bridge.answers.settings_load = () => new Promise(() => {});
bridge.answers.fs_resolve = ({ path }) => ({ path, name: "", is_dir: true });
bridge.answers.fs_read = standInRead;

const { removeProject } = await import("../js/main.js");
const { state, view } = await import("../js/state.js");
const { textHash } = await import("../js/editor.js");

const ACTIVE = "/w/app";
const OTHER = "/w/lib";

// The other project's tabs, each file typed into once, or left clean when its name says so.
function openTabs(names) {
  const v = view(OTHER);
  v.tabs = names.map((name, i) => standInTab(i + 1, `${OTHER}/${name}`, !name.startsWith("clean"), textHash));
  return v.tabs;
}

const listed = () => state.settings.projects.map((p) => p.path);
const written = () => bridge.commands("fs_write").map((a) => a.path.slice(OTHER.length + 1));
const dialog = () => ({
  title: $("#overlay .modal-title")?.textContent ?? null,
  text: $("#overlay .modal-body")?.textContent ?? null,
  buttons: $$("#overlay .modal-footer button").map((b) => [b.textContent, b.className]),
  focused: document.activeElement?.textContent ?? null,
});
// The dialog moves its focus at the next timer turn; a timer made after it runs after it.
const asked = async () => {
  await flush();
  await nextTimer(0);
};
const press = (label) => $$("#overlay button").find((b) => b.textContent === label).click();

beforeEach(() => {
  bridge.sent.length = 0;
  delete bridge.answers.fs_write;
  state.settings = { projects: [{ path: ACTIVE, name: "App" }, { path: OTHER, name: "Lib" }], active_project: ACTIVE };
  state.project = ACTIVE;
  $("#toasts").replaceChildren();
});

test("unsaved files make the removal a choice, with saving the focused answer", async () => {
  for (const [names, lead] of [[["a.txt"], "1 file has"], [["a.txt", "clean.txt", "b.txt"], "2 files have"]]) {
    openTabs(names);
    const removing = removeProject(OTHER);
    await asked();
    assert.deepEqual(dialog(), {
      title: "Remove Lib from the list?",
      text: `${lead} unsaved changes. The folder stays on disk. Open terminals and agent sessions for it are stopped.`,
      buttons: [["Cancel", "btn"], ["Remove without saving", "btn danger"], ["Save and remove", "btn primary"]],
      focused: "Save and remove",
    });
    press("Cancel");
    await removing;
    assert.deepEqual(listed(), [ACTIVE, OTHER]);
    assert.deepEqual(written(), []);
  }
});

test("each answer: what is written, and whether the project and its edits stay", async () => {
  const cases = [
    { answer: "Save and remove", fails: null, written: ["a.txt", "b.txt", "c.txt"], stays: false },
    // A failed save ends it there: the first file is saved, the others keep their edits.
    { answer: "Save and remove", fails: "b.txt", written: ["a.txt", "b.txt"], stays: true, dirty: [false, true, true] },
    { answer: "Remove without saving", fails: null, written: [], stays: false },
  ];
  for (const { answer, fails, written: wanted, stays, dirty } of cases) {
    state.settings.projects = [{ path: ACTIVE, name: "App" }, { path: OTHER, name: "Lib" }];
    bridge.sent.length = 0;
    bridge.answers.fs_write = ({ path }) => {
      if (path === `${OTHER}/${fails}`) throw new Error(`${path}: No space left on device (os error 28)`);
      return null;
    };
    const tabs = openTabs(["a.txt", "b.txt", "c.txt"]);
    const removing = removeProject(OTHER);
    await asked();
    press(answer);
    await removing;
    await flush();
    const label = `${answer}, failing ${fails}`;
    assert.deepEqual(written(), wanted, label);
    assert.deepEqual(listed(), stays ? [ACTIVE, OTHER] : [ACTIVE], label);
    assert.equal(Object.hasOwn(state.views, OTHER), stays, label);
    if (dirty) assert.deepEqual(tabs.map((t) => t.dirty), dirty, label);
    assert.equal(state.project, ACTIVE, label);
  }
});
