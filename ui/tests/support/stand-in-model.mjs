// Just what the editor's disk handling, saving and unsaved copies touch of an editor model; typing
// bumps the version, and `typeAndTell` also tells the content listeners as the library does.
export function standInModel(text) {
  let value = text;
  let version = 1;
  let eol = "\n";
  const listeners = [];
  const model = {
    getValue: () => value,
    getValueLength: () => value.length,
    getAlternativeVersionId: () => version,
    getEOL: () => eol,
    pushEOL(sequence) { eol = sequence === 1 ? "\r\n" : "\n"; },
    isDisposed: () => false,
    dispose() {},
    getFullModelRange: () => null,
    pushStackElement() {},
    pushEditOperations(_selections, [edit]) { value = edit.text; version += 1; listeners.forEach((l) => l()); },
    onDidChangeContent(listener) { listeners.push(listener); },
    type(keys) { value = keys + value; version += 1; },
    typeAndTell(keys) { model.type(keys); listeners.forEach((l) => l()); },
    // Back to a version seen before, as an undo gives it.
    undoTo(text, at) { value = text; version = at; listeners.forEach((l) => l()); },
  };
  return model;
}

// What the disk holds of a stand-in tab's file: its name and a line end.
const standInFile = (path) => `${path.slice(path.lastIndexOf("/") + 1)}\n`;

// An `fs_read` reply with that: a save finds the disk as the tab last read it.
export function standInRead({ path }) {
  const content = standInFile(path);
  return { content, binary: false, size: content.length };
}

// A file tab as the editor keeps one over a stand-in model, its file typed into once when dirty;
// `fingerprint` (the editor's textHash) gives its `disk` of the file as `standInRead` has it, which
// only a test that saves needs.
export function standInTab(id, path, dirty, fingerprint = () => null) {
  const text = standInFile(path);
  const model = standInModel(text);
  if (dirty) model.type("!");
  return { id, kind: "file", path, title: text.trimEnd(), model, viewState: null, savedVersion: 1, dirty, external: false,
    disk: fingerprint(text) };
}
