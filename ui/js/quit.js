// Closing the window, or restarting into a new release: the native side asks here first, since a
// tab may hold unsaved work. The answer goes back at once, "close" when no project has a dirty file
// tab, else "asking" while the user decides; the window closes only on a later "close". Without an
// answer the native side closes after a while, as it must for a hung page.
import { api, listen } from "./api.js";
import { state } from "./state.js";
import { $, isModalOpen, choiceDialog } from "./ui.js";
import { dirtyTabs, saveTabs } from "./editor.js";

const CLOSE_REQUEST = "window:close-requested";
const TITLE = "Quit Lumra IDE?";

// "Save all and quit" is under way: a close request meanwhile changes nothing.
let saving = false;

export function quitText(n) {
  const lead = n === 1 ? "1 file has unsaved changes." : `${n} files have unsaved changes.`;
  return `${lead} Quitting throws them away.`;
}

function unsavedTabs() {
  return Object.keys(state.views).flatMap((path) => dirtyTabs(path));
}

// Another dialog may have taken the question's place (only one shows): then it is asked again.
function questionShown() {
  return isModalOpen() && $("#overlay .modal-title")?.textContent === TITLE;
}

function answer(word) {
  api.windowClose(word).catch((err) => console.warn("close", err));
}

export function onCloseRequest() {
  if (saving || questionShown()) {
    answer("asking");
    return;
  }
  const dirty = unsavedTabs();
  if (!dirty.length) {
    answer("close");
    return;
  }
  answer("asking");
  ask(dirty.length);
}

async function ask(n) {
  const choice = await choiceDialog(TITLE, quitText(n), [
    { label: "Cancel", value: "cancel" },
    { label: "Quit without saving", value: "discard", danger: true },
    { label: "Save all and quit", value: "save", primary: true },
  ]);
  if (choice === "discard" || (choice === "save" && (await saveEverything()))) answer("close");
}

// A failed save has shown its toast and keeps the window; so does typing that went on while the
// files were written, since that text is not on disk.
async function saveEverything() {
  saving = true;
  try {
    return (await saveTabs(unsavedTabs())) && !unsavedTabs().length;
  } finally {
    saving = false;
  }
}

export function initQuit() {
  listen(CLOSE_REQUEST, onCloseRequest).catch((err) => console.warn("close", err));
}
