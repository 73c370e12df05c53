// What the page modules share: the settings copy, app info, providers, the active project and one
// view record per project, plus the page bus by which modules announce changes to each other.
import { api } from "./api.js";
import { basename, toast, formatError } from "./ui.js";

export const state = {
  settings: null,
  info: null,
  providers: [],
  project: null,
  views: {},
  monaco: null,
};

// Page bus. Every event a module may announce or hear; a name outside this table is a typo that
// would otherwise go unheard.
const BUS_EVENTS = Object.freeze([
  "settings", "providers", "theme", "dirty", "file-opened", "tab", "no-tab", "saved",
  "fs-renamed", "projects", "fs-discarded", "git-status", "project",
]);

function checkEvent(name) {
  if (!BUS_EVENTS.includes(name)) throw new Error(`unknown page bus event "${name}"`);
}

const subscriptions = new Map();

export function on(name, handler) {
  checkEvent(name);
  const entry = { handler };
  if (!subscriptions.has(name)) subscriptions.set(name, []);
  subscriptions.get(name).push(entry);
  return () => {
    const list = subscriptions.get(name);
    const at = list ? list.indexOf(entry) : -1;
    if (at >= 0) list.splice(at, 1);
  };
}

// A subscriber that throws must not stop the others; its error still reaches the page's error hook.
function report(error) {
  if (typeof globalThis.reportError === "function") globalThis.reportError(error);
  else setTimeout(() => { throw error; }, 0);
}

export function emit(name, detail) {
  checkEvent(name);
  for (const { handler } of [...(subscriptions.get(name) || [])]) {
    try {
      handler(detail);
    } catch (error) {
      report(error);
    }
  }
}

// Settings

export async function loadSettings() {
  state.settings = await api.settingsLoad();
  try {
    state.defaultCommitInstructions = await api.defaultCommitInstructions();
  } catch {
    state.defaultCommitInstructions = "";
  }
  return state.settings;
}

export function commitInstructions() {
  const own = (state.settings?.commit_instructions || "").trim();
  if (own) return own;
  const builtIn = state.defaultCommitInstructions;
  return typeof builtIn === "string" && builtIn ? builtIn : "";
}

const SAVE_DELAY_MS = 150;
let saveTimer = null;
// The gutters save after every drag: one toast for a run of failures, until a save goes through.
// The key's failure is its own (the secret store did not take it, the rest was saved): one toast
// until a save stores it.
let saveFailing = false;
let keyFailing = false;

function writeSettings() {
  api.settingsSave(state.settings).then((saved) => {
    saveFailing = false;
    const keyError = saved?.key_error;
    if (!keyError) {
      keyFailing = false;
      return;
    }
    console.error("settings key", keyError);
    if (keyFailing) return;
    keyFailing = true;
    toast(`The API key could not be stored: ${keyError}`, "error");
  }, (error) => {
    console.error("settings", error);
    if (saveFailing) return;
    saveFailing = true;
    toast(`Settings could not be saved: ${formatError(error)}`, "error");
  });
}

export function saveSettings(patch = {}) {
  Object.assign(state.settings, patch);
  clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    saveTimer = null;
    writeSettings();
  }, SAVE_DELAY_MS);
  emit("settings", state.settings);
}

// Projects and their view records

export function projectName(path) {
  const entry = (state.settings?.projects || []).find((p) => p.path === path);
  return entry?.name ? entry.name : basename(path);
}

function newView(path) {
  return {
    path,
    tabs: [],
    activeTab: null,
    expanded: new Set(),
    selected: null,
    shells: [],
    activeShell: null,
    agents: {},
    chat: { messages: [], draft: "", streamingId: null },
    aiTab: null,
    git: null,
    gitSelected: null,
    fileList: null,
  };
}

export function view(path = state.project) {
  if (!path) return null;
  if (!Object.hasOwn(state.views, path)) state.views[path] = newView(path);
  return state.views[path];
}

// Providers

export async function refreshProviders() {
  const list = await api.aiProviders();
  state.providers = list;
  emit("providers", list);
  return list;
}

export function provider(id) {
  return state.providers.find((p) => p.id === id) || null;
}
