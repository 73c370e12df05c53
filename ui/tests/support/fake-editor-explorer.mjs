// What the panels call of the editor and the file tree, recorded in order.
import { state } from "../../js/state.js";

export const calls = [];

export function openFile(path) {
  calls.push(["openFile", path]);
}

export async function openDiff(diff) {
  calls.push(["openDiff", diff]);
}

export function languageFor(path) {
  return path.endsWith(".js") ? "javascript" : "plaintext";
}

export async function saveAll() {
  calls.push(["saveAll"]);
}

export function setGitDecorations(status) {
  calls.push(["setGitDecorations", status]);
}

// Saving, as the editor's `saveTabs` promises it: one tab after another, up to the first that
// `saving.save` fails (the editor has shown its toast by then); a written tab is clean.
export const saving = {
  save: (tab) => {
    tab.dirty = false;
    return true;
  },
};

export function dirtyTabs(projectPath) {
  return state.views[projectPath]?.tabs.filter((t) => t.kind === "file" && t.dirty) ?? [];
}

export async function saveTabs(list) {
  calls.push(["saveTabs", list.map((tab) => tab.path)]);
  for (const tab of list) {
    if (!(await saving.save(tab))) return false;
  }
  return true;
}
