// The editor module's pure parts: the text fingerprint and the language of a path.
import { test } from "node:test";
import assert from "node:assert/strict";

globalThis.__LUMRA__ = { invoke: () => new Promise(() => {}), listen: () => Promise.resolve(() => {}) };
const { textHash, languageFor } = await import("../js/editor.js");
const { state } = await import("../js/state.js");

test("textHash is FNV-1a over UTF-16 code units, unpadded hex and the unit count", () => {
  const cases = [
    ["", "811c9dc5:0"],
    ["abc", "1a47e90b:3"],
    ["a", "e40c292c:1"],
    // One character outside the basic plane is two units; units above 0xFF go in whole.
    ["😀", "cb31c4b8:2"],
    ["é€", "fdca1138:2"],
    // Seven digits: never padded.
    ["\u0000", "50c5d1f:1"],
  ];
  for (const [text, want] of cases) assert.equal(textHash(text), want, JSON.stringify(text));
});

test("languageFor tries file names, then extensions, in the library's order, else plain text", () => {
  state.monaco = {
    languages: {
      getLanguages: () => [
        { id: "shell", extensions: [".sh"] },
        { id: "dockerfile", extensions: [".dockerfile"], filenames: ["Dockerfile"] },
        { id: "ignore", extensions: [".gitignore"] },
        { id: "cpp", extensions: [".CPP", ".h"] },
        { id: "c", extensions: [".h"] },
      ],
    },
  };
  const cases = [
    ["/p/dockerfile", "dockerfile"], ["/p/x.Dockerfile", "dockerfile"], ["/p/.gitignore", "ignore"],
    ["/p/a.cpp", "cpp"], ["/p/a.h", "cpp"], ["/p/Makefile", "plaintext"], ["/p/a.txt", "plaintext"],
  ];
  for (const [path, want] of cases) assert.equal(languageFor(path), want, path);
});
