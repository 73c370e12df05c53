// Module hooks for the AI dock's page tests: the terminal widget, the settings dialog and the
// editor load one recording fake, so the dock runs without xterm.js or the editor library.
const FAKE = new URL("./fake-dock-deps.mjs", import.meta.url).href;
const FAKED = new Set(["./terminal.js", "./settings.js", "./editor.js"]);

export async function resolve(specifier, context, next) {
  if (FAKED.has(specifier)) return { url: FAKE, shortCircuit: true };
  return next(specifier, context);
}
