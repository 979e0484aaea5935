// A recording stand-in for the program's shell: the page finds the in-program flag and a bridge
// that answers from a prepared snapshot and records every command and window operation.
import type { Page } from "playwright-core";
import type { LauncherSnapshot } from "../../src/types/snapshot";
import { FILE_ORIGIN } from "./server";

export type Recorded = [string, unknown];

export interface FakeBridgeOptions {
  snapshot: LauncherSnapshot;
  /** Commands that reject, with the value they reject with. */
  rejections?: Record<string, unknown>;
  /** The `launch` answer. */
  launched?: unknown;
  /** Give only the in-program flag, no bridge, as a broken shell would. */
  withoutBridge?: boolean;
  /** Local storage the page finds when it starts. */
  storage?: Record<string, string>;
  /** The content file host the bridge names; the test server's policy allows the same one. */
  contentFileOrigin?: string;
}

declare global {
  interface Window {
    __recorded: Recorded[];
    /** The page's text when it said it was ready. */
    __textAtReady?: string;
    /** Delivers a `launcher://snapshot` event. */
    __push(snapshot: unknown): void;
    /** Delivers any shell event to its listeners. */
    __emit(event: string, payload: unknown): void;
  }
}

const installed = new WeakSet<Page>();

/**
 * Loads the page at `url` with the fake bridge. The bridge is set up by one init script per page,
 * which reads its options from session storage: a fresh browser context per test costs seconds.
 */
export async function openWithFakeBridge(page: Page, origin: string, options: FakeBridgeOptions): Promise<void> {
  if (!installed.has(page)) {
    installed.add(page);
    await page.addInitScript(() => {
      const text = sessionStorage.getItem("fake-bridge");
      if (!text || location.pathname === "/__blank") return;
      const opts = JSON.parse(text) as FakeBridgeOptions;
      const recorded: Recorded[] = [];
      const listeners: Array<[string, (event: { event: string; payload: unknown }) => void]> = [];
      window.__recorded = recorded;
      window.__emit = (event, payload) => {
        // The shell hands each listener a fresh parse of the payload, as the event's JSON text.
        for (const [name, listener] of listeners) if (name === event) listener({ event, payload: structuredClone(payload) });
      };
      window.__push = (snapshot) => window.__emit("launcher://snapshot", snapshot);
      if (opts.withoutBridge) {
        window.__QUARNELITH__ = { inProgram: true };
        return;
      }
      const op =
        <T,>(name: string, answer?: T) =>
        async (): Promise<T> => {
          recorded.push([`window.${name}`, null]);
          return answer as T;
        };
      window.__QUARNELITH__ = {
        inProgram: true,
        async invoke(command: string, args: Record<string, unknown>) {
          recorded.push([command, args]);
          if (command === "ui_ready") window.__textAtReady = document.getElementById("root")?.innerText ?? "";
          const rejections = opts.rejections ?? {};
          if (Object.hasOwn(rejections, command)) throw rejections[command];
          if (command === "snapshot") return structuredClone(opts.snapshot);
          if (command === "launch") return opts.launched ?? null;
          return null;
        },
        async listen(event: string, handler: (event: { event: string; payload: unknown }) => void) {
          recorded.push(["listen", event]);
          const entry: [string, (event: { event: string; payload: unknown }) => void] = [event, handler];
          listeners.push(entry);
          return () => {
            recorded.push(["unlisten", event]);
            listeners.splice(listeners.indexOf(entry), 1);
          };
        },
        contentFileOrigin: opts.contentFileOrigin,
        window: {
          minimize: op<void>("minimize"),
          toggleMaximize: op<void>("toggleMaximize"),
          isMaximized: op("isMaximized", false),
          close: op<void>("close"),
          startDragging: op<void>("startDragging"),
          internalToggleMaximize: op<void>("internalToggleMaximize"),
        },
      };
    });
  }
  await page.goto(`${origin}/__blank`);
  await page.evaluate(
    ({ text, storage }) => {
      localStorage.clear();
      for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
      sessionStorage.setItem("fake-bridge", text);
    },
    { text: JSON.stringify({ contentFileOrigin: FILE_ORIGIN, ...options }), storage: options.storage ?? {} },
  );
  await page.goto(`${origin}/`);
}

export async function recorded(page: Page): Promise<Recorded[]> {
  return page.evaluate(() => window.__recorded);
}

/** What the page sent after it connected: the first snapshot, listeners, ui_ready and window queries left out. */
export async function commands(page: Page): Promise<Recorded[]> {
  const skip = new Set(["listen", "ui_ready", "window.isMaximized"]);
  const all = (await recorded(page)).filter(([name]) => !skip.has(name));
  const first = all.findIndex(([name]) => name === "snapshot");
  return all.filter((_entry, index) => index !== first);
}
