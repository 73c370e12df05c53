// The project list's row menu, in a DOM of its own against a fake native bridge.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Window } from "happy-dom";

const window = new Window({ url: "http://localhost/", width: 1024, height: 768 });
Object.assign(globalThis, { window, document: window.document, Node: window.Node });
document.body.innerHTML = '<div id="projects-list"></div><p id="projects-empty"></p>'
  + '<div id="context-menu" hidden></div><div id="toasts"></div>';

const sent = [];
globalThis.__LUMRA__ = {
  invoke(cmd, args) {
    sent.push(cmd);
    return Promise.reject(`${args.path}: No such file or directory (os error 2)`);
  },
  listen: () => Promise.resolve(() => {}),
};
Object.defineProperty(globalThis, "navigator", {
  value: { clipboard: { writeText: () => Promise.reject(new Error("clipboard refused")) } },
  configurable: true,
});

const { state } = await import("../js/state.js");
const { renderProjects } = await import("../js/explorer.js");

test("the row menu's reveal and copy entries report nothing when they fail", async () => {
  const unhandled = [];
  const onUnhandled = (reason) => unhandled.push(reason);
  process.on("unhandledRejection", onUnhandled);
  try {
    state.settings = { projects: [{ path: "/gone", name: "gone" }] };
    renderProjects(() => {}, () => {});
    const row = document.querySelector(".project-row");
    for (const label of ["Reveal in Finder", "Copy path"]) {
      row.dispatchEvent(new window.MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 10, clientY: 10 }));
      const entry = [...document.querySelectorAll("#context-menu button")].find((b) => b.textContent === label);
      entry.click();
    }
    await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(sent, ["fs_reveal"]);
    assert.equal(document.querySelectorAll("#toasts .toast").length, 0);
    assert.deepEqual(unhandled, []);
  } finally {
    process.off("unhandledRejection", onUnhandled);
  }
});
