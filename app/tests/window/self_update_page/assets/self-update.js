// Shows the launcher's version and its update's progress, reports each change to the test, and
// asks for the install once, as the launcher's own page does when the player agrees. In play mode
// it first installs the game and starts it, so that the game runs across the restart.
const q = window.__QUARNELITH__;
const show = (id, text) => { document.getElementById(id).textContent = text; };
const mode = await q.invoke('probe_mode', {});
let last = '';
let asked = false;
let gameAsked = false;
let launched = false;

// In play mode, whether the game still has to be installed or started before the update.
function playFirst(snapshot) {
  if (!mode.play) return false;
  if (!snapshot.game.installed) {
    if (!gameAsked && !snapshot.task) {
      gameAsked = true;
      q.invoke('install', {}).catch((error) => q.invoke('probe_report', { gameFailed: error }));
    }
    return true;
  }
  if (snapshot.instances.length === 0) {
    if (!launched && !snapshot.task) {
      launched = true;
      q.invoke('launch', {}).catch((error) => q.invoke('probe_report', { gameFailed: error }));
    }
    return true;
  }
  return false;
}

function render(snapshot) {
  const update = snapshot.launcher.update;
  show('version', snapshot.launcher.version);
  show('status', update.status);
  show('offered', update.version ? `(offered ${update.version})` : '');
  const received = ['downloading', 'ready', 'installing'].includes(update.status);
  show('bytes', received ? `${update.downloadedBytes} of ${update.totalBytes ?? '?'} bytes received` : '');
  show('games', `Games running: ${snapshot.instances.length}`);
  const line = { version: snapshot.launcher.version, status: update.status, offered: update.version, error: update.error,
                 games: snapshot.instances.length };
  const text = JSON.stringify(line);
  if (text !== last) {
    last = text;
    q.invoke('probe_report', line);
  }
  if (update.status === 'ready' && !asked && !playFirst(snapshot)) {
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
