// The notice a page loaded again after its web process died shows once booted: the reason comes
// from the address the native side loaded it with, and nothing else of the address makes one.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pageWindow } from "./support/dom.mjs";
import { fakeBridge } from "./support/fake-bridge.mjs";

pageWindow('<div id="toasts"></div>');
const bridge = fakeBridge();
bridge.answers.settings_load = () => new Promise(() => {});

const { reloadNotice } = await import("../js/main.js");

test("each reason of a death reads as its own notice, and any other address as none", () => {
  const notice = (reason) => `The window stopped (${reason}) and was reloaded. Unsaved changes were lost.`;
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
