// The page's one way into the program, put into every page of the main window before the page's
// own scripts run. window.__QUARNELITH__ offers:
//   inProgram                 true: the page runs inside the program
//   invoke(command, args)     resolves with the command's JSON answer, rejects with its error
//                             object (or a plain text when the shell refused the call itself,
//                             or this script one too long to post)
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
  // From the program's own table: the calls of listening, each operation of the window by its
  // name here with the name its call gives, and the most a call's text may hold.
  const table = @QUARNELITH_PAGE_BRIDGE@;
  // This page's mark on its calls, sent back with every answer: an answer meant for an earlier
  // page, whose calls were numbered from 1 too, settles nothing here.
  const token = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
  const waiting = new Map();
  let nextCall = 1;
  // A lone surrogate has no UTF-8 form: the program could not read the text it is in.
  const wellFormed = (text) => (typeof text.toWellFormed === 'function' ? text.toWellFormed() : text);
  // The program refuses a call whose text is longer than it may be, in bytes of UTF-8; the bridge
  // refuses it in the same words before posting it, so that none of such a text is copied into
  // the program. A unit of the text is 1 to 3 of those bytes (a pair of surrogates 4 for its two),
  // so only a text that may be too long is counted, a piece at a time into one buffer.
  const encoder = new TextEncoder();
  const piece = 1 << 16;
  const scratch = new Uint8Array(3 * piece);
  const utf8Length = (text) => {
    let bytes = 0;
    for (let at = 0; at < text.length;) {
      let end = Math.min(at + piece, text.length);
      const last = text.charCodeAt(end - 1);
      if (end < text.length && last >= 0xd800 && last <= 0xdbff) end -= 1;  // a pair stays whole
      bytes += encoder.encodeInto(text.slice(at, end), scratch).written;
      at = end;
    }
    return bytes;
  };
  const refusalOf = (text) => {
    const most = table.maxCallText;
    const bytes = text.length * 3 <= most ? 0 : utf8Length(text);
    return bytes > most ? `a call of ${bytes} bytes is longer than the ${most} bytes a call may have` : null;
  };
  const post = (kind, name, args, bytes) => new Promise((resolve, reject) => {
    const id = nextCall++;
    try {
      const text = JSON.stringify({ token, id, kind, name: wellFormed(name), args, bytes });
      const refusal = refusalOf(text);
      if (refusal !== null) {
        reject(refusal);
        return;
      }
      waiting.set(id, { resolve, reject });
      channel.postMessage(text);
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
    return windowOperation(table.events.unlisten, { event: entry.event });
  };

  const api = Object.freeze({
    inProgram: true,
    contentFileOrigin: '@QUARNELITH_CONTENT_FILE_ORIGIN@',
    invoke(command, args = {}) {
      if (isBytes(args)) return post('command', String(command), null, true);
      return post('command', String(command), JSON.stringify(args ?? {}), false);
    },
    listen(event, handler) {
      return windowOperation(table.events.listen, { event: String(event) }).then(() => {
        const id = nextListener++;
        listeners.set(id, { event: String(event), handler });
        return () => { unlisten(id); };
      });
    },
    window: Object.freeze(Object.fromEntries(
      Object.entries(table.window).map(([method, call]) => [method, () => windowOperation(call)]))),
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
