// The editor module without the editor library: the text fingerprint, the language of a path, how a
// tab follows the disk, what a save asks and checks first, and what closing a dirty tab asks, on stand-in models.
import { test, describe, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { pageWindow } from "./support/dom.mjs";
import { standInModel } from "./support/stand-in-model.mjs";

const window = pageWindow('<div id="editor-tabs"></div><div id="editor"></div><div id="diff-editor"></div><div id="welcome"></div>'
  + '<span id="status-cursor"></span><span id="status-language"></span><div id="toasts"></div><div id="overlay" hidden></div>');

const reads = [];
const writes = [];
// Folders a test has moved away: resolving one finds no folder there.
const goneFolders = new Set();
// Files whose reads answer at once with this reply (a text, or an Error that fails the read); a
// read of any other file waits in `reads` for its test to answer it.
const onDisk = new Map();
const fileReply = (content) => ({ content, binary: false, size: content.length });
// A file another program deleted: its read fails, and its folder's listing leaves it out.
const deleted = () => Object.assign(new Error("No such file or directory (os error 2)"), { deleted: true });
// The listing of a folder names what `onDisk` holds in it.
const listing = (folder) => [...onDisk].filter(([path, reply]) => path.slice(0, path.lastIndexOf("/")) === folder && !reply.deleted)
  .map(([path]) => ({ name: path.slice(folder.length + 1), path, is_dir: false, is_symlink: false, size: 0 }));
globalThis.__LUMRA__ = {
  invoke(cmd, args) {
    if (cmd === "fs_write") {
      writes.push([args.path, args.content]);
      onDisk.set(args.path, args.content);
      return Promise.resolve(null);
    }
    if (cmd === "fs_resolve") return Promise.resolve({ path: args.path, name: "", is_dir: !goneFolders.has(args.path) });
    if (cmd === "fs_list") return goneFolders.has(args.path) ? Promise.reject(new Error("gone")) : Promise.resolve(listing(args.path));
    if (cmd !== "fs_read") return new Promise(() => {});
    if (onDisk.has(args.path)) {
      const reply = onDisk.get(args.path);
      return reply instanceof Error ? Promise.reject(reply) : Promise.resolve(typeof reply === "string" ? fileReply(reply) : reply);
    }
    return new Promise((resolve) => reads.push({ path: args.path, answer: (content) => resolve(fileReply(content)) }));
  },
  listen: () => Promise.resolve(() => {}),
};
const { textHash, languageFor, fileChangedOnDisk, recheckFiles, initEditor, closeTab, saveTabs, saveAll } = await import("../js/editor.js");
const { state, on } = await import("../js/state.js");

beforeEach(() => {
  onDisk.clear();
  writes.length = 0;
});

function openTab(project, path, text) {
  const model = standInModel(text);
  const tab = { id: 1, kind: "file", path, title: "x", model, viewState: null, savedVersion: 1, dirty: false, external: false, disk: textHash(text) };
  state.views[project] = { path: project, tabs: [tab], activeTab: 1 };
  state.project = project;
  return tab;
}

const settle = () => new Promise((r) => setImmediate(r));
const flush = async () => { for (let i = 0; i < 20; i++) await settle(); };
const $ = (css) => document.querySelector(css);
const toasts = () => [...document.querySelectorAll("#toasts .toast")].map((t) => [t.className.replace("toast ", ""), t.textContent]);
const press = (label) => [...document.querySelectorAll("#overlay button")].find((b) => b.textContent === label).click();
const asked = () => [$("#overlay .modal-title")?.textContent ?? null, $("#overlay .modal-body")?.textContent ?? null];

// Dirty tabs of one project, each typed into once; `external` ones are marked changed on disk.
function dirtyTabsOf(project, files) {
  const tabs = files.map(({ path, external = false }, i) => {
    const model = standInModel("text\n");
    model.type("!");
    return { id: i + 1, kind: "file", path, title: path.slice(path.lastIndexOf("/") + 1), model, viewState: null, savedVersion: 1,
      dirty: true, external, disk: textHash("text\n") };
  });
  for (const { path } of files) onDisk.set(path, "text\n");
  state.views[project] = { path: project, tabs, activeTab: 1 };
  state.project = project;
  document.querySelector("#toasts").replaceChildren();
  writes.length = 0;
  return tabs;
}

test("textHash is FNV-1a over UTF-16 code units, unpadded hex and the unit count", () => {
  const cases = [
    ["", "811c9dc5:0"],
    ["abc", "1a47e90b:3"],
    ["a", "e40c292c:1"],
    // One character outside the basic plane is two units; units above 0xFF go in whole.
    ["😀", "cb31c4b8:2"],
    ["é€", "fdca1138:2"],
    // Seven digits: never padded.
    ["\u0000", "50c5d1f:1"],
  ];
  for (const [text, want] of cases) assert.equal(textHash(text), want, JSON.stringify(text));
});

test("languageFor tries file names, then extensions, in the library's order, else plain text", () => {
  state.monaco = {
    languages: {
      getLanguages: () => [
        { id: "shell", extensions: [".sh"] },
        { id: "dockerfile", extensions: [".dockerfile"], filenames: ["Dockerfile"] },
        { id: "ignore", extensions: [".gitignore"] },
        { id: "cpp", extensions: [".CPP", ".h"] },
        { id: "c", extensions: [".h"] },
      ],
    },
  };
  const cases = [
    ["/p/dockerfile", "dockerfile"], ["/p/x.Dockerfile", "dockerfile"], ["/p/.gitignore", "ignore"],
    ["/p/a.cpp", "cpp"], ["/p/a.h", "cpp"], ["/p/Makefile", "plaintext"], ["/p/a.txt", "plaintext"],
  ];
  for (const [path, want] of cases) assert.equal(languageFor(path), want, path);
});

test("a clean tab reloads as one edit and counts clean; keys typed during the read turn the reload into a mark", async () => {
  const counts = [];
  const off = on("dirty", (n) => counts.push(n));
  const tab = openTab("/p", "/p/a.txt", "old");
  const following = fileChangedOnDisk("/p/a.txt");
  reads.shift().answer("new");
  await following;
  assert.deepEqual([tab.model.getValue(), tab.dirty, tab.savedVersion, tab.external, tab.disk], ["new", false, 2, false, textHash("new")]);
  assert.deepEqual(counts, [0]);

  const late = fileChangedOnDisk("/p/a.txt");
  await settle();
  tab.model.type("k");
  tab.dirty = true;
  reads.shift().answer("newer");
  await late;
  off();
  assert.deepEqual([tab.model.getValue(), tab.dirty, tab.external, tab.disk], ["knew", true, true, textHash("newer")]);
  assert.equal(document.querySelector("#editor-tabs .tab-name").textContent, "x (changed on disk)");
});

test("a clean tab takes a byte-order mark from the disk without it in its text, and its save writes it back", async () => {
  const tab = openTab("/p", "/p/bom.txt", "old\n");
  const following = fileChangedOnDisk("/p/bom.txt");
  reads.shift().answer("\ufeffnew\n");
  await following;
  assert.deepEqual([tab.model.getValue(), tab.dirty, tab.external], ["new\n", false, false]);

  // Read again unchanged: equal to the tab's text with its mark, so no second reload.
  const again = fileChangedOnDisk("/p/bom.txt");
  reads.shift().answer("\ufeffnew\n");
  await again;
  assert.equal(tab.model.getAlternativeVersionId(), 2);

  // The save finds the disk as the reload left it: its fingerprint counts the mark, so no question.
  onDisk.set("/p/bom.txt", "\ufeffnew\n");
  writes.length = 0;
  tab.model.type("x");
  assert.equal(await saveTabs([tab]), true);
  assert.deepEqual(writes, [["/p/bom.txt", "\ufeffxnew\n"]]);
  assert.equal(tab.disk, textHash("\ufeffxnew\n"));
});

describe("a save of a tab changed on disk asks before it overwrites", () => {
  const QUESTION = "The file changed on disk after you started editing it. Saving replaces that version with yours.";

  test("Cancel leaves the tab dirty and marked, writes nothing, and stops saveTabs there", async () => {
    const [marked, next] = dirtyTabsOf("/p", [{ path: "/p/a.txt", external: true }, { path: "/p/b.txt" }]);
    const saving = saveTabs([marked, next]);
    await flush();
    assert.deepEqual(asked(), ["Overwrite a.txt?", QUESTION]);
    // The dangerous answer is never the focused one.
    assert.equal(document.activeElement?.textContent, "Cancel");
    assert.match($("#overlay .btn.danger").textContent, /^Overwrite$/);
    press("Cancel");
    assert.equal(await saving, false);
    assert.deepEqual(writes, []);
    assert.deepEqual([marked.dirty, marked.external, next.dirty], [true, true, true]);
    assert.deepEqual(toasts(), []);
  });

  test("saveAll goes on with the next tab after a Cancel; Overwrite writes and clears the mark", async () => {
    const [marked, next] = dirtyTabsOf("/p", [{ path: "/p/a.txt", external: true }, { path: "/p/b.txt" }]);
    const saving = saveAll();
    await flush();
    press("Cancel");
    await saving;
    assert.deepEqual(writes, [["/p/b.txt", "!text\n"]]);
    assert.deepEqual([marked.dirty, marked.external, next.dirty], [true, true, false]);

    const again = saveTabs([marked]);
    await flush();
    press("Overwrite");
    assert.equal(await again, true);
    assert.deepEqual(writes.at(-1), ["/p/a.txt", "!text\n"]);
    assert.deepEqual([marked.dirty, marked.external], [false, false]);
  });

  test("the save itself reads the disk first and asks when it holds a version no read or save of the tab saw", async () => {
    // A reply to the save's read; whether the question shows; whether the tab ends marked. Each
    // question is cancelled: nothing is written then.
    const cases = [
      ["the version the tab last read", "text\n", false, false],
      ["the text being saved", "!text\n", false, false],
      ["another program's version", "theirs\n", true, true],
      ["a binary file", { content: "", binary: true, size: 3 }, true, true],
      // Asked, but not marked: what it holds is not known.
      ["a file there that cannot be read", new Error("is larger than 24 MB"), true, false],
      ["nothing: the file was deleted", deleted(), false, false],
    ];
    for (const [name, reply, asks, marked] of cases) {
      const [tab] = dirtyTabsOf("/p", [{ path: "/p/a.txt" }]);
      onDisk.set("/p/a.txt", reply);
      const saving = saveTabs([tab]);
      await flush();
      assert.deepEqual(asked(), asks ? ["Overwrite a.txt?", QUESTION] : [null, null], name);
      if (asks) press("Cancel");
      assert.equal(await saving, !asks, name);
      assert.deepEqual(writes, asks ? [] : [["/p/a.txt", "!text\n"]], name);
      assert.deepEqual([tab.dirty, tab.external], [asks, marked], name);
      if (marked) assert.equal($("#editor-tabs .tab-name").textContent, "a.txt (changed on disk)", name);
    }
  });

  test("a watcher's notice whose read lands during the save's own read still makes the save ask", async () => {
    const [tab] = dirtyTabsOf("/p", [{ path: "/p/a.txt" }]);
    onDisk.delete("/p/a.txt");
    reads.length = 0;
    const noticed = fileChangedOnDisk("/p/a.txt");
    const saving = saveTabs([tab]);
    await flush();
    assert.deepEqual(reads.map((r) => r.path), ["/p/a.txt", "/p/a.txt"]);
    // The notice's read answers first and moves the tab's fingerprint to the other version; the
    // save's read then finds that version.
    reads.shift().answer("theirs\n");
    await noticed;
    reads.shift().answer("theirs\n");
    await flush();
    assert.deepEqual(asked(), ["Overwrite a.txt?", QUESTION]);
    press("Cancel");
    assert.equal(await saving, false);
    assert.deepEqual([writes, tab.dirty, tab.external], [[], true, true]);
  });

  test("a clean tab's save asks too, and stays unmarked for the watcher's reload", async () => {
    const tab = openTab("/p", "/p/clean.txt", "mine\n");
    onDisk.set("/p/clean.txt", "theirs\n");
    const saving = saveTabs([tab]);
    await flush();
    assert.deepEqual(asked(), ["Overwrite x?", QUESTION]);
    press("Cancel");
    assert.equal(await saving, false);
    assert.deepEqual([writes, tab.dirty, tab.external], [[], false, false]);
  });
});

test("a save whose folder was moved away writes nothing, keeps the tab dirty, and says why", async () => {
  const [moved, stays] = dirtyTabsOf("/p", [{ path: "/p/sub/b.txt" }, { path: "/p/c.txt" }]);
  goneFolders.add("/p/sub");
  try {
    assert.equal(await saveTabs([moved, stays]), false);
  } finally {
    goneFolders.clear();
  }
  assert.deepEqual(writes, []);
  assert.deepEqual([moved.dirty, stays.dirty], [true, true]);
  assert.deepEqual(toasts(), [["error", "/p/sub no longer exists, so b.txt was not saved."]]);
  document.querySelector("#toasts").replaceChildren();
});

test("closing a dirty tab asks first: Cancel keeps the tab and its edits, the dangerous answer throws them away", async () => {
  const [tab] = dirtyTabsOf("/p", [{ path: "/p/a.txt" }]);
  let disposed = 0;
  tab.model.dispose = () => { disposed += 1; };
  let closing = closeTab(tab.id);
  await flush();
  assert.deepEqual([...asked(), document.activeElement?.textContent, $("#overlay .btn.danger")?.textContent],
    ["Close a.txt?", "The file has unsaved changes. Closing it throws them away.", "Cancel", "Close without saving"]);
  press("Cancel");
  assert.equal(await closing, false);
  assert.deepEqual([state.views["/p"].tabs, tab.model.getValue(), tab.dirty, disposed], [[tab], "!text\n", true, 0]);

  closing = closeTab(tab.id);
  await flush();
  press("Close without saving");
  assert.equal(await closing, true);
  assert.deepEqual([state.views["/p"].tabs, disposed, writes], [[], 1, []]);

  // A clean tab has nothing to lose: it goes without a question.
  const clean = openTab("/p", "/p/clean.txt", "x");
  clean.model.dispose = () => {};
  assert.equal(await closeTab(clean.id), true);
  assert.deepEqual([state.views["/p"].tabs, asked()], [[], [null, null]]);
});

test("a recheck reads only paths at or above an open file", async () => {
  openTab("/p", "/p/foobar/x.txt", "x");
  const recheck = recheckFiles(["/p/foo", "/p/foo/y.txt", "/p/foobar/x.txt"]);
  await settle();
  assert.deepEqual(reads.map((r) => r.path), ["/p/foobar/x.txt"]);
  reads.shift().answer("x");
  await settle();
  reads.shift().answer("x");
  await recheck;
  assert.deepEqual(reads, []);
});

test("closing the last tab shows the welcome block and says so on the bus, where no \"tab\" comes", async () => {
  const tab = openTab("/p", "/p/last.txt", "x");
  tab.model.dispose = () => {};
  const heard = [];
  const stops = ["tab", "no-tab", "dirty"].map((name) => on(name, () => heard.push(name)));
  try {
    assert.equal(await closeTab(tab.id, { force: true }), true);
  } finally {
    stops.forEach((stop) => stop());
  }
  assert.deepEqual(heard, ["no-tab", "dirty"]);
  assert.equal(document.getElementById("welcome").hidden, false);
});

test("each language service gets its worker file, named after its label; a worker that fails says so twice", async (t) => {
  const workers = [];
  globalThis.Worker = class extends window.EventTarget {
    constructor(url, options) {
      super();
      workers.push(this);
      Object.assign(this, { url, name: options.name });
    }
  };
  // A loader that never answers: the worker factory is installed before the library loads.
  globalThis.require = Object.assign(() => {}, { config: () => {} });
  initEditor();
  const pages = globalThis.MonacoEnvironment;
  // The library, as it loads, sets a factory of its own; the page's is back once it has loaded.
  const stop = new Error("no editors here");
  globalThis.require = Object.assign((_modules, loaded) => {
    globalThis.MonacoEnvironment = { getWorker: () => assert.fail("the library's own factory") };
    globalThis.monaco = { editor: { defineTheme: () => { throw stop; } } };
    loaded();
  }, { config: () => {} });
  await assert.rejects(initEditor(), stop);
  assert.equal(globalThis.MonacoEnvironment.getWorker.toString(), pages.getWorker.toString());
  const labels = ["json", "css", "scss", "less", "html", "handlebars", "razor", "typescript", "javascript", "yaml", "constructor"];
  for (const label of labels) globalThis.MonacoEnvironment.getWorker("id", label);
  assert.deepEqual(workers.map((w) => [w.name, w.url.replace("vendor/monaco/workers/", "")]), [
    ["json", "json.worker.js"], ["css", "css.worker.js"], ["scss", "css.worker.js"], ["less", "css.worker.js"],
    ["html", "html.worker.js"], ["handlebars", "html.worker.js"], ["razor", "html.worker.js"],
    ["typescript", "ts.worker.js"], ["javascript", "ts.worker.js"], ["yaml", "editor.worker.js"], ["constructor", "editor.worker.js"],
  ]);
  const logged = t.mock.method(console, "error", () => {});
  const failure = new window.Event("error");
  failure.message = "NetworkError";
  workers[0].dispatchEvent(failure);
  const text = "The editor's json worker failed to load (vendor/monaco/workers/json.worker.js). "
    + "Diffs and language features will not work. Rebuild after running scripts/vendor.sh.";
  assert.deepEqual(logged.mock.calls.map((c) => c.arguments), [[text, "NetworkError"]]);
  assert.equal(document.querySelector("#toasts .toast.error").textContent, text);
});
