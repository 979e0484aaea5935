import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import type { PreviewScenario } from "../../src/bridge/scenarios";
import { policyViolations, SHOTS } from "./browser";
import { commands, openWithFakeBridge, recorded, type FakeBridgeOptions } from "./fakeBridge";
import { fixture, openInProgram, pageHarness } from "./harness";

const harness = pageHarness();
const open = (options: FakeBridgeOptions) => openInProgram(harness, options);
const mockRequests: string[] = [];

beforeAll(() => {
  harness.watched.page.on("request", (request) => {
    if (/\/assets\/mock-[^/]*\.js$/.test(request.url())) mockRequests.push(request.url());
  });
});

beforeEach(() => {
  harness.watched.reset();
  mockRequests.length = 0;
});

async function toastText(page: Page): Promise<string> {
  await page.waitForSelector(".toast");
  return page.locator(".toast-message").innerText();
}

describe("inside the program", () => {
  it("connects through the bridge once, never loads the preview, and says it is ready once", async () => {
    const page = await open({ snapshot: fixture("ready") });
    await page.waitForFunction(() => window.__recorded.some(([name]) => name === "ui_ready"));
    const all = await recorded(page);
    const connection = all.filter(([name]) => name !== "window.isMaximized" && name !== "listen");
    expect(connection).toEqual([
      ["snapshot", {}],
      ["ui_ready", {}],
    ]);
    const listened = all.filter(([name]) => name === "listen").map(([, event]) => event);
    expect(listened.sort()).toEqual(["launcher://snapshot", "window://resized"]);
    // The snapshot is asked for only once the subscription stands.
    expect(all.findIndex(([, event]) => event === "launcher://snapshot")).toBeLessThan(all.findIndex(([name]) => name === "snapshot"));
    expect(all.filter(([name]) => name === "window.isMaximized")).toHaveLength(1);
    expect(mockRequests).toEqual([]);
    expect(await page.locator(".preview-state").count()).toBe(0);
    await page.keyboard.press("F2");
    expect(await page.locator("dialog.modal").count()).toBe(0);
    expect(await policyViolations(harness.watched)).toEqual([]);
    expect(harness.watched.errors).toEqual([]);
  });

  it("says it is ready only once the first snapshot is on the page", async () => {
    const page = await open({ snapshot: fixture("ready") });
    await page.waitForFunction(() => window.__recorded.some(([name]) => name === "ui_ready"));
    const atReady = await page.evaluate(() => window.__textAtReady ?? "");
    // The dock's action and the installed version both come from the snapshot.
    expect(atReady).toContain("PLAY NOW");
    expect(atReady).toContain("Installed version\n0.14.3");
  });

  it("the policy watch is not blind: a picture from a foreign host is reported", async () => {
    const page = await open({ snapshot: fixture("ready") });
    await page.evaluate(() => {
      const img = document.createElement("img");
      img.src = "https://elsewhere.example/picture.png";
      document.body.append(img);
    });
    await page.waitForFunction(() => (window.__cspViolations ?? []).length > 0);
    expect((await policyViolations(harness.watched)).join()).toContain("img-src");
  });

  it("a pushed snapshot redraws the dock; an older one is dropped", async () => {
    const page = await open({ snapshot: fixture("ready") });
    await page.evaluate((s) => window.__push(s), fixture("downloading"));
    await page.waitForFunction(() => document.querySelector(".dock-label")?.textContent === "GETTING READY");
    await page.evaluate((s) => window.__push(s), fixture("ready", (s) => (s.rev = 1)));
    await page.waitForTimeout(100);
    expect(await page.locator(".dock-label").innerText()).toBe("GETTING READY");
  });

  it("a missing bridge is shown as a fault, never replaced by made-up data", async () => {
    await openWithFakeBridge(harness.watched.page, harness.server.url, { snapshot: fixture("ready"), withoutBridge: true });
    await harness.watched.page.waitForSelector(".fatal-error");
    expect(await harness.watched.page.locator(".fatal-error h1").innerText()).toBe("The launcher hit a snag.");
    expect(await harness.watched.page.locator(".launch-dock").count()).toBe(0);
    expect(mockRequests).toEqual([]);
    expect(harness.watched.errors.some((e) => e.startsWith("[launcher] driver unavailable"))).toBe(true);
    expect(harness.watched.errors.some((e) => e.startsWith("[launcher] failed to connect to the backend"))).toBe(true);
    await harness.watched.page.screenshot({ path: `${SHOTS}/ipc-missing-bridge.png` });
  });
});

describe("each dock action sends its command", () => {
  it.each<[string, PreviewScenario, string, unknown[]]>([
    ["Install game", "first-install", ".play-button", [["install", {}]]],
    ["Resume download", "paused", ".play-button", [["install", {}]]],
    ["Update game", "update-required", ".play-button", [["install", {}]]],
    ["Retry download", "error", ".play-button", [["install", {}]]],
    ["Pause download", "downloading", ".play-button", [["cancel_task", { discard: false }]]],
    ["Cancel repair", "repair", ".play-button", [["cancel_task", { discard: false }]]],
    ["the optional Update", "update-available", "button.k-btn:not(.play-button)", [["install", {}]]],
    ["Play now", "ready", ".play-button", [["launch", {}]]],
    ["Sign in to play opens the sign-in dialog", "signed-out", ".play-button", []],
    ["a waiting button", "maintenance", ".play-button", []],
    ["Dismiss crash", "game-crash", "button[aria-label='Dismiss crash']", [["dismiss_error", { id: 1 }]]],
    ["Check again", "offline", ".connection-banner .text-button", [["refresh", {}], ["snapshot", {}]]],
    ["Update launcher", "launcher-required", "dialog.modal .k-btn--go", [["launcher_update_install", {}]]],
    ["Minimize", "ready", "button[aria-label='Minimize']", [["window.minimize", null]]],
    ["Maximize", "ready", "button[aria-label='Maximize']", [["window.toggleMaximize", null]]],
    ["Close launcher", "ready", "button[aria-label='Close launcher']", [["window.close", null]]],
    ["Quit launcher", "launcher-required", "dialog.modal .launcher-required > .text-button", [["window.close", null]]],
  ])("%s", async (_name, key, selector, expected) => {
    const page = await open({ snapshot: fixture(key), launched: { id: "i", accountName: "Rusty" } });
    await page.locator(selector).first().click({ force: selector.startsWith(".play-button") && key === "maintenance" });
    await page.waitForTimeout(150);
    expect(await commands(page)).toEqual(expected);
    if (key === "signed-out") expect(await page.locator("dialog.modal h2").innerText()).toBe("MAKE YOURSELF AT HOME.");
    expect(harness.watched.errors).toEqual([]);
  });

  it("the account button opens sign-in when needed and the accounts otherwise", async () => {
    let page = await open({ snapshot: fixture("session-expired") });
    await page.locator(".active-account").click();
    expect(await page.locator("dialog.modal h2").innerText()).toBe("WELCOME BACK.");
    await page.keyboard.press("Escape");
    expect(await page.locator("dialog.modal").count()).toBe(0);
    page = await open({ snapshot: fixture("ready") });
    await page.locator(".active-account").click();
    expect(await page.locator("dialog.modal h2").innerText()).toBe("WHO'S HEADING OUT?");
  });

  it("a launch toasts the account it started as, or Guest", async () => {
    const page = await open({ snapshot: fixture("ready"), launched: { id: "i", accountName: "Rusty" } });
    await page.locator(".play-button").click();
    expect(await toastText(page)).toBe("Started a game as Rusty.");
    const guest = await open({ snapshot: fixture("no-auth"), launched: { id: "i", accountName: null } });
    await guest.locator(".play-button").click();
    expect(await toastText(guest)).toBe("Started a game as Guest.");
  });

  it("Check again toasts from the fresh snapshot", async () => {
    const page = await open({ snapshot: fixture("offline") });
    await page.locator(".connection-banner .text-button").click();
    expect(await toastText(page)).toBe("Still can't reach the servers.");
  });

  it("a refused command shows the program's message and logs the error", async () => {
    const busy = { kind: "busy", code: "busy", message: "A download is already running.", details: "", retryable: false };
    const page = await open({ snapshot: fixture("first-install"), rejections: { install: busy } });
    await page.locator(".play-button").click();
    expect(await toastText(page)).toBe("A download is already running.");
    expect(harness.watched.errors.filter((e) => e.startsWith("[launcher] action failed"))).toHaveLength(1);
    await page.locator("button[aria-label='Dismiss notification']").click();
    expect(await page.locator(".toast").count()).toBe(0);
  });
});

describe("faults mended", () => {
  const markup = '<img src="x" onerror="window.__owned = true"><b>bold</b>';

  it("server texts are shown as text, never as markup", async () => {
    const page = await open({
      snapshot: fixture("maintenance", (s) => {
        s.config!.maintenance.message = markup;
      }),
    });
    expect(await page.locator(".connection-banner-text span").innerText()).toBe(markup);
    expect(await page.locator(".connection-banner img[src='x'], .connection-banner b").count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __owned?: boolean }).__owned)).toBeUndefined();
    await page.evaluate(
      (s) => window.__push(s),
      fixture("launcher-error", (s) => {
        s.launcher.update.error = markup;
      }),
    );
    await page.waitForSelector("dialog.modal [role=alert]");
    expect(await page.locator("dialog.modal [role=alert]").innerText()).toBe(markup);
    expect(await page.locator("dialog.modal b").count()).toBe(0);
  });

  it("a toast stands above an open modal dialog and can be dismissed there", async () => {
    const failed = { kind: "offline", code: "offline", message: "Can't reach the Quarnelith servers. Check your connection.", details: "", retryable: true };
    const page = await open({ snapshot: fixture("launcher-required"), rejections: { launcher_update_install: failed } });
    await page.locator("dialog.modal .k-btn--go").click();
    expect(await toastText(page)).toBe(failed.message);
    const onTop = await page.evaluate(() => {
      const toast = document.querySelector(".toast")!;
      const box = toast.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return toast.contains(hit);
    });
    expect(onTop).toBe(true);
    await page.screenshot({ path: `${SHOTS}/toast-above-dialog.png` });
    await page.locator("button[aria-label='Dismiss notification']").click();
    expect(await page.locator(".toast").count()).toBe(0);
    expect(await page.locator("dialog.modal").count()).toBe(1);
  });

  it("a toast shown before a dialog opens is raised above it", async () => {
    const page = await open({ snapshot: fixture("signed-out"), launched: null });
    await page.evaluate((s) => window.__push(s), fixture("repaired", (s) => {
      s.auth.selected = null;
      s.lastInstall!.at = Date.now();
    }));
    expect(await toastText(page)).toBe("Repair complete. Everything is in its place.");
    await page.locator(".active-account").click();
    await page.waitForSelector("dialog.modal");
    const onTop = await page.evaluate(() => {
      const toast = document.querySelector(".toast")!;
      const box = toast.getBoundingClientRect();
      return toast.contains(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2));
    });
    expect(onTop).toBe(true);
  });
});
