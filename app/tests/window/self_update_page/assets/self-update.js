// Shows the launcher's version and its update's progress, reports each change to the test, and
// asks for the install once, as the launcher's own page does when the player agrees.
const q = window.__QUARNELITH__;
const show = (id, text) => { document.getElementById(id).textContent = text; };
let last = '';
let asked = false;

function render(snapshot) {
  const update = snapshot.launcher.update;
  show('version', snapshot.launcher.version);
  show('status', update.status);
  show('offered', update.version ? `(offered ${update.version})` : '');
  const received = ['downloading', 'ready', 'installing'].includes(update.status);
  show('bytes', received ? `${update.downloadedBytes} of ${update.totalBytes ?? '?'} bytes received` : '');
  const line = { version: snapshot.launcher.version, status: update.status, offered: update.version, error: update.error };
  const text = JSON.stringify(line);
  if (text !== last) {
    last = text;
    q.invoke('probe_report', line);
  }
  if (update.status === 'ready' && !asked) {
    asked = true;
    // Success restarts the program and is never answered; only a failure comes back.
    q.invoke('launcher_update_install', {}).then(
      (value) => q.invoke('probe_report', { installAnswered: value ?? null }),
      (error) => { show('answer', `install failed: ${error.message}`); q.invoke('probe_report', { installFailed: error }); });
  }
}

await q.listen('launcher://snapshot', (event) => render(event.payload));
render(await q.invoke('snapshot', {}));
await q.invoke('ui_ready', {});
