import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import type { PreviewScenario } from "../../src/bridge/scenarios";
import { PREVIEW_SCENARIOS } from "../../src/bridge/scenarios";
import { policyViolations, SHOTS } from "./browser";
import { pageHarness } from "./harness";

interface Expected {
  banner: [string, string] | null;
  label: string;
  line: string;
  action: string;
  disabled: boolean;
  extra?: (page: Page) => Promise<void>;
}

const OFFLINE = "The tin-can phone went quiet.";
const STREETS = "THE STREETS ARE WAITING";
const FIRST_DAY = "YOUR FIRST DAY STARTS HERE";
const READY_LINE = "Live channel / v0.14.3";
const OLDER_LINE = "Live channel / v0.14.2";

// The words as written: the look sets buttons and tabs in capitals.
const text = async (page: Page, selector: string) => ((await page.locator(selector).first().textContent()) ?? "").trim();
const count = (page: Page, selector: string) => page.locator(selector).count();

function row(label: string, line: string, action: string, disabled = false, extra?: Expected["extra"]): Expected {
  return { banner: null, label, line, action, disabled, extra };
}

const ready = (action = "Play now", extra?: Expected["extra"], disabled = false) => row(STREETS, READY_LINE, action, disabled, extra);
const withBanner = (banner: [string, string], expected: Expected): Expected => ({ ...expected, banner });

const accountLines = (small: string, strong: string) => async (page: Page) => {
  expect(await text(page, ".active-account small")).toBe(small);
  expect(await text(page, ".active-account strong")).toBe(strong);
};

const requiredDialog = (check: (dialog: ReturnType<Page["locator"]>) => Promise<void>) => async (page: Page) => {
  const dialog = page.locator("dialog.modal");
  expect(await dialog.locator("h2").innerText()).toBe("A QUICK PIT STOP.");
  expect(await dialog.innerText()).toContain("Launcher 1.3.1 is required to keep playing. Your game files and accounts stay put.");
  expect(await count(page, ".launcher-update-note")).toBe(0);
  await check(dialog);
};

const EXPECTED: Record<PreviewScenario, Expected> = {
  ready: ready(),
  "first-install": row(FIRST_DAY, READY_LINE, "Install game"),
  downloading: row("GETTING READY", "72% / About 2 seconds left", "Pause download"),
  verifying: row("GETTING READY", "18%", "Pause download"),
  finalizing: row("GETTING READY", "100%", "Pause download"),
  paused: row("DOWNLOAD PAUSED", "Pick up right where you left off.", "Resume download"),
  "update-available": row(STREETS, OLDER_LINE, "Play now", false, async (page) =>
    expect(await page.getByRole("button", { name: "Update", exact: true }).count()).toBe(1),
  ),
  "update-required": row(STREETS, "A game update is required.", "Update game"),
  // A finish that was already there when the view was made is not news.
  repaired: ready("Play now", async (page) => expect(await count(page, ".toast")).toBe(0)),
  repair: row("GETTING READY", "36%", "Cancel repair"),
  instances: row(STREETS, "", "Launch another", false, async (page) =>
    expect(await text(page, ".running-link")).toBe("2 games running ↗"),
  ),
  "signed-out": ready("Sign in to play", accountLines("YOUR ACCOUNT", "Sign in")),
  "session-expired": ready("Sign in to play", accountLines("YOUR ACCOUNT", "Sign in again")),
  "no-auth": ready("Play now", async (page) => expect(await count(page, ".active-account")).toBe(0)),
  offline: withBanner([OFFLINE, "Cannot reach the servers. Showing the last saved information."], ready()),
  "offline-first-run": withBanner(
    [OFFLINE, "Cannot reach the servers. Connect to the internet to get started."],
    row(STREETS, "Live channel", "Offline", true),
  ),
  maintenance: withBanner(
    ["The camp is getting a little TLC.", "Back around 14:00 UTC. Your stuff is safe."],
    ready("Back soon", undefined, true),
  ),
  unsupported: row(STREETS, "Live channel", "Unavailable", true),
  "low-disk": row(FIRST_DAY, "Not enough space to install.", "Install game"),
  error: row(STREETS, OLDER_LINE, "Retry download"),
  "game-crash": ready("Play now", async (page) => {
    expect(await text(page, ".crash-notice strong")).toBe("That game stopped unexpectedly.");
    expect(await text(page, ".crash-notice small")).toBe("The instance log has the details.");
  }),
  "launcher-update": ready("Play now", async (page) => {
    expect(await text(page, ".launcher-update-note")).toBe("Launcher update ready ↗");
    expect(await count(page, ".notification-button .unread")).toBe(1);
  }),
  "launcher-required": ready(
    "Play now",
    requiredDialog(async (dialog) => expect(await dialog.getByRole("button", { name: "Update launcher" }).isEnabled()).toBe(true)),
    true,
  ),
  "launcher-downloading": ready(
    "Play now",
    requiredDialog(async (dialog) => {
      expect(await dialog.locator(".receipt-number").innerText()).toBe("40% / 16.8 MB of 42.0 MB");
      expect(await dialog.locator("[role=progressbar]").getAttribute("aria-valuenow")).toBe("40");
    }),
    true,
  ),
  "launcher-error": ready(
    "Play now",
    requiredDialog(async (dialog) => {
      expect(await dialog.locator("[role=alert]").innerText()).toBe(
        "The download lost its connection. Try again to pick up where it stopped.",
      );
      expect(await dialog.getByRole("button", { name: "Retry update" }).count()).toBe(1);
    }),
    true,
  ),
  empty: ready(),
};

const harness = pageHarness();

describe("every preview scenario renders its frame", () => {
  it.each(PREVIEW_SCENARIOS.map(([key, label]) => [key, label] as const))("%s (%s)", async (key) => {
    const expected = EXPECTED[key];
    const watched = harness.watched;
    const { page } = watched;
    watched.reset();
    {
      await page.goto(`${harness.server.url}/?scenario=${key}`);
      await page.waitForSelector(".launch-dock");

      const banner = page.locator(".connection-banner");
      if (expected.banner === null) expect(await banner.count()).toBe(0);
      else {
        const [heading, line] = expected.banner;
        expect(await text(page, ".connection-banner strong")).toBe(heading);
        expect(await text(page, ".connection-banner-text span")).toBe(line);
      }

      expect(await text(page, ".dock-label")).toBe(expected.label);
      if (expected.line) expect(await text(page, ".dock-status .dock-line")).toBe(expected.line);
      const play = page.locator(".play-button");
      expect(((await play.textContent()) ?? "").trim()).toBe(expected.action);
      expect(await play.isDisabled()).toBe(expected.disabled);
      await expected.extra?.(page);

      await page.screenshot({ path: `${SHOTS}/scenario-${key}.png` });
      expect(await policyViolations(watched)).toEqual([]);
      expect(watched.errors).toEqual([]);
      expect(watched.logs).toContain(`[mock] scenario "${key}"`);
    }
  });

  it("an address with a key that is no scenario starts ready", async () => {
    const watched = harness.watched;
    watched.reset();
    await watched.page.goto(`${harness.server.url}/?scenario=nonsense`);
    await watched.page.waitForSelector(".launch-dock");
    expect(await text(watched.page, ".play-button")).toBe("Play now");
    expect(watched.logs).toContain('[mock] scenario "ready"');
  });

  it("F2 opens the preview switch, and a choice re-creates the view in the new scenario", async () => {
    const watched = harness.watched;
    const { page } = watched;
    watched.reset();
    {
      await page.goto(`${harness.server.url}/?scenario=ready`);
      await page.waitForSelector(".launch-dock");
      await page.getByRole("button", { name: "Community" }).click();
      await page.keyboard.press("F2");
      const dialog = page.locator("dialog.modal");
      expect(await dialog.locator("h2").innerText()).toBe("PREVIEW STATE");
      const select = dialog.getByLabel("Preview state");
      expect(await select.inputValue()).toBe("ready");
      expect(await select.locator("option").count()).toBe(26);
      await page.screenshot({ path: `${SHOTS}/preview-state-dialog.png` });
      await select.selectOption("offline");
      await page.waitForSelector(".connection-banner");
      expect(new URL(page.url()).searchParams.get("scenario")).toBe("offline");
      expect(await page.locator("dialog.modal").count()).toBe(0);
      // The view state was reset: back on the camp view, no tab but Camp active.
      expect(await text(page, ".nav-tab.active")).toBe("Camp");
      await page.keyboard.press("F2");
      await page.keyboard.press("F2");
      expect(await page.locator("dialog.modal").count()).toBe(0);
      expect(watched.errors).toEqual([]);
    }
  });

  it("a simulated install runs in the page from the dock to its completion toast", async () => {
    const watched = harness.watched;
    const { page } = watched;
    watched.reset();
    {
      await page.goto(`${harness.server.url}/?scenario=first-install`);
      await page.waitForSelector(".launch-dock");
      await page.locator(".play-button").click();
      await page.waitForFunction(() => document.querySelector(".dock-label")?.textContent === "GETTING READY");
      // The simulation runs on the page's timers, which a busy 2-core machine stretches to nearly
      // 20 s: the wait allows it twice that.
      await page.waitForFunction(() => document.querySelector(".toast")?.textContent?.includes("All packed. Ready when you are."), null, {
        timeout: 45_000,
      });
      expect(await text(page, ".play-button")).toBe("Play now");
      await page.screenshot({ path: `${SHOTS}/install-finished-toast.png` });
      expect(watched.errors).toEqual([]);
    }
  });
});

/** What sticks out or is hidden at the current width: the page wider than the window, the status
 * strip's text cut off by its edge, the game panel's art over the channel stamp. */
function layoutFaults(): string[] {
  const faults: string[] = [];
  const page = document.documentElement.scrollWidth;
  if (page > innerWidth) faults.push(`page ${page} px wide`);
  const strip = document.querySelector(".status-strip");
  if (strip && strip.scrollWidth > strip.clientWidth) faults.push("status strip cut off");
  const stamp = document.querySelector(".version-stamp")?.getBoundingClientRect();
  const art = document.querySelector(".game-panel .panel-art")?.getBoundingClientRect();
  if (stamp && art) {
    const overlap = Math.min(stamp.right, art.right) > Math.max(stamp.left, art.left) && Math.min(stamp.bottom, art.bottom) > Math.max(stamp.top, art.top);
    if (overlap) faults.push("panel art covers the channel stamp");
  }
  return faults;
}

// The look at the window's usual size, its smallest, each narrower breakpoint of the page
// stylesheet and the narrowest page: nothing may stick out sideways or cover the stamp, and the
// shots (the game panel's too, which the dock hides in the narrow layouts) are kept for a person
// to look at.
describe("the look of five scenarios at every breakpoint", () => {
  const sizes = [
    { width: 1200, height: 800 },
    { width: 960, height: 720 },
    { width: 1100, height: 760 },
    { width: 900, height: 760 },
    { width: 700, height: 900 },
    { width: 600, height: 900 },
    { width: 400, height: 900 },
    { width: 380, height: 900 },
    { width: 360, height: 800 },
    { width: 340, height: 800 },
  ];
  const keys: PreviewScenario[] = ["ready", "downloading", "maintenance", "game-crash", "launcher-required"];
  it.each(keys)("%s", async (key) => {
    const watched = harness.watched;
    const { page } = watched;
    watched.reset();
    for (const size of sizes) {
      await page.setViewportSize(size);
      await page.goto(`${harness.server.url}/?scenario=${key}`);
      await page.waitForSelector(".launch-dock");
      await page.evaluate(() => document.fonts.ready.then(() => undefined));
      expect(await page.evaluate(layoutFaults), `${key} at ${size.width} × ${size.height}`).toEqual([]);
      await page.screenshot({ path: `${SHOTS}/look-${key}-${size.width}x${size.height}.png` });
      if (size.width <= 700) await page.locator(".game-panel").screenshot({ path: `${SHOTS}/look-${key}-${size.width}x${size.height}-panel.png` });
    }
    await page.setViewportSize({ width: 1200, height: 800 });
    expect(await policyViolations(watched)).toEqual([]);
    expect(watched.errors).toEqual([]);
  });
});
