// The notice a page loaded again after its web process died shows once booted: the reason comes
// from the address the native side loaded it with, and nothing else of the address makes one. It
// counts the files whose unsaved changes came back, as the first page after an ended program does.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pageWindow } from "./support/dom.mjs";
import { fakeBridge } from "./support/fake-bridge.mjs";

pageWindow('<div id="toasts"></div>');
const bridge = fakeBridge();
bridge.answers.settings_load = () => new Promise(() => {});

const { reloadNotice, sessionNotice } = await import("../js/main.js");

test("each reason of a death reads as its own notice, and any other address as none", () => {
  const notice = (reason) => `The window stopped (${reason}) and was reloaded.`;
  const cases = [
    ["?stopped=crashed", notice("it crashed")],
    ["?stopped=memory", notice("it ran out of memory")],
    ["?stopped=ended", notice("it was ended")],
    ["", null],
    ["?stopped=", null],
    ["?stopped=exploded", null],
    ["?stopped=__proto__", null],
    ["?stopped=constructor", null],
    ["?other=crashed", null],
  ];
  for (const [search, expected] of cases) assert.equal(reloadNotice(search), expected, search);
});

test("the files whose unsaved changes came back are counted, after a dead page or an ended program", () => {
  const cases = [
    ["?stopped=crashed", 0, "The window stopped (it crashed) and was reloaded.", null],
    ["?stopped=crashed", 1, "The window stopped (it crashed) and was reloaded. Unsaved changes of 1 file were restored.",
      "Unsaved changes of 1 file from the last session were restored."],
    ["?stopped=memory", 3, "The window stopped (it ran out of memory) and was reloaded. Unsaved changes of 3 files were restored.",
      "Unsaved changes of 3 files from the last session were restored."],
    ["", 2, null, "Unsaved changes of 2 files from the last session were restored."],
  ];
  for (const [search, restored, reload, session] of cases) {
    assert.equal(reloadNotice(search, restored), reload, `${search} ${restored}`);
    assert.equal(sessionNotice(restored), session, `${restored}`);
  }
});
