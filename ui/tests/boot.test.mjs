// The boot around the editor library: its load begins with the boot, so it runs while the settings
// and the login shell answer, yet wherever it arrives the steps keep their order, the editors are
// made only after the page has its theme, and a failed load stops the boot at the editor's step.
// Each boot runs in a process of its own (support/boot-run.mjs).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";

const runner = new URL("./support/boot-run.mjs", import.meta.url).pathname;
const boot = async (run) => JSON.parse((await promisify(execFile)(process.execPath, [runner, JSON.stringify(run)])).stdout);

const LOADER = "loader asked for vs/editor/editor.main";
const ANSWERS = [
  "asked settings_load",
  "settings answered",
  "asked default_commit_instructions",
  "asked app_info",
  "app_info answered",
  // the calls made ahead of their steps
  "asked ai_providers",
  "asked unsaved_list",
  "asked fs_list",
  "asked git_status",
];
// Before the editors the theme changes only the page, whether the library is there or not.
const THEMED = "theme light, page light, library unset";
const EDITORS = [
  "library defines lumra-dark",
  "library defines lumra-light",
  "code editor made in lumra-light, page light",
  "diff editor made in lumra-light, page light",
  "library theme lumra-light, page light",
  "theme light, page light, library set",
  // the panels, then the project switch (its settings save applies the theme, then the watch)
  "asked lsp_servers",
  "library theme lumra-light, page light",
  "theme light, page light, library set",
  "asked fs_watch",
];
// After the boot, with the editors made, the library follows the theme too.
const AFTER = ["library theme lumra-dark, page dark", "theme dark, page dark, library set"];

test("the library's load begins first, and wherever it arrives the boot runs the same steps in the same order", async () => {
  // Where the library arrives, and what it arrives right after.
  const cases = [
    ["first", "asked settings_load"],
    ["before-app-info", "asked app_info"],
    ["last", THEMED],
  ];
  const runs = await Promise.all(cases.map(([library]) => boot({ library })));
  for (const [[library, after], { journal, booted, failure, toasts }] of cases.map((c, i) => [c, runs[i]])) {
    assert.deepEqual({ booted, failure, toasts }, { booted: true, failure: null, toasts: [] }, library);
    assert.equal(journal[journal.indexOf("library arrived") - 1], after, library);
    assert.deepEqual(journal.filter((entry) => entry !== "library arrived"), [LOADER, ...ANSWERS, THEMED, ...EDITORS, ...AFTER], library);
  }
});

test("a library that fails is reported at the editor's step as the boot's failure, and not before", async () => {
  const cases = [
    // It fails while the settings are on their way: the boot still gets as far as the theme.
    [{ library: "first", fails: true }, [LOADER, "asked settings_load", "library failed", ...ANSWERS.slice(1), THEMED],
      "Error: Script error for vs/editor/editor.main"],
    // The settings failed first: theirs is the failure shown, and the library's goes unheard.
    [{ library: "last", fails: true, settingsFail: true }, [LOADER, "asked settings_load", "settings answered", "library failed"],
      "settings.json: Permission denied (os error 13)"],
  ];
  const runs = await Promise.all(cases.map(([run]) => boot(run)));
  for (const [[run, journal, reason], got] of cases.map((c, i) => [c, runs[i]])) {
    assert.deepEqual(got, { journal, booted: false, failure: `Lumra IDE failed to start:\n${reason}`, toasts: [] }, JSON.stringify(run));
  }
});
