// Loads the page's own files, a data: picture and foreign ones, tries what the page must not do,
// then reports everything to the test through the probe command.
import { raw, settle } from './raw.js';

const q = window.__QUARNELITH__;
const out = document.getElementById('out');
const violations = [];
let policy = '';
document.addEventListener('securitypolicyviolation', (e) => {
  violations.push({ blocked: e.blockedURI, directive: e.effectiveDirective });
  policy = e.originalPolicy;
});

const loadImage = (src) => new Promise((resolve) => {
  const img = new Image();
  img.onload = () => resolve(true);
  img.onerror = () => resolve(false);
  img.src = src;
  document.body.appendChild(img);
});
const loadScript = (src) => new Promise((resolve) => {
  const s = document.createElement('script');
  s.onload = () => resolve(true);
  s.onerror = () => resolve(false);
  s.src = src;
  document.body.appendChild(s);
});
const wait = (ms) => new Promise((r) => setTimeout(r, ms));

const redDot = 'data:image/svg+xml;base64,' + btoa('<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><circle cx="4" cy="4" r="4" fill="red"/></svg>');
const report = {};
report.inProgram = q.inProgram === true;
report.ownImage = await loadImage('./media/own.svg');
report.dataImage = await loadImage(redDot);
report.foreignImage = await loadImage('https://pictures.elsewhere.example/cat.png');
// A news picture from the file host the bridge names: the policy lets it through (the host is not
// reached in the test, so only the absence of a violation counts, not its loading).
report.contentFileOrigin = q.contentFileOrigin;
document.body.appendChild(Object.assign(new Image(), { src: `${q.contentFileOrigin}/news/probe.jpg` }));
report.ownScript = (await loadScript('./assets/own.js')) && window.ownScriptRan === true;
report.foreignScript = await loadScript('https://scripts.elsewhere.example/evil.js');
report.unknownCommand = await settle(q.invoke('no_such_command', {}));
report.bytesCommand = await settle(q.invoke('no_such_command', new Uint8Array([1, 2, 3])));
report.uiReady = await settle(q.invoke('ui_ready', {}));
report.outsideOperation = await raw({ kind: 'window', name: 'create_window', args: '{}', bytes: false });
report.isMaximized = await settle(q.window.isMaximized());
report.windowOpen = window.open('https://elsewhere.example/') === null;
let received = null;
const stop = await q.listen('launcher://snapshot', (event) => { received = event.payload; });
await q.invoke('probe_emit', { rev: 7, text: "quote ' and \" and </script>" });
for (let i = 0; i < 50 && received === null; i++) await wait(20);
report.event = received;
stop();
localStorage.setItem('quarnelith-probe', 'kept');
report.localStorage = localStorage.getItem('quarnelith-probe');
report.linkOpen = await raw({ kind: 'open', name: 'file:///etc/passwd', args: null, bytes: false });
// What the link interceptor might hand over, none of which may reach the desktop's opener.
report.linkRefusals = {};
for (const name of ['http://elsewhere.example/', 'mailto:a@elsewhere.example', 'tel:+15550100', 'HTTP:/x',
  'https:///nohost', 'https://user:pw@localhost/x', 'not a link']) {
  report.linkRefusals[name] = await raw({ kind: 'open', name, args: null, bytes: false });
}
await q.invoke('probe_taskbar', {});
await wait(200);
report.violations = violations;
report.policy = policy;
out.textContent = JSON.stringify(report, null, 1);
location.href = 'https://elsewhere.example/';  // refused: the page stays
await wait(300);
report.stayed = location.href.startsWith('quarnelith://app/');
await q.invoke('probe_report', report);
await q.invoke('ui_ready', {});
