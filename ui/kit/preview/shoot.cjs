// Screenshots of the static kit preview in Debian's chromium, and checks of
// what only a browser can tell: the faces load, lower case in the sign face
// sets as capitals, a disabled "go" button shows the disabled art, nothing
// runs wider than the viewport, and reduced motion (the system preference or
// the page's class) leaves no transition behind.
//
//   node ui/kit/preview/shoot.cjs [OUT_DIR]
//
// playwright-core comes from ui/node_modules or NODE_PATH. Prints one line per
// check and a closing "N passed, N failed" line; exits 1 on any failure.

"use strict";

const http = require("node:http");
const fs = require("node:fs");
const path = require("node:path");
const { chromium } = require("playwright-core");

const ui = path.resolve(__dirname, "../..");
const out = path.resolve(process.argv[2] || path.join(ui, "..", "build", "kit-preview"));
// KIT_PREVIEW_SITUATIONS="ready kit" and KIT_PREVIEW_SIZES="960x720" narrow a run.
const situations = (process.env.KIT_PREVIEW_SITUATIONS || "ready downloading maintenance game-crash dialog kit").split(" ");
const sizes = (process.env.KIT_PREVIEW_SIZES || "1200x800 960x720 1100x760 900x760 700x900 380x900")
  .split(" ")
  .map((size) => size.split("x").map(Number));
const types = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".jpg": "image/jpeg",
  ".woff2": "font/woff2",
};

function serve() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://localhost");
    const file = path.join(ui, decodeURIComponent(url.pathname));
    if (!file.startsWith(ui + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": types[path.extname(file)] || "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

let passed = 0;
let failed = 0;
function check(name, ok, detail = "") {
  if (ok) passed += 1;
  else failed += 1;
  console.log(`${ok ? "ok  " : "FAIL"} ${name}${detail ? `: ${detail}` : ""}`);
}

// Computed transitions of elements that the page and the kit animate.
async function transitions(page) {
  return page.evaluate(() => {
    const picks = {
      "news card": ".news-card",
      "bar fill": ".k-bar > *",
      "nav tab": ".nav-tab",
      switch: '[role="switch"]',
      cap: ".k-cap",
    };
    const found = {};
    for (const [name, selector] of Object.entries(picks)) {
      const el = document.querySelector(selector);
      if (el) {
        const style = getComputedStyle(el);
        found[name] = `${style.transitionDuration} ${style.transitionTimingFunction}`;
      }
    }
    return found;
  });
}

const stillEverywhere = (found) => Object.values(found).every((t) => t.split(" ")[0].split(",").every((d) => d === "0s"));

async function main() {
  fs.mkdirSync(out, { recursive: true });
  const server = await serve();
  const base = `http://127.0.0.1:${server.address().port}/kit/preview/index.html`;
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run"],
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    const page = await context.newPage();
    const failedRequests = [];
    page.on("requestfailed", (r) => failedRequests.push(r.url()));
    page.on("response", (r) => r.status() >= 400 && failedRequests.push(r.url()));

    for (const situation of situations) {
      for (const [width, height] of sizes) {
        await page.setViewportSize({ width, height });
        await page.goto(`${base}?s=${situation}`, { waitUntil: "networkidle" });
        await page.evaluate(() => document.fonts.ready);
        const file = path.join(out, `${situation}-${width}x${height}.png`);
        await page.screenshot({ path: file });
        const wide = await page.evaluate(() => document.documentElement.scrollWidth);
        check(`${situation} at ${width}x${height} fits its width`, wide <= width, `scroll width ${wide}`);
      }
    }
    check("every preview request was answered", failedRequests.length === 0, failedRequests.join(", "));

    await page.setViewportSize({ width: 1200, height: 800 });
    await page.goto(`${base}?s=kit`, { waitUntil: "networkidle" });
    await page.evaluate(() => document.fonts.ready);
    const faces = await page.evaluate(() =>
      ["16px 'Viv Ovuz Orud'", "16px 'Shantell Sans'", "16px VT323"].map((f) => [f, document.fonts.check(f)]),
    );
    for (const [face, ok] of faces) check(`face loaded: ${face}`, ok);

    const sign = await page.evaluate(() => {
      const probe = (text) => {
        const span = document.createElement("span");
        span.style.cssText = "font: 16px 'Viv Ovuz Orud'; text-transform: none; position: absolute; white-space: pre";
        span.textContent = text;
        document.body.append(span);
        const box = span.getBoundingClientRect().width;
        span.remove();
        return box;
      };
      return { lower: probe("camp"), upper: probe("CAMP"), space: probe(" "), cent: probe("¢×") };
    });
    // layout rounds to 1/64 px
    const near = (a, b) => Math.abs(a - b) < 0.05;
    check("sign face: each glyph advances 6 cells of 2 px at 16 px", near(sign.upper, 48), `CAMP is ${sign.upper} px`);
    check("sign face: lower case sets at the capitals' width", near(sign.lower, sign.upper), JSON.stringify(sign));
    check("sign face: the space advances 4 cells", near(sign.space, 8), `${sign.space} px`);

    const goDisabled = await page.evaluate(() => {
      const el = document.querySelector(".k-btn--go:disabled");
      const style = getComputedStyle(el);
      return { art: style.borderImageSource, colour: style.color, cursor: style.cursor, shadow: style.textShadow };
    });
    check("a disabled go button shows the disabled art", goDisabled.art.includes("btn-disabled.svg"), goDisabled.art);
    check(
      "a disabled go button: dark text, no shadow, not-allowed cursor",
      goDisabled.colour === "rgb(43, 44, 47)" && goDisabled.shadow === "none" && goDisabled.cursor === "not-allowed",
      JSON.stringify(goDisabled),
    );

    const moving = await transitions(page);
    check(
      "without a motion preference the bar steps over 0.3 s",
      (moving["bar fill"] || "").startsWith("0.3s steps(8"),
      moving["bar fill"],
    );
    check("without a motion preference news cards ease over 0.12 s", (moving["news card"] || "").startsWith("0.12s"));

    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto(`${base}?s=kit`, { waitUntil: "networkidle" });
    const reduced = await transitions(page);
    check("the system's reduced-motion setting removes every transition", stillEverywhere(reduced), JSON.stringify(reduced));
    await page.screenshot({ path: path.join(out, "kit-reduced-motion-1200x800.png") });

    await page.emulateMedia({ reducedMotion: "no-preference" });
    await page.goto(`${base}?s=kit&rm=1`, { waitUntil: "networkidle" });
    const classed = await transitions(page);
    check("the page's reduce-motion class removes every transition", stillEverywhere(classed), JSON.stringify(classed));
    const animations = await page.evaluate(() => document.getAnimations().length);
    check("the page's reduce-motion class leaves no animation running", animations === 0, `${animations}`);
  } finally {
    await browser.close();
    server.close();
  }
  console.log(`screenshots in ${out}`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
