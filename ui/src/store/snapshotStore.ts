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

/** The part of a FontFaceSet that waiting for the page's faces needs. */
export interface FontFaces extends Iterable<{ load(): Promise<unknown> }> {
  readonly ready: Promise<unknown>;
}

/**
 * Resolves once every declared face has loaded or failed. `ready` alone settles at once while no
 * face has been asked for yet, which in a web view that has not painted (the hidden window) is
 * every face: the window would open in fallback lettering and then redraw.
 */
export function fontFacesLoaded(faces: FontFaces): Promise<unknown> {
  const loads = Array.from(faces, (face) => face.load().catch(() => undefined));
  return Promise.all(loads).then(() => faces.ready);
}

let pageFontsLoaded: Promise<unknown> | undefined;

function browserFontsReady(): Promise<unknown> {
  pageFontsLoaded ??=
    typeof document !== "undefined" && document.fonts ? fontFacesLoaded(document.fonts) : Promise.resolve();
  return pageFontsLoaded;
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
// The faces load and decode while the first snapshot is on its way, not after it has been drawn.
void browserFontsReady();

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
