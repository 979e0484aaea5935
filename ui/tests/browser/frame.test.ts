import { beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import type { LauncherSnapshot } from "../../src/types/snapshot";
import { PREVIEW_SCENARIOS } from "../../src/bridge/scenarios";
import { SHOTS, watchedPage } from "./browser";
import { commands, openWithFakeBridge, recorded, type FakeBridgeOptions } from "./fakeBridge";
import { fixture, openInProgram, pageHarness } from "./harness";
import { DIST, servePage } from "./server";

const harness = pageHarness();
const open = (options: FakeBridgeOptions) => openInProgram(harness, options);

beforeEach(() => harness.watched.reset());

const push = (page: Page, snapshot: LauncherSnapshot) => page.evaluate((s) => window.__push(s), snapshot);
const toasts = (page: Page) => page.locator(".toast-message").allInnerTexts();

describe("window controls", () => {
  it("a burst of resize events asks whether the window is maximised once per frame", async () => {
    const page = await open({ snapshot: fixture("ready") });
    await page.waitForFunction(() => window.__recorded.some(([name]) => name === "window.isMaximized"));
    await page.evaluate(() => {
      for (let i = 0; i < 20; i += 1) window.__emit("window://resized", { width: 1000 + i, height: 800 });
    });
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const queries = (await recorded(page)).filter(([name]) => name === "window.isMaximized");
    expect(queries).toHaveLength(2);
  });

  it("the title bar drags the window and a double click toggles maximisation; its buttons do not drag", async () => {
    const page = await open({ snapshot: fixture("ready") });
    const sub = page.locator(".titlebar-sub");
    await sub.click();
    await sub.dblclick();
    await page.locator(".titlebar .brand").click();
    const ops = (await commands(page)).map(([name]) => name);
    expect(ops).toEqual(["window.startDragging", "window.startDragging", "window.internalToggleMaximize"]);
  });

  it("outside the program the maximise button only flips its label", async () => {
    await harness.watched.page.goto(`${harness.server.url}/__blank`);
    await harness.watched.page.evaluate(() => sessionStorage.clear());
    await harness.watched.page.goto(`${harness.server.url}/?scenario=ready`);
    await harness.watched.page.waitForSelector(".launch-dock");
    await harness.watched.page.getByRole("button", { name: "Maximize" }).click();
    expect(await harness.watched.page.getByRole("button", { name: "Restore window" }).count()).toBe(1);
    expect(await harness.watched.page.locator(".app.maximized").count()).toBe(1);
    await harness.watched.page.getByRole("button", { name: "Minimize" }).click();
    expect(harness.watched.errors).toEqual([]);
  });
});

describe("toasts and notices", () => {
  it("a toast lasts five seconds from its first showing; the same text again does not restart it", async () => {
    const failed = { kind: "busy", code: "busy", message: "A download is already running.", details: "", retryable: false };
    // A page of its own: its timers stay under the fake clock for good.
    const own = await watchedPage(harness.browser);
    await own.page.clock.install();
    await openWithFakeBridge(own.page, harness.server.url, { snapshot: fixture("first-install"), rejections: { install: failed } });
    const page = own.page;
    await page.waitForSelector(".launch-dock");
    const press = async () => {
      await page.locator(".play-button").click();
      await page.clock.runFor(20);
    };
    await press();
    expect(await toasts(page)).toEqual([failed.message]);
    await page.clock.runFor(3000);
    await press();
    await page.clock.runFor(2100);
    expect(await toasts(page)).toEqual([]);
    await press();
    await page.clock.runFor(4800);
    expect(await toasts(page)).toEqual([failed.message]);
    await page.clock.runFor(300);
    expect(await toasts(page)).toEqual([]);
    await page.context().close();
  });

  it("a finished task toasts once for each new finish, and a view made with one toasts none", async () => {
    const page = await open({ snapshot: fixture("repaired") });
    expect(await toasts(page)).toEqual([]);
    const at = Date.now();
    await push(page, fixture("ready", (s) => (s.lastInstall = { kind: "update", version: "0.14.3", at })));
    await page.waitForSelector(".toast");
    expect(await toasts(page)).toEqual(["All packed. Ready when you are."]);
    await page.locator("button[aria-label='Dismiss notification']").click();
    await push(page, fixture("ready", (s) => (s.lastInstall = { kind: "update", version: "0.14.3", at })));
    await push(page, fixture("ready", (s) => (s.lastInstall = null)));
    await page.waitForTimeout(100);
    expect(await toasts(page)).toEqual([]);
  });

  it("a newer launcher than the one last seen is welcomed once", async () => {
    let page = await open({ snapshot: fixture("ready"), storage: { "quarnelith-launcher-version": "1.2.9" } });
    await page.waitForSelector(".toast");
    expect(await toasts(page)).toEqual(["Launcher updated. Welcome back."]);
    expect(await page.evaluate(() => localStorage.getItem("quarnelith-launcher-version"))).toBe("1.3.0");
    page = await open({ snapshot: fixture("ready"), storage: { "quarnelith-launcher-version": "1.3.0" } });
    await page.waitForTimeout(100);
    expect(await toasts(page)).toEqual([]);
    page = await open({ snapshot: fixture("ready"), storage: { "quarnelith-launcher-version": "2.0.0" } });
    await page.waitForTimeout(100);
    expect(await toasts(page)).toEqual([]);
    page = await open({ snapshot: fixture("ready") });
    await page.waitForTimeout(100);
    expect(await toasts(page)).toEqual([]);
    expect(await page.evaluate(() => localStorage.getItem("quarnelith-launcher-version"))).toBe("1.3.0");
  });

  it("the crash notice waits while a dialog is open and goes with its error", async () => {
    const page = await open({ snapshot: fixture("ready") });
    await page.locator(".active-account").click();
    await push(page, fixture("game-crash"));
    await page.waitForTimeout(100);
    expect(await page.locator(".crash-notice").count()).toBe(0);
    await page.keyboard.press("Escape");
    await page.waitForSelector(".crash-notice");
    await page.screenshot({ path: `${SHOTS}/frame-crash-notice.png` });
    await page.getByRole("button", { name: "Details" }).click();
    expect(await page.locator("dialog.modal h2").innerText()).toBe("WHAT WENT WRONG");
    await push(page, fixture("ready"));
    await page.waitForFunction(() => !document.querySelector("dialog.modal"));
    expect(await page.locator(".crash-notice").count()).toBe(0);
  });

  it("the crash's details, opened from the notice, give the focus to a control when they close", async () => {
    const focused = (page: Page) =>
      page.evaluate(() => {
        const el = document.activeElement as HTMLElement | null;
        return el && el !== document.body ? `${el.closest(".crash-notice, .launch-dock")?.className ?? "?"}: ${el.innerText.trim()}` : "body";
      });
    const cases: Array<[string, (page: Page) => Promise<unknown>, string]> = [
      ["Escape", (page) => page.keyboard.press("Escape"), "crash-notice k-cardboard: Details"],
      ["its red cap", (page) => page.locator("dialog.modal button[aria-label='Close dialog']").click(), "crash-notice k-cardboard: Details"],
      // The error is dismissed while the details show: the notice does not come back.
      ["the error leaving", (page) => push(page, fixture("ready")), "launch-dock: PLAY NOW"],
    ];
    for (const [how, close, expected] of cases) {
      const page = await open({ snapshot: fixture("game-crash") });
      await page.getByRole("button", { name: "Details" }).focus();
      await page.keyboard.press("Enter");
      expect(await page.locator("dialog.modal h2").innerText()).toBe("WHAT WENT WRONG");
      await page.screenshot({ path: `${SHOTS}/frame-crash-details.png` });
      await close(page);
      await page.waitForFunction(() => !document.querySelector("dialog.modal"));
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(done)));
      expect(await focused(page), how).toBe(expected);
    }
  });

  it("the bell stores what it showed, and its mark comes back only for something new", async () => {
    const page = await open({ snapshot: fixture("ready") });
    expect(await page.locator(".notification-button .unread").count()).toBe(1);
    await page.getByRole("button", { name: "Notifications" }).click();
    expect(await page.locator("dialog.modal h2").innerText()).toBe("WORD AROUND CAMP");
    // The list is made as the dialog opens: all three entries, each with its line.
    expect(await page.locator(".notification-entry strong").allInnerTexts()).toEqual([
      "Launcher is up to date",
      "Game update 0.14.3",
      "The spring fair rolls into camp",
    ]);
    const lines = await page.locator(".notification-entry small").allInnerTexts();
    expect(lines[1]).toMatch(/^New delivery \/ /);
    expect(lines[2]).toMatch(/^From the noticeboard \/ /);
    expect(await page.evaluate(() => localStorage.getItem("quarnelith-notifications"))).toBe("game:0.14.3|news:spring-fair");
    await page.keyboard.press("Escape");
    expect(await page.locator(".notification-button .unread").count()).toBe(0);
    await push(page, fixture("launcher-update"));
    await page.waitForSelector(".notification-button .unread", { state: "attached" });
  });
});

describe("dialogs", () => {
  it("the blocking launcher dialog ignores Escape and its backdrop, and leaves when the update is no longer required", async () => {
    const page = await open({ snapshot: fixture("launcher-required") });
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 5);
    expect(await page.locator("dialog.modal").count()).toBe(1);
    expect(await page.locator("dialog.modal button[aria-label='Close dialog']").count()).toBe(0);
    await push(page, fixture("ready"));
    await page.waitForFunction(() => !document.querySelector("dialog.modal"));
  });

  it("the blocking launcher dialog stays open and modal whatever keys are pressed, and Tab stays inside it", async () => {
    const page = await open({ snapshot: fixture("launcher-required") });
    const state = () =>
      page.evaluate(() => {
        const dialogs = [...document.querySelectorAll("dialog.modal")] as HTMLDialogElement[];
        const focused = document.activeElement;
        return {
          open: dialogs.map((d) => d.open && d.matches(":modal")),
          focusInside: dialogs.length === 1 && focused !== null && dialogs[0]!.contains(focused),
        };
      });
    // Escape again and again: a browser takes a second close request in a row as one it may not refuse.
    for (let i = 0; i < 6; i += 1) await page.keyboard.press("Escape");
    expect(await state()).toEqual({ open: [true], focusInside: true });
    for (const key of ["Tab", "Tab", "Tab", "Escape", "Shift+Tab", "Escape", "Escape", "Tab", "Tab", "Tab", "Tab"]) {
      await page.keyboard.press(key);
      expect(await state(), `after ${key}`).toEqual({ open: [true], focusInside: true });
    }
    expect(await page.getByRole("button", { name: "Quit launcher" }).isVisible()).toBe(true);
    await page.screenshot({ path: `${SHOTS}/frame-launcher-required-after-keys.png` });
    // The page beneath stays out of reach: a click on the play button does nothing.
    await page.locator(".play-button").click({ force: true, timeout: 2000 }).catch(() => {});
    expect((await commands(page)).filter(([name]) => name === "launch")).toEqual([]);
  });

  it("a normal dialog closes by Escape, its backdrop and its red cap", async () => {
    const page = await open({ snapshot: fixture("ready") });
    for (const close of [
      () => page.keyboard.press("Escape"),
      () => page.mouse.click(5, 5),
      () => page.locator("dialog.modal button[aria-label='Close dialog']").click(),
    ]) {
      await page.locator(".active-account").click();
      expect(await page.locator("dialog.modal").count()).toBe(1);
      await close();
      expect(await page.locator("dialog.modal").count()).toBe(0);
    }
  });

  it("the launcher dialog stands above a dialog opened before it", async () => {
    const page = await open({ snapshot: fixture("ready") });
    await page.locator(".active-account").click();
    await push(page, fixture("launcher-required"));
    await page.waitForFunction(() => document.querySelectorAll("dialog.modal").length === 2);
    const top = await page.evaluate(() => {
      const hit = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
      return hit?.closest("dialog")?.querySelector("h2")?.textContent;
    });
    expect(top).toBe("A QUICK PIT STOP.");
  });
});

describe("progress bars", () => {
  // Ten values a second, as the program sends them while a task runs, to a page that is busy
  // between them and draws few frames: after each value, every bar shows at least the one before.
  it("a busy page's bars are never more than one value behind their number", async () => {
    const page = await open({ snapshot: fixture("downloading", (s) => (s.task!.progress.fraction = 0)) });
    const values = Array.from({ length: 21 }, (_, i) => i * 5);
    const snapshots = values.map((percent) => fixture("downloading", (s) => (s.task!.progress.fraction = percent / 100)));
    const seen = await page.evaluate(async (all) => {
      const bars = () =>
        [...document.querySelectorAll(".k-bar")].map((bar) => {
          const fill = bar.firstElementChild!.getBoundingClientRect().width;
          return [Number(bar.getAttribute("aria-valuenow")), Math.round((100 * fill) / bar.clientWidth)];
        });
      const rows: number[][][] = [];
      for (const snapshot of all) {
        window.__push(snapshot);
        await new Promise((done) => setTimeout(done, 0));
        for (const end = performance.now() + 90; performance.now() < end; );
        await new Promise((done) => setTimeout(done, 0));
        rows.push(bars());
      }
      return rows;
    }, snapshots);
    await page.screenshot({ path: `${SHOTS}/frame-progress-busy.png` });
    seen.forEach((bars, i) => {
      expect(bars.map(([number]) => number), `value ${values[i]}`).toEqual([values[i], values[i]]);
      for (const [, drawn] of bars) expect(drawn, `the bars at ${values[i]}%`).toBeGreaterThanOrEqual((values[i - 1] ?? 0) - 1);
    });
  });

  // Every step of a bar's move is a frame the web view draws: a move too short for its steps to
  // draw a pixel each is made at once, and only a longer one moves in steps.
  it.each([
    ["a percent at a time, as a download goes", [40, 41, 42, 43, 44, 45], [0, 0, 0, 0, 0, 0]],
    ["a jump, as a resumed download starts", [40, 90], [0, 2]],
    ["a jump between steps of one percent", [40, 41, 90, 91], [0, 0, 2, 0]],
  ])("%s: the bars' moving fills", async (_name, percents, moving) => {
    const page = await open({ snapshot: fixture("downloading", (s) => (s.task!.progress.fraction = 0.4)) });
    const snapshots = percents.map((percent) => fixture("downloading", (s) => (s.task!.progress.fraction = percent / 100)));
    const seen = await page.evaluate(async (all) => {
      const counts: number[] = [];
      for (const snapshot of all) {
        // Each value lands after the moves of the one before have ended.
        await Promise.all(document.getAnimations().map((move) => move.finished.catch(() => undefined)));
        window.__push(snapshot);
        await new Promise((done) => requestAnimationFrame(done));
        counts.push(document.getAnimations().filter((move) => (move as CSSTransition).transitionProperty === "width").length);
      }
      await Promise.all(document.getAnimations().map((move) => move.finished.catch(() => undefined)));
      const drawn = [...document.querySelectorAll(".k-bar")].map((bar) =>
        Math.round((100 * bar.firstElementChild!.getBoundingClientRect().width) / bar.clientWidth),
      );
      return { counts, drawn };
    }, snapshots);
    expect(seen.counts).toEqual(moving);
    // Either way each bar ends where its number says.
    expect(seen.drawn).toEqual([percents.at(-1), percents.at(-1)]);
  });
});

describe("the look's art", () => {
  /** The pictures that the page draws now and that were not fetched by `before`, or were fetched again after it. */
  const unreadyArt = (before: number) => {
    const used = new Set<string>();
    for (const element of document.querySelectorAll("*")) {
      for (const style of [getComputedStyle(element), getComputedStyle(element, "::before"), getComputedStyle(element, "::after")]) {
        for (const value of [style.borderImageSource, style.backgroundImage, style.maskImage, style.webkitMaskImage]) {
          for (const match of (value ?? "").matchAll(/url\("([^"]+)"\)/g)) used.add(match[1]!);
        }
      }
      if (element instanceof HTMLImageElement && element.getClientRects().length > 0) used.add(element.src);
    }
    const entries = performance.getEntriesByType("resource") as PerformanceResourceTiming[];
    const ready = new Set(entries.filter((e) => e.responseEnd > 0 && e.responseEnd <= before).map((e) => e.name));
    const again = new Set(entries.filter((e) => e.startTime > before).map((e) => e.name));
    return [...used].filter((url) => url.endsWith(".svg") && (!ready.has(url) || again.has(url)));
  };

  it("every state's first frame draws art that was there before the state came", async () => {
    // Each picture of the look takes 400 ms, as a first load through the asset scheme can.
    const slow = await servePage(DIST, { artDelayMs: 400 });
    const own = await watchedPage(harness.browser);
    const page = own.page;
    try {
      await openWithFakeBridge(page, slow.url, { snapshot: fixture("ready") });
      await page.waitForSelector(".launch-dock");
      // The player looks around for a moment before anything changes.
      await page.waitForTimeout(2500);
      for (const [key] of PREVIEW_SCENARIOS) {
        const before = await page.evaluate((s) => {
          const now = performance.now();
          window.__push(s);
          return now;
        }, fixture(key));
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(done)));
        await page.locator(".launch-dock").screenshot({ path: `${SHOTS}/art-first-frame-${key}.png`, timeout: 2000 });
        expect(await page.evaluate(unreadyArt, before), key).toEqual([]);
      }
    } finally {
      await page.context().close();
      await slow.close();
    }
  });
});

describe("failures", () => {
  it("a rendering fault replaces the page with the snag notice", async () => {
    const page = await open({ snapshot: fixture("ready") });
    await push(page, { ...fixture("ready"), game: null } as unknown as LauncherSnapshot);
    await page.waitForSelector(".fatal-error");
    expect(await page.locator(".fatal-error").innerText()).toContain("The launcher hit a snag.");
    expect(harness.watched.errors.some((e) => e.startsWith("Launcher UI failed"))).toBe(true);
    await page.getByRole("button", { name: "Reload launcher" }).click();
    await page.waitForSelector(".launch-dock");
  });

  it("the reduced-motion preference marks the page root", async () => {
    const page = await open({
      snapshot: fixture("ready"),
      storage: { "quarnelith-preferences": '{"sound":true,"reducedMotion":true}' },
    });
    expect(await page.locator(".app.reduce-motion").count()).toBe(1);
  });
});
