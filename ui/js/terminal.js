// Terminal sessions in xterm.js widgets, and the terminal panel's shell tabs per project.
import { Terminal } from "../vendor/xterm/xterm.mjs";
import { FitAddon } from "../vendor/xterm/addon-fit.mjs";
import { WebLinksAddon } from "../vendor/xterm/addon-web-links.mjs";
import { api, listen } from "./api.js";
import { state, on, view } from "./state.js";
import { $, el, toast, formatError } from "./ui.js";

const sessions = new Map();

const COLOURS = {
  light: { background: "#ffffff", foreground: "#1b1b20", cursor: "#1b1b20", selectionBackground: "#c9d6f5", black: "#1b1b20", brightBlack: "#6b6b75" },
  dark: { background: "#18181b", foreground: "#e4e4e7", cursor: "#e4e4e7", selectionBackground: "#2d3a5c", black: "#18181b", brightBlack: "#7a7a85" },
};
const colours = (theme) => (theme === "light" ? COLOURS.light : COLOURS.dark);

function decodeBase64(data) {
  const text = atob(data);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

export class Term {
  constructor({ cwd, program = null, args = [], host, onExit, onTitle = null }) {
    Object.assign(this, { cwd, program, args, host, onExit, onTitle, id: null, exited: false, title: "" });
    this.el = el("div", { class: "term-host" });
    host.append(this.el);
    this.term = new Terminal({
      fontFamily: '"SF Mono", "JetBrains Mono", Menlo, Monaco, monospace',
      fontSize: Math.max(11, (state.settings?.font_size || 13) - 1),
      lineHeight: 1.2,
      cursorBlink: true,
      allowProposedApi: true,
      macOptionIsMeta: true,
      scrollback: 8000,
      theme: colours(document.body.dataset.theme),
    });
    this.fit = new FitAddon();
    this.term.loadAddon(this.fit);
    this.term.loadAddon(new WebLinksAddon((_event, uri) => api.openExternal(uri).catch(() => {})));
    this.term.open(this.el);
    this.term.onData((data) => this.send(() => api.ptyWrite(this.id, data)));
    this.term.onResize(({ cols, rows }) => this.send(() => api.ptyResize(this.id, cols, rows)));
    this.term.onTitleChange((title) => {
      this.title = title;
      if (this.onTitle) this.onTitle(title);
    });
    this.observer = new ResizeObserver(() => this.fitNow());
    this.observer.observe(this.el);
    this.unsubTheme = on("theme", (theme) => { this.term.options.theme = colours(theme); });
  }

  send(call) {
    if (this.id !== null && !this.exited) call().catch(() => {});
  }

  async start() {
    this.fitNow();
    const { cols, rows } = this.term;
    try {
      this.id = await api.ptySpawn(this.cwd, this.program, this.args, cols, rows);
    } catch (err) {
      const text = formatError(err);
      this.term.write(`\x1b[31m${text}\x1b[0m\r\n`);
      this.exited = true;
      api.log("error", `pty spawn failed: ${text}`);
      throw err;
    }
    sessions.set(this.id, this);
    api.log("info", `pty ${this.id} started cols=${cols} rows=${rows}`);
    return this;
  }

  fitNow() {
    if (!this.el.isConnected || !this.el.clientWidth || !this.el.clientHeight) return;
    try {
      this.fit.fit();
    } catch {
      // a fit while the panel animates can fail; the next resize fits again
    }
  }

  write(bytes) {
    this.term.write(bytes);
  }

  focus() {
    this.fitNow();
    this.term.focus();
  }

  async kill() {
    if (this.id !== null && !this.exited) await api.ptyKill(this.id).catch(() => {});
  }

  dispose() {
    this.kill();
    this.unsubTheme();
    this.observer.disconnect();
    this.term.dispose();
    this.el.remove();
    if (this.id !== null) sessions.delete(this.id);
  }
}

export function initTerminals() {
  listen("pty:data", (payload) => sessions.get(payload?.id)?.write(decodeBase64(payload.data)));
  listen("pty:exit", (payload) => {
    const term = sessions.get(payload?.id);
    if (!term) return;
    term.exited = true;
    sessions.delete(payload.id);
    if (term.onExit) term.onExit(payload.code);
  });
  $("#btn-new-terminal").addEventListener("click", () => newShell());
  $("#btn-close-terminal-panel").addEventListener("click", () => toggleTerminalPanel(false));
}

export function isTerminalPanelOpen() {
  return !$("#terminal-panel").hidden;
}

export function toggleTerminalPanel(force) {
  const open = force === undefined ? !isTerminalPanelOpen() : !!force;
  $("#terminal-panel").hidden = !open;
  $("#gutter-terminal").hidden = !open;
  $("#btn-toggle-terminal").classList.toggle("active", open);
  const v = view();
  if (open && v && !v.shells.length) newShell();
  else if (open) v?.activeShell?.term.focus();
  window.dispatchEvent(new Event("resize"));
}

export async function newShell() {
  const v = view();
  if (!v) {
    toast("Open a project first.");
    return;
  }
  const shell = { id: null, title: `${state.info?.shell?.split("/").pop() || "shell"}`, term: null };
  v.shells.push(shell);
  v.activeShell = shell;
  if (!isTerminalPanelOpen()) toggleTerminalPanel(true);
  shell.term = new Term({ cwd: v.path, host: $("#terminal-body"), onExit: () => {} });
  switchProjectTerminals();
  shell.term.focus();
  await shell.term.start().catch(() => {});
}

export function renderShellTabs() {
  const tabs = $("#terminal-tabs");
  const v = view();
  tabs.replaceChildren(...(v ? v.shells : []).map((shell) => el("button", {
    class: shell === v.activeShell ? "terminal-tab active" : "terminal-tab",
    type: "button",
    text: shell.title,
    onclick: () => { v.activeShell = shell; switchProjectTerminals(); shell.term?.focus(); },
  })));
}

export function showActiveShell() {
  const active = view()?.activeShell?.term ?? null;
  for (const v of Object.values(state.views)) {
    for (const shell of v.shells) if (shell.term) shell.term.el.hidden = shell.term !== active;
  }
  active?.fitNow();
}

export function switchProjectTerminals() {
  renderShellTabs();
  showActiveShell();
}
