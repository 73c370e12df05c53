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
