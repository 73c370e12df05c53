// One boot of the page shell, in a process of its own since a page boots once: the real document,
// a stand-in editor library that arrives when told, and a bridge whose settings and application
// information answer when told. Prints as JSON what happened in which order and how the boot ended.
//
//   node boot-run.mjs '{"library": "first" | "before-app-info" | "last", "fails": bool, "settingsFail": bool}'
import { readFileSync } from "node:fs";
import { pageWindow } from "./dom.mjs";
import { fakeBridge } from "./fake-bridge.mjs";

const run = JSON.parse(process.argv[2]);
const html = readFileSync(new URL("../../index.html", import.meta.url), "utf8");
const window = pageWindow(html.slice(html.indexOf(">", html.indexOf("<body")) + 1, html.indexOf("</body>")));
Object.assign(globalThis, { Event: window.Event, ResizeObserver: class { observe() {} } });
window.matchMedia = () => ({ matches: false, addEventListener() {} });

const journal = [];
const note = (entry) => journal.push(entry);
const shown = () => document.body.dataset.theme;

function later() {
  const answer = {};
  answer.promise = new Promise((resolve, reject) => Object.assign(answer, { resolve, reject }));
  return answer;
}

const bridge = fakeBridge();
const settings = later();
const info = later();
Object.assign(bridge.answers, {
  settings_load: () => settings.promise,
  app_info: () => info.promise,
  ai_providers: [],
  unsaved_list: { copies: [], set_aside: [] },
  lsp_servers: [],
  fs_list: [],
  git_status: { is_repo: false, root: "/w/app", entries: [] },
});
const invoke = globalThis.__LUMRA__.invoke;
globalThis.__LUMRA__.invoke = (cmd, args) => {
  // Log lines are not steps, and the settings' save comes whenever its timer fires.
  if (cmd !== "ui_log" && cmd !== "settings_save") note(`asked ${cmd}`);
  return invoke(cmd, args);
};

// What the page asks of the library and makes with it, each with the theme the page shows then.
const made = () => ({
  onDidChangeCursorPosition() {}, updateOptions() {}, layout() {}, setModel() {},
});
const library = {
  KeyMod: { CtrlCmd: 1 },
  KeyCode: { KeyS: 2 },
  editor: {
    defineTheme: (name) => note(`library defines ${name}`),
    create: (_host, options) => { note(`code editor made in ${options.theme}, page ${shown()}`); return made(); },
    createDiffEditor: (_host, options) => { note(`diff editor made in ${options.theme}, page ${shown()}`); return made(); },
    setTheme: (name) => note(`library theme ${name}, page ${shown()}`),
    addCommand() {},
    addKeybindingRule() {},
    registerEditorOpener() {},
    registerLinkOpener() {},
  },
};
let arrive = () => { throw new Error("the library was never asked for"); };
globalThis.require = Object.assign((modules, loaded, failed) => {
  note(`loader asked for ${modules.join(" ")}`);
  arrive = () => {
    note(run.fails ? "library failed" : "library arrived");
    if (run.fails) failed(new Error("Script error for vs/editor/editor.main"));
    else loaded(globalThis.monaco = library);
  };
}, { config() {} });

const { state, on } = await import("../../js/state.js");
on("theme", (theme) => note(`theme ${theme}, page ${shown()}, library ${state.monaco ? "set" : "unset"}`));
await import("../../js/main.js");
// The boot waits only on what this script answers, so each step below waits for the page to get
// there, however slowly it runs.
const booted = () => bridge.commands("ui_log").some((a) => a.message.startsWith("booted "));
const failure = () => document.querySelector(".boot-failure")?.textContent.split("\n").slice(0, 2).join("\n") ?? null;
const ended = () => booted() || failure() !== null;
const asked = (cmd) => bridge.commands(cmd).length > 0;
async function until(reached, where) {
  for (let turn = 0; !reached(); turn++) {
    if (turn > 100000) throw new Error(`the boot never got to ${where}: ${JSON.stringify(journal)}`);
    await new Promise((resolve) => setImmediate(resolve));
  }
}

await until(() => asked("settings_load"), "the settings");
if (run.library === "first") arrive();
note("settings answered");
if (run.settingsFail) settings.reject("settings.json: Permission denied (os error 13)");
else settings.resolve({ theme: "light", projects: [{ path: "/w/app", name: "app" }], active_project: "/w/app" });
await until(() => asked("app_info") || ended(), "the application information");
if (run.library === "before-app-info") arrive();
if (asked("app_info")) {
  note("app_info answered");
  info.resolve({ version: "0", home: "/h", shell: "/bin/bash", path: "/usr/bin", selftest: false, os: "linux", updates: false });
}
await until(() => journal.some((entry) => entry.startsWith("theme ")) || ended(), "the theme");
if (run.library === "last") arrive();
await until(ended, "its end");
if (booted()) (await import("../../js/editor.js")).applyTheme("dark");
// A library failure nobody awaits would surface by the next turn, as an unhandled rejection.
await new Promise((resolve) => setImmediate(resolve));

const toasts = [...document.querySelectorAll("#toasts .toast")].map((t) => t.textContent);
process.stdout.write(JSON.stringify({ journal, booted: booted(), failure: failure(), toasts }));
process.exit(0);
