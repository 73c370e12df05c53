// A happy-dom window installed as the page's globals, with the given body markup.
import { Window } from "happy-dom";

export function pageWindow(body = "") {
  const window = new Window({ url: "http://localhost/", width: 1024, height: 768 });
  Object.assign(globalThis, { window, document: window.document, Node: window.Node, location: window.location });
  Object.defineProperty(globalThis, "navigator", { value: window.navigator, configurable: true });
  window.document.body.innerHTML = body;
  // A toast's seven-second timer must not hold the test process after its last test.
  const setTimer = globalThis.setTimeout;
  globalThis.setTimeout = (...args) => {
    const timer = setTimer(...args);
    timer.unref?.();
    return timer;
  };
  return window;
}
