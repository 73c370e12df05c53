// The background git check's timing, against a fake native bridge and fake timers.
import { test, mock } from "node:test";
import assert from "node:assert/strict";
import { Window } from "happy-dom";

const window = new Window({ url: "http://localhost/" });
Object.assign(globalThis, { window, document: window.document, Node: window.Node });

const reads = [];
globalThis.__LUMRA__ = {
  invoke(cmd, args) {
    if (cmd === "git_status") reads.push(args.repo);
    return Promise.resolve(cmd === "git_status" ? { is_repo: true, branch: "main", entries: [] } : []);
  },
  listen: () => Promise.resolve(() => {}),
};

const { state } = await import("../js/state.js");
const { startBackgroundGit } = await import("../js/gitpanel.js");

const settle = () => new Promise((r) => setImmediate(r));
async function advance(timers, ms) {
  timers.tick(ms);
  for (let i = 0; i < 5; i++) await settle();
}

test("the first read after 1 s, the first round 200 ms apart, then 30 s shared by the projects", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    state.settings = { projects: [{ path: "/a", name: "a" }, { path: "/b", name: "b" }] };
    startBackgroundGit();
    await advance(mock.timers, 999);
    assert.deepEqual(reads, []);
    await advance(mock.timers, 1);
    assert.deepEqual(reads, ["/a"]);
    await advance(mock.timers, 200);
    assert.deepEqual(reads, ["/a", "/b"]);
    // The round is over: the next read waits 30000 / 2 ms.
    await advance(mock.timers, 14999);
    assert.deepEqual(reads, ["/a", "/b"]);
    await advance(mock.timers, 1);
    assert.deepEqual(reads, ["/a", "/b", "/a"]);
    await advance(mock.timers, 15000);
    assert.deepEqual(reads, ["/a", "/b", "/a", "/b"]);
  } finally {
    mock.timers.reset();
  }
});
