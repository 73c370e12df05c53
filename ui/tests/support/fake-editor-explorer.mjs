// What the panels call of the editor and the file tree, recorded in order.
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
