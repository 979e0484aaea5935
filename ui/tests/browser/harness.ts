// What every browser test file sets up: the page served on loopback, one chromium, one watched
// page; and the snapshot fixtures and the in-program loading that the bridge tests share.
import { afterAll, beforeAll } from "vitest";
import type { Browser, Page } from "playwright-core";
import type { PreviewScenario } from "../../src/bridge/scenarios";
import { scenarioSnapshot } from "../../src/preview/sample";
import type { LauncherSnapshot } from "../../src/types/snapshot";
import { launchBrowser, watchedPage, type WatchedPage } from "./browser";
import { openWithFakeBridge, type FakeBridgeOptions } from "./fakeBridge";
import { servePage, type PageServer } from "./server";

export interface Harness {
  browser: Browser;
  server: PageServer;
  watched: WatchedPage;
}

/** Starts the server, the browser and one page before the file's tests, and stops them after. */
export function pageHarness(): Harness {
  const harness = {} as Harness;
  beforeAll(async () => {
    harness.server = await servePage();
    harness.browser = await launchBrowser();
    harness.watched = await watchedPage(harness.browser);
  });
  afterAll(async () => {
    await harness.browser?.close();
    await harness.server?.close();
  });
  return harness;
}

let rev = 10;

/** A scenario's snapshot with a `rev` above every one made before, so the store accepts it. */
export function fixture(key: PreviewScenario, change: (s: LauncherSnapshot) => void = () => {}): LauncherSnapshot {
  const s = scenarioSnapshot(key, Date.now());
  rev += 1;
  s.rev = rev;
  change(s);
  return s;
}

/** Loads the page as the program would, with the recording bridge, and waits for its frame. */
export async function openInProgram(harness: Harness, options: FakeBridgeOptions): Promise<Page> {
  await openWithFakeBridge(harness.watched.page, harness.server.url, options);
  await harness.watched.page.waitForSelector(".launch-dock, .fatal-error");
  return harness.watched.page;
}
