// The copies of unsaved tabs that the editor sends to the native side and takes back, against a fake
// bridge and a stand-in editor library: when a dirty tab's text goes, when its copy goes, what the
// user hears when none can be kept, and how kept copies come back as dirty tabs.
import { test, mock, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { pageWindow } from "./support/dom.mjs";
import { standInModel } from "./support/stand-in-model.mjs";
import { fakeBridge, flush, toasts } from "./support/fake-bridge.mjs";

pageWindow('<div id="editor-tabs"></div><div id="editor"></div><div id="diff-editor"></div><div id="welcome"></div>'
  + '<span id="status-cursor"></span><span id="status-language"></span><div id="toasts"></div><div id="overlay" hidden></div>');
globalThis.requestAnimationFrame = (callback) => setTimeout(callback, 0);
mock.timers.enable({ apis: ["setTimeout"] });

const bridge = fakeBridge();
const disk = new Map();
Object.assign(bridge.answers, {
  fs_read: ({ path }) => {
    if (!disk.has(path)) throw new Error(`${path}: No such file or directory (os error 2)`);
    return { content: disk.get(path), binary: false, size: disk.get(path).length };
  },
  fs_write: ({ path, content }) => { disk.set(path, content); return null; },
  fs_resolve: ({ path }) => ({ path, name: "", is_dir: true }),
  unsaved_keep: { kept: true, dropped: [] },
  unsaved_set_aside: ({ copy }) => `/data/unsaved/not restored/${copy}.txt`,
});

const editor = await import("../js/editor.js");
const { state } = await import("../js/state.js");
const { textHash, openFile, saveTabs, closeTab, restoreCopies } = editor;

// Just what the editor asks of the library here.
const shown = { model: null };
state.monaco = {
  Uri: { file: (path) => ({ path, with: ({ fragment }) => ({ path, fragment }) }) },
  editor: {
    EndOfLineSequence: { LF: 0, CRLF: 1 },
    getModel: () => null,
    createModel: (text) => Object.assign(standInModel(text), { getLanguageId: () => "plaintext" }),
    create: () => ({
      setModel: (model) => { shown.model = model; }, getModel: () => shown.model, onDidChangeCursorPosition() {},
      restoreViewState() {}, saveViewState: () => null, layout() {}, hasTextFocus: () => true, focus() {}, dispose() {},
    }),
  },
};
state.settings = { projects: [{ path: "/p", name: "p" }, { path: "/q", name: "q" }] };

const keeps = () => bridge.commands("unsaved_keep");
const drops = () => bridge.commands("unsaved_drop").map((args) => args.copy);

async function open(path, content) {
  disk.set(path, content);
  const tab = await openFile(path);
  assert.ok(tab, path);
  return tab;
}

beforeEach(async () => {
  mock.timers.tick(20000);
  await flush();
  bridge.sent.length = 0;
  document.querySelector("#toasts").replaceChildren();
  bridge.answers.unsaved_keep = { kept: true, dropped: [] };
  state.views = {};
  state.project = "/p";
});

test("a dirty tab's text goes a second after typing pauses, and at the latest every ten seconds while it goes on", async () => {
  const tab = await open("/p/a.txt", "\ufeffabc\r\n");
  tab.model.typeAndTell("x");
  mock.timers.tick(999);
  assert.equal(keeps().length, 0);
  mock.timers.tick(1);
  await flush();
  assert.equal(keeps().length, 1);
  const [first] = keeps();
  assert.match(first.copy, /^[0-9a-f-]{36}$/);
  assert.deepEqual({ ...first, copy: null }, {
    copy: null, project: "/p", path: "/p/a.txt", text: "xabc\r\n", bom: true, lineEnd: "LF", disk: textHash("\ufeffabc\r\n"),
    part: 0, parts: 1,
  });

  // A key every half second for twelve seconds: one copy at ten, then one when typing pauses.
  for (let i = 0; i < 24; i++) {
    tab.model.typeAndTell("k");
    mock.timers.tick(500);
    await flush();
  }
  await flush();
  assert.equal(keeps().length, 2);
  assert.equal(keeps()[1].text, `${"k".repeat(20)}xabc\r\n`);
  mock.timers.tick(500);
  await flush();
  assert.deepEqual(keeps().map((args) => args.copy), [first.copy, first.copy, first.copy]);
  assert.equal(keeps()[2].text, `${"k".repeat(24)}xabc\r\n`);
  // Nothing new: nothing sent.
  mock.timers.tick(20000);
  await flush();
  assert.equal(keeps().length, 3);
});

test("a large text goes in parts, keys getting turns between them unless the window is ending", async () => {
  const tab = await open("/p/big.txt", "");
  // A pair of surrogates across the first part's end stays in the second.
  const head = "a".repeat((1 << 17) - 1);
  tab.model.typeAndTell(`${head}😀tail`);
  const sent = () => keeps().map(({ text, part, parts }) => [text.length, part, parts]);
  mock.timers.tick(1000);
  await flush();
  assert.deepEqual(sent(), [[head.length, 0, 2]]);
  mock.timers.tick(0);
  await flush();
  assert.deepEqual(sent(), [[head.length, 0, 2], [6, 1, 2]]);
  assert.equal(keeps()[1].text, "😀tail");

  bridge.sent.length = 0;
  tab.model.typeAndTell("!");
  await editor.keepUnsent();
  assert.deepEqual(sent(), [[head.length + 1, 0, 2], [6, 1, 2]]);

  // Closed while its parts go: the rest stays here.
  bridge.sent.length = 0;
  tab.model.typeAndTell("?");
  mock.timers.tick(1000);
  await flush();
  assert.equal(await closeTab(tab.id, { force: true }), true);
  mock.timers.tick(0);
  await flush();
  assert.deepEqual(sent(), [[head.length + 1, 0, 2]]);
  assert.deepEqual(drops(), [keeps()[0].copy]);
});

test("the copy goes when the tab is saved clean, undone to the disk text or closed without saving", async () => {
  const saved = await open("/p/saved.txt", "s");
  const undone = await open("/p/undone.txt", "u");
  const closed = await open("/p/closed.txt", "c");
  for (const tab of [saved, undone, closed]) tab.model.typeAndTell("!");
  await editor.keepUnsent();
  const [savedCopy, undoneCopy, closedCopy] = keeps().map((args) => args.copy);

  assert.equal(await saveTabs([saved]), true);
  undone.model.undoTo("u", undone.savedVersion);
  assert.equal(await closeTab(closed.id, { force: true }), true);
  await flush();
  assert.deepEqual(drops(), [savedCopy, undoneCopy, closedCopy]);
  assert.equal(undone.dirty, false);
  mock.timers.tick(20000);
  await flush();
  assert.equal(keeps().length, 3);
});

test("a tab typed into during its save keeps its copy, kept again against the new disk text", async () => {
  const tab = await open("/p/typed.txt", "t");
  tab.model.typeAndTell("1");
  await editor.keepUnsent();
  bridge.answers.fs_write = ({ path, content }) => {
    disk.set(path, content);
    tab.model.typeAndTell("2");
    return null;
  };
  try {
    assert.equal(await saveTabs([tab]), true);
  } finally {
    bridge.answers.fs_write = ({ path, content }) => { disk.set(path, content); return null; };
  }
  assert.equal(tab.dirty, true);
  mock.timers.tick(1000);
  await flush();
  assert.deepEqual(drops(), []);
  assert.deepEqual(keeps().map((args) => [args.text, args.disk]), [["1t", textHash("t")], ["21t", textHash("1t")]]);
});

test("what keeps no copy is said: a failure once until a copy is written again, a text past the limit once", async () => {
  const tab = await open("/p/w.txt", "w");
  bridge.answers.unsaved_keep = () => { throw new Error("/data/unsaved/x/1.txt: No space left on device (os error 28)"); };
  for (const key of "abc") {
    tab.model.typeAndTell(key);
    await editor.keepUnsent();
  }
  const warning = "Unsaved changes cannot be kept for recovery: /data/unsaved/x/1.txt: No space left on device (os error 28)";
  assert.deepEqual(toasts(), [warning]);
  bridge.answers.unsaved_keep = { kept: true, dropped: [] };
  tab.model.typeAndTell("d");
  await editor.keepUnsent();
  bridge.answers.unsaved_keep = () => { throw new Error("/data/unsaved/x/1.txt: No space left on device (os error 28)"); };
  tab.model.typeAndTell("e");
  await editor.keepUnsent();
  assert.deepEqual(toasts(), [warning, warning]);

  // A copy that went to make room is named.
  document.querySelector("#toasts").replaceChildren();
  const old = await open("/p/old.txt", "o");
  old.model.typeAndTell("!");
  bridge.answers.unsaved_keep = { kept: true, dropped: [] };
  await editor.keepUnsent();
  const oldCopy = keeps().at(-1).copy;
  bridge.answers.unsaved_keep = { kept: true, dropped: [oldCopy] };
  tab.model.typeAndTell("x");
  await editor.keepUnsent();
  assert.deepEqual(toasts(), [
    "Unsaved changes cannot be kept for recovery: at most 64 files and 256 MB are kept, and the oldest copies went first (/p/old.txt)",
  ]);

  // Past the limit as the page counts, or as the native side counts bytes: no copy, said once.
  document.querySelector("#toasts").replaceChildren();
  bridge.answers.unsaved_keep = { kept: false, dropped: [] };
  tab.model.typeAndTell("f");
  await editor.keepUnsent();
  tab.model.getValueLength = () => 25165825;
  tab.model.typeAndTell("g");
  await editor.keepUnsent();
  const before = keeps().length;
  tab.model.typeAndTell("h");
  await editor.keepUnsent();
  assert.equal(keeps().length, before, "a text past the limit is not sent");
  assert.deepEqual(toasts(), ["w.txt is larger than 24 MB, so its unsaved changes cannot be kept for recovery."]);
  assert.equal(drops().length, 1, "the copy it had goes once");
});

test("copies come back into their projects as dirty tabs, marked where the disk changed, or are set aside", async () => {
  Object.entries({ "/p/crlf.txt": "old\r\nline\r\n", "/q/other.txt": "other\n", "/p/same.txt": "same\n", "/p/moved.txt": "new\n" })
    .forEach(([path, content]) => disk.set(path, content));
  const copy = (id, project, path, text, more = {}) => ({
    copy: id, project, path, bom: false, line_end: "LF", disk: textHash(disk.get(path) ?? ""), text, ...more,
  });
  const restored = await restoreCopies({
    copies: [
      copy("c1", "/p", "/p/crlf.txt", "new\r\nline\r\n", { bom: true, line_end: "CRLF" }),
      copy("c2", "/q", "/q/other.txt", "mine\n"),
      copy("c3", "/p", "/p/same.txt", "same\n"),
      copy("c4", "/p", "/p/moved.txt", "mine\n", { disk: textHash("old\n") }),
      copy("c5", "/gone", "/gone/x.txt", "x\n"),
      copy("c6", "/p", "/p/deleted.txt", "x\n"),
    ],
    set_aside: [{ path: "broken.txt", kept_in: "/data/unsaved/not restored/broken.txt" }],
  });
  assert.equal(restored, 3);
  const tabs = (project) => state.views[project].tabs.map((t) => [t.path, t.dirty, t.external, editor.fileText(t)]);
  assert.deepEqual(tabs("/p"), [
    ["/p/crlf.txt", true, false, "\ufeffnew\r\nline\r\n"],
    ["/p/same.txt", false, false, "same\n"],
    ["/p/moved.txt", true, true, "mine\n"],
  ]);
  assert.deepEqual(tabs("/q"), [["/q/other.txt", true, false, "mine\n"]]);
  assert.equal(state.views["/p"].tabs[0].model.getEOL(), "\r\n");
  assert.equal(state.views["/p"].tabs[2].disk, textHash("new\n"));
  assert.deepEqual(toasts(), [
    "broken.txt could not be restored, so its unsaved text is kept in /data/unsaved/not restored/broken.txt.",
    "/gone/x.txt could not be restored, so its unsaved text is kept in /data/unsaved/not restored/c5.txt.",
    "/p/deleted.txt could not be restored, so its unsaved text is kept in /data/unsaved/not restored/c6.txt.",
  ]);
  assert.deepEqual(bridge.commands("unsaved_set_aside").map((args) => args.copy), ["c5", "c6"]);
  // A copy of what the disk holds now is let go; the others are on disk already and go again only
  // once their tabs change, under the names they came with and the fingerprint they were made against.
  mock.timers.tick(20000);
  await flush();
  assert.deepEqual(drops(), ["c3"]);
  assert.equal(keeps().length, 0);
  state.views["/p"].tabs[2].model.typeAndTell("!");
  await editor.keepUnsent();
  assert.deepEqual(keeps().map((args) => [args.copy, args.disk]), [["c4", textHash("old\n")]]);
});
