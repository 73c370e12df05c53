// Just what the editor's disk handling and saving touch of an editor model; typing bumps the version.
export function standInModel(text) {
  let value = text;
  let version = 1;
  return {
    getValue: () => value,
    getAlternativeVersionId: () => version,
    isDisposed: () => false,
    dispose() {},
    getFullModelRange: () => null,
    pushStackElement() {},
    pushEditOperations(_selections, [edit]) { value = edit.text; version += 1; },
    type(keys) { value = keys + value; version += 1; },
  };
}

// A file tab as the editor keeps one over a stand-in model, its file typed into once when dirty.
export function standInTab(id, path, dirty) {
  const title = path.slice(path.lastIndexOf("/") + 1);
  const model = standInModel(`${title}\n`);
  if (dirty) model.type("!");
  return { id, kind: "file", path, title, model, viewState: null, savedVersion: 1, dirty, external: false, disk: null };
}
