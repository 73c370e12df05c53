// The soon-refresh of the git panel under a fake clock: 400 ms after the last call, never later
// than 1.5 s after the first call of a burst.
import { test, mock } from "node:test";
import assert from "node:assert/strict";
import { pageWindow } from "./support/dom.mjs";

pageWindow('<div id="git-panel"></div><span id="git-badge"></span><button id="status-branch"></button><span id="status-sync"></span>');

const reads = [];
globalThis.__LUMRA__ = {
  invoke(cmd) {
    if (cmd === "git_status") reads.push(Date.now());
    return Promise.resolve(cmd === "git_status" ? { is_repo: false, root: "/p", entries: [] } : []);
  },
  listen: () => Promise.resolve(() => {}),
};

const { state } = await import("../js/state.js");
const { refreshGitSoon } = await import("../js/gitpanel.js");

// One millisecond at a time, so each timer sees the clock at its own moment.
const advance = (ms) => { for (let i = 0; i < ms; i++) mock.timers.tick(1); };

test("a lone change refreshes after 400 ms; a steady burst every 1.5 s and 400 ms after its end", () => {
  mock.timers.enable({ apis: ["setTimeout", "Date"], now: 0 });
  try {
    state.project = "/p";
    refreshGitSoon();
    advance(399);
    assert.deepEqual(reads, []);
    advance(1);
    assert.deepEqual(reads, [400]);

    reads.length = 0;
    const start = Date.now();
    for (let t = 0; t < 10000; t += 100) {
      refreshGitSoon();
      advance(100);
    }
    advance(1000);
    const relative = reads.map((t) => t - start);
    // The last call was at 9900 ms: the last refresh comes 400 ms later.
    assert.equal(relative.at(-1), 10300);
    const gaps = relative.slice(1, -1).map((t, i) => t - relative[i]);
    assert.equal(relative[0], 1500);
    assert.ok(gaps.every((gap) => gap >= 1500 && gap <= 1600), JSON.stringify(relative));
  } finally {
    mock.timers.reset();
  }
});
