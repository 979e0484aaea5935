// Asks to be shown a second after the page runs, saying so first.
const q = window.__QUARNELITH__;
setTimeout(async () => {
  await q.invoke('probe_report', { asking: true });
  await q.invoke('ui_ready', {});
}, 1000);
