// The one module that talks to the native bridge. Everything else goes through `api` and `listen`,
// so the rest of the page does not care which web-view shell carries it.

const bridge = globalThis.__LUMRA__;

// The shell's own names for the window's drag-and-drop events.
const DRAG_DROP = "window:drag-drop";
const DRAG_ENTER = "window:drag-enter";
const DRAG_LEAVE = "window:drag-leave";

// An argument left undefined is absent from the request, as JSON would have it. Most calls have
// none, and they pass their own object: the round trip then allocates nothing here.
const NO_ARGS = Object.freeze({});
function present(args) {
  if (!args) return NO_ARGS;
  for (const key in args) {
    if (args[key] === undefined) return Object.fromEntries(Object.entries(args).filter(([, value]) => value !== undefined));
  }
  return args;
}

// Calls the boot makes ahead of the step that needs them, so that the native side works while the
// editor library loads: the first identical call takes the reply, and `dropEarly` forgets the rest.
const early = new Map();
const callKey = (cmd, args) => `${cmd} ${JSON.stringify(present(args))}`;

export function callEarly(cmd, args) {
  const reply = bridge.invoke(cmd, present(args));
  // Whoever takes it handles its failure; one never taken must not count as unhandled.
  reply.catch(() => {});
  early.set(callKey(cmd, args), reply);
  return reply;
}

export function dropEarly() {
  early.clear();
}

export function invoke(cmd, args) {
  if (early.size) {
    const key = callKey(cmd, args);
    const reply = early.get(key);
    if (reply) {
      early.delete(key);
      return reply;
    }
  }
  return bridge.invoke(cmd, present(args));
}

// `hold` (second argument): for events whose producer keeps pace with the page, call it to get
// the function that reports the event as handled later; see the bridge's own notes.
export function listen(name, handler) {
  return bridge.listen(name, (event) => handler(event?.payload, event?.hold));
}

export function onDragDrop(handler) {
  return listen(DRAG_DROP, (payload) => handler(Array.isArray(payload?.paths) ? payload.paths : []));
}

export function onDragEnter(handler) {
  return listen(DRAG_ENTER, () => handler());
}

export function onDragLeave(handler) {
  return listen(DRAG_LEAVE, () => handler());
}

// Log writes never raise: the error hooks call this, and a throw there would loop back into them.
function log(level, message) {
  try {
    return invoke("ui_log", { level, message: String(message) }).catch(() => {});
  } catch {
    return Promise.resolve();
  }
}

export const api = {
  appInfo: () => invoke("app_info"),
  checkForUpdates: () => invoke("check_for_updates"),
  log,
  settingsLoad: () => invoke("settings_load"),
  settingsSave: (settings) => invoke("settings_save", { settings }),
  defaultCommitInstructions: () => invoke("default_commit_instructions"),
  pickFolder: () => invoke("pick_folder"),
  resolve: (path) => invoke("fs_resolve", { path }),
  list: (path) => invoke("fs_list", { path }),
  read: (path) => invoke("fs_read", { path }),
  write: (path, content) => invoke("fs_write", { path, content }),
  create: (path, isDir) => invoke("fs_create", { path, isDir }),
  rename: (from, to) => invoke("fs_rename", { from, to }),
  remove: (path) => invoke("fs_delete", { path }),
  reveal: (path) => invoke("fs_reveal", { path }),
  openExternal: (target) => invoke("open_external", { target }),
  walk: (root) => invoke("fs_walk", { root }),
  search: (root, query, options, unsaved) => invoke("fs_search", { root, query, options, unsaved }),
  replace: (request) => invoke("fs_replace", { request }),
  watch: (root) => invoke("fs_watch", { root }),
  lspServers: () => invoke("lsp_servers"),
  lspStart: (root, program) => invoke("lsp_start", { root, program }),
  lspSend: (id, body) => invoke("lsp_send", { id, body }),
  lspStop: (id) => invoke("lsp_stop", { id }),
  gitStatus: (repo) => invoke("git_status", { repo }),
  gitStage: (repo, paths) => invoke("git_stage", { repo, paths }),
  gitUnstage: (repo, paths) => invoke("git_unstage", { repo, paths }),
  gitDiscard: (repo, tracked, untracked) => invoke("git_discard", { repo, tracked, untracked }),
  gitDiff: (repo, path, staged, untracked) => invoke("git_diff", { repo, path, staged, untracked }),
  gitDiffAll: (repo, staged) => invoke("git_diff_all", { repo, staged }),
  gitShow: (repo, spec) => invoke("git_show", { repo, spec }),
  gitCommit: (repo, message, amend) => invoke("git_commit", { repo, message, amend: !!amend }),
  gitLog: (repo, count) => invoke("git_log", { repo, count }),
  gitBranches: (repo) => invoke("git_branches", { repo }),
  gitCheckout: (repo, name, create) => invoke("git_checkout", { repo, name, create: !!create }),
  gitPush: (repo) => invoke("git_push", { repo }),
  gitPull: (repo) => invoke("git_pull", { repo }),
  gitFetch: (repo) => invoke("git_fetch", { repo }),
  gitInit: (path) => invoke("git_init", { path }),
  ptySpawn: (cwd, program, args, cols, rows) => invoke("pty_spawn", { cwd, program, args, cols, rows }),
  ptyWrite: (id, data) => invoke("pty_write", { id, data }),
  ptyResize: (id, cols, rows) => invoke("pty_resize", { id, cols, rows }),
  ptyKill: (id) => invoke("pty_kill", { id }),
  aiProviders: () => invoke("ai_providers"),
  aiComplete: (provider, prompt, cwd, model) => invoke("ai_complete", { provider, prompt, cwd, model: model || null }),
  aiClaudeSessions: () => invoke("ai_claude_sessions"),
  aiModels: () => invoke("ai_openrouter_models"),
  aiChat: (id, model, messages) => invoke("ai_openrouter_chat", { id, model, messages }),
  aiCancel: (id) => invoke("ai_cancel", { id }),
  windowClose: (answer) => invoke("window_close", { answer }),
  unsavedKeep: ({ copy, project, path, text, bom, lineEnd, disk, part, parts }) =>
    invoke("unsaved_keep", { copy, project, path, text, bom, lineEnd, disk, part, parts }),
  unsavedDrop: (copy) => invoke("unsaved_drop", { copy }),
  unsavedList: () => invoke("unsaved_list"),
  unsavedSetAside: (copy) => invoke("unsaved_set_aside", { copy }),
};
