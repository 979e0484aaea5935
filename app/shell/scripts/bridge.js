// The page's one way into the program, put into every page of the main window before the page's
// own scripts run. window.__QUARNELITH__ offers:
//   inProgram                 true: the page runs inside the program
//   invoke(command, args)     resolves with the command's JSON answer, rejects with its error
//                             object (or a plain text when the shell refused the call itself)
//   listen(event, handler)    resolves to a function that stops listening
//   window.<operation>()      the main window's operations that the page may use, as the
//                             program's table names them (ui/shared/page-bridge.json)
//   contentFileOrigin         the https origin of the content file host: the one outside origin
//                             of the policy's img-src, filled in by the build from the same setting
// Events: "launcher://snapshot" (the launcher state) and "window://resized" ({width, height}
// in logical pixels); a listener receives {event, payload} with the payload already parsed.
//
// Each call goes to the program as one JSON text {token, id, kind, name, args, bytes}; its answer
// comes back, in order with the events, as the arguments of __QUARNELITH_ANSWER__: the token, the
// id, whether it succeeded and the answer's JSON text.
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.quarnelith;
  // The program's window operations: the calls of listening, and each operation of the window by
  // its name here with the name its call gives.
  const operations = @QUARNELITH_PAGE_BRIDGE@;
  // This page's mark on its calls, sent back with every answer: an answer meant for an earlier
  // page, whose calls were numbered from 1 too, settles nothing here.
  const token = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
  const waiting = new Map();
  let nextCall = 1;
  // A lone surrogate has no UTF-8 form: the program could not read the text it is in.
  const wellFormed = (text) => (typeof text.toWellFormed === 'function' ? text.toWellFormed() : text);
  const post = (kind, name, args, bytes) => new Promise((resolve, reject) => {
    const id = nextCall++;
    waiting.set(id, { resolve, reject });
    try {
      channel.postMessage(JSON.stringify({ token, id, kind, name: wellFormed(name), args, bytes }));
    } catch (error) {
      waiting.delete(id);
      reject(error);
    }
  });
  const isBytes = (value) => value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  const listeners = new Map();
  let nextListener = 1;

  const windowOperation = (name, args) => post('window', name, JSON.stringify(args ?? {}), false);
  const unlisten = (id) => {
    const entry = listeners.get(id);
    if (!entry) return Promise.resolve(null);
    listeners.delete(id);
    return windowOperation(operations.events.unlisten, { event: entry.event });
  };

  const api = Object.freeze({
    inProgram: true,
    contentFileOrigin: '@QUARNELITH_CONTENT_FILE_ORIGIN@',
    invoke(command, args = {}) {
      if (isBytes(args)) return post('command', String(command), null, true);
      return post('command', String(command), JSON.stringify(args ?? {}), false);
    },
    listen(event, handler) {
      return windowOperation(operations.events.listen, { event: String(event) }).then(() => {
        const id = nextListener++;
        listeners.set(id, { event: String(event), handler });
        return () => { unlisten(id); };
      });
    },
    window: Object.freeze(Object.fromEntries(
      Object.entries(operations.window).map(([method, call]) => [method, () => windowOperation(call)]))),
  });

  // The program answers a call here; whatever is not the answer to one of this page's waiting
  // calls (another page's token, an id not waiting, a second answer) is dropped.
  const answer = (from, id, ok, json) => {
    if (from !== token) return;
    const call = waiting.get(id);
    if (!call) return;
    waiting.delete(id);
    let value;
    try {
      value = JSON.parse(json);
    } catch {
      call.reject('the program gave an answer that is not JSON');
      return;
    }
    if (ok) call.resolve(value);
    else call.reject(value);
  };
  // The program delivers events here, the payload as a JSON text argument.
  const dispatch = (event, payload) => {
    const value = JSON.parse(payload);
    for (const entry of [...listeners.values()]) {
      if (entry.event !== event) continue;
      try { entry.handler({ event, payload: value }); } catch (error) { console.error(error); }
    }
  };
  const fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, '__QUARNELITH__', { value: api, ...fixed });
  Object.defineProperty(window, '__QUARNELITH_ANSWER__', { value: answer, ...fixed });
  Object.defineProperty(window, '__QUARNELITH_DISPATCH__', { value: dispatch, ...fixed });
})();
