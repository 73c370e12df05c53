// A fake native bridge for page tests: every command is recorded, `answers[cmd]` (a value or a
// function of the arguments) replies, and `emit` delivers an event to the page's listener.
export function fakeBridge() {
  const bridge = {
    sent: [],
    answers: {},
    handlers: {},
    commands: (name) => bridge.sent.filter((c) => c.cmd === name).map((c) => c.args),
    emit: (name, payload) => bridge.handlers[name]?.({ payload }),
  };
  globalThis.__LUMRA__ = {
    invoke(cmd, args) {
      bridge.sent.push({ cmd, args });
      const answer = bridge.answers[cmd];
      return Promise.resolve().then(() => (typeof answer === "function" ? answer(args) : answer ?? null));
    },
    listen(name, handler) {
      bridge.handlers[name] = handler;
      return Promise.resolve(() => {});
    },
  };
  return bridge;
}

export const $ = (css) => document.querySelector(css);
export const $$ = (css) => [...document.querySelectorAll(css)];
export const flush = async () => { for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r)); };
export const toasts = () => $$("#toasts .toast").map((t) => t.textContent);
