// Calls the bridge script does not make, posted as another script of the page could post them.
// The program answers a call under the token and the id it came with, and the bridge settles
// only its own waiting calls; so a raw call borrows both from a call the bridge has just made,
// one the program answers only seconds later, and whose promise then settles with the raw call's
// answer instead.
const q = window.__QUARNELITH__;
const channel = window.webkit.messageHandlers.quarnelith;

// The next call of the bridge as its text shows it ({token, id, ...}), made by `call`.
export const seenCall = (call) => {
  let seen = null;
  channel.postMessage = function see(text) {
    seen = JSON.parse(text);
    return Object.getPrototypeOf(channel).postMessage.call(channel, text);
  };
  const made = call();
  delete channel.postMessage;
  return { seen, made };
};

// A call of the bridge that the program answers with `value` after `after` ms.
export const lateCall = (after, value) => seenCall(() => q.invoke('probe_late', { after, answers: 1, hold: 0, value }));

export const settle = (promise) => promise.then(
  (value) => ({ ok: true, value }),
  (error) => ({ ok: false, error: error instanceof Error ? error.message : error }));

// `fields` ({kind, name, args, bytes} or any text) posted in place of a late call; what that
// call's promise then settles with.
export const raw = (fields) => {
  const { seen, made } = lateCall(3000, null);
  channel.postMessage(typeof fields === 'string' ? fields : JSON.stringify({ ...fields, token: seen.token, id: seen.id }));
  return settle(made);
};
