// One headless chromium for the page's browser tests, with every console message, page error
// and policy violation collected per page.
import { chromium, type Browser, type ConsoleMessage, type Page } from "playwright-core";
import { mkdirSync } from "node:fs";
import { resolve } from "node:path";

export const CHROMIUM = process.env.QUARNELITH_CHROMIUM ?? "/usr/bin/chromium";
export const SHOTS = resolve(import.meta.dirname, "../../test-output/screenshots");

export function launchBrowser(): Promise<Browser> {
  mkdirSync(SHOTS, { recursive: true });
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run"],
  });
}

export interface WatchedPage {
  page: Page;
  errors: string[];
  violations: string[];
  logs: string[];
  /** Forgets what was seen so far, for the next navigation of the same page. */
  reset(): void;
}

declare global {
  interface Window {
    __cspViolations?: string[];
  }
}

export async function watchedPage(browser: Browser, viewport = { width: 1200, height: 800 }): Promise<WatchedPage> {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const errors: string[] = [];
  const violations: string[] = [];
  const logs: string[] = [];
  page.on("console", (message: ConsoleMessage) => {
    const text = message.text();
    logs.push(text);
    if (message.type() === "error") errors.push(text);
    if (/Content Security Policy/i.test(text)) violations.push(text);
  });
  page.on("pageerror", (error) => errors.push(String(error)));
  // The policy's own report, in the page, before any of its scripts run.
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__cspViolations!.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  const reset = () => {
    errors.length = 0;
    violations.length = 0;
    logs.length = 0;
  };
  return { page, errors, violations, logs, reset };
}

export async function policyViolations(watched: WatchedPage): Promise<string[]> {
  const inPage = await watched.page.evaluate(() => window.__cspViolations ?? []);
  return [...watched.violations, ...inPage];
}
