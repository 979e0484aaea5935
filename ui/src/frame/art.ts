// The look's pictures, fetched when the page starts and held for its whole life. A frame or sticker
// that a change of state is the first to need would otherwise be fetched only then, and the frames
// drawn before it arrives show the control without it: a secondary button's dark letters on the
// dark dock, a progress bar without its track, the old sticker beside the new label.

/** The stickers and spot illustrations that components show as images. */
const IMAGE_ART = [
  ...[
    "avatar-eyepatch",
    "beans-can",
    "campfire",
    "can",
    "claw-hammer",
    "golden-can",
    "newspaper-stack",
    "rw-box-open",
    "rw-toolbox",
    "tin-can-phone",
    "ui-bell",
    "ui-chat",
    "ui-crew",
    "ui-download",
    "ui-error",
    "ui-map",
    "ui-play",
    "ui-profile",
  ].map((name) => `./kit/icons/${name}.svg`),
  ...["spot-loading-cart", "spot-server-down", "spot-welcome-back"].map((name) => `./kit/frames/${name}.svg`),
];

const URL_IN_VALUE = /url\(\s*(["']?)([^"')]+)\1\s*\)/g;

/**
 * The pictures named by the style rules of the page's style sheets (borders, backgrounds, masks;
 * not fonts, whose rules are no style rules), each resolved against its sheet.
 */
export function styleSheetPictures(sheets: Iterable<CSSStyleSheet>, base: string): string[] {
  const found = new Set<string>();
  const visit = (rules: CSSRuleList, from: string) => {
    for (const rule of Array.from(rules)) {
      if (rule instanceof CSSStyleRule) {
        for (let i = 0; i < rule.style.length; i += 1) {
          const value = rule.style.getPropertyValue(rule.style.item(i));
          for (const match of value.matchAll(URL_IN_VALUE)) found.add(new URL(match[2]!, from).href);
        }
      }
      // Media, supports and layer blocks hold rules of their own.
      if ("cssRules" in rule && rule.cssRules instanceof CSSRuleList) visit(rule.cssRules, from);
    }
  };
  for (const sheet of sheets) {
    let rules: CSSRuleList;
    try {
      rules = sheet.cssRules;
    } catch {
      continue; // not readable (yet)
    }
    visit(rules, sheet.href ?? base);
  }
  return [...found];
}

const held = new Map<string, HTMLImageElement>();

/**
 * Fetches every picture of the look that is not held yet. Called as the page starts, and again
 * once the document has loaded, for any style sheet that was still on its way the first time.
 */
export function preloadArt(doc: Document = document): void {
  const wanted = [
    ...IMAGE_ART.map((path) => new URL(path, doc.baseURI).href),
    ...styleSheetPictures(Array.from(doc.styleSheets), doc.baseURI),
  ];
  for (const url of wanted) {
    if (held.has(url)) continue;
    const image = new Image();
    image.decoding = "async";
    image.src = url;
    held.set(url, image);
    // Parsed ahead too, so that its first use only draws it.
    image.decode().catch(() => undefined);
  }
}

export function preloadArtFromStart(doc: Document = document): void {
  preloadArt(doc);
  if (doc.readyState !== "complete") window.addEventListener("load", () => preloadArt(doc), { once: true });
}
