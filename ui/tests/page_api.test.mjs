// The native bridge script the window puts into the page, run against fake script-message handlers.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const SOURCE = readFileSync(new URL("../../native/src/window/page_api.js", import.meta.url), "utf8");

// A fresh page: `replies` answers invoke's messages by command; `acks` collects the acknowledged tickets.
function page(replies = {}) {
  const sent = [];
  const acks = [];
  const context = {
    JSON, // the test's own, so that decoded replies compare as this realm's objects
    document: { addEventListener() {} },
    Element: class {},
    queueMicrotask,
    setTimeout,
  };
  context.window = context;
  context.webkit = {
    messageHandlers: {
      lumra: {
        postMessage(message) {
          const [cmd, args] = JSON.parse(message);
          sent.push({ cmd, args });
          const reply = replies[cmd];
          return reply instanceof Error ? Promise.reject(reply) : Promise.resolve(reply);
        },
      },
      lumraAck: { postMessage: (text) => acks.push(...JSON.parse(text)) },
    },
  };
  vm.runInNewContext(SOURCE, context);
  return { bridge: context.__LUMRA__, deliver: context.__LUMRA_DELIVER__, sent, acks };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test("invoke decodes the reply, gives null for nothing and rejects with the error text itself", async () => {
  const { bridge, sent } = page({ app_info: '{"os":"linux"}', fs_watch: null, fs_read: new Error("No such file") });
  assert.deepEqual(await bridge.invoke("app_info"), { os: "linux" });
  assert.equal(await bridge.invoke("fs_watch", { root: "/p" }), null);
  await assert.rejects(bridge.invoke("fs_read", { path: "/x" }), (error) => error === "No such file");
  assert.deepEqual(sent.map((s) => [s.cmd, s.args]), [["app_info", {}], ["fs_watch", { root: "/p" }], ["fs_read", { path: "/x" }]]);
});

test("a reply whose large text travels as itself reads back as the value, in its object's place", async () => {
  const text = "\0é" + "x".repeat(5) + "😀\n€\0\0";
  const raw = (rest, key) => `\u0001${text.replace(/[^\x01-\x7f]/gu, "\0")}\n${JSON.stringify([rest, key, text.match(/[^\x01-\x7f]/gu).join("")])}`;
  const { bridge } = page({
    fs_read: raw({ content: null, binary: false, size: 9 }, "content"),
    git_show: raw(null, null),
    fs_walk: "\u0001plain\nline\n[null,null,\"\"]",
    git_log: raw(JSON.parse('{"__proto__":null,"n":1}'), "__proto__"),
  });
  const file = await bridge.invoke("fs_read", { path: "/x" });
  assert.deepEqual(Object.entries(file), [["content", text], ["binary", false], ["size", 9]]);
  assert.equal(await bridge.invoke("git_show"), text);
  assert.equal(await bridge.invoke("fs_walk"), "plain\nline");
  assert.deepEqual(Object.entries(await bridge.invoke("git_log")), [["__proto__", text], ["n", 1]]);
});

test("an event reaches the listeners it found, in order; one added or removed meanwhile counts from the next", async () => {
  const { bridge, deliver } = page({ "shell:event.listen": null, "shell:event.unlisten": null });
  const seen = [];
  let offSecond;
  let third = null;
  await bridge.listen("tick", (e) => {
    seen.push(["first", e.payload]);
    if (e.payload === 1) {
      third = bridge.listen("tick", (e2) => seen.push(["third", e2.payload]));
      offSecond();
    }
  });
  offSecond = await bridge.listen("tick", (e) => seen.push(["second", e.payload]));
  await bridge.listen("other", (e) => seen.push(["other", e.payload]));
  deliver([["e", "tick", 1], ["e", "other", 2], ["e", "tick", 3]]);
  await third;
  deliver([["e", "tick", 4], ["e", "nobody", 5]]);
  assert.deepEqual(seen, [
    ["first", 1], ["second", 1], ["other", 2],
    ["first", 3], ["third", 3],
    ["first", 4], ["third", 4],
  ]);
});

test("a ticketed event is acknowledged once, when its handlers return or the last hold is released", async () => {
  const { bridge, deliver, acks } = page({ "shell:event.listen": null });
  const releases = [];
  await bridge.listen("data", (e) => {
    if (e.payload === "held") releases.push(e.hold(), e.hold());
  });
  deliver([["e", "data", "plain", 7], ["e", "data", "held", 8], ["e", "unheard", "x", 9]]);
  await settle();
  assert.deepEqual(acks, [7, 9]);
  releases[0]();
  releases[0]();
  await settle();
  assert.deepEqual(acks, [7, 9], "one release of two, twice, is not the end");
  releases[1]();
  await settle();
  assert.deepEqual(acks, [7, 9, 8]);
});
