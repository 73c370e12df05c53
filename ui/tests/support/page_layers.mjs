// The page's own layers, checked on the module texts: only api.js touches the native
// bridge; api.js, ui.js and state.js sit below the panels, each importing only the ones
// before it; no module imports main.js, which index.html starts.
const BRIDGE = /messageHandlers|__LUMRA_/;
const BASE = ["api.js", "ui.js", "state.js"];
const IMPORT = /\b(?:import|export)\b[^;]*?\bfrom\s*["']([^"']+)["']|\bimport\s*\(?\s*["']([^"']+)["']/g;

// The page modules a module's text imports, by file name.
export function pageImports(text) {
  return [...text.matchAll(IMPORT)]
    .map((found) => found[1] ?? found[2])
    .filter((target) => /^\.\/[^/]+\.js$/.test(target))
    .map((target) => target.slice(2));
}

// One line per broken rule; `modules` maps the file names of ui/js to their texts.
export function pageLayerFaults(modules) {
  const faults = [];
  for (const [name, text] of Object.entries(modules)) {
    if (name !== "api.js" && BRIDGE.test(text)) faults.push(`${name}: only api.js may touch the native bridge`);
    const base = BASE.indexOf(name);
    for (const target of pageImports(text)) {
      if (target === "main.js") faults.push(`${name}: imports main.js, which only index.html starts`);
      else if (base === 0) faults.push(`${name}: imports ${target}, but ${name} imports no page module`);
      else if (base > 0 && !BASE.slice(0, base).includes(target))
        faults.push(`${name}: imports ${target}, but ${name} may import only ${BASE.slice(0, base).join(", ")}`);
    }
  }
  return faults;
}
