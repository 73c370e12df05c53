// The project list's row menu, in a DOM of its own against a fake native bridge.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Window } from "happy-dom";

const window = new Window({ url: "http://localhost/", width: 1024, height: 768 });
Object.assign(globalThis, { window, document: window.document, Node: window.Node });
document.body.innerHTML = '<div id="projects-list"></div><p id="projects-empty"></p>'
  + '<div id="context-menu" hidden></div><div id="toasts"></div>';

// The fakes refuse with promises that note each handler the page gives them, as the promise of
// that handler's end: the test waits for those.
const handlers = [];
class Refusal extends Promise {
  static get [Symbol.species]() { return Promise; }

  then(...reactions) {
    const handled = super.then(...reactions);
    handlers.push(handled);
    return handled;
  }
}

const sent = [];
globalThis.__LUMRA__ = {
  invoke(cmd, args) {
    sent.push(cmd);
    return Refusal.reject(`${args.path}: No such file or directory (os error 2)`);
  },
  listen: () => Promise.resolve(() => {}),
};
Object.defineProperty(globalThis, "navigator", {
  value: { clipboard: { writeText: () => Refusal.reject(new Error("clipboard refused")) } },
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
    assert.equal(handlers.length, 2);
    await Promise.all(handlers);
    // A rejection nobody handled is reported once the turn's promise jobs are done: before the next.
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(sent, ["fs_reveal"]);
    assert.equal(document.querySelectorAll("#toasts .toast").length, 0);
    assert.deepEqual(unhandled, []);
  } finally {
    process.off("unhandledRejection", onUnhandled);
  }
});
