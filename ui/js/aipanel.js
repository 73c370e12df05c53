// The AI dock: one tab per provider, the agent tools running as their real programs in terminals
// inside the project folder, the Claude agents page with the session remembered per project, the
// install flow of our own agent tool, and the gateway tab's chat.
import { api, listen } from "./api.js";
import { state, on, view, saveSettings, provider, refreshProviders, projectName } from "./state.js";
import {
  $, el, basename, relPath, isAtOrBelow, confirmDialog, toast, formatError, renderMarkdown, firstChars, delay,
  withoutControls,
} from "./ui.js";
import { Term } from "./terminal.js";
import { openSettings } from "./settings.js";
import { getActiveFile, getActiveContent, getSelectionText, insertAtCursor } from "./editor.js";

export const PROVIDERS = Object.freeze([
  {
    id: "lumra", name: "Lumra AI", cli: "lumra", continueArgs: ["--continue"], modelFlag: "--model", settingsKey: "lumra",
    blurb: "Lumra AI with all of its tools, running in this project. Signs in with your Lumra account.",
    install: "curl -fsSL https://lumra.dev/install.sh | sh",
    installUrl: "https://lumra.dev/download",
  },
  {
    id: "claude", name: "Claude", cli: "claude", continueArgs: ["--continue"], modelFlag: "--model", settingsKey: "claude",
    blurb: "Claude Code with all of its tools, running in this project.",
  },
  {
    id: "codex", name: "Codex", cli: "codex", continueArgs: ["resume", "--last"], modelFlag: "-m", settingsKey: "codex",
    blurb: "OpenAI Codex with all of its tools, running in this project.",
  },
  {
    id: "grok", name: "Grok", cli: "grok", continueArgs: ["--continue"], modelFlag: "-m", settingsKey: "grok",
    blurb: "Grok Build with all of its tools, running in this project.",
  },
  {
    id: "openrouter", name: "OpenRouter", cli: null, continueArgs: null, modelFlag: null, settingsKey: null,
    blurb: "Any model on OpenRouter, in a chat with your open file as context.",
  },
]);

const CLAUDE_BLURB = "Claude Code with all of its tools. The agents page lists every background session; open one to work in it.";
// The gateway row's detail when the secret store holds the key locked: said in place of the chat's
// own missing-key words.
const LOCKED_KEY = "The secret store is locked, so the API key cannot be read.";
const TITLE_RETRY_MS = 2000;
const FILE_CONTEXT_CHARS = 60000;
const HISTORY_TURNS = 20;
const NEAR_BOTTOM_PX = 80;

function platformOf(text) {
  const lower = String(text || "").toLowerCase();
  if (lower.startsWith("win")) return "windows";
  if (lower.startsWith("mac")) return "macos";
  return "linux";
}

const PLATFORM = platformOf(globalThis.navigator?.platform);

const rowOf = (id) => PROVIDERS.find((row) => row.id === id);
const available = (id) => provider(id)?.available === true;
const noKeyText = (missing) => (provider("openrouter")?.detail === LOCKED_KEY ? LOCKED_KEY : missing);
const shows = (v, id) => v.path === state.project && currentTab(v) === id;
const projectViews = () => Object.values(state.views);

export function initAiPanel() {
  listen("ai:delta", (payload) => onDelta(payload?.id, payload?.text));
  listen("ai:done", (payload) => onDone(payload?.id, payload?.error ?? null));
  on("providers", () => {
    const v = view();
    // Claude opens by itself as soon as it is found; any other check keeps the focus where it is.
    if (v && !v.claudeStarted && currentTab(v) === "claude") renderAll();
    else renderTabs();
  });
  on("project", () => renderAll());
  // The "Open file" label names the file the next question carries.
  on("tab", () => redrawComposeRow());
  on("no-tab", () => redrawComposeRow());
  renderAll();
}

export function isAiDockOpen() {
  return !$("#ai-dock").classList.contains("collapsed");
}

export function toggleAiDock(force) {
  const open = force === undefined ? !isAiDockOpen() : !!force;
  $("#ai-dock").classList.toggle("collapsed", !open);
  $("#gutter-ai").hidden = !open;
  $("#btn-toggle-ai").classList.toggle("active", open);
  window.dispatchEvent(new Event("resize"));
  if (open) renderAll();
}

export function currentTab(v = view()) {
  if (!v) return "lumra";
  if (v.aiTab) return v.aiTab;
  const stored = state.settings?.ai_tabs?.[v.path];
  if (PROVIDERS.some((row) => row.id === stored)) {
    v.aiTab = stored;
    return stored;
  }
  return "lumra";
}

function rememberTab(path, id) {
  const tabs = state.settings.ai_tabs || {};
  if (tabs[path] === id) return;
  saveSettings({ ai_tabs: { ...tabs, [path]: id } });
}

export function renderAll() {
  renderTabs();
  renderBody();
}

function renderTabs() {
  const v = view();
  const tab = currentTab(v);
  $("#ai-tabs").replaceChildren(...PROVIDERS.map((row) => {
    const agent = v?.agents[row.id];
    const record = provider(row.id);
    const classes = ["ai-tab", row.id === tab && "active", agent && !agent.exited && "running", record && !record.available && "missing"];
    return el("button", {
      class: classes.filter(Boolean).join(" "),
      type: "button",
      title: record?.detail ?? "",
      dataset: { tab: row.id },
      onclick: () => {
        if (v) {
          v.aiTab = row.id;
          rememberTab(v.path, row.id);
        }
        renderAll();
      },
    }, [el("span", { class: "dot" }), el("span", { text: row.name })]);
  }));
}

const iconButton = (text, title, onclick) => el("button", { class: "icon-btn small", type: "button", text, title, onclick });

function renderBody() {
  const actions = $("#ai-actions");
  const body = $("#ai-body");
  actions.replaceChildren();
  const v = view();
  const tab = currentTab(v);
  const shown = v?.agents[tab] ?? null;
  for (const pv of projectViews()) {
    for (const agent of Object.values(pv.agents)) if (agent) agent.el.hidden = agent !== shown;
  }
  for (const node of [...body.children]) if (!node.classList.contains("term-host")) node.remove();

  if (!v) {
    body.append(el("div", { class: "ai-empty" }, [
      el("h3", { text: "AI" }),
      el("p", { text: "Open a project to work with Claude, Codex, Grok or OpenRouter." }),
    ]));
    return;
  }
  if (tab === "openrouter") {
    renderChat(v, body);
    return;
  }
  const row = rowOf(tab);
  if (shown) {
    showAgent(v, row, shown);
    return;
  }
  if (tab === "claude" && available("claude") && !v.claudeStarted) {
    openClaude(v);
    return;
  }
  if (v.claudeOpening && tab === "claude") {
    body.append(el("div", { class: "ai-empty", text: "Opening Claude…" }));
    return;
  }
  body.append(startPage(v, row));
}

function showAgent(v, row, term) {
  const restartTitle = term.fleet ? "Reload" : "Restart";
  const closeTitle = term.exited ? "Close" : term.fleet ? "Close. Background sessions keep running." : "Stop";
  $("#ai-actions").append(
    iconButton("↻", restartTitle, () => restartAgent(v, row, term, true)),
    iconButton("×", closeTitle, () => (term.exited ? closeAgent(v, row.id) : term.kill())),
  );
  term.exitBar?.remove();
  term.exitBar = null;
  if (!term.exited) {
    requestAnimationFrame(() => term.focus());
    return;
  }
  const code = typeof term.exitCode === "number" ? ` (exit ${term.exitCode})` : "";
  term.exitBar = el("div", { class: "term-exit" }, [
    el("span", { text: `${row.name} session ended${code}. The output stays until you close it.` }),
    el("button", { class: "btn", type: "button", text: "Restart", onclick: () => restartAgent(v, row, term, false) }),
    el("button", { class: "btn", type: "button", text: "Close", onclick: () => closeAgent(v, row.id) }),
  ]);
  term.el.append(term.exitBar);
}

async function restartAgent(v, row, term, ask) {
  if (term.fleet) {
    openClaude(v);
    return;
  }
  if (ask && !term.exited) {
    if (!(await confirmDialog(`Restart ${row.name}?`, "The running session is stopped.", { ok: "Restart" }))) return;
  }
  startAgent(row, [], v);
}

// What the start page shows as the command: the settings as stored, spaces included.
export function startPreview(row, projectPath, settings) {
  const model = settings?.[`${row.settingsKey}_model`] || "";
  const extra = settings?.[`${row.settingsKey}_args`] || "";
  return `cd ${basename(projectPath)} && ${row.cli}${row.id === "claude" ? " agents" : ""}`
    + (model ? ` ${row.modelFlag} ${model}` : "")
    + (extra ? ` ${extra}` : "");
}

// The tool's arguments: the lead ones, then (unless exact) the model and the extra arguments,
// split at white space with no quoting.
export function agentArgs(row, lead, settings, exact = false) {
  const model = String(settings?.[`${row.settingsKey}_model`] ?? "").trim();
  const extra = String(settings?.[`${row.settingsKey}_args`] ?? "").trim();
  if (exact) return [...lead];
  return [...lead, ...(model ? [row.modelFlag, model] : []), ...(extra ? extra.split(/\s+/) : [])];
}

function startPage(v, row) {
  const ready = available(row.id);
  const detail = provider(row.id)?.detail ?? "";
  const button = (text, onclick, { primary = false, disabled = false } = {}) =>
    el("button", { class: primary ? "btn primary" : "btn", type: "button", text, disabled, onclick });
  const buttons = row.id === "claude"
    ? [button("Open agents", () => openClaude(v, { list: true }), { primary: true, disabled: !ready }),
      button("New session", () => startAgent(row, [], v), { disabled: !ready })]
    : [button(`Start ${row.name}`, () => startAgent(row, [], v), { primary: true, disabled: !ready })];
  buttons.push(
    button("Continue last session", () => startAgent(row, row.continueArgs, v), { disabled: !ready }),
    button("Settings", () => openSettings("providers")),
  );
  if (!ready) {
    if (row.install || row.installUrl) buttons.push(button(`Install ${row.name}`, () => installCli(row, v), { primary: true }));
    buttons.push(button("Check again", () => refreshProviders().catch(() => {})));
  }
  return el("div", { class: "ai-start" }, [
    el("h3", { text: row.name }),
    el("p", { text: row.id === "claude" ? CLAUDE_BLURB : row.blurb }),
    ready
      ? el("code", { class: "ai-command", text: startPreview(row, v.path, state.settings) })
      : el("p", { class: "ai-detail warn", text: detail }),
    el("div", { class: "ai-start-buttons" }, buttons),
  ]);
}

// After a terminal's end: the whole dock when it shows, else only the strip's running mark.
function redrawFor(v, id) {
  if (shows(v, id)) renderAll();
  else renderTabs();
}

// A new agent terminal for the row's tab in the project, replacing the old one; started at once.
function createAgent(v, row, { program, args, fleet = false, install = false, onExit = () => {} }) {
  v.agents[row.id]?.dispose();
  const term = new Term({
    cwd: v.path,
    program,
    args,
    host: $("#ai-body"),
    onExit: (code) => {
      term.exitCode = code;
      onExit(term);
    },
    onTitle: fleet ? (title) => followClaudeTitle(v, term, title) : null,
  });
  Object.assign(term, { exitCode: null, exitBar: null, fleet, install, claudeName: null });
  v.agents[row.id] = term;
  if (v.path === state.project) renderAll();
  else term.el.hidden = true;
  // A start failure is already written into the terminal.
  return term.start().then(() => term, () => null);
}

function focusWhenShown(v, id, term) {
  if (term && shows(v, id)) term.focus();
}

async function startAgent(row, lead, v = view(), { fleet = false, exact = false } = {}) {
  if (!v) return;
  const term = await createAgent(v, row, {
    program: row.cli,
    args: agentArgs(row, lead, state.settings, exact),
    fleet,
    onExit: () => redrawFor(v, row.id),
  });
  focusWhenShown(v, row.id, term);
}

// The installer goes onto a shell's command line, unrun: the user reads it and presses Enter.
async function installCli(row, v) {
  if (!v) return;
  if (PLATFORM !== "linux" || !row.install) {
    if (row.installUrl) api.openExternal(row.installUrl).catch(() => {});
    return;
  }
  const term = await createAgent(v, row, {
    program: null,
    args: [],
    install: true,
    onExit: () => refreshProviders().catch(() => {}).finally(() => redrawFor(v, row.id)),
  });
  if (!term) return;
  await api.ptyWrite(term.id, row.install).catch(() => {});
  focusWhenShown(v, row.id, term);
}

function closeAgent(v, id) {
  v.agents[id]?.dispose();
  delete v.agents[id];
  renderAll();
}

// Claude's agents page, or straight back into the session last open in this project.
async function openClaude(v, { list = false } = {}) {
  v.claudeStarted = true;
  v.claudeOpening = true;
  if (v.path === state.project) renderAll();
  let lead = ["agents"];
  const stored = list ? null : state.settings?.claude_sessions?.[v.path] ?? null;
  if (stored) {
    const sessions = await api.aiClaudeSessions().catch(() => null);
    if (Array.isArray(sessions) && sessions.some((session) => session.id === stored)) lead = ["attach", stored];
    // A list without it means the session is gone; no list at all says nothing.
    else if (Array.isArray(sessions)) rememberClaude(v.path, null);
  }
  v.claudeOpening = false;
  // `claude attach` takes no options.
  await startAgent(rowOf("claude"), lead, v, { fleet: true, exact: lead[0] === "attach" });
}

function rememberClaude(path, id) {
  const sessions = state.settings.claude_sessions || {};
  if ((sessions[path] ?? null) === id) return;
  const next = { ...sessions };
  if (id === null) delete next[path];
  else next[path] = id;
  saveSettings({ claude_sessions: next });
}

const AGENTS_PAGE_TITLE = /^(?:[^\p{L}\p{N}]*|.*· )claude agents$/su;

async function followClaudeTitle(v, term, title) {
  if (AGENTS_PAGE_TITLE.test(title)) {
    term.claudeName = null;
    return;
  }
  // The leading glyph turns while Claude works; the name after it is the session's.
  const name = title.replace(/^[^\p{L}\p{N}]+/u, "").trim();
  if (!name || name === term.claudeName) return;
  term.claudeName = name;
  for (let attempt = 0; attempt < 2; attempt++) {
    if (attempt) await delay(TITLE_RETRY_MS);
    const sessions = await api.aiClaudeSessions().catch(() => []);
    if (term.claudeName !== name) return;
    const found = pickSession(Array.isArray(sessions) ? sessions : [], name, v.path);
    if (found) {
      rememberClaude(v.path, found.id);
      return;
    }
  }
}

// The session of that name: one in the project first, then the newest. The name comes from a
// title, which cannot hold the control characters a session's name may.
export function pickSession(sessions, name, projectPath) {
  const inProject = (session) => (typeof session.cwd === "string" && isAtOrBelow(session.cwd, projectPath) ? 1 : 0);
  const wanted = withoutControls(name);
  return sessions
    .filter((session) => typeof session.name === "string" && withoutControls(session.name) === wanted)
    .sort((a, b) => inProject(b) - inProject(a) || (b.started_at || 0) - (a.started_at || 0))[0] ?? null;
}

// The chat

// Request id → { view, message, node }: from sending until the stream's "ai:done".
const streams = new Map();

const requestId = () => `chat-${Date.now()}-${Math.random().toString(36).slice(2)}`;

function systemPrompt(name, path) {
  return `You are a senior software engineer helping inside Lumra IDE, an editor. The project is "${name}" at ${path}. `
    + "Answer precisely, show code in fenced blocks with the language, and keep prose short. "
    + "When you change code, show only the parts that change unless asked for the whole file.";
}

const fenced = (text) => `\n\`\`\`\n${text}\n\`\`\``;

// What goes with a question for the model only: the selection when asked for and present, else
// the open file's first characters, else nothing.
export function chatContext(chat, { root, file, content, selection }) {
  if (chat.attachSelection === true && selection) {
    return `\n\nSelected text in ${file ? relPath(root, file.path) : "the editor"}:${fenced(selection)}`;
  }
  if (chat.attachFile !== false && file) {
    return `\n\nOpen file ${relPath(root, file.path)}:${fenced(firstChars(content, FILE_CONTEXT_CHARS))}`;
  }
  return "";
}

// The system message and the last questions and finished replies; notes and the reply being
// written stay out.
export function chatMessages(name, path, messages) {
  const turns = messages
    .filter((m) => m.role === "user" || (m.role === "assistant" && !m.streaming))
    .slice(-HISTORY_TURNS)
    .map(({ role, content }) => ({ role, content }));
  return [{ role: "system", content: systemPrompt(name, path) }, ...turns];
}

// Model output only through the escaping renderer; each code block then gets a frame that
// holds its buttons.
function fillMarkdown(node, text) {
  node.innerHTML = renderMarkdown(text);
  for (const pre of [...node.querySelectorAll("pre")]) {
    const block = el("div", { class: "code-block" });
    const buttons = pre.nextElementSibling?.classList.contains("code-actions") ? pre.nextElementSibling : null;
    pre.before(block);
    block.append(pre);
    if (buttons) block.append(buttons);
  }
}

function messageNode(message) {
  if (message.role === "user") return el("div", { class: "msg user", text: message.display ?? message.content });
  if (message.role === "error") return el("div", { class: "msg error", text: message.content });
  const md = el("div", { class: "md" });
  fillMarkdown(md, message.content);
  return el("div", { class: message.streaming ? "msg assistant cursor" : "msg assistant" }, [md]);
}

function onListClick(event) {
  const button = event.target.closest?.("button[data-act]");
  if (button) {
    const code = button.closest(".code-block")?.querySelector("code")?.textContent ?? "";
    if (button.dataset.act === "copy") {
      navigator.clipboard?.writeText(code).then(() => toast("Copied."), () => {});
    } else if (button.dataset.act === "insert") {
      insertAtCursor(code);
    }
    return;
  }
  const link = event.target.closest?.("a[data-external]");
  if (link) {
    event.preventDefault();
    api.openExternal(link.getAttribute("href")).catch(() => {});
  }
}

function emptyNote(v) {
  return available("openrouter")
    ? `Ask ${state.settings?.openrouter_model ?? ""} about ${projectName(v.path)}. Attach the open file or a selection for context.`
    : noKeyText("Add an OpenRouter API key in Settings to chat.");
}

function checkbox(label, title, checked, onchange) {
  const box = el("input", { type: "checkbox", onchange: () => onchange(box.checked) });
  box.checked = checked;
  return el("label", { class: "chat-attach", title }, [box, label]);
}

function renderChat(v, body) {
  const chat = v.chat;
  $("#ai-actions").append(iconButton("⌫", "Clear conversation", () => {
    chat.messages = [];
    renderBody();
  }));

  const list = el("div", { class: "chat-messages", onclick: onListClick });
  if (!chat.messages.length) list.append(el("div", { class: "chat-empty", text: emptyNote(v) }));
  for (const message of chat.messages) {
    const node = messageNode(message);
    list.append(node);
    for (const stream of streams.values()) if (stream.message === message) stream.node = node;
  }

  const model = el("input", {
    class: "input chat-model",
    type: "text",
    list: "openrouter-models",
    placeholder: "provider/model",
    title: "OpenRouter model id",
    spellcheck: "false",
    onchange: () => saveSettings({ openrouter_model: model.value.trim() }),
  });
  model.value = state.settings?.openrouter_model ?? "";
  const toolbar = el("div", { class: "chat-toolbar" }, [
    model,
    el("button", { class: "btn", type: "button", text: "Models", title: "Browse models", onclick: () => openSettings("providers") }),
  ]);

  const box = el("textarea", {
    class: "input",
    rows: "3",
    placeholder: "Ask about your code. Enter to send, Shift+Enter for a new line.",
    oninput: () => { chat.draft = box.value; },
    onkeydown: (e) => {
      if (e.key !== "Enter" || e.shiftKey) return;
      e.preventDefault();
      if (!chat.streamingId) send(v, box);
    },
  });
  box.value = chat.draft;
  shownChat = { v, box, row: composeRow(v, box) };
  const compose = el("div", { class: "chat-compose" }, [box, shownChat.row]);

  body.append(el("div", { class: "ai-chat" }, [list, toolbar, compose]));
  list.scrollTop = list.scrollHeight;
}

// The chat on show: its project and the compose row that a switch of editor tab redraws.
let shownChat = null;

function composeRow(v, box) {
  const chat = v.chat;
  const file = getActiveFile();
  const primary = chat.streamingId
    ? el("button", { class: "btn primary", type: "button", text: "Stop", onclick: () => api.aiCancel(chat.streamingId).catch(() => {}) })
    : el("button", { class: "btn primary", type: "button", text: "Send", onclick: () => send(v, box) });
  return el("div", { class: "chat-compose-row" }, [
    checkbox(file ? `Open file (${file.title})` : "Open file", file ? file.path : "No file open",
      chat.attachFile !== false, (checked) => { chat.attachFile = checked; }),
    checkbox("Selection", "", chat.attachSelection === true, (checked) => { chat.attachSelection = checked; }),
    primary,
  ]);
}

// Only the row: the box keeps its focus and text, the list its scroll.
function redrawComposeRow() {
  if (!shownChat?.row.isConnected) return;
  const row = composeRow(shownChat.v, shownChat.box);
  shownChat.row.replaceWith(row);
  shownChat.row = row;
}

function send(v, box) {
  const question = box.value.trim();
  if (!question) return;
  if (!available("openrouter")) {
    toast(noKeyText("Add an OpenRouter API key in Settings."), "error");
    openSettings("providers");
    return;
  }
  const chat = v.chat;
  const context = chatContext(chat, {
    root: v.path, file: getActiveFile(), content: getActiveContent(), selection: getSelectionText(),
  });
  const reply = { role: "assistant", content: "", streaming: true };
  chat.messages.push({ role: "user", content: question + context, display: question }, reply);
  chat.draft = "";
  box.value = "";
  const id = requestId();
  chat.streamingId = id;
  renderBody();
  streams.set(id, { view: v, message: reply, node: $("#ai-body .chat-messages")?.lastElementChild ?? null });
  const messages = chatMessages(projectName(v.path), v.path, chat.messages);
  api.aiChat(id, state.settings?.openrouter_model ?? "", messages).catch((err) => onDone(id, formatError(err)));
}

function onDelta(id, text) {
  const stream = streams.get(id);
  if (!stream || typeof text !== "string") return;
  stream.message.content += text;
  const node = stream.node;
  const md = node?.querySelector(".md");
  if (!md) return;
  const list = node.parentElement;
  const nearBottom = !!list && list.scrollHeight - list.scrollTop - list.clientHeight <= NEAR_BOTTOM_PX;
  fillMarkdown(md, stream.message.content);
  if (nearBottom) list.scrollTop = list.scrollHeight;
}

function onDone(id, error) {
  const stream = streams.get(id);
  if (!stream) return;
  streams.delete(id);
  const { view: v, message } = stream;
  const chat = v.chat;
  message.streaming = false;
  if (error !== null) {
    const at = chat.messages.indexOf(message);
    if (!message.content && at >= 0) chat.messages.splice(at, 1);
    chat.messages.push({ role: "error", content: String(error) });
  }
  chat.streamingId = null;
  if (shows(v, "openrouter")) renderBody();
}
