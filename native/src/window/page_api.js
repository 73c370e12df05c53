// The page's native bridge, put into the local page's top frame before any page
// script runs.
//
//   window.__LUMRA__.invoke(cmd, args) -> Promise
//       Sends command `cmd` with the argument object `args` ({} when missing).
//       Resolves with the decoded JSON reply (null for "nothing"); rejects with
//       the error text itself (a string, never an Error object).
//   window.__LUMRA__.listen(event, handler) -> Promise<unlisten>
//       handler({ event, id, payload, hold }) runs for every event of that name, in
//       the order the native side sent them; the promise resolves, once the
//       subscription is active, with a function that ends it (also a promise).
//       Some native producers keep pace with the page: their events count as
//       handled when the handlers return, unless a handler calls hold(), which
//       returns the function to call once it is really done with the event.
//
// Window events sent by the shell itself (through listen, like native events):
//   "window:drag-enter"  { paths: [absolute paths], position: { x, y } }
//   "window:drag-leave"  null
//   "window:drag-drop"   { paths: [absolute paths], position: { x, y } }
//
// Title-bar drag region: a primary-button press directly on an element carrying
// the attribute `data-lumra-drag-region` moves the window; a double click there
// toggles maximised. Presses on children without the attribute, or on controls
// (button, input, select, textarea, links, editable text), are left alone.
(() => {
  'use strict';
  if (window.__LUMRA__) return;

  const handlers = window.webkit && window.webkit.messageHandlers;
  const withReply = handlers && handlers.lumra;
  const posted = handlers && handlers.lumraPost;
  const acknowledged = handlers && handlers.lumraAck;
  const postAck = acknowledged && acknowledged.postMessage.bind(acknowledged);
  const postWithReply = withReply && withReply.postMessage.bind(withReply);
  const postPlain = posted && posted.postMessage.bind(posted);
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  // Calls waiting for a reply through the posted-message path, by call id.
  const waiting = new Map();
  let nextCall = 1;
  // Listeners: event name -> array of { id, handler }. An array is replaced, never
  // changed, when a listener comes or goes: a dispatch walks the array it started
  // with, and a burst of events copies nothing.
  const listeners = new Map();
  let nextListener = 1;

  const errorText = (error) => (error && typeof error === 'object' && 'message' in error ? error.message : error);

  // A reply's text is JSON, or starts with U+0001 when a large text travels as itself:
  //   "\u0001" TEXT "\n" [REST, KEY, CHARACTERS]
  // TEXT has a NUL in place of each of CHARACTERS (NULs and characters beyond ASCII);
  // REST is the object the text belongs in under KEY (both null: the text is the value).
  // Made once: a round trip allocates no closures of its own.
  const decoded = (text) => {
    if (text === undefined || text === null) return null;
    if (text.charCodeAt(0) !== 1) return parse(text);
    const end = text.lastIndexOf('\n');
    const [rest, key, characters] = parse(text.slice(end + 1));
    const body = restored(text.slice(1, end), characters);
    if (key === null) return body;
    // As JSON.parse makes a member: its own, even when named __proto__.
    return Object.defineProperty(rest, key, { value: body, writable: true, enumerable: true, configurable: true });
  };

  function restored(body, characters) {
    if (!characters) return body;
    const pieces = body.split('\0');
    const joined = [];
    let i = 0;
    for (const character of characters) joined.push(pieces[i++], character);
    joined.push(pieces[i]);
    return joined.join('');
  }
  const refused = (error) => Promise.reject(errorText(error));

  function invoke(cmd, args) {
    const message = stringify([String(cmd), args || {}]);
    if (postWithReply) {
      let reply;
      try {
        reply = postWithReply(message);
      } catch (error) {
        return refused(error);
      }
      return Promise.resolve(reply).then(decoded, refused);
    }
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      waiting.set(id, { resolve, reject });
      postPlain(stringify([id, String(cmd), args || {}]));
    });
  }

  // Tickets of handled events, sent together once the current task is done.
  let acks = [];
  function acknowledge(ticket) {
    if (!postAck) return;
    acks.push(ticket);
    if (acks.length === 1) queueMicrotask(() => postAck(stringify(acks.splice(0))));
  }

  // An event without a ticket has nobody waiting for it: holding it changes nothing,
  // and a burst of such events makes no closures per event.
  const noRelease = () => {};
  const unheld = () => noRelease;

  function dispatch(event, payload, ticket) {
    const forEvent = listeners.get(event);
    if (!forEvent) {
      if (ticket !== undefined) acknowledge(ticket);
      return;
    }
    if (ticket === undefined) {
      for (const { id, handler } of forEvent) call(handler, { event, id, payload, hold: unheld });
      return;
    }
    let holds = 1;
    const release = () => {
      if (--holds === 0) acknowledge(ticket);
    };
    const hold = () => {
      holds++;
      let released = false;
      return () => {
        if (!released) {
          released = true;
          release();
        }
      };
    };
    for (const { id, handler } of forEvent) call(handler, { event, id, payload, hold });
    release();
  }

  function call(handler, event) {
    try {
      handler(event);
    } catch (error) {
      setTimeout(() => { throw error; });
    }
  }

  function listen(event, handler) {
    const name = String(event);
    const id = nextListener++;
    // Registered before the native side starts sending, so nothing is missed.
    listeners.set(name, [...(listeners.get(name) || []), { id, handler }]);
    const forget = () => {
      const rest = (listeners.get(name) || []).filter((listener) => listener.id !== id);
      if (rest.length) listeners.set(name, rest);
      else listeners.delete(name);
    };
    return invoke('shell:event.listen', { event: name, id }).then(
      () => () => {
        forget();
        return invoke('shell:event.unlisten', { event: name, id });
      },
      (error) => {
        forget();
        return Promise.reject(error);
      },
    );
  }

  // Called by the native side with one batch: ["e", name, payload] for an event
  // (["e", name, payload, ticket] when its producer waits for the acknowledgement),
  // ["r", id, ok, text] for a posted-message reply, in the order they were queued.
  function deliver(batch) {
    for (const item of batch) {
      if (item[0] === 'e') {
        dispatch(item[1], item[2], item[3]);
      } else {
        const call = waiting.get(item[1]);
        if (!call) continue;
        waiting.delete(item[1]);
        if (item[2]) call.resolve(parse(item[3]));
        else call.reject(item[3]);
      }
    }
  }

  const controls = 'button, input, select, textarea, option, a[href], [contenteditable=""], [contenteditable="true"]';
  document.addEventListener('mousedown', (e) => {
    const target = e.target;
    if (e.button !== 0 || !(target instanceof Element)) return;
    if (!target.hasAttribute('data-lumra-drag-region') || target.closest(controls)) return;
    e.preventDefault();
    invoke(e.detail === 2 ? 'shell:window.toggle_maximize' : 'shell:window.start_dragging').catch(() => {});
  });

  const freeze = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__LUMRA__', freeze(Object.freeze({ invoke, listen })));
  Object.defineProperty(window, '__LUMRA_DELIVER__', freeze(deliver));
})();
