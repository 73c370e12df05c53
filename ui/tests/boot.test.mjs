// The boot's early fetch of the editor library: its list must name exactly the files the
// library's loader asks for, or a new library version silently loses the head start (or
// fetches paths that do not exist, which the page scheme answers with the index page).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { posix } from "node:path";

const root = new URL("../", import.meta.url);
const vs = new URL("vendor/monaco/vs/", root);
const read = (url) => readFileSync(url, "utf8");

// The modules the loader requests from vs/editor/editor.main, as paths under vs/.
function loaderGraph() {
  const files = new Set();
  const pending = ["editor/editor.main"];
  while (pending.length) {
    const id = pending.pop();
    if (files.has(`${id}.js`)) continue;
    files.add(`${id}.js`);
    const text = read(new URL(`${id}.js`, vs));
    const deps = JSON.parse(text.match(/define\("[^"]*",\s*(\[[^\]]*\])/)[1]);
    for (const dep of deps) {
      const name = dep.replace(/!$/, "");
      if (name.startsWith("vs/")) pending.push(name.slice(3));
      else if (name.startsWith(".")) pending.push(posix.normalize(posix.join(posix.dirname(id), name)));
    }
  }
  return files;
}

test("the boot fetches the editor loader's whole graph and the stylesheet it adds, nothing else", () => {
  const main = read(new URL("js/main.js", root));
  const listed = JSON.parse(main.match(/const EDITOR_FILES = (\[[^\]]*\]);/)[1].replace(/,\s*\]$/, "]"));
  const styles = [...read(new URL("editor/editor.main.js", vs)).matchAll(/toUrl\("vs\/([^"]+\.css)"\)/g)].map((m) => m[1]);
  assert.equal(styles.length, 1);
  assert.equal(new Set(listed).size, listed.length, "no file twice");
  assert.deepEqual(new Set(listed), new Set([...loaderGraph(), ...styles]));
});
