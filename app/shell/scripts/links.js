// Links that would open a new browser window leave the program for the desktop's opener: a
// primary-button click the page has not handled, without Meta or Alt, on a link whose target
// is "_blank" (any link with Control or Shift held) and whose address is http, https, mailto or tel.
// The program hands on only what passes its rule for links that leave it (https, see the bridge).
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.quarnelith;
  const external = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement && node.href);
    if (!link) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(link.href, document.baseURI); } catch { return; }
    if (!external.has(url.protocol)) return;
    event.preventDefault();
    // A call without an id: nothing waits for its answer.
    channel.postMessage(JSON.stringify({ kind: 'open', name: url.href, args: null, bytes: false }));
  });
})();
