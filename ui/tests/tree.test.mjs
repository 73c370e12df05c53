// The file tree against a fake native bridge over a small folder table: the listing cache, the
// menus, the create, rename and trash dialogs, the git decorations and the project list's rows.
import { test, describe, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as nextTimer } from "node:timers/promises";
import { pageWindow } from "./support/dom.mjs";

const window = pageWindow(`
  <h2 id="files-title"></h2><button id="btn-new-file"></button><button id="btn-new-folder"></button>
  <button id="btn-refresh-files"></button><div id="file-tree"></div>
  <div id="projects-list"></div><p id="projects-empty"></p>
  <div id="editor-tabs"></div><div id="editor"></div><div id="diff-editor" hidden></div><div id="welcome"></div>
  <span id="status-cursor"></span><span id="status-language"></span>
  <div id="overlay" hidden></div><div id="context-menu" hidden></div><div id="toasts"></div>`);

const ROOT = "/w/proj";
const entry = (path, isDir) => ({ name: path.slice(path.lastIndexOf("/") + 1), path, is_dir: isDir, is_symlink: false, size: 0 });
let folders;
const calls = [];
globalThis.__LUMRA__ = {
  invoke(cmd, args) {
    calls.push([cmd, args.path ?? args.from ?? args.root]);
    if (cmd === "fs_list") {
      const listing = folders[args.path];
      return listing ? Promise.resolve(listing) : Promise.reject(`${args.path}: Permission denied (os error 13)`);
    }
    if (cmd === "fs_read") return Promise.resolve({ content: "", binary: true, size: 3 });
    return Promise.resolve(null);
  },
  listen: () => Promise.resolve(() => {}),
};

const { state, view, on } = await import("../js/state.js");
const explorer = await import("../js/explorer.js");
const { initExplorer, renderTree, refreshTree, invalidate, setGitDecorations, renderProjects } = explorer;
initExplorer();

const settle = async () => { for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r)); };
const $ = (css, root = document) => root.querySelector(css);
const rowOf = (path) => [...document.querySelectorAll("#file-tree .tree-row")].find((r) => r.dataset.path === path);
const lists = () => calls.filter(([cmd]) => cmd === "fs_list").map(([, path]) => path);
const menuLabels = () => [...document.querySelectorAll("#context-menu > *")].map((n) => n.textContent || "—");
const rightClick = (target) => target.dispatchEvent(new window.MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 5, clientY: 5 }));
const chooseMenu = (label) => [...document.querySelectorAll("#context-menu button")].find((b) => b.textContent === label).click();
async function answerPrompt(text) {
  await settle();
  const input = $("#overlay input");
  const label = $("#overlay label")?.textContent ?? null;
  const asked = { title: $("#overlay .modal-title").textContent, label, placeholder: input.placeholder };
  input.value = text;
  input.dispatchEvent(new window.KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  return asked;
}

const tab = (id, path, { dirty = false, model = {} } = {}) => ({
  id, kind: "file", path, title: path.slice(path.lastIndexOf("/") + 1), model, viewState: null, savedVersion: 1, dirty, external: false, disk: "",
});

beforeEach(async () => {
  folders = {
    [ROOT]: [entry(`${ROOT}/src`, true), entry(`${ROOT}/foo`, true), entry(`${ROOT}/foobar`, true), entry(`${ROOT}/README.md`, false)],
    [`${ROOT}/src`]: [entry(`${ROOT}/src/lib`, true), entry(`${ROOT}/src/main.js`, false)],
    [`${ROOT}/src/lib`]: [entry(`${ROOT}/src/lib/util.rs`, false)],
    [`${ROOT}/foo`]: [entry(`${ROOT}/foo/a.txt`, false)],
    [`${ROOT}/foobar`]: [],
  };
  state.settings = { projects: [{ path: ROOT, name: "Stored name" }] };
  state.project = ROOT;
  delete state.views[ROOT];
  setGitDecorations(null);
  await refreshTree();
  calls.length = 0;
  document.querySelector("#toasts").replaceChildren();
});

describe("listing and drawing", () => {
  test("without a project the title is Explorer and the tree says how to start", async () => {
    state.project = null;
    await renderTree();
    assert.equal($("#files-title").textContent, "Explorer");
    assert.equal($("#file-tree").textContent, "Open a project to browse its files.");
  });

  test("rows carry the path, the folder flag, the indent, the arrow and the icon colour", async () => {
    view().expanded.add(`${ROOT}/src`);
    await renderTree();
    assert.equal($("#files-title").textContent, "Stored name");
    const src = rowOf(`${ROOT}/src`);
    assert.equal(src.className, "tree-row open");
    assert.equal(src.dataset.dir, "1");
    assert.equal($(".tree-arrow", src).textContent, "▶");
    const main = rowOf(`${ROOT}/src/main.js`);
    assert.equal(main.style.paddingLeft, "20px");
    assert.equal(main.title, `${ROOT}/src/main.js`);
    assert.equal($(".tree-icon path", main).getAttribute("stroke"), "#e5c35a");
    assert.equal($(".tree-icon path", rowOf(`${ROOT}/README.md`)).getAttribute("stroke"), "#9ab0c8");
    assert.equal(main.parentElement.dataset.parent, `${ROOT}/src`);
  });

  test("expanding, collapsing and expanding again lists the folder once", async () => {
    for (let i = 0; i < 3; i++) {
      rowOf(`${ROOT}/src`).click();
      await settle();
    }
    assert.deepEqual(lists(), [`${ROOT}/src`]);
    assert.ok(rowOf(`${ROOT}/src/main.js`));
  });

  test("invalidating a file relists only its folder; the folder above keeps its listing", async () => {
    view().expanded = new Set([`${ROOT}/src`, `${ROOT}/src/lib`]);
    await renderTree();
    calls.length = 0;
    invalidate([`${ROOT}/src/lib/util.rs`]);
    await renderTree();
    assert.deepEqual(lists(), [`${ROOT}/src/lib`]);
  });

  test("a failing listing toasts once per render, draws the folder empty and is not cached", async () => {
    folders[`${ROOT}/locked`] = undefined;
    folders[ROOT].push(entry(`${ROOT}/locked`, true));
    await refreshTree();
    view().expanded.add(`${ROOT}/locked`);
    calls.length = 0;
    await renderTree();
    await renderTree();
    assert.deepEqual(lists(), [`${ROOT}/locked`, `${ROOT}/locked`]);
    assert.deepEqual([...document.querySelectorAll("#toasts .toast.error")].map((t) => t.textContent),
      Array(2).fill(`${ROOT}/locked: Permission denied (os error 13)`));
    assert.equal($(".tree-children", $("#file-tree")).childElementCount, 0);
  });

  test("a render keeps the project's rows until the new listing is drawn; another project's rows go at once", async () => {
    const held = [];
    const invoke = globalThis.__LUMRA__.invoke;
    globalThis.__LUMRA__.invoke = (cmd, args) =>
      cmd === "fs_list" ? new Promise((resolve) => held.push(() => resolve(invoke(cmd, args)))) : invoke(cmd, args);
    try {
      invalidate([`${ROOT}/README.md`]);
      const again = renderTree();
      await settle();
      assert.ok(rowOf(`${ROOT}/README.md`), "the rows blinked out while the folder was listed");
      held.shift()();
      await again;
      assert.ok(rowOf(`${ROOT}/README.md`));

      folders["/w/other"] = [entry("/w/other/x.txt", false)];
      state.project = "/w/other";
      const other = renderTree();
      await settle();
      assert.equal(rowOf(`${ROOT}/README.md`), undefined, "the last project's rows could still be clicked");
      held.shift()();
      await other;
      assert.ok(rowOf("/w/other/x.txt"));
    } finally {
      globalThis.__LUMRA__.invoke = invoke;
    }
  });

  test("the Refresh button lists everything again", async () => {
    $("#btn-refresh-files").click();
    await settle();
    assert.deepEqual(lists(), [ROOT]);
  });
});

describe("the context menu", () => {
  test("on a row it offers every entry; on empty space none of the three that need an entry", () => {
    rightClick($(".tree-name", rowOf(`${ROOT}/README.md`)));
    assert.deepEqual(menuLabels(), ["New file", "New folder", "—", "Rename", "Move to Trash", "—",
      "Reveal in Finder", "Copy path", "Copy relative path", "—", "Refresh"]);
    assert.equal(view().selected, `${ROOT}/README.md`);
    rightClick($("#file-tree"));
    assert.deepEqual(menuLabels(), ["New file", "New folder", "—", "Reveal in Finder", "Copy path", "Copy relative path", "—", "Refresh"]);
  });

  test("copies the absolute and the relative path", async () => {
    const copied = [];
    Object.defineProperty(globalThis.navigator, "clipboard", { value: { writeText: async (t) => { copied.push(t); } }, configurable: true });
    for (const label of ["Copy path", "Copy relative path"]) {
      rightClick(rowOf(`${ROOT}/src`));
      chooseMenu(label);
    }
    rightClick($("#file-tree"));
    chooseMenu("Copy relative path");
    assert.deepEqual(copied, [`${ROOT}/src`, "src", ROOT]);
  });
});

describe("dialogs", () => {
  test("a new file at the root names the project folder, creates, opens and selects it", async () => {
    $("#btn-new-file").click();
    const asked = await answerPrompt("  notes.txt ");
    assert.deepEqual(asked, { title: "New file", label: "Inside proj", placeholder: "file.ext" });
    folders[ROOT].push(entry(`${ROOT}/notes.txt`, false));
    await settle();
    assert.deepEqual(calls, [["fs_create", `${ROOT}/notes.txt`], ["fs_list", ROOT], ["fs_read", `${ROOT}/notes.txt`]]);
    assert.equal(view().selected, `${ROOT}/notes.txt`);
  });

  test("a nested name below a subfolder relists that folder, so its new first segment shows", async () => {
    await renderTree();
    rowOf(`${ROOT}/src`).click();
    await settle();
    rightClick(rowOf(`${ROOT}/src/main.js`));
    chooseMenu("New folder");
    calls.length = 0;
    folders[`${ROOT}/src`].unshift(entry(`${ROOT}/src/a`, true));
    const asked = await answerPrompt("a/b");
    assert.deepEqual(asked, { title: "New folder", label: "Inside src", placeholder: "folder-name" });
    await settle();
    assert.deepEqual(calls.slice(0, 1), [["fs_create", `${ROOT}/src/a/b`]]);
    assert.ok(lists().includes(`${ROOT}/src`));
    assert.ok(rowOf(`${ROOT}/src/a`));
    assert.ok(!calls.some(([cmd]) => cmd === "fs_read"), "a folder is not opened");
  });

  test("a blank name or a cancelled dialog does nothing", async () => {
    $("#btn-new-folder").click();
    await answerPrompt("   ");
    $("#btn-new-file").click();
    await settle();
    document.dispatchEvent(new window.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await settle();
    assert.deepEqual(calls, []);
  });

  test("renaming a folder moves the tabs at or below it and no others, and announces it", async () => {
    const model = {};
    view().tabs = [tab(1, `${ROOT}/foo`, { model }), tab(2, `${ROOT}/foo/a.txt`, { model }), tab(3, `${ROOT}/foobar/b.txt`)];
    view(`/w/other`).tabs = [tab(4, `${ROOT}/foo/a.txt`)];
    const renamed = [];
    const off = on("fs-renamed", (d) => renamed.push(d));
    rightClick(rowOf(`${ROOT}/foo`));
    chooseMenu("Rename");
    const asked = await answerPrompt("baz");
    await settle();
    off();
    assert.equal(asked.title, "Rename");
    assert.deepEqual(calls[0], ["fs_rename", `${ROOT}/foo`]);
    assert.deepEqual(view().tabs.map((t) => [t.path, t.title]), [
      [`${ROOT}/baz`, "baz"], [`${ROOT}/baz/a.txt`, "a.txt"], [`${ROOT}/foobar/b.txt`, "b.txt"]]);
    assert.equal(view().tabs[1].model, model);
    assert.equal(view("/w/other").tabs[0].path, `${ROOT}/foo/a.txt`);
    assert.deepEqual(renamed, [{ from: `${ROOT}/foo`, to: `${ROOT}/baz` }]);
    assert.deepEqual([...document.querySelectorAll("#editor-tabs .tab-name")].map((n) => n.textContent), ["baz", "a.txt", "b.txt"]);
  });

  test("renaming to the same name calls nothing", async () => {
    rightClick(rowOf(`${ROOT}/README.md`));
    chooseMenu("Rename");
    // The dialog selects the name on the timer turn after it opens; a later timer runs after it.
    await settle();
    await nextTimer();
    const input = $("#overlay input");
    assert.equal([input.selectionStart, input.selectionEnd].join(), "0,6");
    await answerPrompt("README.md");
    await settle();
    assert.deepEqual(calls, []);
  });

  test("moving a folder to the trash asks first, then closes the clean tabs below it and keeps the rest", async () => {
    let disposed = 0;
    const model = { dispose: () => { disposed += 1; } };
    view().tabs = [tab(1, `${ROOT}/src/main.js`, { model }), tab(2, `${ROOT}/src/lib/util.rs`, { dirty: true, model }),
      tab(3, `${ROOT}/srcx/a.txt`, { model }), tab(4, `${ROOT}/src`, { model })];
    rightClick(rowOf(`${ROOT}/src`));
    chooseMenu("Move to Trash");
    await settle();
    assert.equal($("#overlay .modal-title").textContent, "Move src to the Trash?");
    assert.equal($("#overlay p").textContent, "You can put it back from the Trash in Finder.");
    const ok = $("#overlay .btn.danger");
    assert.equal(ok.textContent, "Move to Trash");
    ok.click();
    await settle();
    assert.deepEqual(calls.slice(0, 2), [["fs_delete", `${ROOT}/src`], ["fs_list", ROOT]]);
    assert.deepEqual(view().tabs.map((t) => t.id), [2, 3]);
    assert.equal(disposed, 2);
  });
});

describe("git decorations", () => {
  test("letters on files, dots on the folders above, updated in place and taken by later rows", async () => {
    view().expanded.add(`${ROOT}/src`);
    await renderTree();
    const status = {
      is_repo: true,
      root: ROOT,
      entries: [
        { path: "src/lib/util.rs", index: " ", worktree: "M", untracked: false, conflicted: false },
        { path: "README.md", index: "A", worktree: " ", untracked: false, conflicted: false },
        { path: "src/new.txt", index: "?", worktree: "?", untracked: true, conflicted: false },
        { path: "foo/a.txt", index: "U", worktree: "U", untracked: false, conflicted: true },
      ],
    };
    setGitDecorations(status);
    const mark = (path) => {
      const row = rowOf(path);
      const status = $(".tree-status", row);
      return [[...row.classList].filter((c) => c.startsWith("git-")).join(), status?.className ?? null, status?.textContent ?? null];
    };
    assert.deepEqual(mark(`${ROOT}/README.md`), ["git-A", "tree-status s-A", "A"]);
    assert.deepEqual(mark(`${ROOT}/src`), ["", "tree-status", "•"]);
    assert.deepEqual(mark(`${ROOT}/src/main.js`), ["", null, null]);
    assert.deepEqual(mark(`${ROOT}/foobar`), ["", null, null]);
    rowOf(`${ROOT}/src/lib`).click();
    await settle();
    assert.deepEqual(mark(`${ROOT}/src/lib/util.rs`), ["git-M", "tree-status s-M", "M"]);
    assert.deepEqual(mark(`${ROOT}/src/lib`), ["", "tree-status", "•"]);
    rowOf(`${ROOT}/foo`).click();
    await settle();
    assert.deepEqual(mark(`${ROOT}/foo/a.txt`), ["git-C", "tree-status s-C", "C"]);

    setGitDecorations({ ...status, entries: [{ path: "src/new.txt", index: "?", worktree: "?", untracked: true, conflicted: false }] });
    assert.deepEqual(mark(`${ROOT}/README.md`), ["", null, null]);
    assert.deepEqual(mark(`${ROOT}/src`), ["", "tree-status", "•"]);
    setGitDecorations({ is_repo: false, root: ROOT, entries: [], error: "not a repository" });
    assert.deepEqual(mark(`${ROOT}/src`), ["", null, null]);
  });
});

describe("the project list", () => {
  test("initials, the change badge and its tooltip", () => {
    const projects = ["my-app", "web", ".config", "one_two.three", "a"].map((name) => ({ path: `/p/${name}`, name: "" }));
    state.settings = { projects };
    const withChanges = (n) => ({ is_repo: true, root: "", entries: Array.from({ length: n }, () => ({})) });
    view("/p/my-app").git = withChanges(150);
    view("/p/web").git = withChanges(1);
    view("/p/.config").git = { is_repo: false, root: "/p/.config", entries: [], error: "x" };
    view("/p/one_two.three").git = withChanges(0);
    renderProjects(() => {}, () => {});
    const rows = [...document.querySelectorAll(".project-row")].map((row) => [
      $(".project-icon", row).textContent,
      $(".project-changes", row)?.textContent ?? null,
      $(".project-changes", row)?.title ?? null,
    ]);
    assert.deepEqual(rows, [
      ["MA", "99+", "150 changed files"], ["WE", "1", "1 changed file"], [".C", null, null], ["OT", null, null], ["A", null, null]]);
    assert.equal($("#projects-empty").hidden, true);
    assert.equal($(".project-path bdi", document.querySelector(".project-row")).textContent, "/p/my-app");
  });
});
