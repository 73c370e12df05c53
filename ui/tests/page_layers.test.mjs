// The page's layers hold in ui/js, and the check catches each way of breaking them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { pageImports, pageLayerFaults } from "./support/page_layers.mjs";

const folder = new URL("../js/", import.meta.url);
const modules = Object.fromEntries(
  readdirSync(folder).filter((name) => name.endsWith(".js")).map((name) => [name, readFileSync(new URL(name, folder), "utf8")]),
);

test("the page's modules keep to their layers", () => {
  assert.ok(modules["api.js"].includes("__LUMRA__"));
  assert.deepEqual(pageImports(modules["main.js"]).sort().slice(0, 3), ["aipanel.js", "api.js", "editor.js"]);
  assert.deepEqual(pageLayerFaults(modules), []);
});

test("each broken copy is named", () => {
  const broken = (name, added) => ({ ...modules, [name]: added + "\n" + modules[name] });
  const cases = [
    [broken("editor.js", "window.webkit.messageHandlers.invoke.postMessage('x');"), "editor.js: only api.js may touch the native bridge"],
    [broken("gitpanel.js", "const raw = globalThis.__LUMRA_DELIVER__;"), "gitpanel.js: only api.js may touch the native bridge"],
    [broken("state.js", 'import { openFile } from "./editor.js";'), "state.js: imports editor.js, but state.js may import only api.js, ui.js"],
    [broken("ui.js", 'import {\n  state,\n} from "./state.js";'), "ui.js: imports state.js, but ui.js may import only api.js"],
    [broken("api.js", 'export { $ } from "./ui.js";'), "api.js: imports ui.js, but api.js imports no page module"],
    [broken("terminal.js", 'import "./main.js";'), "terminal.js: imports main.js, which only index.html starts"],
    [broken("lsp.js", 'const main = await import("./main.js");'), "lsp.js: imports main.js, which only index.html starts"],
  ];
  for (const [copy, fault] of cases) assert.deepEqual(pageLayerFaults(copy), [fault]);
});

// Fetched as the document is read, instead of each only once the module importing it has arrived.
test("index.html preloads every page module and every library module they import", () => {
  const html = readFileSync(new URL("../index.html", import.meta.url), "utf8");
  const preloaded = [...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((found) => found[1]);
  const library = Object.values(modules).flatMap((text) => [...text.matchAll(/from\s*"\.\.\/(vendor\/[^"]+)"/g)].map((found) => found[1]));
  assert.deepEqual(preloaded.sort(), [...Object.keys(modules).map((name) => `js/${name}`), ...new Set(library)].sort());
});
