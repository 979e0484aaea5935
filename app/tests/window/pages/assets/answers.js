// Calls answered late from another thread, once, twice or never, round after round, with a pause
// between rounds long enough for the page's script context in the program to be let go; then
// one snapshot event the page cannot read. Reports what each call got.
const q = window.__QUARNELITH__;
const settle = (promise) => promise.then(
  (value) => ({ ok: true, value }),
  (error) => ({ ok: false, error: error instanceof Error ? error.message : error }));
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
(async () => {
  await q.invoke('ui_ready', {});
  const rounds = [];
  for (let round = 0; round < 6; round += 1) {
    rounds.push(await Promise.all([
      settle(q.invoke('probe_late', { after: 1200, answers: 1, hold: 400 })),
      settle(q.invoke('probe_late', { after: 1200, answers: 2, hold: 0 })),
      settle(q.invoke('probe_late', { after: 1200, answers: 0, hold: 400 })),
    ]));
    document.getElementById('out').textContent = `round ${round + 1}`;
    await pause(1500);
  }
  await q.invoke('probe_emit_broken', {});
  await pause(500);
  await q.invoke('probe_report', { rounds });
})();
