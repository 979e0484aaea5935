// What a call may carry and who may answer it: answers that are not this page's, an earlier
// page's answers after a reload, names and calls too long to repeat or take, texts that are no
// call, and the order of events and answers. Reports what each call got.
import { lateCall, raw, seenCall, settle } from './raw.js';

const q = window.__QUARNELITH__;
const out = document.getElementById('out');
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The first load asks for a late answer and reloads before it comes; the second load's first
// call has the same id and must get its own answer, not the first page's.
if (sessionStorage.getItem('probe-calls') === null) {
  sessionStorage.setItem('probe-calls', 'reloaded');
  lateCall(800, 'for the first page');
  location.reload();
} else {
  const report = {};
  const second = lateCall(2000, 'for the second page');
  report.reloadedId = second.seen.id;
  report.afterReload = await settle(second.made);

  // An answer under another token, or for an id that waits for nothing, settles nothing.
  const waiting = lateCall(1500, 'from the program');
  window.__QUARNELITH_ANSWER__('another page', waiting.seen.id, 1, '"forged"');
  window.__QUARNELITH_ANSWER__(waiting.seen.token, waiting.seen.id + 1000, 1, '"stray"');
  report.forged = await settle(waiting.made);

  const long = (n, c) => c.repeat(n);
  report.longCommand = await settle(q.invoke(long(65536, 'x')));
  report.hugeCall = await settle(q.invoke(long(2 << 20, 'x')));
  // A call too long to take is refused by the bridge before it posts any of it, in the program's
  // words: also one whose text has fewer units than the program's limit has bytes, but more
  // bytes. Posted past the bridge, such a text is refused by the program.
  const wide = long(600000, '\u00e9');
  const before = seenCall(() => q.invoke('no_such_command', {}));
  await settle(before.made);
  const huge = seenCall(() => q.invoke(long(2 << 20, 'x')));
  report.hugeCallPosted = huge.seen !== null;
  await settle(huge.made);
  const wideCall = seenCall(() => q.invoke(wide));
  report.wideCallPosted = wideCall.seen !== null;
  report.wideCall = await settle(wideCall.made);
  const wideText = JSON.stringify({ token: before.seen.token, id: before.seen.id + 2, kind: 'command', name: wide,
    args: '{}', bytes: false });
  report.wideCallBytes = new TextEncoder().encode(wideText).length;
  report.hugeRaw = await raw({ kind: 'command', name: long(2 << 20, 'x'), args: '{}', bytes: false });
  report.longKind = await raw({ kind: long(1000, 'k'), name: 'minimize', args: '{}', bytes: false });
  report.longOperation = await raw({ kind: 'window', name: long(1000, 'w'), args: '{}', bytes: false });
  report.noName = await raw({ kind: 'command', args: '{}', bytes: false });

  // Texts that are no call, and a call that wants no answer, leave the program as it was.
  const channel = window.webkit.messageHandlers.quarnelith;
  for (const message of ['not json', '[1, 2]', '{"id": 1}', { kind: 'command', name: 'ui_ready' }, 42,
    JSON.stringify({ kind: 'command', name: 'snapshot', args: '{}', bytes: false })]) {
    channel.postMessage(message);
  }

  // An event sent before a call's answer has reached the page when the answer does.
  let received = null;
  const stop = await q.listen('launcher://snapshot', (event) => { received = event.payload; });
  await q.invoke('probe_emit', { rev: 9 });
  report.eventBeforeAnswer = received;
  stop();

  report.stillAnswering = await settle(q.invoke('no_such_command', {}));
  out.textContent = JSON.stringify(report, null, 1);
  await pause(100);
  await q.invoke('probe_report', report);
  await q.invoke('ui_ready', {});
}
