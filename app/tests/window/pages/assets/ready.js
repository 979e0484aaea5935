const q = window.__QUARNELITH__;
q.invoke('ui_ready', {});
// The test closes the window through the page as well as through the desktop.
q.listen('probe://close', () => q.window.close());
