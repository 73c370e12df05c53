// The search panel against a fake native bridge and stand-in editor models: the drawn list, which run
// draws, the replace's question and toasts, and what happens to tabs typed into during a replace.
import { test, describe, mock, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { pageWindow } from "./support/dom.mjs";

const window = pageWindow(
  '<input id="search-input"><button id="search-case" aria-pressed="false"></button>'
  + '<button id="search-regex" aria-pressed="false"></button><input id="replace-input">'
  + '<div id="search-results"></div><div id="editor-tabs"></div><div id="overlay" hidden></div><div id="toasts"></div>',
);

// Every command is recorded; a handler per command answers it, anything else never answers (the
// boot's settings load among them, so the page shell never binds its chrome here).
const sent = [];
let answers = {};
globalThis.__LUMRA__ = {
  invoke(cmd, args) {
    sent.push({ cmd, args });
    const answer = answers[cmd];
    return answer ? Promise.resolve().then(() => answer(args)) : new Promise(() => {});
  },
  listen: () => Promise.resolve(() => {}),
};

// Toast lifetimes only pass when a test moves the clock.
mock.timers.enable({ apis: ["setTimeout"] });

const { runSearch, replaceInProject, count } = await import("../js/main.js");
const { state } = await import("../js/state.js");

const ROOT = "/work/proj";
const $ = (css) => document.querySelector(css);
const $$ = (css) => [...document.querySelectorAll(css)];
const flush = async () => { for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r)); };
const commands = (name) => sent.filter((c) => c.cmd === name).map((c) => c.args);
const toasts = () => $$("#toasts .toast").map((t) => [t.className.replace("toast ", ""), t.textContent]);
const question = () => $("#overlay .modal-body")?.textContent ?? null;
const answer = (label) => [...$$("#overlay button")].find((b) => b.textContent === label).click();

// A promise whose answer the test gives later.
function later() {
  let give;
  let fail;
  const promise = new Promise((resolve, reject) => { give = resolve; fail = reject; });
  return { promise, give, fail };
}

// Just what the panel and the editor's replace touch of a model; typing bumps the version.
function standInModel(text) {
  let value = text;
  let version = 1;
  const undo = [];
  return {
    getValue: () => value,
    getValueLength: () => value.length,
    getEOL: () => "\n",
    getAlternativeVersionId: () => version,
    getFullModelRange: () => null,
    pushStackElement() {},
    pushEditOperations(_selections, [edit]) { undo.push(value); value = edit.text; version += 1; },
    type(keys) { value += keys; version += 1; },
    undo() { value = undo.pop(); version -= 1; },
  };
}

let nextId = 1;
function tab(path, text, dirty) {
  return { id: nextId++, kind: "file", path: `${ROOT}/${path}`, title: path, model: standInModel(text), dirty };
}

function openProject(tabs = []) {
  state.project = ROOT;
  state.views[ROOT] = { path: ROOT, tabs, activeTab: null };
}

function hit(path, line, text = `line ${line}`) {
  return { path, line, text };
}

// The list as [class, text] rows: a header shows its name, a hit row its number and text.
function drawn() {
  return $$("#search-results > *").map((node) => {
    if (node.classList.contains("search-file")) return ["file", node.querySelector(".name").textContent];
    if (node.classList.contains("search-hit")) return ["hit", `${node.querySelector(".ln").textContent}|${node.querySelector(".tx").textContent}`];
    return [node.className, node.textContent];
  });
}

beforeEach(() => {
  sent.length = 0;
  answers = {};
  $("#search-input").value = "";
  $("#replace-input").value = "";
  $("#search-case").setAttribute("aria-pressed", "false");
  $("#search-regex").setAttribute("aria-pressed", "false");
  $("#search-results").replaceChildren();
  $("#overlay").hidden = true;
  $("#overlay").replaceChildren();
  $("#toasts").replaceChildren();
  openProject();
});

test("count groups the digits and picks the singular only for one", () => {
  const cases = [[0, "0 matches"], [1, "1 match"], [2, "2 matches"], [1234, "1,234 matches"], [1000000, "1,000,000 matches"]];
  for (const [n, want] of cases) assert.equal(count(n, "match", "matches"), want);
  assert.deepEqual([count(1, "file"), count(3, "file")], ["1 file", "3 files"]);
});

describe("searching", () => {
  test("sends the toggles and the project's dirty tabs, and draws one header per file before its rows", async () => {
    openProject([tab("src/a.js", "unsaved a", true), tab("b.txt", "clean", false), tab("deep/c.md", "unsaved c", true)]);
    state.views["/elsewhere"] = { path: "/elsewhere", tabs: [{ ...tab("x", "other project", true), path: "/elsewhere/x" }] };
    $("#search-regex").setAttribute("aria-pressed", "true");
    answers.fs_search = () => [hit("src/a.js", 3, "let a"), hit("src/a.js", 9), hit("b.txt", 1), hit("src/a.js", 12)];
    await runSearch("a");
    assert.deepEqual(commands("fs_search"), [{
      root: ROOT, query: "a", options: { case: false, regex: true }, unsaved: { "src/a.js": "unsaved a", "deep/c.md": "unsaved c" },
    }]);
    // A path that comes back after another file gets a header of its own again: the reply keeps a
    // file's hits together, so that never happens in practice, and the list shows what it was given.
    assert.deepEqual(drawn(), [
      ["file", "src/a.js"], ["hit", "3|let a"], ["hit", "9|line 9"],
      ["file", "b.txt"], ["hit", "1|line 1"],
      ["file", "src/a.js"], ["hit", "12|line 12"],
    ]);
    const header = $(".search-file");
    assert.equal(header.title, "src/a.js");
    const button = header.querySelector("button.replace-file");
    assert.deepEqual([button.textContent, button.title], ["Replace", "Replace the matches in src/a.js"]);
  });

  test("hit texts, paths and error texts go in as text, never as markup", async () => {
    answers.fs_search = () => [hit("<img src=x onerror=alert(1)>.txt", 1, "<b>bold</b> &amp;")];
    await runSearch("b");
    assert.deepEqual(drawn(), [["file", "<img src=x onerror=alert(1)>.txt"], ["hit", "1|<b>bold</b> &amp;"]]);
    assert.equal($$("#search-results img, #search-results b").length, 0);
    answers.fs_search = () => Promise.reject(new Error("regex parse error: <i>missing )</i>"));
    await runSearch("(");
    assert.deepEqual(drawn(), [["panel-hint", "regex parse error: <i>missing )</i>"]]);
    assert.equal($$("#search-results i").length, 0);
  });

  test("the limit hint ends a list of 500 hits or more and not one of 499; no hits say so", async () => {
    const cases = [[0, ["No results"]], [499, []], [500, ["Showing the first 500 matching lines. Replace all changes every match."]]];
    for (const [n, hints] of cases) {
      answers.fs_search = () => Array.from({ length: n }, (_, i) => hit(`f${Math.floor(i / 10)}`, i + 1));
      await runSearch("x");
      const rows = drawn();
      assert.equal(rows.filter(([kind]) => kind === "hit").length, n);
      assert.deepEqual(rows.filter(([kind]) => kind === "panel-hint").map(([, text]) => text), hints, `${n} hits`);
      if (hints.length && n) assert.equal(rows.at(-1)[0], "panel-hint");
    }
  });

  test("only the latest run draws: an older reply or failure that comes later is dropped", async () => {
    const first = later();
    const second = later();
    const third = later();
    const replies = [first, second, third];
    answers.fs_search = () => replies.shift().promise;
    const runs = [runSearch("a"), runSearch("ab"), runSearch("abc")];
    second.give([hit("second", 1)]);
    await runs[1];
    assert.deepEqual(drawn(), [], "a later run is still out");
    third.give([hit("third", 1)]);
    await runs[2];
    first.fail(new Error("late failure"));
    await runs[0];
    assert.deepEqual(drawn(), [["file", "third"], ["hit", "1|line 1"]]);
  });

  test("the previous results stay until the new ones are drawn; an empty query or no project empties the list at once", async () => {
    answers.fs_search = () => [hit("a", 1)];
    await runSearch("a");
    const pending = later();
    answers.fs_search = () => pending.promise;
    const run = runSearch("ab");
    await flush();
    assert.deepEqual(drawn(), [["file", "a"], ["hit", "1|line 1"]]);
    // The empty query also outdates the run still out.
    await runSearch("");
    assert.deepEqual(drawn(), []);
    pending.give([hit("b", 1)]);
    await run;
    assert.deepEqual(drawn(), []);

    answers.fs_search = () => [hit("a", 1)];
    await runSearch("a");
    state.project = null;
    sent.length = 0;
    await runSearch("a");
    assert.deepEqual([drawn(), sent], [[], []]);
  });

  test("the query defaults to the field; a row opens its file at the project path", async () => {
    $("#search-input").value = "needle";
    answers.fs_search = () => [hit("dir/f.txt", 7)];
    answers.fs_read = () => ({ content: "", binary: true, size: 1 });
    await runSearch();
    assert.equal(commands("fs_search")[0].query, "needle");
    $(".search-hit").click();
    await flush();
    assert.deepEqual(commands("fs_read"), [{ path: `${ROOT}/dir/f.txt` }]);
  });
});

describe("replacing", () => {
  function replaced(fields = {}) {
    return { files: [], replacements: 0, skipped: [], unsaved: {}, failed: [], ...fields };
  }

  // Answers the dry run with `dry` and the real run with `real`: a reply, or a function of the request.
  function replies(dry, real = dry) {
    answers.fs_replace = ({ request }) => {
      const reply = request.dryRun ? dry : real;
      return typeof reply === "function" ? reply(request) : reply;
    };
  }

  test("the question names the count, the place and the replacement, with its notes", async () => {
    const cases = [
      [null, "bar", replaced({ files: ["a", "b"], replacements: 3 }), "Replace 3 matches in 2 files with “bar”?"],
      ["src/one.c", "", replaced({ files: ["src/one.c"], replacements: 1 }), "Replace 1 match in src/one.c with nothing?"],
      [null, "x", replaced({ files: ["a"], replacements: 1234, unsaved: { a: "x" } }),
        "Replace 1,234 matches in 1 file with “x”? Files with unsaved changes are changed in the editor and stay unsaved."],
      [null, "x", replaced({ files: ["a"], replacements: 2, skipped: ["bin"] }),
        "Replace 2 matches in 1 file with “x”? 1 file that isn't UTF-8 text is left alone."],
      [null, "x", replaced({ files: ["a"], replacements: 2, unsaved: { a: "x" }, skipped: ["b1", "b2"] }),
        "Replace 2 matches in 1 file with “x”? Files with unsaved changes are changed in the editor and stay unsaved. 2 files that isn't UTF-8 text are left alone."],
    ];
    $("#search-input").value = "foo";
    for (const [only, replacement, dry, want] of cases) {
      sent.length = 0;
      $("#replace-input").value = replacement;
      replies(dry);
      const done = replaceInProject(only);
      await flush();
      assert.equal(question(), want);
      assert.equal($("#overlay .modal-title").textContent, "Replace");
      answer("Cancel");
      await done;
      // Declining stops after the dry run.
      assert.deepEqual(commands("fs_replace").map((c) => [c.request.only, c.request.dryRun]), [[only && [only], true]]);
    }
  });

  test("nothing to replace says so with the left-alone note and asks nothing", async () => {
    $("#search-input").value = "foo";
    const cases = [
      [[], "Nothing to replace."],
      [["a.bin"], "Nothing to replace. 1 file that isn't UTF-8 text is left alone."],
      [["a.bin", "b.bin"], "Nothing to replace. 2 files that isn't UTF-8 text are left alone."],
    ];
    for (const [skipped, want] of cases) {
      $("#toasts").replaceChildren();
      replies(replaced({ skipped }));
      await replaceInProject();
      assert.equal(question(), null);
      assert.deepEqual(toasts(), [["info", want]]);
    }
  });

  test("without a project or a query it only focuses the search field", async () => {
    for (const [project, query] of [[null, "foo"], [ROOT, ""]]) {
      state.project = project;
      $("#search-input").value = query;
      $("#replace-input").focus();
      await replaceInProject();
      assert.equal(document.activeElement, $("#search-input"));
    }
    assert.deepEqual(sent, []);
  });

  test("a confirmed replace changes dirty tabs in the editor, rechecks written files, lists failures and counts what changed", async () => {
    const dirty = tab("dirty.txt", "foo dirty", true);
    const clean = tab("clean.txt", "foo clean", false);
    openProject([dirty, clean]);
    $("#search-input").value = "foo";
    $("#replace-input").value = "bar";
    $("#search-case").setAttribute("aria-pressed", "true");
    replies(replaced({ files: ["dirty.txt", "clean.txt", "shut.txt", "ro.txt"], replacements: 5, unsaved: { "dirty.txt": "x" } }),
      (request) => replaced({
        files: ["dirty.txt", "clean.txt", "shut.txt"], replacements: 4,
        unsaved: { "dirty.txt": request.unsaved["dirty.txt"].replace("foo", "bar") }, failed: ["ro.txt: Permission denied (os error 13)"],
      }));
    answers.fs_read = ({ path }) => ({ content: path.endsWith("clean.txt") ? "bar clean" : "", binary: false, size: 9 });
    answers.fs_search = () => [];
    const done = replaceInProject();
    await flush();
    // Typed while the question is open: the real run takes the text afresh.
    dirty.model.type(" more");
    answer("Replace");
    await done;
    await flush();
    const [dry, real] = commands("fs_replace").map((c) => c.request);
    const request = { root: ROOT, query: "foo", replacement: "bar", options: { case: true, regex: false }, only: null };
    assert.deepEqual(dry, { ...request, unsaved: { "dirty.txt": "foo dirty" }, dryRun: true });
    assert.deepEqual(real, { ...request, unsaved: { "dirty.txt": "foo dirty more" }, dryRun: false });
    assert.equal(dirty.model.getValue(), "bar dirty more");
    assert.equal(dirty.dirty, true);
    // The result in the tab is kept at once, not when typing next pauses.
    const kept = commands("unsaved_keep").filter((c) => c.project === ROOT).map((c) => [c.path, c.text]);
    assert.deepEqual(kept, [[`${ROOT}/dirty.txt`, "bar dirty more"]]);
    dirty.model.undo();
    assert.equal(dirty.model.getValue(), "foo dirty more", "one undo takes the replace back");
    // Only the written files are rechecked, and of those only the open one is read.
    assert.deepEqual([...new Set(commands("fs_read").map((c) => c.path))], [`${ROOT}/clean.txt`]);
    assert.equal(clean.model.getValue(), "bar clean");
    assert.deepEqual(toasts(), [
      ["error", "Couldn't write ro.txt: Permission denied (os error 13)"],
      ["success", "Replaced 4 matches in 3 files."],
    ]);
    mock.timers.tick(8999);
    assert.equal(toasts().length, 1, "the success toast is gone, the failure list stays");
    mock.timers.tick(1);
    assert.equal(toasts().length, 0);
    assert.deepEqual(commands("fs_search").map((c) => c.query), ["foo"]);
  });

  test("a tab typed into or closed before the reply keeps its text and is named in a warning, and the count leaves it out", async () => {
    const cases = [
      ["typed", (t) => t.model.type("!"), "foo!"],
      ["closed", (t) => { state.views[ROOT].tabs = state.views[ROOT].tabs.filter((x) => x !== t); }, "foo"],
      // Typing and taking it back leaves the version the reply was made from: it goes in.
      ["typed and undone", (t) => { t.model.type("!"); t.model.undo(); }, "bar"],
    ];
    for (const [name, act, want] of cases) {
      $("#toasts").replaceChildren();
      const edited = tab("edited.txt", "foo", true);
      openProject([edited]);
      $("#search-input").value = "foo";
      $("#replace-input").value = "bar";
      const real = later();
      replies(replaced({ files: ["edited.txt", "disk.txt"], replacements: 2, unsaved: { "edited.txt": "bar" } }), () => real.promise);
      answers.fs_search = () => [];
      const done = replaceInProject();
      await flush();
      answer("Replace");
      await flush();
      act(edited);
      real.give(replaced({ files: ["edited.txt", "disk.txt"], replacements: 2, unsaved: { "edited.txt": "bar" } }));
      await done;
      assert.equal(edited.model.getValue(), want, name);
      const warned = want !== "bar";
      assert.deepEqual(toasts(), [
        ...(warned ? [["warning", "edited.txt was edited during the replace, so its matches were left alone."]] : []),
        ["success", `Replaced 2 matches in ${warned ? "1 file" : "2 files"}.`],
      ], name);
    }
  });

  test("a failed dry run or real run shows its error and changes nothing", async () => {
    const dirty = tab("d.txt", "foo", true);
    openProject([dirty]);
    $("#search-input").value = "(";
    answers.fs_replace = () => Promise.reject(new Error("missing ): ("));
    await replaceInProject();
    assert.equal(question(), null);
    assert.deepEqual(toasts(), [["error", "missing ): ("]]);

    $("#toasts").replaceChildren();
    replies(replaced({ files: ["d.txt"], replacements: 1, unsaved: { "d.txt": "bar" } }), () => Promise.reject(new Error("invalid args `request`")));
    const done = replaceInProject();
    await flush();
    answer("Replace");
    await done;
    assert.equal(dirty.model.getValue(), "foo");
    assert.deepEqual(toasts(), [["error", "invalid args `request`"]]);
    assert.deepEqual([commands("fs_read"), commands("fs_search")], [[], []]);
  });
});
