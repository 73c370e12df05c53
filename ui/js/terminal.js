// Terminal sessions in xterm.js widgets (the `Term` class, also used by the AI dock), and the
// terminal panel's shell tabs per project.
import { api, listen } from "./api.js";
import { state, on, view } from "./state.js";
import { $, el, toast, formatError, basename } from "./ui.js";

// Session id → its receiver: a Term, or anything with `write(bytes, parsed)` (and `onExit(code)`).
const sessions = new Map();
// A session's first output and even its exit can arrive before pty_spawn's reply names it. Its
// events wait here unacknowledged (so its reader pauses at its window) until its receiver attaches.
// Replies may come in any order, so what is no one's any more is told by the ids that ended.
const early = new Map();
const ended = new Set();
let panel = null;
let body = null;
let tabRow = null;

const ESC = "\x1b";
const KITTY_STACK_LIMIT = 32;
// Output handed to xterm.js but not yet parsed; the rest waits in the Term's own queue, far below
// the library's 50 MB at which it throws data away.
const WRITE_WINDOW = 1 << 20;

// ---- the terminal library ----

// The terminal library is read once the first terminal is made: parsing it at the page's start held
// the page's thread for some 25 ms before the boot's first step.
let library = null;

function terminalLibrary() {
  library ??= Promise.all([
    import("../vendor/xterm/xterm.mjs"),
    import("../vendor/xterm/addon-fit.mjs"),
    import("../vendor/xterm/addon-web-links.mjs"),
  ]).then(([{ Terminal }, { FitAddon }, { WebLinksAddon }]) => ({ Terminal, FitAddon, WebLinksAddon }), (err) => {
    library = null;
    const text = `The terminal library failed to load (${formatError(err)}). Rebuild after running scripts/vendor.sh.`;
    toast(text, "error");
    throw new Error(text);
  });
  return library;
}

// ---- keyboard protocols (pure: the state is any object with `kittyStack` and `modifyOtherKeys`) ----

const number = (value) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export function kittyTop(p) {
  return p.kittyStack.length ? p.kittyStack[p.kittyStack.length - 1] : 0;
}

// One kitty keyboard sequence CSI {prefix} … u; returns the reply to send, or null.
export function kittySequence(p, prefix, params) {
  const first = number(params[0]);
  if (prefix === "?") return `${ESC}[?${kittyTop(p)}u`;
  if (prefix === ">") {
    if (p.kittyStack.length >= KITTY_STACK_LIMIT) p.kittyStack.shift();
    p.kittyStack.push(first);
  } else if (prefix === "<") {
    p.kittyStack.splice(Math.max(0, p.kittyStack.length - Math.max(1, first)));
  } else if (prefix === "=") {
    const mode = number(params[1]) || 1;
    const top = kittyTop(p);
    const flags = mode === 2 ? top | first : mode === 3 ? top & ~first : first;
    if (p.kittyStack.length) p.kittyStack[p.kittyStack.length - 1] = flags;
    else p.kittyStack.push(flags);
  }
  return null;
}

// CSI > Pp ; Pv m: only Pp 4 (modifyOtherKeys) counts.
export function modifyOtherKeysSequence(p, params) {
  if (number(params[0]) === 4) p.modifyOtherKeys = params.length > 1 ? number(params[1]) : 0;
}

// What Enter with modifiers sends under the protocols in force, or null to leave the key to xterm.js.
export function enterSequence(p, event) {
  if (event.type !== "keydown" || event.key !== "Enter" || event.metaKey) return null;
  if (!event.shiftKey && !event.ctrlKey && !event.altKey) return null;
  const mod = 1 + (event.shiftKey ? 1 : 0) + (event.altKey ? 2 : 0) + (event.ctrlKey ? 4 : 0);
  if (kittyTop(p) & 1) return `${ESC}[13;${mod}u`;
  if (p.modifyOtherKeys === 2) return `${ESC}[27;${mod};13~`;
  if (event.shiftKey && !event.ctrlKey) return `${ESC}\r`;
  return null;
}

export function terminalFontSize(settings) {
  return Math.max(11, (settings?.font_size || 13) - 1);
}

// The theme's terminal colours live in the stylesheet; a probe outside the body reads either set.
function colours(theme) {
  const probe = el("div", { hidden: true, dataset: { theme: theme === "light" ? "light" : "dark" } });
  document.documentElement.append(probe);
  const style = getComputedStyle(probe);
  const read = (name) => style.getPropertyValue(`--term-${name}`).trim();
  const set = {
    background: read("background"),
    foreground: read("foreground"),
    cursor: read("cursor"),
    selectionBackground: read("selection"),
    black: read("black"),
    brightBlack: read("bright-black"),
  };
  probe.remove();
  return set;
}

// A link in the output, found by the web-links add-on or marked by the program (OSC 8), opens in
// the browser when it is a web address; any other scheme is ignored.
export function openWebLink(uri) {
  let scheme;
  try {
    scheme = new URL(uri).protocol;
  } catch {
    return;
  }
  if (scheme === "http:" || scheme === "https:") api.openExternal(uri).catch(() => {});
}

export function terminalOptions(settings, theme) {
  return {
    fontFamily: '"SF Mono", "JetBrains Mono", Menlo, Monaco, monospace',
    fontSize: terminalFontSize(settings),
    lineHeight: 1.2,
    cursorBlink: true,
    allowProposedApi: true,
    macOptionIsMeta: true,
    scrollback: 8000,
    theme: colours(theme),
    linkHandler: { activate: (_event, uri) => openWebLink(uri) },
  };
}

export function decodeBase64(data) {
  const text = atob(data);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

export class Term {
  constructor({ cwd, program = null, args = [], host, onExit, onTitle = null }) {
    Object.assign(this, { cwd, program, args: args || [], host, onExit, onTitle });
    this.title = "";
    this.id = null;
    this.exited = false;
    this.kittyStack = [];
    this.modifyOtherKeys = 0;
    this.queue = [];
    this.parsing = new Set();
    this.unparsed = 0;
    this.el = el("div", { class: "term-host" });
    host.append(this.el);
    this.term = null;
    this.disposed = false;
    // Output, size and focus wait for the widget; start() waits for it too.
    this.ready = terminalLibrary().then((parts) => this.open(parts));
    this.ready.catch(() => {});
  }

  open({ Terminal, FitAddon, WebLinksAddon }) {
    if (this.disposed) return;
    this.term = new Terminal(terminalOptions(state.settings, document.body.dataset.theme));
    this.fit = new FitAddon();
    this.term.loadAddon(this.fit);
    this.term.loadAddon(new WebLinksAddon((_event, uri) => openWebLink(uri)));
    this.term.open(this.el);
    this.installProtocols();
    this.term.onData((data) => this.send(data));
    this.term.onResize(({ cols, rows }) => this.live() && api.ptyResize(this.id, cols, rows).catch(() => {}));
    this.term.onTitleChange((title) => {
      this.title = title;
      if (this.onTitle) this.onTitle(title);
    });
    this.observer = new ResizeObserver(() => this.fitNow());
    this.observer.observe(this.el);
    this.unsubTheme = on("theme", (theme) => { this.term.options.theme = colours(theme); });
    this.pump();
  }

  installProtocols() {
    const parser = this.term.parser;
    for (const prefix of ["?", ">", "<", "="]) {
      parser.registerCsiHandler({ prefix, final: "u" }, (params) => {
        const reply = kittySequence(this, prefix, params);
        if (reply) this.send(reply);
        return true;
      });
    }
    parser.registerCsiHandler({ prefix: ">", final: "m" }, (params) => {
      modifyOtherKeysSequence(this, params);
      return true;
    });
    this.term.attachCustomKeyEventHandler((event) => {
      const sequence = enterSequence(this, event);
      if (sequence === null) return true;
      // Without this the browser's keypress still reaches xterm.js, which adds a CR.
      event.preventDefault();
      this.send(sequence);
      return false;
    });
  }

  live() {
    return this.id !== null && !this.exited;
  }

  send(data) {
    if (this.live()) api.ptyWrite(this.id, data).catch(() => {});
  }

  async start() {
    await this.ready;
    if (this.disposed) return this;
    this.fitNow();
    const { cols, rows } = this.term;
    try {
      this.id = await api.ptySpawn(this.cwd, this.program, this.args, cols, rows);
    } catch (err) {
      const text = formatError(err);
      this.write(`${ESC}[31m${text}${ESC}[0m\r\n`);
      this.exited = true;
      api.log("error", `pty spawn failed: ${text}`);
      throw err;
    }
    api.log("info", `pty ${this.id} started cols=${cols} rows=${rows}`);
    attachSession(this.id, this);
    return this;
  }

  fitNow() {
    if (!this.term || !this.el.isConnected || !this.el.clientWidth || !this.el.clientHeight) return;
    try {
      this.fit.fit();
    } catch {
      // a fit while the panel is being laid out can fail; the next resize fits again
    }
  }

  // Output in order; `parsed` runs once xterm.js has parsed it (or the Term is gone).
  write(bytes, parsed = null) {
    this.queue.push({ bytes, parsed });
    this.pump();
  }

  pump() {
    while (this.term && this.queue.length && this.unparsed < WRITE_WINDOW) {
      const chunk = this.queue.shift();
      this.unparsed += chunk.bytes.length;
      this.parsing.add(chunk);
      this.term.write(chunk.bytes, () => {
        if (!this.parsing.delete(chunk)) return;
        this.unparsed -= chunk.bytes.length;
        chunk.parsed?.();
        this.pump();
      });
    }
  }

  focus() {
    this.fitNow();
    this.term?.focus();
  }

  async kill() {
    if (this.live()) await api.ptyKill(this.id).catch(() => {});
  }

  dispose() {
    this.disposed = true;
    this.kill();
    this.unsubTheme?.();
    this.observer?.disconnect();
    // Output nobody will parse any more must not keep the session's reader waiting.
    for (const chunk of [...this.parsing, ...this.queue]) chunk.parsed?.();
    this.parsing.clear();
    this.queue = [];
    this.term?.dispose();
    this.el.remove();
    if (this.id !== null) detachSession(this.id);
  }
}

// ---- the sessions' events ----

// From now on the session's events go to `receiver`, those that came before its id was known first.
export function attachSession(id, receiver) {
  sessions.set(id, receiver);
  const waiting = early.get(id) ?? [];
  early.delete(id);
  for (const deliver of waiting) deliver(receiver);
}

// Its later events are acknowledged and dropped.
export function detachSession(id) {
  sessions.delete(id);
  ended.add(id);
}

// `deliver` now, later once the session's receiver attaches, or never (acknowledging the output)
// when the session is gone.
function toSession(id, deliver, parsed = null) {
  const term = sessions.get(id);
  if (term) return deliver(term);
  if (!Number.isInteger(id) || ended.has(id)) return parsed?.();
  if (!early.has(id)) early.set(id, []);
  early.get(id).push(deliver);
}

// ---- the shell panel ----

export function initTerminals() {
  listen("pty:data", (payload, hold) => {
    const parsed = hold?.();
    toSession(payload?.id, (term) => term.write(decodeBase64(payload.data), parsed), parsed);
  });
  listen("pty:exit", (payload) => {
    toSession(payload?.id, (term) => {
      term.exited = true;
      detachSession(payload.id);
      if (term.onExit) term.onExit(payload.code);
    });
  });
  panel = $("#terminal-panel");
  body = $("#terminal-body");
  tabRow = $("#terminal-tabs");
  $("#btn-new-terminal").addEventListener("click", () => newShell());
  $("#btn-close-terminal-panel").addEventListener("click", () => toggleTerminalPanel(false));
}

export function isTerminalPanelOpen() {
  return !panel.hidden;
}

export function toggleTerminalPanel(force) {
  const open = force === undefined ? !isTerminalPanelOpen() : !!force;
  panel.hidden = !open;
  $("#gutter-terminal").hidden = !open;
  $("#btn-toggle-terminal").classList.toggle("active", open);
  if (open) {
    const v = view();
    if (v && !v.shells.length) newShell();
    else showActiveShell();
  }
  window.dispatchEvent(new Event("resize"));
}

export function shellName(shell) {
  if (!shell) return "shell";
  return basename(shell).replace(/\.exe$/i, "");
}

export async function newShell() {
  const v = view();
  if (!v) {
    toast("Open a project first.");
    return;
  }
  const shell = { id: null, title: `${shellName(state.info?.shell)} ${v.shells.length + 1}`, term: null };
  shell.term = new Term({ cwd: v.path, host: body, onExit: () => closeShell(v, shell) });
  v.shells.push(shell);
  v.activeShell = shell;
  if (!isTerminalPanelOpen()) toggleTerminalPanel(true);
  renderShellTabs();
  showActiveShell();
  // A failure is already shown in red in the terminal, whose tab stays until closed.
  await shell.term.start().catch(() => {});
  shell.term.focus();
}

function closeShell(v, shell) {
  const at = v.shells.indexOf(shell);
  if (at < 0) return;
  v.shells.splice(at, 1);
  shell.term.dispose();
  if (v.activeShell === shell) v.activeShell = v.shells[at] ?? v.shells[v.shells.length - 1] ?? null;
  if (v.path === state.project) {
    renderShellTabs();
    showActiveShell();
  }
}

export function renderShellTabs() {
  const v = view();
  tabRow.replaceChildren(...(v ? v.shells : []).map((shell) => {
    const close = el("span", { class: "icon-btn sm", text: "×", title: "Close" });
    close.addEventListener("click", (event) => {
      event.stopPropagation();
      closeShell(v, shell);
    });
    return el("button", {
      class: shell === v.activeShell ? "terminal-tab active" : "terminal-tab",
      type: "button",
      onclick: () => {
        v.activeShell = shell;
        switchProjectTerminals();
      },
    }, [el("span", { text: shell.title }), close]);
  }));
}

export function showActiveShell() {
  const v = view();
  const active = v?.activeShell ?? null;
  for (const other of Object.values(state.views)) {
    for (const shell of other.shells) shell.term.el.hidden = shell !== active;
  }
  if (active && isTerminalPanelOpen()) requestAnimationFrame(() => active.term.focus());
}

export function switchProjectTerminals() {
  renderShellTabs();
  showActiveShell();
}
