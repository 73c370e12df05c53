// The UI helpers in a DOM of their own: paths, errors, toasts, dialogs, the context menu, Markdown.
import { test, describe, mock, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { Window } from "happy-dom";

const window = new Window({ url: "http://localhost/", width: 1024, height: 768 });
Object.assign(globalThis, { window, document: window.document, Node: window.Node });
document.body.innerHTML = '<div id="overlay" hidden></div><div id="context-menu" hidden></div><div id="toasts"></div>';

const ui = await import("../js/ui.js");
const { $, el, basename, dirname, joinPath, relPath, extname, isAtOrBelow, formatError, toast, escapeHtml } = ui;

const nextTurn = () => new Promise((r) => setTimeout(r, 5));
const key = (name, target = document) =>
  target.dispatchEvent(new window.KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true }));
const overlay = () => $("#overlay");

beforeEach(() => {
  overlay().hidden = true;
  overlay().replaceChildren();
  $("#toasts").replaceChildren();
});

describe("paths", () => {
  test("base names, parents, joins, relative paths, extensions and what lies at or below a path", () => {
    const cases = [
      [basename("/a/b/"), "b"], [basename("/"), "/"], [basename("x"), "x"],
      [dirname("/a"), "/"], [dirname("a"), "/"], [dirname("/a/b/"), "/a"], [dirname("/a/b/c"), "/a/b"],
      [joinPath("/", "x"), "/x"], [joinPath("/a", "x"), "/a/x"], [joinPath("/a/", "x"), "/a/x"],
      [relPath("/p", "/p"), "/p"], [relPath("/p", "/px/y"), "/px/y"], [relPath("/p", "/p/a/b"), "a/b"],
      [extname("/a/Main.CPP"), "cpp"], [extname("/a/.env"), ""], [extname("/a/Makefile"), ""], [extname("/a.b/c"), ""],
      [isAtOrBelow("/a/foo", "/a/foo"), true], [isAtOrBelow("/a/foo/x", "/a/foo"), true],
      [isAtOrBelow("/a/foobar", "/a/foo"), false], [isAtOrBelow("/a", "/a/foo"), false], [isAtOrBelow("/x", "/"), true],
    ];
    for (const [got, want] of cases) assert.equal(got, want);
  });
});

describe("formatError", () => {
  test("gives a text for every kind of failure", () => {
    const circular = {};
    circular.self = circular;
    const cases = [
      [undefined, "Unknown error"], [null, "Unknown error"], ["", "Unknown error"], [0, "Unknown error"],
      ["/x: No such file or directory (os error 2)", "/x: No such file or directory (os error 2)"],
      [new Error("bad thing"), "bad thing"],
      [{ code: 3 }, '{"code":3}'],
      [circular, "[object Object]"],
    ];
    for (const [err, want] of cases) assert.equal(formatError(err), want);
  });

  test("never shows the gateway key of a settings record", () => {
    const text = formatError({ theme: "dark", openrouter_api_key: "sk-or-secret" });
    assert.ok(!text.includes("sk-or-secret"), text);
  });
});

describe("el and escapeHtml", () => {
  test("applies attributes in order and skips false, null and undefined", () => {
    let clicks = 0;
    const node = el("button", {
      class: "btn primary", text: "Go", disabled: true, hidden: false, title: null, tabindex: 0,
      dataset: { path: "/a" }, onclick: () => { clicks += 1; },
    }, ["!", null, false, 3]);
    assert.equal(node.className, "btn primary");
    assert.equal(node.getAttribute("disabled"), "");
    assert.equal(node.hasAttribute("hidden"), false);
    assert.equal(node.hasAttribute("title"), false);
    assert.equal(node.getAttribute("tabindex"), "0");
    assert.equal(node.dataset.path, "/a");
    assert.equal(node.textContent, "Go!3");
    node.click();
    assert.equal(clicks, 0, "a disabled button takes no click");
    el("button", { onclick: () => { clicks += 1; }, onauxclick: "not a function" }).click();
    assert.equal(clicks, 1);
    assert.equal(el("span", { text: "<b>x</b>" }).innerHTML, "&lt;b&gt;x&lt;/b&gt;");
    // The page's own markup: an icon becomes elements, not an attribute.
    const icon = el("span", { class: "branch-icon", html: '<svg viewBox="0 0 16 16"><path d="M4 2v12"></path></svg>' }, ["main"]);
    assert.equal(icon.hasAttribute("html"), false);
    assert.equal(icon.firstElementChild.tagName.toLowerCase(), "svg");
    assert.equal(icon.querySelector("path").getAttribute("d"), "M4 2v12");
    assert.equal(icon.textContent, "main");
    assert.equal(escapeHtml(`<a href="x">'&'</a>`), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  });
});

describe("toast", () => {
  test("keeps errors at least 7000 ms, others as asked; a click removes at once", () => {
    mock.timers.enable({ apis: ["setTimeout"] });
    try {
      const info = toast("saved", "info");
      const error = toast("failed", "error", 3000);
      const long = toast("many failed", "error", 9000);
      assert.equal(error.className, "toast error");
      assert.equal($("#toasts").childElementCount, 3);
      mock.timers.tick(4200);
      assert.equal(info.isConnected, false);
      assert.equal(error.isConnected, true);
      mock.timers.tick(2800);
      assert.equal(error.isConnected, false);
      assert.equal(long.isConnected, true);
      long.click();
      assert.equal(long.isConnected, false);
      const text = toast("a\n<b>b</b>");
      assert.equal(text.textContent, "a\n<b>b</b>");
      assert.equal(text.children.length, 0);
    } finally {
      mock.timers.reset();
    }
  });
});

describe("dialogs", () => {
  test("confirmDialog focuses its button, or cancel when it is dangerous, and resolves true only for it", async () => {
    const answer = ui.confirmDialog("Remove?", "Sure?", { ok: "Remove" });
    assert.equal(ui.isModalOpen(), true);
    await nextTurn();
    assert.equal(document.activeElement.textContent, "Remove");
    assert.equal(document.activeElement.className, "btn primary");
    document.activeElement.click();
    assert.equal(await answer, true);
    assert.equal(overlay().hidden, true);
    assert.equal(ui.isModalOpen(), false);

    const escaped = ui.confirmDialog("Remove?", "Sure?", { danger: true });
    assert.ok($(".btn.danger", overlay()));
    key("Escape");
    assert.equal(await escaped, false);

    // A dangerous confirm focuses its cancel button: the key that lands on it keeps the work.
    const dangerous = ui.confirmDialog("Close a.txt?", "Unsaved.", { ok: "Close without saving", danger: true, cancel: "Keep" });
    await nextTurn();
    assert.equal(document.activeElement.textContent, "Keep");
    assert.equal(document.activeElement.className, "btn");
    document.activeElement.click();
    assert.equal(await dangerous, false);
    const deliberate = ui.confirmDialog("Close a.txt?", "Unsaved.", { ok: "Close without saving", danger: true });
    $(".btn.danger", overlay()).click();
    assert.equal(await deliberate, true);

    const outside = ui.confirmDialog("Remove?", "Sure?");
    overlay().dispatchEvent(new window.MouseEvent("mousedown", { bubbles: true }));
    assert.equal(await outside, false);
  });

  test("choiceDialog focuses the primary choice and gives null for Escape and the close button", async () => {
    const choices = [
      { label: "Cancel", value: "cancel" },
      { label: "Remove without saving", value: "discard", danger: true },
      { label: "Save and remove", value: "save", primary: true },
    ];
    const pick = ui.choiceDialog("Remove app?", "2 files have unsaved changes.", choices);
    await nextTurn();
    assert.equal(document.activeElement.textContent, "Save and remove");
    const classes = [...overlay().querySelectorAll(".modal-footer button")].map((b) => b.className);
    assert.deepEqual(classes, ["btn", "btn danger", "btn primary"]);
    overlay().querySelectorAll(".modal-footer button")[1].click();
    assert.equal(await pick, "discard");

    const closed = ui.choiceDialog("t", "x", choices);
    $(".modal-header .icon-btn", overlay()).click();
    assert.equal(await closed, null);

    const noPrimary = ui.choiceDialog("t", "x", [{ label: "A", value: "a" }, { label: "B", value: undefined }]);
    await nextTurn();
    assert.equal(document.activeElement.textContent, "B");
    document.activeElement.click();
    assert.equal(await noPrimary, null);
  });

  test("promptDialog selects the name before its extension and resolves with the text as typed", async () => {
    const named = ui.promptDialog("Rename", { value: "notes.txt", ok: "Rename" });
    await nextTurn();
    const input = document.activeElement;
    assert.equal(input.tagName, "INPUT");
    assert.deepEqual([input.selectionStart, input.selectionEnd], [0, 5]);
    input.value = "  plans.md ";
    key("Enter", input);
    assert.equal(await named, "  plans.md ");

    const dotfile = ui.promptDialog("Rename", { value: ".env" });
    await nextTurn();
    assert.deepEqual([document.activeElement.selectionStart, document.activeElement.selectionEnd], [0, 4]);
    key("Escape");
    assert.equal(await dotfile, null);
  });

  test("a second dialog replaces the first on screen; Escape then closes both", async () => {
    const closes = [];
    const first = ui.showModal({ title: "one", onClose: (v) => closes.push(["one", v]) });
    const second = ui.showModal({ title: "two", onClose: (v) => closes.push(["two", v]) });
    assert.equal(overlay().childElementCount, 1);
    assert.equal($(".modal-title", overlay()).textContent, "two");
    key("Escape");
    assert.equal(await first.promise, null);
    assert.equal(await second.promise, null);
    assert.deepEqual(closes, [["one", null], ["two", null]]);
    second.close("again");
    assert.equal(closes.length, 2);
  });

  test("a question gives the focus back to where it was when it closes, unless it moved on meanwhile", async () => {
    const field = el("input", { id: "typing-here" });
    const other = el("input");
    document.body.append(field, other);
    const pick = () => ui.choiceDialog("Quit?", "x", [{ label: "Cancel", value: "cancel" }, { label: "Quit", value: "quit", primary: true }]);
    const cases = [
      ["Cancel", () => ui.confirmDialog("Remove?", "Sure?"), () => $(".modal-footer .btn", overlay()).click(), false],
      ["Escape", () => ui.confirmDialog("Remove?", "Sure?", { danger: true }), () => key("Escape"), false],
      ["the close button", () => ui.promptDialog("Rename", { value: "a.txt" }), () => $(".modal-header .icon-btn", overlay()).click(), null],
      ["a click outside", pick, () => overlay().dispatchEvent(new window.MouseEvent("mousedown", { bubbles: true })), null],
      ["a choice", pick, () => $(".btn.primary", overlay()).click(), "quit"],
    ];
    try {
      for (const [name, ask, answer, expected] of cases) {
        field.focus();
        const asked = ask();
        await nextTurn();
        assert.notEqual(document.activeElement, field, name);
        answer();
        assert.equal(await asked, expected, name);
        assert.equal(document.activeElement, field, name);
      }
      // A field that left the document, or a focus taken elsewhere while the question showed, stays as it is.
      field.focus();
      const gone = ui.confirmDialog("Remove?", "Sure?");
      field.remove();
      key("Escape");
      await gone;
      assert.notEqual(document.activeElement, field);
      document.body.append(field);
      field.focus();
      const moved = ui.confirmDialog("Remove?", "Sure?");
      await nextTurn();
      other.focus();
      key("Escape");
      await moved;
      assert.equal(document.activeElement, other);
    } finally {
      field.remove();
      other.remove();
    }
  });

  test("closing an earlier dialog leaves the one on show", async () => {
    const first = ui.showModal({ title: "one" });
    ui.showModal({ title: "two" });
    first.close("done");
    assert.equal(await first.promise, "done");
    assert.equal(ui.isModalOpen(), true);
    assert.equal($(".modal-title", overlay()).textContent, "two");
  });
});

describe("contextMenu", () => {
  const menu = () => $("#context-menu");
  const sized = () => { menu().getBoundingClientRect = () => ({ width: 200, height: 120, left: 0, top: 0, right: 200, bottom: 120 }); };

  test("stays 8 pixels inside the window and skips false items", () => {
    sized();
    ui.contextMenu(1020, 760, [{ label: "Open", key: "⌘O", action() {} }, false, null, { separator: true }, { label: "Remove", danger: true }]);
    assert.equal(menu().hidden, false);
    assert.equal(menu().style.left, `${1024 - 200 - 8}px`);
    assert.equal(menu().style.top, `${768 - 120 - 8}px`);
    assert.equal(menu().querySelectorAll(".menu-item").length, 2);
    assert.equal(menu().querySelectorAll(".menu-sep").length, 1);
    assert.equal($(".menu-key", menu()).textContent, "⌘O");
    ui.contextMenu(10, 20, [{ label: "Open" }]);
    assert.equal(menu().style.left, "10px");
    assert.equal(menu().style.top, "20px");
  });

  test("an entry hides the menu before its action; a disabled one does nothing", () => {
    sized();
    let hiddenDuringAction = null;
    let ran = 0;
    ui.contextMenu(5, 5, [
      { label: "Go", action: () => { hiddenDuringAction = menu().hidden; } },
      { label: "Off", disabled: true, action: () => { ran += 1; } },
    ]);
    menu().querySelectorAll(".menu-item")[1].click();
    assert.equal(ran, 0);
    menu().querySelectorAll(".menu-item")[0].click();
    assert.equal(hiddenDuringAction, true);
  });

  test("a press outside, Escape or the window losing focus closes it, but not the opening press", async () => {
    sized();
    for (const close of [
      () => document.body.dispatchEvent(new window.MouseEvent("mousedown", { bubbles: true })),
      () => key("Escape"),
      () => window.dispatchEvent(new window.Event("blur")),
    ]) {
      ui.contextMenu(5, 5, [{ label: "Go" }]);
      document.body.dispatchEvent(new window.MouseEvent("mousedown", { bubbles: true }));
      assert.equal(menu().hidden, false);
      await nextTurn();
      menu().firstChild.dispatchEvent(new window.MouseEvent("mousedown", { bubbles: true }));
      assert.equal(menu().hidden, false);
      close();
      assert.equal(menu().hidden, true);
    }
  });
});

describe("renderMarkdown", () => {
  const ALLOWED = new Set(["P", "BR", "H1", "H2", "H3", "UL", "OL", "LI", "PRE", "CODE", "SPAN", "BUTTON", "STRONG", "EM", "A"]);
  const ATTRS = new Set(["data-lang", "class", "type", "data-act", "href", "data-external"]);

  function parse(markdown) {
    const host = document.createElement("div");
    host.innerHTML = ui.renderMarkdown(markdown);
    for (const node of host.querySelectorAll("*")) {
      assert.ok(ALLOWED.has(node.tagName), `tag ${node.tagName} from ${JSON.stringify(markdown)}`);
      for (const { name, value } of node.attributes) {
        assert.ok(ATTRS.has(name), `attribute ${name} from ${JSON.stringify(markdown)}`);
        if (name === "href") assert.match(value, /^https?:\/\//);
      }
    }
    return host;
  }

  test("hostile input comes out as text, with only the renderer's tags and web links", () => {
    const hostile = [
      "<script>alert(1)</script>",
      "<img src=x onerror=alert(1)>",
      '[click](javascript:alert(1))',
      "[x](JAVASCRIPT:alert(1)) and [y](data:text/html,<b>)",
      '[x](https://ok.example/"onmouseover="alert(1))',
      '[x](https://ok.example/a) "><svg onload=alert(1)>',
      "```js\" onclick=\"alert(1)\n<script>x</script>",
      "```<img src=x onerror=alert(1)>\ncode",
      "- <b onclick=x>item</b>\n  <i>more</i>",
      "# <h1>title</h1>",
      "`<script>` **<i>b</i>** *<u>e</u>* _<s>u</s>_",
      "<a href=\"javascript:x\">a</a>",
    ];
    for (const input of hostile) {
      const host = parse(input);
      assert.equal(host.querySelector("script, img, svg, b, i, u, s, h1 h1"), null, input);
    }
    assert.equal(parse("<script>alert(1)</script>").textContent, "<script>alert(1)</script>");
    assert.equal(parse("[click](javascript:alert(1))").querySelector("a"), null);
    const link = parse("see [docs](https://example.org/a?b=1&c=2)").querySelector("a");
    assert.equal(link.getAttribute("href"), "https://example.org/a?b=1&c=2");
    assert.equal(link.hasAttribute("data-external"), true);
    assert.equal(link.textContent, "docs");
    assert.equal(parse("```js\" onclick=\"alert(1)\nx").querySelector("pre").getAttribute("data-lang"), "js");
  });

  test("blocks: fences, headings, lists, paragraphs", () => {
    const fence = parse("before\n```c++\nint a = 1 < 2;\n```\nafter");
    assert.equal(fence.querySelector("pre").dataset.lang, "c++");
    assert.equal(fence.querySelector("pre code").textContent, "int a = 1 < 2;");
    assert.deepEqual([...fence.querySelectorAll("[data-act]")].map((b) => [b.dataset.act, b.textContent]), [["copy", "Copy"], ["insert", "Insert"]]);
    assert.deepEqual([...fence.querySelectorAll("p")].map((p) => p.textContent), ["before", "after"]);

    const marked = parse("```md\nsee [x](https://h/) and **b** `c`\n```");
    assert.equal(marked.querySelector("pre code").innerHTML, "see [x](https://h/) and **b** `c`");

    const unclosed = parse("```\nline 1\n# not a heading\n- not a list");
    assert.equal(unclosed.querySelector("pre code").textContent, "line 1\n# not a heading\n- not a list");
    assert.equal(unclosed.querySelector("h1, ul"), null);

    assert.equal(parse("##### deep").querySelector("h3").textContent, "deep");
    assert.equal(parse("# top").querySelector("h1").textContent, "top");
    assert.equal(parse("####### seven").querySelector("h1, h2, h3"), null);
    assert.equal(parse("#nospace").querySelector("h1"), null);

    const lists = parse("1. one\n2) two\n   continued\n- bullet\n* star");
    assert.deepEqual([...lists.children].map((n) => n.tagName), ["OL", "UL"]);
    assert.deepEqual([...lists.querySelectorAll("ol li")].map((li) => li.textContent), ["one", "two continued"]);
    assert.equal(lists.querySelectorAll("ul li").length, 2);

    const para = parse("line one\nline two\n\nnext");
    assert.equal(para.querySelectorAll("p").length, 2);
    assert.equal(para.querySelector("p br") !== null, true);
  });

  test("inline: code, strong, emphasis only between word boundaries, links", () => {
    const html = ui.renderMarkdown("use `a*b*c` and **bold** and *em* and _u_ but snake_case_name and 2*3*4");
    assert.match(html, /<code>a\*b\*c<\/code>/);
    assert.match(html, /<strong>bold<\/strong>/);
    assert.match(html, /<em>em<\/em>/);
    assert.match(html, /<em>u<\/em>/);
    assert.match(html, /snake_case_name/);
    assert.match(html, /2\*3\*4/);
  });

  test("links keep the address as written; strong and emphasis act in their texts and around them, never across", () => {
    const cases = [
      // [markdown, the links' [href, inner HTML], the whole paragraph's inner HTML or null]
      ["[a **x](https://h/nest**)", [["https://h/nest**", "a **x"]], null],
      ["[x](https://h/_y_) and [z](https://h/*w*)", [["https://h/_y_", "x"], ["https://h/*w*", "z"]], null],
      ["[**b** and *e*](https://h/)", [["https://h/", "<strong>b</strong> and <em>e</em>"]], null],
      ["**see [docs](https://h/a**b) now**", [["https://h/a**b", "docs"]],
        '<strong>see <a href="https://h/a**b" data-external="">docs</a> now</strong>'],
      ["[a *b](https://h/) c*", [["https://h/", "a *b"]], '<a href="https://h/" data-external="">a *b</a> c*'],
      // A code span stays code: no link and no mark inside it; one in a link's label stays code there.
      ["`[a](https://h/)` and `**c**` and `_d_`", [], "<code>[a](https://h/)</code> and <code>**c**</code> and <code>_d_</code>"],
      ["[`a*b*`](https://h/)", [["https://h/", "<code>a*b*</code>"]], null],
      ["[a](https://h/`x`)", [], "[a](https://h/<code>x</code>)"],
      ["**a `b** c`", [], "**a <code>b** c</code>"],
      ["[q](https://h/?a=1&b=2)", [["https://h/?a=1&b=2", "q"]], null],
    ];
    for (const [markdown, links, whole] of cases) {
      const host = parse(markdown);
      assert.deepEqual([...host.querySelectorAll("a")].map((a) => [a.getAttribute("href"), a.innerHTML]), links, markdown);
      if (whole !== null) assert.equal(host.querySelector("p").innerHTML, whole, markdown);
    }
  });
});
