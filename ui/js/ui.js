// Small helpers every page module builds with: elements, paths, errors, toasts, the one modal,
// the context menu and a Markdown renderer whose output is safe to insert as HTML.

export const $ = (selector, root = document) => root.querySelector(selector);
export const $$ = (selector, root = document) => Array.from(root.querySelectorAll(selector));

export function el(tag, attrs = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = String(value);
    // Only ever the page's own markup: icons, escaped highlights, rendered Markdown.
    else if (key === "html") node.innerHTML = String(value);
    else if (key.startsWith("on") && typeof value === "function") node.addEventListener(key.slice(2), value);
    else if (key === "dataset") Object.entries(value).forEach(([k, v]) => { node.dataset[k] = v; });
    else if (value === true) node.setAttribute(key, "");
    else node.setAttribute(key, String(value));
  }
  for (const child of [].concat(children ?? [])) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

const HTML_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

// Paths always use "/" separators on the page.

const trimSlashes = (path) => path.replace(/\/+$/, "");

export function basename(path) {
  const trimmed = trimSlashes(path);
  return trimmed.slice(trimmed.lastIndexOf("/") + 1) || path;
}

export function dirname(path) {
  const trimmed = trimSlashes(path);
  const slash = trimmed.lastIndexOf("/");
  return slash <= 0 ? "/" : trimmed.slice(0, slash);
}

export function joinPath(dir, name) {
  return dir.endsWith("/") ? dir + name : `${dir}/${name}`;
}

export function relPath(root, path) {
  const prefix = root.endsWith("/") ? root : `${root}/`;
  return path.startsWith(prefix) && path.length > prefix.length ? path.slice(prefix.length) : path;
}

export function extname(path) {
  const name = basename(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

// The path itself or anything inside it: "/a/foo" holds "/a/foo/x" but not "/a/foobar".
export function isAtOrBelow(path, base) {
  return path === base || path.startsWith(base.endsWith("/") ? base : `${base}/`);
}

// The first `count` characters (code points): a cut never splits a surrogate pair, which the
// native JSON reader would refuse.
export function firstChars(text, count) {
  let end = 0;
  for (let n = 0; n < count && end < text.length; n++) end += text.codePointAt(end) > 0xffff ? 2 : 1;
  return text.slice(0, end);
}

// What a terminal title keeps of a text: it cannot hold control characters.
export const withoutControls = (text) => String(text).replace(/\p{Cc}/gu, "");

export const delay = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

export function debounce(fn, ms) {
  let timer = null;
  return (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), ms);
  };
}

// The gateway key must never reach a toast or the log, even inside an object shown as JSON.
const hideSecrets = (key, value) => (key === "openrouter_api_key" && value ? "[hidden]" : value);

export function formatError(err) {
  if (!err) return "Unknown error";
  if (typeof err === "string") return err;
  if (typeof err.message === "string" && err.message) return err.message;
  try {
    const json = JSON.stringify(err, hideSecrets);
    if (json !== undefined) return json;
  } catch {
    // not writable as JSON: fall back to the plain text form
  }
  return String(err);
}

// Toasts

const ERROR_TOAST_MS = 7000;

export function toast(message, kind = "info", ms = 4200) {
  const node = el("div", { class: `toast ${kind}`, text: message });
  const remove = () => node.remove();
  node.addEventListener("click", remove);
  setTimeout(remove, kind === "error" ? Math.max(ms, ERROR_TOAST_MS) : ms);
  $("#toasts").append(node);
  return node;
}

// The one modal dialog

const nextTurn = (fn) => setTimeout(fn, 0);

export function isModalOpen() {
  const overlay = $("#overlay");
  return !!overlay && !overlay.hidden && overlay.childElementCount > 0;
}

export function showModal({ title, body, footer, wide, onClose, className = "" } = {}) {
  // Where the keys went before the dialog: they go there again once it closes.
  const focusedBefore = document.activeElement;
  const overlay = $("#overlay");
  overlay.hidden = false;
  overlay.replaceChildren();

  const modal = el("div", { class: ["modal", wide ? "wide" : "", className].filter(Boolean).join(" ") });
  const bodyEl = el("div", { class: "modal-body" });
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  let closed = false;

  const onKey = (e) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    e.stopPropagation();
    close(null);
  };
  const onOverlayDown = (e) => { if (e.target === overlay) close(null); };

  function close(value) {
    if (closed) return;
    closed = true;
    document.removeEventListener("keydown", onKey, true);
    overlay.removeEventListener("mousedown", onOverlayDown);
    // A dialog shown after this one keeps the overlay, and the focus.
    if (modal.parentNode === overlay) {
      const focusHere = document.activeElement === document.body || modal.contains(document.activeElement);
      overlay.hidden = true;
      overlay.replaceChildren();
      if (focusHere && focusedBefore?.isConnected) focusedBefore.focus({ preventScroll: true });
    }
    if (onClose) onClose(value);
    resolve(value);
  }

  if (title !== undefined && title !== null) {
    modal.append(el("div", { class: "modal-header" }, [
      el("span", { class: "modal-title", text: title }),
      el("button", { class: "icon-btn", type: "button", text: "×", onclick: () => close(null) }),
    ]));
  }
  modal.append(bodyEl);
  if (typeof body === "function") body(bodyEl);
  else if (body !== undefined && body !== null) bodyEl.append(body);
  if (footer) modal.append(el("div", { class: "modal-footer" }, footer));

  overlay.append(modal);
  document.addEventListener("keydown", onKey, true);
  overlay.addEventListener("mousedown", onOverlayDown);
  return { close, modal, body: bodyEl, promise };
}

function focusSoon(node) {
  nextTurn(() => node.focus());
}

export function confirmDialog(title, text, { ok = "OK", danger = false, cancel = "Cancel" } = {}) {
  let handle;
  const okBtn = el("button", { class: danger ? "btn danger" : "btn primary", type: "button", text: ok, onclick: () => handle.close(true) });
  const cancelBtn = el("button", { class: "btn", type: "button", text: cancel, onclick: () => handle.close(false) });
  handle = showModal({ title, body: el("p", { text }), footer: [cancelBtn, okBtn] });
  // A dangerous answer takes a deliberate click or Tab: a key typed on into the dialog keeps the work.
  focusSoon(danger ? cancelBtn : okBtn);
  return handle.promise.then((value) => value === true);
}

export function choiceDialog(title, text, choices) {
  let handle;
  const buttons = choices.map((choice) => el("button", {
    class: choice.danger ? "btn danger" : choice.primary ? "btn primary" : "btn",
    type: "button",
    text: choice.label,
    onclick: () => handle.close(choice.value),
  }));
  handle = showModal({ title, body: el("p", { text }), footer: buttons });
  const focused = choices.findIndex((choice) => choice.primary);
  const target = buttons[focused >= 0 ? focused : buttons.length - 1];
  if (target) focusSoon(target);
  return handle.promise.then((value) => (value === undefined ? null : value));
}

export function promptDialog(title, { label = "", value = "", placeholder = "", hint = "", ok = "OK" } = {}) {
  let handle;
  const input = el("input", { class: "input", type: "text", value, placeholder, spellcheck: "false", autocomplete: "off" });
  input.value = value;
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      handle.close(input.value);
    }
  });
  const field = el("div", { class: "field" }, [
    label ? el("label", { text: label }) : null,
    input,
    hint ? el("div", { class: "hint", text: hint }) : null,
  ]);
  handle = showModal({
    title,
    body: field,
    footer: [
      el("button", { class: "btn", type: "button", text: "Cancel", onclick: () => handle.close(null) }),
      el("button", { class: "btn primary", type: "button", text: ok, onclick: () => handle.close(input.value) }),
    ],
  });
  nextTurn(() => {
    input.focus();
    const dot = value.lastIndexOf(".");
    if (dot > 0) input.setSelectionRange(0, dot);
    else input.select();
  });
  return handle.promise;
}

// The context menu

let disarmMenu = () => {};

function hideMenu() {
  disarmMenu();
  disarmMenu = () => {};
  const menu = $("#context-menu");
  if (menu) menu.hidden = true;
}

export function contextMenu(x, y, items) {
  hideMenu();
  const menu = $("#context-menu");
  menu.replaceChildren();
  for (const item of items) {
    if (!item) continue;
    if (item.separator) {
      menu.append(el("div", { class: "menu-sep" }));
      continue;
    }
    menu.append(el("button", {
      class: item.danger ? "menu-item danger" : "menu-item",
      type: "button",
      disabled: !!item.disabled,
      onclick: () => {
        hideMenu();
        if (item.action) item.action();
      },
    }, [
      el("span", { class: "menu-label", text: item.label }),
      item.key ? el("span", { class: "menu-key", text: item.key }) : null,
    ]));
  }
  menu.hidden = false;
  menu.style.left = "0px";
  menu.style.top = "0px";
  const { width, height } = menu.getBoundingClientRect();
  menu.style.left = `${Math.min(x, window.innerWidth - width - 8)}px`;
  menu.style.top = `${Math.min(y, window.innerHeight - height - 8)}px`;

  let armed = true;
  const onDown = (e) => { if (!menu.contains(e.target)) hideMenu(); };
  const onKey = (e) => { if (e.key === "Escape") hideMenu(); };
  const timer = setTimeout(() => {
    if (!armed) return;
    document.addEventListener("mousedown", onDown, true);
    document.addEventListener("keydown", onKey, true);
    window.addEventListener("blur", hideMenu);
  }, 0);
  disarmMenu = () => {
    armed = false;
    clearTimeout(timer);
    document.removeEventListener("mousedown", onDown, true);
    document.removeEventListener("keydown", onKey, true);
    window.removeEventListener("blur", hideMenu);
  };
}

// Markdown: everything is escaped first; the only markup is the renderer's own.

const FENCE = /^\s*```/;
const FENCE_OPEN = /^\s*```\s*([A-Za-z0-9_+-]*)/;
const HEADING = /^(#{1,6})[ \t]+(.*)$/;
const LIST_ITEM = /^\s*([-*+]|\d+[.)])[ \t]+(.*)$/;
const CONTINUATION = /^\s{2,}\S/;

const CODE_SPAN = /`([^`]+)`/g;
// An address ends before white space, a closing parenthesis or a code span.
const LINK = /\[([^\]]+)\]\((https?:\/\/[^)\s<]+)\)/g;
const HELD = /<(\d+)>/g;

function strongAndEmphasis(text) {
  return text
    .replace(/\*\*([^*]+)\*\*/g, "<strong>$1</strong>")
    .replace(/(^|[^A-Za-z0-9_])\*([^*\n]+)\*(?=[^A-Za-z0-9_]|$)/g, "$1<em>$2</em>")
    .replace(/(^|[^A-Za-z0-9_])_([^_\n]+)_(?=[^A-Za-z0-9_]|$)/g, "$1<em>$2</em>");
}

// Code spans, then links, are set aside as they are found: a span keeps its text as written, a
// link's label is marked up on its own, and no later rule reaches into an address or pairs a mark
// inside either with one outside it. What is set aside waits as "<N>", which escaped text cannot hold.
function inline(text) {
  const held = [];
  const hold = (html) => `<${held.push(html) - 1}>`;
  const spansHeld = escapeHtml(text).replace(CODE_SPAN, (_, code) => hold(`<code>${code}</code>`));
  const marked = strongAndEmphasis(spansHeld.replace(LINK, (_, label, href) =>
    hold(`<a href="${href}" data-external>${strongAndEmphasis(label)}</a>`)));
  const unhold = (html) => html.replace(HELD, (_, n) => unhold(held[n]));
  return unhold(marked).replace(/\n/g, "<br>");
}

function codeBlock(lang, lines) {
  return `<pre data-lang="${escapeHtml(lang)}"><code>${escapeHtml(lines.join("\n"))}</code></pre>`
    + '<span class="code-actions"><button type="button" data-act="copy">Copy</button>'
    + '<button type="button" data-act="insert">Insert</button></span>';
}

export function renderMarkdown(text) {
  const lines = String(text ?? "").split("\n");
  const out = [];
  let paragraph = null;
  let list = null;

  const closeParagraph = () => {
    if (paragraph) out.push(`<p>${inline(paragraph.join("\n"))}</p>`);
    paragraph = null;
  };
  const closeList = () => {
    if (list) out.push(`<${list.tag}>${list.items.map((item) => `<li>${inline(item)}</li>`).join("")}</${list.tag}>`);
    list = null;
  };

  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (FENCE.test(line)) {
      closeParagraph();
      closeList();
      const lang = FENCE_OPEN.exec(line)[1];
      const code = [];
      for (i++; i < lines.length && !FENCE.test(lines[i]); i++) code.push(lines[i]);
      out.push(codeBlock(lang, code));
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      closeParagraph();
      closeList();
      const level = Math.min(heading[1].length, 3);
      out.push(`<h${level}>${inline(heading[2])}</h${level}>`);
      continue;
    }
    const item = LIST_ITEM.exec(line);
    if (item) {
      closeParagraph();
      const tag = /\d/.test(item[1]) ? "ol" : "ul";
      if (list && list.tag !== tag) closeList();
      if (!list) list = { tag, items: [] };
      list.items.push(item[2]);
      continue;
    }
    if (!line.trim()) {
      closeParagraph();
      closeList();
      continue;
    }
    if (list && CONTINUATION.test(line)) {
      list.items[list.items.length - 1] += ` ${line.trim()}`;
      continue;
    }
    closeList();
    (paragraph ??= []).push(line);
  }
  closeParagraph();
  closeList();
  return out.join("");
}
