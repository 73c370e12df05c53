// Module hooks for page tests: a panel's editor and explorer imports load recording fakes, so the
// panel runs without the editor library or the file tree.
const FAKES = new URL("./fake-editor-explorer.mjs", import.meta.url).href;

export async function resolve(specifier, context, next) {
  if (specifier === "./editor.js" || specifier === "./explorer.js") return { url: FAKES, shortCircuit: true };
  return next(specifier, context);
}
