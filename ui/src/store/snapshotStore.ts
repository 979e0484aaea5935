import { useMemo } from "preact/hooks";
import { useSyncExternalStore } from "preact/compat";
import { getDriver, normalizeError, type BackendDriver } from "../bridge";
import type { LauncherSnapshot } from "../types/snapshot";
import { mergeSnapshot } from "./merge";
import { derivePrimaryAction, type PrimaryAction } from "./primaryAction";

export { mergeSnapshot } from "./merge";

export interface SnapshotStore {
  getSnapshot(): LauncherSnapshot | undefined;
  subscribe(callback: () => void): () => void;
  /** Accepts a pushed or fetched snapshot in `rev` order. */
  applySnapshot(incoming: LauncherSnapshot): void;
}

export interface SnapshotStoreDeps {
  getDriver(): Promise<BackendDriver>;
  /** Resolves when the document's fonts are loaded, so the window opens with its lettering. */
  fontsReady(): Promise<unknown>;
  logError(text: string, error: unknown): void;
  defer(run: () => void): void;
}

function browserFontsReady(): Promise<unknown> {
  return typeof document !== "undefined" && document.fonts ? document.fonts.ready : Promise.resolve();
}

export function createSnapshotStore(deps: SnapshotStoreDeps): SnapshotStore {
  let held: LauncherSnapshot | undefined;
  const listeners = new Set<() => void>();
  let connecting = false;
  let readySent = false;

  function applySnapshot(incoming: LauncherSnapshot): void {
    if (held && incoming.rev < held.rev) return;
    const next = held ? mergeSnapshot(held, incoming) : incoming;
    if (next === held) return;
    held = next;
    for (const listener of [...listeners]) listener();
    sendUiReadyOnce();
  }

  function sendUiReadyOnce(): void {
    if (readySent) return;
    readySent = true;
    deps.defer(() => {
      deps
        .fontsReady()
        .then(() => deps.getDriver())
        .then((driver) => driver.uiReady())
        .catch((failure) => deps.logError("[launcher] ui_ready failed", normalizeError(failure)));
    });
  }

  async function ensureConnected(): Promise<void> {
    connecting = true;
    try {
      const driver = await deps.getDriver();
      // Subscribing before fetching loses no change made in between; `rev` orders the two.
      await driver.subscribe(applySnapshot);
      applySnapshot(await driver.snapshot());
    } catch (failure) {
      connecting = false;
      deps.logError("[launcher] failed to connect to the backend", normalizeError(failure));
    }
  }

  return {
    getSnapshot: () => held,
    subscribe(callback) {
      listeners.add(callback);
      if (!connecting) void ensureConnected();
      return () => {
        listeners.delete(callback);
      };
    },
    applySnapshot,
  };
}

export const snapshotStore: SnapshotStore = createSnapshotStore({
  getDriver,
  fontsReady: browserFontsReady,
  logError: (text, error) => console.error(text, error),
  defer: (run) => {
    setTimeout(run, 0);
  },
});

export interface LauncherSnapshotState {
  snapshot: LauncherSnapshot | undefined;
  primaryAction: PrimaryAction;
}

/** The views' hook: the held snapshot and its primary action, recomputed only when it changes. */
export function useLauncherSnapshot(store: SnapshotStore = snapshotStore): LauncherSnapshotState {
  const snapshot = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const primaryAction = useMemo(() => derivePrimaryAction(snapshot), [snapshot]);
  return { snapshot, primaryAction };
}
