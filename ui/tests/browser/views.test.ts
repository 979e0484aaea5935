// The views and dialogs inside the frame, per scenario, against the recording bridge: what the
// player reads, and exactly which commands each control sends.
import { readFile } from "node:fs/promises";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { PREVIEW_SCENARIOS, type PreviewScenario } from "../../src/bridge/scenarios";
import { INSTALL_SIZE, SAMPLE_OTP, spaceNeeded } from "../../src/preview/sample";
import type { LauncherSnapshot, NewsItem } from "../../src/types/snapshot";
import { SHOTS } from "./browser";
import { decodePng } from "./png";
import { DIST, FILE_ORIGIN, servePage } from "./server";
import { commands, openWithFakeBridge, type FakeBridgeOptions } from "./fakeBridge";
import { fixture, openInProgram, pageHarness } from "./harness";

const harness = pageHarness();
const open = (options: FakeBridgeOptions) => openInProgram(harness, options);

beforeEach(() => harness.watched.reset());

/** The file host, as the program's servers have it: it answers for every news picture. */
async function serveNewsPictures(page: Page, origin: string): Promise<void> {
  await page.route(`${origin}/news/**`, async (route) =>
    route.fulfill({ contentType: "image/jpeg", body: await readFile(`${DIST}/media/desk-close.jpg`) }),
  );
}
beforeAll(() => serveNewsPictures(harness.watched.page, FILE_ORIGIN));

const push = (page: Page, snapshot: LauncherSnapshot) => page.evaluate((s) => window.__push(s), snapshot);
const toasts = (page: Page) => page.locator(".toast-message").allInnerTexts();
const texts = (page: Page, selector: string) => page.locator(selector).allInnerTexts();
const dialog = (page: Page) => page.locator("dialog.modal[open]").last();
const sent = async (page: Page) => (await commands(page)).filter(([name]) => !name.startsWith("window."));
/** Waits for pending clicks to reach the bridge. */
const settle = (page: Page) => page.evaluate(() => new Promise((done) => setTimeout(done, 30)));

const SIZES = [
  [1200, 800],
  [960, 720],
] as const;

/** Both window sizes of the program, the first one last so the page is left as it was. */
async function shoot(page: Page, name: string): Promise<void> {
  for (const [width, height] of [SIZES[1], SIZES[0]]) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await page.screenshot({ path: `${SHOTS}/${name}-${width}x${height}.png` });
  }
}

async function facts(page: Page): Promise<Array<[string, string]>> {
  const rows = page.locator(".game-facts > div");
  const out: Array<[string, string]> = [];
  for (let i = 0; i < (await rows.count()); i += 1) {
    out.push([await rows.nth(i).locator("dt").innerText(), await rows.nth(i).locator("dd").innerText()]);
  }
  return out;
}

const READY_FACTS: Array<[string, string]> = [
  ["Installed version", "0.14.3"],
  ["Game files", "All accounted for"],
];
const OFFERED_UPDATE: Array<[string, string]> = [
  ["Installed version", "0.14.2"],
  ["Download", "248 MB"],
  ["Space needed", "2.9 GB"],
  ["Free space", "42.6 GB"],
];
const ONLINE = ["Servers online", "1,284 players"];

interface PanelCase {
  heading: string;
  art: "welcome-back" | "loading-cart" | "server-down";
  facts?: Array<[string, string]>;
  /** The progress label, the percent and the phases' marks, when the download block shows. */
  download?: [string, string, string[]];
  stats?: [string, string];
  notes?: string[];
  footer: string[];
  extra?: (page: Page) => Promise<void>;
}

const ready = (extra?: PanelCase["extra"]): PanelCase => ({
  heading: "All packed. All yours.",
  art: "welcome-back",
  facts: READY_FACTS,
  footer: ONLINE,
  extra,
});

const PANEL: Record<PreviewScenario, PanelCase> = {
  ready: ready(async (page) => {
    expect(await page.locator(".patch-note strong").innerText()).toBe("Version 0.14.3");
    expect(await page.locator(".patch-note p").innerText()).toBe(
      "Market stalls restock at dawn.\nLanterns no longer flicker in the rain.\nFaster camp loading.",
    );
  }),
  "first-install": {
    heading: "Make yourself at home.",
    art: "welcome-back",
    facts: [
      ["Game version", "0.14.3"],
      ["Download", "1.2 GB"],
      ["Space needed", "2.9 GB"],
      ["Free space", "42.6 GB"],
    ],
    footer: ONLINE,
  },
  downloading: {
    heading: "Packing your cart.",
    art: "loading-cart",
    download: ["Downloading update", "72%", ["complete", "complete", "current", ""]],
    stats: ["149 MB / 248 MB", "41.3 MB/s"],
    footer: ONLINE,
  },
  verifying: {
    heading: "Checking every piece.",
    art: "loading-cart",
    download: ["Verifying files", "18%", ["complete", "current", "", ""]],
    stats: ["516 MB / 2.8 GB", ""],
    footer: ONLINE,
  },
  finalizing: {
    heading: "Tying it all together.",
    art: "loading-cart",
    download: ["Finalizing", "100%", ["complete", "complete", "complete", "current"]],
    stats: ["248 MB / 248 MB", ""],
    footer: ONLINE,
  },
  paused: {
    heading: "Taking a breather.",
    art: "loading-cart",
    download: ["Download paused", "60%", ["complete", "complete", "current", ""]],
    stats: ["149 MB / 248 MB", "Progress saved"],
    footer: ONLINE,
    extra: async (page) => expect(await page.getByRole("button", { name: "Discard download" }).count()).toBe(1),
  },
  "update-available": {
    heading: "Fresh stuff just landed.",
    art: "welcome-back",
    facts: OFFERED_UPDATE,
    notes: ["An update is ready. You can still play this version."],
    footer: ONLINE,
  },
  "update-required": {
    heading: "Fresh stuff just landed.",
    art: "welcome-back",
    facts: OFFERED_UPDATE,
    notes: ["Update before heading back to camp."],
    footer: ONLINE,
  },
  repaired: { ...ready(), heading: "Good as new. Almost." },
  repair: {
    heading: "Fixing the loose bits.",
    art: "loading-cart",
    download: ["Checking game files", "36%", ["complete", "current", "", ""]],
    footer: ONLINE,
  },
  instances: ready(),
  "signed-out": ready(),
  "session-expired": ready(),
  "no-auth": ready(),
  offline: { ...ready(), heading: "Lost the signal.", footer: ["Not connected"] },
  "offline-first-run": {
    heading: "Lost the signal.",
    art: "welcome-back",
    facts: [["Game files", "Not installed"]],
    footer: ["Not connected"],
    extra: async (page) => expect(await page.locator(".empty-notices").innerText()).toBe("No new notices. The camp is all yours."),
  },
  maintenance: { ...ready(), heading: "A little camp upkeep.", footer: ["Maintenance"], facts: [["Installed version", "0.14.3"], ["Game files", "Saved on this device"]] },
  unsupported: {
    heading: "Not on this machine. Yet.",
    art: "welcome-back",
    facts: [
      ["Game version", "0.14.3"],
      ["Game files", "Not installed"],
    ],
    notes: ["This release has no build for your platform. Check back after the next update."],
    footer: ONLINE,
  },
  "low-disk": {
    heading: "Need a little more room.",
    art: "welcome-back",
    facts: [
      ["Game version", "0.14.3"],
      ["Download", "1.2 GB"],
      ["Space needed", "2.9 GB"],
      ["Free space", "640 MB"],
    ],
    notes: ["Free up another 2.2 GB to get started."],
    footer: ONLINE,
    extra: async (page) => expect(await page.locator(".game-facts dd.error").innerText()).toBe("640 MB"),
  },
  error: {
    heading: "Hit a bump in the road.",
    art: "server-down",
    facts: [["Installed version", "0.14.2"], ["Game files", "Saved on this device"]],
    notes: ["Can't reach the Quarnelith servers. Check your connection."],
    footer: ONLINE,
    extra: async (page) => expect(await page.getByRole("button", { name: "View error details" }).count()).toBe(1),
  },
  // The crash has its own notice: the panel keeps its heading and shows no warning.
  "game-crash": { ...ready(async (page) => expect(await page.locator(".game-panel .warning").count()).toBe(0)), art: "server-down" },
  "launcher-update": ready(),
  "launcher-required": ready(),
  "launcher-downloading": ready(),
  "launcher-error": ready(),
  empty: {
    ...ready(async (page) => {
      expect(await page.locator(".empty-notices").innerText()).toBe("No new notices. The camp is all yours.");
      expect(await page.getByRole("button", { name: /What's new in the camp/ }).count()).toBe(0);
    }),
    footer: [],
  },
};

describe("the camp view in every scenario", () => {
  // One page for the table: each scenario arrives as the program's next snapshot.
  let shown: Page | null = null;
  it.each(PREVIEW_SCENARIOS.map(([key]) => key))("%s", async (key) => {
    const expected = PANEL[key];
    if (shown) await push(shown, fixture(key));
    else shown = await open({ snapshot: fixture(key) });
    const page = shown;
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const panel = page.locator(".game-panel");
    expect(await panel.locator(".hand-heading").innerText()).toBe(expected.heading);
    expect(await panel.locator(".panel-art").getAttribute("src")).toBe(`./kit/frames/spot-${expected.art}.svg`);
    expect(await panel.locator(".version-stamp").innerText()).toBe("LIVE");
    if (expected.download) {
      const [label, percent, marks] = expected.download;
      expect(await panel.locator(".download-details > div").first().innerText()).toBe(`${label}\n${percent}`);
      expect(await panel.getByRole("progressbar", { name: "Game download" }).getAttribute("aria-valuenow")).toBe(percent.slice(0, -1));
      const phases = panel.locator(".phase-list li");
      expect(await phases.allInnerTexts()).toEqual(["Prepare the cart", "Check every file", "Download the pieces", "Pack it all up"]);
      expect(await phases.evaluateAll((items) => items.map((item) => item.className))).toEqual(marks);
      expect(await facts(page)).toEqual([]);
    } else {
      expect(await panel.locator(".download-details").count()).toBe(0);
    }
    if (expected.stats) expect(await texts(page, ".download-stats > span")).toEqual(expected.stats);
    if (expected.facts) expect(await facts(page)).toEqual(expected.facts);
    for (const note of expected.notes ?? []) expect(await panel.innerText()).toContain(note);
    const footer = panel.locator(".panel-footer");
    if (expected.footer.length === 0) expect(await footer.count()).toBe(0);
    else expect(await footer.locator("span:not(.status-dot)").allInnerTexts()).toEqual(expected.footer);
    await expected.extra?.(page);
    expect(await sent(page)).toEqual([]);
    await shoot(page, `camp-${key}`);
    expect(harness.watched.errors).toEqual([]);
  });

  // The program's disk figures hold what its engine asks for; it refuses only with less free.
  it.each([
    ["just fits", 0, "Make yourself at home.", "Live channel / v0.14.3", false],
    ["one byte short", 1, "Need a little more room.", "Not enough space to install.", true],
  ])("space %s: the panel and the dock warn only when the install would be refused", async (_name, short, heading, line, warned) => {
    const required = spaceNeeded(INSTALL_SIZE);
    const page = await open({
      snapshot: fixture("first-install", (s) => (s.disk = { freeBytes: required - short, requiredBytes: required })),
    });
    const panel = page.locator(".game-panel");
    expect(await panel.locator(".hand-heading").innerText()).toBe(heading);
    expect((await facts(page)).find(([name]) => name === "Space needed")).toEqual(["Space needed", "2.9 GB"]);
    expect(await panel.locator(".game-facts dd.error").count()).toBe(warned ? 1 : 0);
    expect(await panel.locator(".warning").allInnerTexts()).toEqual(warned ? ["Free up another 1 B to get started."] : []);
    expect(await page.locator(".dock-status .dock-line").innerText()).toBe(line);
    await shoot(page, `camp-space-${warned ? "short" : "fits"}`);
  });

  // A resume asks for the reserve and what the staged files still lack; the program says so.
  it.each([
    ["just fits", 0, false],
    ["one byte short", 1, true],
  ])("paused, space %s: the panel warns only when the resume would be refused", async (_name, short, warned) => {
    const required = spaceNeeded(0);
    const page = await open({
      snapshot: fixture("paused", (s) => (s.disk = { freeBytes: required - short, requiredBytes: required })),
    });
    const panel = page.locator(".game-panel");
    expect(await panel.locator(".hand-heading").innerText()).toBe("Taking a breather.");
    expect(await panel.locator(".download-details .warning").allInnerTexts()).toEqual(
      warned ? ["Free up another 1 B to get started."] : [],
    );
    expect(await page.getByRole("button", { name: "Discard download" }).count()).toBe(1);
    await shoot(page, `camp-paused-space-${warned ? "short" : "fits"}`);
  });

  it("a paused download is discarded from the panel", async () => {
    const page = await open({ snapshot: fixture("paused") });
    await shoot(page, "camp-paused");
    await page.getByRole("button", { name: "Discard download" }).click();
    await settle(page);
    expect(await sent(page)).toEqual([["cancel_task", { discard: true }]]);
  });

  it("the error's details open from the panel, and its retry closes the dialog and retries", async () => {
    const page = await open({ snapshot: fixture("error") });
    await page.getByRole("button", { name: "View error details" }).click();
    const d = dialog(page);
    expect(await d.locator("h2").innerText()).toBe("WHAT WENT WRONG");
    expect(await d.locator(".intro").innerText()).toBe("Can't reach the Quarnelith servers. Check your connection.");
    await shoot(page, "dialog-diagnostics");
    await d.getByRole("button", { name: "Retry download" }).click();
    await settle(page);
    expect(await page.locator("dialog.modal").count()).toBe(0);
    expect(await sent(page)).toEqual([["install", {}]]);
  });

  it("the noticeboard shows the featured notices, else the first two, and the hero link opens the first", async () => {
    let page = await open({ snapshot: fixture("ready") });
    expect(await texts(page, ".notice-grid .news-card strong")).toEqual(["The spring fair rolls into camp"]);
    await page.getByRole("button", { name: /What's new in the camp/ }).click();
    expect(await dialog(page).locator(".article-title").innerText()).toBe("The spring fair rolls into camp");
    await page.keyboard.press("Escape");
    page = await open({
      snapshot: fixture("ready", (s) => s.config!.news.forEach((item) => (item.featured = false))),
    });
    expect(await texts(page, ".notice-grid .news-card strong")).toEqual([
      "The spring fair rolls into camp",
      "Patch 0.14.3: lanterns and loading",
    ]);
    await page.getByRole("button", { name: "All news" }).click();
    expect(await page.locator("#news-heading").innerText()).toBe("THE NOTICEBOARD");
  });

  it("notes of blank lines give no patch note; an unknown server state no footer; no players no count", async () => {
    const page = await open({
      snapshot: fixture("ready", (s) => {
        s.game.target!.notes = "  \n\n \t";
        s.server = { state: "unknown", players: null, updatedAt: null };
      }),
    });
    expect(await page.locator(".patch-note").count()).toBe(0);
    expect(await page.locator(".panel-footer").count()).toBe(0);
    await push(page, fixture("ready", (s) => (s.server.players = null)));
    await page.waitForSelector(".panel-footer");
    expect(await texts(page, ".panel-footer span:not(.status-dot)")).toEqual(["Servers online"]);
    await page.getByRole("button", { name: /Read patch notes/ }).click();
    const d = dialog(page);
    expect(await d.locator(".news-meta").innerText()).toMatch(/^PATCH NOTES\s+30 OCT$/);
    expect(await d.locator("p").allInnerTexts()).toEqual([
      "Market stalls restock at dawn.",
      "Lanterns no longer flicker in the rain.",
      "Faster camp loading.",
    ]);
    expect(await d.getByRole("button", { name: /Read on the website/ }).count()).toBe(0);
  });
});

const HOSTILE = '<img src=x onerror="window.__pwned=1">';

function newsItem(id: string, tag: string | null, change: Partial<NewsItem> = {}): NewsItem {
  return {
    id,
    title: `Notice ${id}`,
    summary: `About ${id}`,
    body: [`Body of ${id}`],
    url: null,
    image: null,
    tag,
    pinned: false,
    featured: false,
    publishedAt: "2026-11-03T12:00:00Z",
    ...change,
  };
}

describe("news and articles", () => {
  it("the chips follow the tags in order of first use, and filter the cards and the count", async () => {
    const news = [newsItem("a", "Update"), newsItem("b", null), newsItem("c", "Update"), newsItem("d", "Community")];
    const page = await open({ snapshot: fixture("ready", (s) => (s.config!.news = news)) });
    await page.getByRole("button", { name: "News", exact: true }).click();
    const chips = page.getByRole("group", { name: "Filter news" }).locator("button");
    expect(await chips.allInnerTexts()).toEqual(["All", "Update", "News", "Community"]);
    expect(await chips.evaluateAll((all) => all.map((chip) => chip.getAttribute("aria-pressed")))).toEqual(["true", "false", "false", "false"]);
    expect(await page.locator(".news-count").innerText()).toBe("4 notices / You're all caught up");
    await shoot(page, "news");
    await chips.nth(1).click();
    expect(await texts(page, ".news-grid .news-card strong")).toEqual(["Notice a", "Notice c"]);
    expect(await page.locator(".news-count").innerText()).toBe("2 notices / You're all caught up");
    await chips.nth(2).click();
    expect(await page.locator(".news-count").innerText()).toBe("1 notices / You're all caught up");
    // The filter stays when its tag goes away: an empty grid and a count of 0.
    await push(page, fixture("ready", (s) => (s.config!.news = [newsItem("e", "Update")])));
    await page.waitForFunction(() => document.querySelector(".news-count")?.textContent?.startsWith("0 "));
    expect(await page.locator(".news-grid .news-card").count()).toBe(0);
    expect(await page.locator(".news-empty").count()).toBe(0);
    // An empty list: its own line, only "All".
    await push(page, fixture("empty"));
    await page.waitForSelector(".news-empty");
    expect(await page.locator(".news-empty").innerText()).toBe("Nothing pinned up just yet.");
    expect(await chips.allInnerTexts()).toEqual(["All"]);
    expect(await page.locator(".news-count").innerText()).toBe("0 notices / You're all caught up");
    expect(await sent(page)).toEqual([]);
  });

  it("server texts stay text, pictures come only from the file host, links leave only as https", async () => {
    const news = [
      newsItem("hostile", HOSTILE, {
        title: HOSTILE,
        summary: "<b>bold</b>",
        body: ["<script>window.__pwned=2</script>", "plain"],
        url: "https://quarnelith.example/news/1",
        image: "https://files.quarnelith.example/news/fair.jpg",
      }),
      newsItem("elsewhere", "Event", { image: "https://tracker.example/pixel.jpg", url: "javascript:alert(1)" }),
      newsItem("plain-http", "Event", { image: "http://files.quarnelith.example/x.jpg", url: "http://quarnelith.example/" }),
    ];
    const page = await open({ snapshot: fixture("ready", (s) => (s.config!.news = news)) });
    await page.getByRole("button", { name: "News", exact: true }).click();
    const cards = page.locator(".news-grid .news-card");
    expect(await cards.nth(0).locator("strong").innerText()).toBe(HOSTILE);
    expect(await cards.nth(0).locator(".news-meta span").first().innerText()).toBe(HOSTILE.toUpperCase());
    expect(await cards.nth(0).locator(".news-summary").innerText()).toBe("<b>bold</b>");
    expect(await cards.evaluateAll((all) => all.map((card) => card.querySelector("img")!.getAttribute("src")))).toEqual([
      "https://files.quarnelith.example/news/fair.jpg",
      "./media/desk-close.jpg",
      "./media/desk-close.jpg",
    ]);
    await cards.nth(0).click();
    const d = dialog(page);
    expect(await d.locator("p").allInnerTexts()).toEqual(["<script>window.__pwned=2</script>", "plain"]);
    expect(await d.locator(".article-picture").getAttribute("src")).toBe("https://files.quarnelith.example/news/fair.jpg");
    await d.getByRole("button", { name: /Read on the website/ }).click();
    await page.keyboard.press("Escape");
    await cards.nth(1).click();
    expect(await d.locator(".article-picture").count()).toBe(0);
    await d.getByRole("button", { name: /Read on the website/ }).click();
    expect(await toasts(page)).toEqual(["Only https links can be opened."]);
    await page.keyboard.press("Escape");
    await cards.nth(2).click();
    await d.getByRole("button", { name: /Read on the website/ }).click();
    await settle(page);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(await page.locator(".news-grid script, .news-grid b, dialog b").count()).toBe(0);
    expect(await sent(page)).toEqual([["open_external", { url: "https://quarnelith.example/news/1" }]]);
  });

  it.each([
    ["news/2", "That link is not valid."],
    ["mailto:camp@quarnelith.example", "Only https links can be opened."],
  ])("an article link %s toasts %s and sends nothing", async (url, message) => {
    const page = await open({ snapshot: fixture("ready", (s) => (s.config!.news = [newsItem("odd", "Event", { url })])) });
    await page.getByRole("button", { name: "News", exact: true }).click();
    await page.locator(".news-grid .news-card").click();
    await dialog(page).getByRole("button", { name: /Read on the website/ }).click();
    await page.waitForSelector(".toast");
    expect(await toasts(page)).toEqual([message]);
    if (url === "news/2") await shoot(page, "article-link-not-valid");
    await settle(page);
    expect(await sent(page)).toEqual([]);
  });

  it("pictures come from the file host the program names, and from no other", async () => {
    const news = [
      newsItem("demo", "Event", { image: "https://localhost:8443/news/fair.jpg" }),
      newsItem("default", "Event", { image: "https://files.quarnelith.example/news/fair.jpg" }),
    ];
    // The program names to the page the host its policy allows: a build for another host has both.
    const demoHost = "https://localhost:8443";
    const demo = await servePage(DIST, { fileOrigin: demoHost });
    const { page } = harness.watched;
    await serveNewsPictures(page, demoHost);
    const pictures = async (origin: string, options: Partial<FakeBridgeOptions>) => {
      await openWithFakeBridge(page, origin, { snapshot: fixture("ready", (s) => (s.config!.news = news)), ...options });
      await page.waitForSelector(".launch-dock");
      await page.getByRole("button", { name: "News", exact: true }).click();
      return page.locator(".news-grid .news-card img").evaluateAll((all) => all.map((img) => img.getAttribute("src")));
    };
    try {
      expect(await pictures(demo.url, { contentFileOrigin: demoHost })).toEqual([
        "https://localhost:8443/news/fair.jpg",
        "./media/desk-close.jpg",
      ]);
      // A bridge that names none: no outside picture at all.
      expect(await pictures(harness.server.url, { contentFileOrigin: undefined })).toEqual([
        "./media/desk-close.jpg",
        "./media/desk-close.jpg",
      ]);
    } finally {
      await page.unroute(`${demoHost}/news/**`);
      await demo.close();
    }
  });

  it.each([
    ["the camp's compact card", ".notice-grid .news-card", null],
    ["the news view's card", ".news-grid .news-card", "News"],
    ["the article", "dialog .article", "News"],
  ])("a picture the file host does not have is missing from %s, which keeps its words", async (_where, selector, tab) => {
    const lost = `${FILE_ORIGIN}/news/lost-picture.jpg`;
    const { page } = harness.watched;
    await page.route(lost, (route) => route.fulfill({ status: 404, contentType: "text/plain", body: "not here" }));
    try {
      await open({ snapshot: fixture("ready", (s) => (s.config!.news = [newsItem("lost", "Event", { image: lost, featured: true })])) });
      if (tab) await page.getByRole("button", { name: tab, exact: true }).click();
      if (selector.startsWith("dialog")) await page.locator(".news-grid .news-card").click();
      const holder = page.locator(selector);
      await holder.waitFor();
      // Until the picture has been tried: gone from the page, or there and failed.
      await page.waitForFunction((s) => {
        const img = document.querySelector(`${s} img`) as HTMLImageElement | null;
        return !img || (img.complete && img.naturalWidth === 0);
      }, selector);
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      expect(await holder.locator("img").evaluateAll((all) => all.filter((img) => img.getClientRects().length > 0).length)).toBe(0);
      expect(await holder.innerText()).toContain("Notice lost");
      await shoot(page, `news-picture-lost-${selector.startsWith("dialog") ? "article" : tab ? "card" : "compact"}`);
    } finally {
      await page.unroute(lost);
    }
  });

  it("an article without picture or address has neither; its card has the backdrop", async () => {
    const page = await open({ snapshot: fixture("ready", (s) => (s.config!.news = [newsItem("bare", null, { summary: null })])) });
    await page.getByRole("button", { name: "News", exact: true }).click();
    const card = page.locator(".news-grid .news-card");
    expect(await card.locator("img").getAttribute("src")).toBe("./media/desk-close.jpg");
    expect(await card.locator(".news-summary").count()).toBe(0);
    expect(await card.locator(".news-meta").innerText()).toMatch(/^NEWS\s+03 NOV$/);
    await card.click();
    const d = dialog(page);
    expect(await d.locator("h2").innerText()).toBe("FROM THE NOTICEBOARD");
    expect(await d.locator("img").count()).toBe(0);
    expect(await d.getByRole("button", { name: /Read on the website/ }).count()).toBe(0);
  });

  it("the sample article in full", async () => {
    const page = await open({ snapshot: fixture("ready") });
    await page.locator(".notice-grid .news-card").first().click();
    await shoot(page, "dialog-article");
    await dialog(page).getByRole("button", { name: /Read on the website/ }).click();
    await settle(page);
    expect(await sent(page)).toEqual([["open_external", { url: "https://quarnelith.example/news/spring-fair" }]]);
  });
});

describe("community", () => {
  it("the featured link has its button, the others their stickers; each opens through the program", async () => {
    const page = await open({
      snapshot: fixture("ready", (s) => s.config!.links.push({ id: "fan-art", label: "Fan art", detail: "", url: "https://art.example/" })),
    });
    await page.getByRole("button", { name: "Community" }).click();
    expect(await page.locator("#community-heading").innerText()).toBe("PULL UP A CRATE.");
    const links = page.locator(".community-link");
    expect(await links.evaluateAll((all) => all.map((link) => link.querySelector("img")!.getAttribute("src")))).toEqual([
      "./kit/icons/ui-map.svg",
      "./kit/icons/ui-crew.svg",
      "./kit/icons/golden-can.svg",
      "./kit/icons/rw-toolbox.svg",
      "./kit/icons/can.svg",
    ]);
    expect(await links.locator("> span:first-of-type").allInnerTexts()).toEqual([
      "Wiki\nRecipes, maps and lore",
      "Forums",
      "Hiscores\nWho hauled the most scrap",
      "Support\nStuck? We can help.",
      "Fan art",
    ]);
    await shoot(page, "community");
    await page.getByRole("button", { name: "Join the conversation" }).click();
    await links.nth(1).click();
    await settle(page);
    expect(await sent(page)).toEqual([
      ["open_external", { url: "https://discord.example/quarnelith" }],
      ["open_external", { url: "https://forums.quarnelith.example/" }],
    ]);
  });

  it("without discord no button; with only discord no list; a refused link toasts the program's words", async () => {
    const refused = { kind: "invalid_data", code: "invalid_url", message: "That link is not valid.", details: "", retryable: false };
    let page = await open({ snapshot: fixture("ready", (s) => (s.config!.links = s.config!.links.slice(1))) });
    await page.getByRole("button", { name: "Community" }).click();
    expect(await page.getByRole("button", { name: "Join the conversation" }).count()).toBe(0);
    page = await open({
      snapshot: fixture("ready", (s) => (s.config!.links = s.config!.links.slice(0, 1))),
      rejections: { open_external: refused },
    });
    await page.getByRole("button", { name: "Community" }).click();
    expect(await page.locator(".community-links").count()).toBe(0);
    await page.getByRole("button", { name: "Join the conversation" }).click();
    await page.waitForSelector(".toast");
    expect(await toasts(page)).toEqual(["That link is not valid."]);
  });
});

describe("settings", () => {
  const settings = async (options: FakeBridgeOptions) => {
    const page = await open(options);
    await page.getByRole("button", { name: "Settings" }).click();
    return page;
  };

  it("the channel switch, repair, folders and preferences send what they say", async () => {
    const page = await settings({ snapshot: fixture("ready") });
    expect(await page.locator("#settings-heading").innerText()).toBe("THE TOOLBOX");
    expect(await page.locator(".nav-tab.active").count()).toBe(0);
    const select = page.getByLabel("Release channel");
    expect(await select.locator("option").allInnerTexts()).toEqual(["Live", "Beta"]);
    expect(await page.locator(".data-root").innerText()).toBe("/home/player/.local/share/quarnelith");
    expect(await page.locator(".launcher-line").innerText()).toBe("Up to date. No loose screws.");
    await shoot(page, "settings");
    await select.selectOption("beta");
    await page.waitForSelector(".toast");
    expect(await toasts(page)).toEqual(["Switched to Beta."]);
    // Still the channel in force until a snapshot says otherwise.
    expect(await select.inputValue()).toBe("live");
    await push(page, fixture("ready", (s) => (s.channel = "beta")));
    await page.waitForFunction(() => (document.querySelector("select[aria-label='Release channel']") as HTMLSelectElement).value === "beta");
    for (const name of ["Game files", "Logs", "Data"]) await page.getByRole("button", { name }).click();
    const sounds = page.getByRole("switch", { name: "Interface sounds" });
    const motion = page.getByRole("switch", { name: "Reduced motion" });
    expect(await sounds.getAttribute("aria-checked")).toBe("true");
    await sounds.click();
    await motion.click();
    expect(await sounds.getAttribute("aria-checked")).toBe("false");
    expect(await page.locator(".app.reduce-motion").count()).toBe(1);
    expect(await page.evaluate(() => localStorage.getItem("quarnelith-preferences"))).toBe('{"sound":false,"reducedMotion":true}');
    await page.getByRole("button", { name: "Reset preferences" }).click();
    expect(await page.evaluate(() => localStorage.getItem("quarnelith-preferences"))).toBeNull();
    expect(await sounds.getAttribute("aria-checked")).toBe("true");
    expect(await toasts(page)).toEqual(["Preferences reset."]);
    await page.getByRole("button", { name: "Repair game" }).click();
    await settle(page);
    expect(await page.locator(".game-panel").count()).toBe(1);
    expect(await sent(page)).toEqual([
      ["set_channel", { channel: "beta" }],
      ["open_folder", { target: "install" }],
      ["open_folder", { target: "logs" }],
      ["open_folder", { target: "data" }],
      ["repair", {}],
    ]);
  });

  it("a refused channel keeps the old one and toasts the program's message", async () => {
    const busy = { kind: "busy", code: "busy", message: "A download is already running.", details: "", retryable: true };
    const page = await settings({ snapshot: fixture("ready"), rejections: { set_channel: busy } });
    await page.getByLabel("Release channel").selectOption("beta");
    await page.waitForSelector(".toast");
    expect(await toasts(page)).toEqual([busy.message]);
    expect(await page.getByLabel("Release channel").inputValue()).toBe("live");
  });

  it.each([
    ["downloading", true, true],
    ["first-install", false, true],
    ["ready", false, false],
  ] as const)("%s: channel disabled %s, repair disabled %s", async (key, channelOff, repairOff) => {
    const page = await settings({ snapshot: fixture(key) });
    expect(await page.getByLabel("Release channel").isDisabled()).toBe(channelOff);
    expect(await page.getByRole("button", { name: "Repair game" }).isDisabled()).toBe(repairOff);
  });

  it.each([
    ["ready", "Version 1.3.1 is packed and ready.", "Restart to update", false],
    ["available", "Version 1.3.1 is on its way.", "Update launcher", false],
    ["downloading", "Version 1.3.1 is downloading. 40%", "Update launcher", true],
    ["installing", "Version 1.3.1 is installing.", "Update launcher", true],
    ["checking", "Checking for updates.", "Check for updates", true],
    ["error", "The launcher update failed.", "Update launcher", false],
    ["idle", "Up to date. No loose screws.", "Check for updates", false],
  ] as const)("the launcher update %s", async (status, line, button, disabled) => {
    const page = await settings({
      snapshot: fixture("launcher-update", (s) => {
        s.launcher.update.status = status;
        s.launcher.update.downloadedBytes = Math.round((s.launcher.update.totalBytes ?? 0) * 0.4);
      }),
    });
    expect(await page.locator(".launcher-line").innerText()).toBe(line);
    const control = page.locator(".launcher-settings .k-btn");
    expect(await control.innerText()).toBe(button.toUpperCase());
    expect(await control.isDisabled()).toBe(disabled);
    if (!disabled && button !== "Check for updates") {
      await control.click();
      await settle(page);
      expect(await sent(page)).toEqual([["launcher_update_install", {}]]);
    }
  });

  it("a launcher download without a total reads 0%", async () => {
    const page = await settings({
      snapshot: fixture("launcher-update", (s) => Object.assign(s.launcher.update, { status: "downloading", totalBytes: null, version: null })),
    });
    expect(await page.locator(".launcher-line").innerText()).toBe("The update is downloading. 0%");
  });

  it("checking for updates refreshes and toasts from the fresh snapshot; a failed refresh only toasts its failure", async () => {
    let page = await settings({ snapshot: fixture("ready") });
    await page.getByRole("button", { name: "Check for updates" }).click();
    await page.waitForSelector(".toast");
    expect(await toasts(page)).toEqual(["Checked for updates. You have the latest launcher."]);
    expect((await sent(page)).map(([name]) => name)).toEqual(["refresh", "snapshot"]);
    page = await settings({ snapshot: fixture("ready", (s) => (s.config!.latestLauncherVersion = "1.4.0")) });
    await page.getByRole("button", { name: "Check for updates" }).click();
    await page.waitForSelector(".toast");
    expect(await toasts(page)).toEqual(["Version 1.4.0 is on its way."]);
    const offline = { kind: "offline", code: "offline", message: "Can't reach the Quarnelith servers.", details: "", retryable: true };
    page = await settings({ snapshot: fixture("ready"), rejections: { refresh: offline } });
    await page.getByRole("button", { name: "Check for updates" }).click();
    await page.waitForSelector(".toast");
    await page.waitForTimeout(50);
    expect(await toasts(page)).toEqual([offline.message]);
    expect((await sent(page)).map(([name]) => name)).toEqual(["refresh"]);
  });
});

function accounts(n: number, selected = 0) {
  return (s: LauncherSnapshot) => {
    s.auth.accounts = Array.from({ length: n }, (_, i) => ({
      id: `acc-${i + 1}`,
      displayName: `Player ${i + 1}`,
      lastUsedAt: Date.now(),
      expiresAt: null,
      expired: i === 2,
    }));
    s.auth.selected = `acc-${selected + 1}`;
  };
}

describe("accounts", () => {
  it("the rows, their actions and the pager", async () => {
    const page = await open({ snapshot: fixture("ready", accounts(7)) });
    await page.locator(".active-account").click();
    const d = dialog(page);
    expect(await d.locator("h2").innerText()).toBe("WHO'S HEADING OUT?");
    const rows = d.locator(".account-row");
    expect(await rows.locator("small").allInnerTexts()).toEqual([
      "Selected for your next game",
      "Signed in on this device",
      "Session expired",
      "Signed in on this device",
      "Signed in on this device",
    ]);
    expect(await rows.locator("> .text-button:not(.remove-account)").allInnerTexts()).toEqual(["Selected", "Use", "Sign in", "Use", "Use"]);
    expect(await rows.locator(".portrait img").evaluateAll((all) => all.map((img) => img.getAttribute("src")))).toEqual(
      ["avatar-eyepatch", "ui-profile", "beans-can", "avatar-eyepatch", "ui-profile"].map((name) => `./kit/icons/${name}.svg`),
    );
    expect(await d.locator(".pagination span").innerText()).toBe("1 / 2");
    expect(await d.getByRole("button", { name: "Previous" }).isDisabled()).toBe(true);
    await shoot(page, "dialog-accounts");
    await d.getByRole("button", { name: "Selected" }).click();
    await d.getByRole("button", { name: "Use" }).first().click();
    await d.getByRole("button", { name: "Next" }).click();
    expect(await d.locator(".pagination span").innerText()).toBe("2 / 2");
    expect(await d.getByRole("button", { name: "Next" }).isDisabled()).toBe(true);
    expect(await rows.count()).toBe(2);
    await d.getByRole("button", { name: "Sign out Player 7" }).click();
    expect(await d.locator(".pagination span").innerText()).toBe("1 / 2");
    await settle(page);
    expect(await sent(page)).toEqual([
      ["select_account", { id: "acc-2" }],
      ["remove_account", { id: "acc-7" }],
    ]);
  });

  it("an expired account's sign-in opens with its name; 'Add account' with none", async () => {
    const page = await open({ snapshot: fixture("ready") });
    await page.locator(".active-account").click();
    await dialog(page).getByRole("button", { name: "Sign in" }).click();
    expect(await dialog(page).locator("h2").innerText()).toBe("MAKE YOURSELF AT HOME.");
    expect(await dialog(page).getByLabel("Username").inputValue()).toBe("Marlow");
    await page.keyboard.press("Escape");
    await page.locator(".active-account").click();
    await dialog(page).getByRole("button", { name: "Add account" }).click();
    expect(await dialog(page).getByLabel("Username").inputValue()).toBe("");
  });
});

describe("sign-in", () => {
  const otpRequired = { kind: "auth", code: "otp_required", message: "Enter the code from your authenticator app.", details: "", retryable: false };

  it("asks for the code after otp_required, checks it, sends it, and closes signed in", async () => {
    const page = await open({ snapshot: fixture("signed-out"), rejections: { login: otpRequired } });
    await page.locator(".active-account").click();
    const d = dialog(page);
    expect(await d.locator("h2").innerText()).toBe("MAKE YOURSELF AT HOME.");
    expect(await d.innerText()).toContain("Sign in to keep your camp close.");
    await d.getByLabel("Username").fill("  Rusty  ");
    await d.getByLabel("Password").fill(" s3cret pass ");
    await shoot(page, "dialog-signin");
    await d.getByRole("button", { name: "Sign in" }).click();
    const code = d.getByLabel("Authenticator code");
    await code.waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute("name"))).toBe("code");
    expect(await d.locator("[role=alert]").count()).toBe(0);
    expect(await d.innerText()).toContain("One last thing. Enter your authenticator code.");
    expect(await d.getByLabel("Password").inputValue()).toBe(" s3cret pass ");
    await code.fill("12345");
    await d.getByRole("button", { name: "Verify and sign in" }).click();
    expect(await d.locator("[role=alert]").innerText()).toBe("Enter the six-digit code.");
    await shoot(page, "dialog-signin-code");
    await code.fill("424242");
    await d.getByRole("button", { name: "Verify and sign in" }).click();
    // A second otp_required, now with a code, is shown as the failure it is.
    await page.waitForFunction(() => document.querySelector("dialog [role=alert]")?.textContent === "Enter the code from your authenticator app.");
    expect(await sent(page)).toEqual([
      ["login", { input: { username: "Rusty", password: " s3cret pass " } }],
      ["login", { input: { username: "Rusty", password: " s3cret pass ", otp: "424242" } }],
    ]);
    expect(harness.watched.logs.join("\n")).not.toContain("s3cret");
  });

  it("a success closes, empties the name and toasts; the password is gone when it opens again", async () => {
    const page = await open({ snapshot: fixture("session-expired") });
    await page.locator(".active-account").click();
    const d = dialog(page);
    expect(await d.locator("h2").innerText()).toBe("WELCOME BACK.");
    await d.getByLabel("Username").fill("Marlow");
    await d.getByLabel("Password").fill("hunter2-secret");
    await d.getByLabel("Password").press("Enter");
    await page.waitForSelector(".toast");
    expect(await toasts(page)).toEqual(["Signed in. Your camp is waiting."]);
    expect(await page.locator("dialog.modal").count()).toBe(0);
    await page.locator(".play-button").click();
    expect(await dialog(page).getByLabel("Username").inputValue()).toBe("");
    expect(await dialog(page).getByLabel("Password").inputValue()).toBe("");
    const leaked = await page.evaluate(() => document.documentElement.outerHTML.includes("hunter2"));
    expect(leaked).toBe(false);
    expect(harness.watched.logs.join("\n")).not.toContain("hunter2");
  });

  it("a refused sign-in stays in the dialog; closing keeps the name and drops the error and the password", async () => {
    const refused = { kind: "auth", code: "invalid_credentials", message: "That username and password don't match.", details: "", retryable: false };
    const page = await open({ snapshot: fixture("signed-out"), rejections: { login: refused } });
    await page.locator(".active-account").click();
    const d = dialog(page);
    await d.getByLabel("Username").fill("Rusty");
    await d.getByLabel("Password").fill("wrong-password");
    await d.getByRole("button", { name: "Sign in" }).click();
    await d.locator("[role=alert]").waitFor();
    expect(await d.locator("[role=alert]").innerText()).toBe(refused.message);
    expect(await toasts(page)).toEqual([]);
    await page.keyboard.press("Escape");
    await page.locator(".play-button").click();
    expect(await dialog(page).getByLabel("Username").inputValue()).toBe("Rusty");
    expect(await dialog(page).getByLabel("Password").inputValue()).toBe("");
    expect(await dialog(page).locator("[role=alert]").count()).toBe(0);
    expect(harness.watched.logs.join("\n")).not.toContain("wrong-password");
  });
});

describe("sign-in against the preview backend", () => {
  it("a first answer of otp_required asks for the code, and the sample code signs in", async () => {
    const { page } = harness.watched;
    await page.goto(`${harness.server.url}/__blank`);
    await page.evaluate(() => sessionStorage.clear());
    await page.goto(`${harness.server.url}/?scenario=signed-out`);
    await page.waitForSelector(".launch-dock");
    await page.locator(".play-button").click();
    const d = dialog(page);
    await d.getByLabel("Username").fill("Pip");
    await d.getByLabel("Password").fill("open-sesame");
    await d.getByRole("button", { name: "Sign in" }).click();
    await d.getByLabel("Authenticator code").fill(SAMPLE_OTP);
    await d.getByRole("button", { name: "Verify and sign in" }).click();
    await page.waitForSelector(".toast");
    expect(await toasts(page)).toEqual(["Signed in. Your camp is waiting."]);
    expect(await page.locator(".active-account strong").innerText()).toBe("Pip");
    expect(harness.watched.logs.join("\n")).not.toContain("open-sesame");
    expect(harness.watched.errors).toEqual([]);
  });
});

function games(n: number) {
  return (s: LauncherSnapshot) => {
    s.instances = Array.from({ length: n }, (_, i) => ({
      id: `game-${i + 1}`,
      pid: 4101 + i,
      channel: "live",
      version: "0.14.3",
      accountId: i === 0 ? null : "mock-rusty",
      accountName: i === 0 ? null : "Rusty",
      startedAt: Date.now() - 3 * 60_000,
    }));
  };
}

describe("sessions", () => {
  it("numbers the games over pages and falls back a page when the list shrinks", async () => {
    const launched = { ...fixture("ready", games(2)).instances[1]! };
    const page = await open({ snapshot: fixture("ready", games(6)), launched });
    await page.locator(".running-link").click();
    const d = dialog(page);
    expect(await d.locator("h2").innerText()).toBe("OUT ON THE STREETS");
    expect(await d.locator(".session-number").allInnerTexts()).toEqual(["01", "02", "03", "04", "05"]);
    expect(await d.locator(".session-row strong").first().innerText()).toBe("Guest");
    expect(await d.locator(".session-row small").first().innerText()).toBe("Live / v0.14.3 / 3 minutes ago");
    expect(await d.locator(".pagination span").innerText()).toBe("1 / 2");
    await shoot(page, "dialog-sessions");
    await d.getByRole("button", { name: "Next" }).click();
    expect(await d.locator(".session-number").allInnerTexts()).toEqual(["06"]);
    await push(page, fixture("ready", games(5)));
    await page.waitForFunction(() => document.querySelectorAll("dialog .session-row").length === 5);
    expect(await d.locator(".pagination").count()).toBe(0);
    await d.getByRole("button", { name: /Open instance logs/ }).click();
    await d.getByRole("button", { name: "Launch another" }).click();
    await page.waitForSelector(".toast");
    expect(await toasts(page)).toEqual(["Started a game as Rusty."]);
    expect(await sent(page)).toEqual([
      ["open_folder", { target: "logs" }],
      ["launch", {}],
    ]);
  });

  it("without games it says so, and 'Launch another' asks for sign-in first when needed", async () => {
    // The dialog opens from a running game; then the game ends while it shows.
    const page = await open({ snapshot: fixture("signed-out", games(1)) });
    await page.locator(".running-link").click();
    await push(page, fixture("signed-out"));
    const d = dialog(page);
    await page.waitForFunction(() => document.querySelector("dialog .sessions-empty"));
    expect(await d.locator(".sessions-empty").innerText()).toBe("No games running. Your next adventure starts below.");
    await d.getByRole("button", { name: "Launch another" }).click();
    expect(await dialog(page).locator("h2").innerText()).toBe("MAKE YOURSELF AT HOME.");
    expect(await sent(page)).toEqual([]);
  });
});

describe("notifications and diagnostics", () => {
  it("each entry closes the list and goes where it says", async () => {
    const page = await open({ snapshot: fixture("launcher-update") });
    const bell = page.getByRole("button", { name: "Notifications" });
    await bell.click();
    const d = dialog(page);
    expect(await d.locator(".notification-entry strong").allInnerTexts()).toEqual([
      "Launcher update ready",
      "Game update 0.14.3",
      "The spring fair rolls into camp",
    ]);
    expect(await d.locator(".notification-entry small").first().innerText()).toBe("Version 1.3.1 is packed and ready.");
    await shoot(page, "dialog-notifications");
    await d.locator(".notification-entry").nth(0).click();
    expect(await page.locator("#settings-heading").count()).toBe(1);
    await bell.click();
    await dialog(page).locator(".notification-entry").nth(1).click();
    expect(await page.locator(".game-panel").count()).toBe(1);
    await bell.click();
    await dialog(page).locator(".notification-entry").nth(2).click();
    expect(await dialog(page).locator("h2").innerText()).toBe("FROM THE NOTICEBOARD");
    expect(await page.locator("dialog.modal").count()).toBe(1);
    expect(await sent(page)).toEqual([]);
  });

  it("the crash's details are the game log as text, copyable, with no retry", async () => {
    const page = await open({ snapshot: fixture("game-crash", (s) => (s.error!.details += "\n<b>not markup</b>")) });
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: harness.server.url });
    await page.getByRole("button", { name: "Details" }).click();
    const d = dialog(page);
    expect(await d.locator(".intro").innerText()).toBe("The game closed unexpectedly. Its log can help track down the problem.");
    const text = await d.locator("pre").innerText();
    expect(text.split("\n").slice(0, 3)).toEqual([
      "game_crashed: The game closed unexpectedly.",
      "Action: game / Kind: internal",
      "Launcher 1.3.0 / linux-x86_64 / live",
    ]);
    expect(text.split("\n")[3]).toMatch(/^Time: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(text).toContain("[12:00:03] fatal: shutting down (exit code 134)\n<b>not markup</b>");
    expect(await d.locator("pre b").count()).toBe(0);
    expect(await d.getByRole("button", { name: /Retry/ }).count()).toBe(0);
    await shoot(page, "dialog-diagnostics-crash");
    await d.getByRole("button", { name: "Copy details" }).click();
    await page.waitForSelector(".toast");
    expect(await toasts(page)).toEqual(["Details copied."]);
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(text);
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error("denied"));
    });
    await d.getByRole("button", { name: "Copy details" }).click();
    await page.waitForFunction(() => document.querySelector(".toast-message")?.textContent?.startsWith("Clipboard"));
    expect(await toasts(page)).toEqual(["Clipboard unavailable. Select the details and copy them."]);
    await d.getByRole("button", { name: "Open logs" }).click();
    await settle(page);
    expect(await sent(page)).toEqual([["open_folder", { target: "logs" }]]);
    await page.context().clearPermissions();
  });

  it("an error without details has four lines; a retryable repair offers 'Retry repair'", async () => {
    const page = await open({
      snapshot: fixture("error", (s) => Object.assign(s.error!, { details: "", action: "repair", at: Date.UTC(2026, 10, 3, 12) })),
    });
    await page.getByRole("button", { name: "View error details" }).click();
    const d = dialog(page);
    expect(await d.locator("pre").innerText()).toBe(
      [
        "offline: Can't reach the Quarnelith servers. Check your connection.",
        "Action: repair / Kind: offline",
        "Launcher 1.3.0 / linux-x86_64 / live",
        "Time: 2026-11-03T12:00:00.000Z",
      ].join("\n"),
    );
    await d.getByRole("button", { name: "Retry repair" }).click();
    await settle(page);
    expect(await sent(page)).toEqual([["repair", {}]]);
  });
});

describe("keyboard", () => {
  it("every dialog gives the focus back to the control that opened it", async () => {
    const page = await open({ snapshot: fixture("error", games(2)) });
    const openers: Array<[string, string]> = [
      [".active-account", "WHO'S HEADING OUT?"],
      [".running-link", "OUT ON THE STREETS"],
      [".notification-button", "WORD AROUND CAMP"],
      [".game-panel .text-button", "WHAT WENT WRONG"],
    ];
    for (const [selector, title] of openers) {
      await page.locator(selector).focus();
      await page.keyboard.press("Enter");
      expect(await dialog(page).locator("h2").innerText()).toBe(title);
      await page.keyboard.press("Escape");
      expect(await page.locator("dialog.modal").count()).toBe(0);
      expect(await page.evaluate((s) => document.activeElement === document.querySelector(s), selector)).toBe(true);
    }
    // An article opened by keyboard, closed by its red cap.
    await page.getByRole("button", { name: "News", exact: true }).focus();
    await page.keyboard.press("Enter");
    const card = page.locator(".news-grid .news-card").first();
    await card.focus();
    await page.keyboard.press("Space");
    await dialog(page).locator("button[aria-label='Close dialog']").focus();
    await page.keyboard.press("Enter");
    expect(await page.evaluate(() => document.activeElement?.classList.contains("news-card"))).toBe(true);
  });

  // The ring is 3 pixels wide and 3 out: each side of it is looked for in the middle of that band,
  // in a screenshot, so that whatever clips or covers the tab's outline shows.
  it.each([
    ["Camp", "Camp"],
    ["News", "News"],
    ["Community", "Community"],
    ["News", "Camp"],
  ])("the %s tab shows the whole focus ring on the %s view", async (name, view) => {
    const page = await open({ snapshot: fixture("ready") });
    const tabs = page.getByRole("navigation", { name: "Launcher" });
    await tabs.getByRole("button", { name: view, exact: true }).click();
    const tab = tabs.getByRole("button", { name, exact: true });
    expect(await tab.getAttribute("class")).toBe(name === view ? "nav-tab active" : "nav-tab");
    // By keyboard, as the ring is only for keyboard focus.
    await page.locator(".brand").focus();
    for (let i = 0; i < 8 && !(await tab.evaluate((el) => el === document.activeElement)); i += 1) await page.keyboard.press("Tab");
    expect(await tab.evaluate((el) => el.matches(":focus-visible"))).toBe(true);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const box = (await tab.boundingBox())!;
    const [x0, y0, x1, y1] = [Math.round(box.x), Math.round(box.y), Math.round(box.x + box.width), Math.round(box.y + box.height)];
    const shot = decodePng(await page.screenshot({ path: `${SHOTS}/nav-tab-focus-${name}-on-${view}.png`.toLowerCase() }));
    const focusRing = (x: number, y: number) => {
      const at = (y * shot.width + x) * 4;
      return Math.abs(shot.data[at]! - 0xff) < 24 && Math.abs(shot.data[at + 1]! - 0xb3) < 24 && Math.abs(shot.data[at + 2]! - 0x47) < 24;
    };
    const share = (points: Array<[number, number]>) => points.filter(([x, y]) => focusRing(x, y)).length / points.length;
    const across = Array.from({ length: x1 - x0 }, (_, i) => x0 + i);
    const down = Array.from({ length: y1 - y0 }, (_, i) => y0 + i);
    const sides = {
      top: share(across.map((x) => [x, y0 - 5])),
      bottom: share(across.map((x) => [x, y1 + 4])),
      left: share(down.map((y) => [x0 - 5, y])),
      right: share(down.map((y) => [x1 + 4, y])),
    };
    for (const [side, seen] of Object.entries(sides)) expect(seen, `${side} side of the ring`).toBeGreaterThan(0.9);
  });

  it("the controls of the views are reached with Tab and worked with the keyboard", async () => {
    const page = await open({ snapshot: fixture("ready") });
    await page.getByRole("button", { name: "Settings" }).focus();
    await page.keyboard.press("Enter");
    const seen: string[] = [];
    for (let i = 0; i < 20; i += 1) {
      await page.keyboard.press("Tab");
      const label = await page.evaluate(() => {
        const el = document.activeElement as HTMLElement | null;
        return el?.getAttribute("aria-label") ?? el?.innerText.trim() ?? "";
      });
      seen.push(label);
      if (label === "Reduced motion") break;
    }
    expect(seen).toEqual(expect.arrayContaining(["Release channel", "REPAIR GAME", "Game files\n↗", "Logs\n↗", "Data\n↗", "Interface sounds", "Reduced motion"]));
    await page.keyboard.press("Space");
    expect(await page.locator(".app.reduce-motion").count()).toBe(1);
    await page.getByRole("button", { name: "Community" }).focus();
    await page.keyboard.press("Enter");
    await page.locator(".community-link").first().focus();
    await page.keyboard.press("Enter");
    await settle(page);
    expect(await sent(page)).toEqual([["open_external", { url: "https://wiki.quarnelith.example/" }]]);
  });
});
