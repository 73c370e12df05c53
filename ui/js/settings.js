// The settings dialog. There is no OK or Cancel: every control saves its key as soon as it changes.
import { api } from "./api.js";
import { state, saveSettings, commitInstructions, refreshProviders } from "./state.js";
import { el, showModal, toast, formatError } from "./ui.js";
import { installedServers } from "./lsp.js";

const PAGES = [
  ["general", "General"],
  ["providers", "Providers"],
  ["commit", "Commit messages"],
  ["about", "About"],
];

const TOOLS = [
  ["Lumra AI", "lumra", "Started as: lumra [--model …] [extra arguments]. Signs in with your Lumra account; run `lumra login` once, or install it from the Lumra AI tab."],
  ["Claude Code", "claude", "Started as: claude [--model …] [extra arguments]. Use --continue from the dock to resume."],
  ["Codex", "codex", "Started as: codex [-m …] [extra arguments]."],
  ["Grok", "grok", "Started as: grok [-m …] [extra arguments]."],
];

const TEXT = {
  languageServers: "Errors and warnings as you type, hover, and Go to Definition (F12, or Cmd+click), from the language servers installed on this computer: rust-analyzer, typescript-language-server, Pyright or pylsp, gopls and clangd. ",
  providers: "Lumra AI, Claude, Codex and Grok run through their command-line tools, with whatever account and tools those have. Sign in to each from a terminal once; Lumra AI can be installed from its tab in the dock.",
  apiKey: "Kept in the desktop's secret store, for your user account only.",
  commitProvider: "Claude Code writes messages with Haiku, which is quick. Its model setting under Providers is for the Claude tab.",
  instructions: "Sent before the branch name, recent commit subjects, the file list and the staged diff.",
  updates: "Lumra IDE checks for updates on its own every few hours. Check now to get a new version straight away.",
  offline: "An offline editor. Nothing leaves this computer except what you send to the providers you choose.",
};

const CHECK_UPDATES = "Check for Updates";
// Long enough for the 150 ms settings save to have stored the key first.
const PROVIDER_REFRESH_MS = 300;
const MAX_UNSIGNED = 4294967295;

let open = null;

// The settings file takes only whole numbers in the unsigned range; anything else would fail every save.
function wholeNumber(text) {
  const number = Number(text);
  if (Number.isNaN(number)) return 0;
  return Math.min(MAX_UNSIGNED, Math.max(0, Math.round(number)));
}

// Value and text as properties: the model list's options come from the network.
function option(value, text) {
  const node = document.createElement("option");
  node.value = value;
  node.textContent = text;
  return node;
}

function bind(control, key) {
  const value = state.settings[key];
  if (control.type === "checkbox") {
    control.checked = value === true;
    control.addEventListener("change", () => saveSettings({ [key]: control.checked }));
    return control;
  }
  control.value = value ?? "";
  const read = control.type === "number" ? () => wholeNumber(control.value) : () => control.value;
  control.addEventListener("change", () => saveSettings({ [key]: read() }));
  return control;
}

function field(label, control, hint) {
  return el("div", { class: "field" }, [
    el("label", { text: label }),
    control,
    hint ? el("div", { class: "hint", text: hint }) : null,
  ]);
}

function checkField(label, key, hint) {
  const box = bind(el("input", { type: "checkbox" }), key);
  return el("div", { class: "field" }, [
    el("label", { class: "check" }, [box, label]),
    hint ? el("div", { class: "hint", text: hint }) : null,
  ]);
}

const textInput = (key, placeholder) =>
  bind(el("input", { type: "text", placeholder, spellcheck: "false" }), key);

const numberInput = (key, min, max) => bind(el("input", { type: "number", min, max, step: 1 }), key);

const select = (key, options) => bind(el("select", {}, options.map(([value, text]) => option(value, text))), key);

function generalPage() {
  const servers = installedServers();
  const found = servers.length ? `Found: ${servers.join(", ")}.` : "None found on the PATH.";
  return [
    field("Theme", select("theme", [["dark", "Dark"], ["light", "Light"], ["system", "Match system"]])),
    el("div", { class: "field-row" }, [
      field("Font size", numberInput("font_size", 9, 28)),
      field("Tab size", numberInput("tab_size", 1, 8)),
    ]),
    checkField(" Wrap long lines", "word_wrap"),
    checkField(" Language servers", "language_servers", TEXT.languageServers + found),
  ];
}

function providerStatus(providers) {
  return providers.map((p) => `${p.name}: ${p.available ? "ready" : "not set up"}`).join("  ·  ");
}

function toolBlock([name, id, hint]) {
  return field(name, el("div", { class: "field-row" }, [
    field("Model (optional)", textInput(`${id}_model`, "default")),
    field("Extra arguments", textInput(`${id}_args`, "e.g. --permission-mode acceptEdits")),
  ]), hint);
}

function apiKeyField() {
  const input = bind(el("input", {
    type: "password", placeholder: "sk-or-…", spellcheck: "false", autocomplete: "off",
  }), "openrouter_api_key");
  // Not caught: a failed refresh is left to the page's unhandled-rejection hook.
  input.addEventListener("change", () => setTimeout(() => { refreshProviders(); }, PROVIDER_REFRESH_MS));
  return field("API key", input, TEXT.apiKey);
}

function modelRow() {
  const model = bind(el("input", { type: "text", list: "openrouter-models", spellcheck: "false" }), "openrouter_model");
  const load = el("button", { class: "btn", type: "button", text: "Load model list" });
  load.addEventListener("click", async () => {
    load.disabled = true;
    try {
      const models = await api.aiModels();
      fillDatalist(models);
      toast(`${models.length} models available.`, "success");
    } catch (err) {
      toast(formatError(err), "error");
    } finally {
      load.disabled = false;
    }
  });
  return el("div", { class: "field-row" }, [field("Model", model), field("", load)]);
}

function providersPage() {
  const status = el("p", { class: "settings-status", text: providerStatus(state.providers) });
  const recheck = el("button", { class: "btn", type: "button", text: "Check tools again" });
  // A failure is left to the page's unhandled-rejection hook; the line stays as it was.
  recheck.addEventListener("click", () => {
    refreshProviders().then((list) => { status.textContent = providerStatus(list); });
  });
  return [
    el("p", { text: TEXT.providers }),
    status,
    recheck,
    ...TOOLS.map(toolBlock),
    field("OpenRouter", el("div", { class: "settings-group" }, [apiKeyField(), modelRow()])),
  ];
}

function commitPage() {
  const builtIn = () => state.defaultCommitInstructions || "";
  const instructions = el("textarea", { class: "settings-instructions", rows: 14, spellcheck: "true" });
  instructions.value = commitInstructions();
  // The built-in text is stored as the empty text, so a later change of the built-in text reaches the user.
  instructions.addEventListener("change", () => {
    const text = instructions.value;
    saveSettings({ commit_instructions: text.trim() === builtIn().trim() ? "" : text });
  });
  const reset = el("button", { class: "btn", type: "button", text: "Reset to default" });
  reset.addEventListener("click", () => {
    instructions.value = builtIn();
    saveSettings({ commit_instructions: "" });
  });
  const providers = state.providers.map((p) => [p.id, p.name]);
  return [
    field("Default provider", select("commit_provider", providers), TEXT.commitProvider),
    field("Instructions", instructions, TEXT.instructions),
    reset,
  ];
}

function updateButton() {
  const button = el("button", { class: "btn", type: "button", text: CHECK_UPDATES });
  button.addEventListener("click", async () => {
    button.disabled = true;
    button.textContent = "Checking…";
    try {
      await api.checkForUpdates();
    } catch (err) {
      toast(formatError(err), "error");
    } finally {
      button.disabled = false;
      button.textContent = CHECK_UPDATES;
    }
  });
  return el("div", { class: "field" }, [button, el("div", { class: "hint", text: TEXT.updates })]);
}

function aboutPage() {
  const info = state.info;
  return [
    el("p", { text: `Lumra IDE ${info?.version ?? ""}` }),
    info?.updates === true ? updateButton() : null,
    el("p", { text: TEXT.offline }),
    field("Shell", el("div", { class: "settings-value", text: info?.shell ?? "" })),
    field("PATH seen by terminals and agents", el("div", { class: "settings-value settings-path", text: info?.path ?? "" })),
  ];
}

const BUILDERS = { general: generalPage, providers: providersPage, commit: commitPage, about: aboutPage };

function fill(body, page) {
  const tabs = PAGES.map(([key, label]) => el("button", { class: "settings-tab", type: "button", dataset: { page: key }, text: label }));
  const pages = PAGES.map(([key]) => el("div", { class: "settings-page", dataset: { page: key } }, BUILDERS[key]()));
  const show = (name) => {
    for (const node of [...tabs, ...pages]) node.classList.toggle("active", node.dataset.page === name);
  };
  for (const tab of tabs) tab.addEventListener("click", () => show(tab.dataset.page));
  body.append(el("div", { class: "settings-tabs" }, tabs), ...pages);
  show(page);
}

export function openSettings(page = "general") {
  if (open) open.close(null);
  const handle = showModal({
    title: "Settings",
    className: "settings-modal",
    wide: true,
    body: (body) => fill(body, page),
    onClose: () => { if (open === handle) open = null; },
  });
  open = handle;
}

export function fillDatalist(models) {
  let list = document.getElementById("openrouter-models");
  if (!list) {
    list = el("datalist", { id: "openrouter-models" });
    document.body.append(list);
  }
  list.replaceChildren(...models.map(({ id, name }) => option(id, name)));
}
