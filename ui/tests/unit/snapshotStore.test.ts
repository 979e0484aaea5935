import { describe, expect, it, vi } from "vitest";
import type { BackendDriver, SnapshotListener } from "../../src/bridge";
import { scenarioSnapshot } from "../../src/preview/sample";
import { createSnapshotStore, fontFacesLoaded, mergeSnapshot } from "../../src/store/snapshotStore";
import type { LauncherSnapshot } from "../../src/types/snapshot";

const now = Date.UTC(2026, 10, 3, 12);

function rev(n: number, change: (s: LauncherSnapshot) => void = () => {}): LauncherSnapshot {
  const s = scenarioSnapshot("ready", now);
  s.rev = n;
  change(s);
  return s;
}

describe("mergeSnapshot", () => {
  it("keeps the old value when nothing changed, NaN included", () => {
    const old = { a: [1, { b: Number.NaN }], c: null };
    expect(mergeSnapshot(old, { a: [1, { b: Number.NaN }], c: null })).toBe(old);
  });

  it("a grown array keeps its unchanged elements", () => {
    const old = [{ id: 1 }, { id: 2 }];
    const merged = mergeSnapshot(old, [{ id: 1 }, { id: 2 }, { id: 3 }]);
    expect(merged).not.toBe(old);
    expect(merged[0]).toBe(old[0]);
    expect(merged[1]).toBe(old[1]);
    expect(merged[2]).toEqual({ id: 3 });
  });

  it("a shrunk array is new", () => {
    const old = [{ id: 1 }, { id: 2 }];
    const merged = mergeSnapshot(old, [{ id: 1 }]);
    expect(merged).toEqual([{ id: 1 }]);
    expect(merged).not.toBe(old);
    expect(merged[0]).toBe(old[0]);
  });

  it("an object that loses a key is replaced, its unchanged children kept", () => {
    const child = { x: 1 };
    const old: Record<string, unknown> = { child, gone: true };
    const merged = mergeSnapshot(old, { child: { x: 1 } });
    expect(merged).toEqual({ child: { x: 1 } });
    expect(merged).not.toBe(old);
    expect(merged.child).toBe(child);
  });

  it("an object that swaps a key for another of the same count is replaced", () => {
    const old: Record<string, unknown> = { a: 1, b: undefined };
    const merged = mergeSnapshot(old, { a: 1, c: undefined });
    expect(merged).not.toBe(old);
    expect(Object.keys(merged)).toEqual(["a", "c"]);
  });

  it("types that differ take the new value", () => {
    expect(mergeSnapshot<unknown>({ a: 1 }, [1])).toEqual([1]);
    expect(mergeSnapshot<unknown>(null, { a: 1 })).toEqual({ a: 1 });
    expect(mergeSnapshot<unknown>({ a: 1 }, null)).toBeNull();
  });
});

interface Harness {
  store: ReturnType<typeof createSnapshotStore>;
  push: (s: LauncherSnapshot) => void;
  answer: (s: LauncherSnapshot) => void;
  uiReady: ReturnType<typeof vi.fn>;
  logged: Array<[string, unknown]>;
  deferred: Array<() => void>;
  fonts: { resolve: () => void };
}

function harness(options: { failDriver?: boolean } = {}): Harness {
  let listener: SnapshotListener | null = null;
  let answerSnapshot: (s: LauncherSnapshot) => void = () => {};
  const uiReady = vi.fn(async () => {});
  const driver = {
    kind: "mock",
    subscribe: async (l: SnapshotListener) => {
      listener = l;
      return () => {};
    },
    snapshot: () => new Promise<LauncherSnapshot>((resolve) => (answerSnapshot = resolve)),
    uiReady,
  } as unknown as BackendDriver;
  const logged: Array<[string, unknown]> = [];
  const deferred: Array<() => void> = [];
  let fontsResolve = () => {};
  const fontsPromise = new Promise<void>((resolve) => (fontsResolve = resolve));
  const store = createSnapshotStore({
    getDriver: () => (options.failDriver ? Promise.reject(new Error("module failed to load")) : Promise.resolve(driver)),
    fontsReady: () => fontsPromise,
    logError: (text, error) => logged.push([text, error]),
    defer: (run) => deferred.push(run),
  });
  return {
    store,
    push: (s) => listener?.(s),
    answer: (s) => answerSnapshot(s),
    uiReady,
    logged,
    deferred,
    fonts: { resolve: fontsResolve },
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("snapshot store", () => {
  it("orders snapshots by rev and keeps unchanged parts", () => {
    const h = harness();
    const seen = vi.fn();
    h.store.subscribe(seen);
    h.store.applySnapshot(rev(10));
    const held = h.store.getSnapshot()!;
    seen.mockClear();

    h.store.applySnapshot(rev(9, (s) => (s.channel = "beta")));
    expect(h.store.getSnapshot()).toBe(held);
    expect(seen).not.toHaveBeenCalled();

    h.store.applySnapshot(rev(10));
    expect(h.store.getSnapshot()).toBe(held);
    expect(seen).not.toHaveBeenCalled();

    h.store.applySnapshot(rev(10, (s) => (s.server.players = 1300)));
    const same = h.store.getSnapshot()!;
    expect(same).not.toBe(held);
    expect(same.server.players).toBe(1300);
    expect(same.config).toBe(held.config);
    expect(seen).toHaveBeenCalledTimes(1);

    h.store.applySnapshot(rev(11, (s) => (s.server.players = 1300)));
    const next = h.store.getSnapshot()!;
    expect(next).not.toBe(same);
    expect(next.rev).toBe(11);
    for (const key of ["launcher", "config", "sync", "server", "game", "disk", "instances", "auth"] as const) {
      expect(next[key]).toBe(same[key]);
    }
    expect(seen).toHaveBeenCalledTimes(2);
  });

  it("drops a snapshot answer that arrives after a newer pushed event", async () => {
    const h = harness();
    h.store.subscribe(() => {});
    await settle();
    h.push(rev(5, (s) => (s.channel = "beta")));
    h.answer(rev(4));
    await settle();
    expect(h.store.getSnapshot()?.rev).toBe(5);
    expect(h.store.getSnapshot()?.channel).toBe("beta");
  });

  it("sends ui_ready once, after the first snapshot and the fonts", async () => {
    const h = harness();
    h.store.subscribe(() => {});
    await settle();
    expect(h.deferred).toHaveLength(0);
    h.push(rev(1));
    h.push(rev(2));
    h.push(rev(3));
    expect(h.deferred).toHaveLength(1);
    h.deferred[0]!();
    await settle();
    expect(h.uiReady).not.toHaveBeenCalled();
    h.fonts.resolve();
    await settle();
    expect(h.uiReady).toHaveBeenCalledTimes(1);
    h.push(rev(4));
    await settle();
    expect(h.deferred).toHaveLength(1);
    expect(h.uiReady).toHaveBeenCalledTimes(1);
  });

  it("logs a failed connection, stays empty, and tries again on the next subscriber", async () => {
    const h = harness({ failDriver: true });
    h.store.subscribe(() => {});
    await settle();
    expect(h.store.getSnapshot()).toBeUndefined();
    expect(h.logged).toEqual([
      [
        "[launcher] failed to connect to the backend",
        { kind: "internal", code: "internal", message: "module failed to load", details: "", retryable: false },
      ],
    ]);
    h.store.subscribe(() => {});
    await settle();
    expect(h.logged).toHaveLength(2);
  });

  it("a second subscriber while connecting starts no second connection", async () => {
    const h = harness();
    const subscribe = vi.fn();
    h.store.subscribe(subscribe);
    h.store.subscribe(subscribe);
    await settle();
    h.answer(rev(1));
    await settle();
    expect(h.store.getSnapshot()?.rev).toBe(1);
    expect(h.logged).toEqual([]);
  });
});

describe("fontFacesLoaded", () => {
  // A face set whose `ready` has settled before any face was asked for, as in a web view that has
  // not painted yet; each face settles when the test says so.
  function faceSet(count: number) {
    const settle: Array<{ ok: () => void; fail: () => void }> = [];
    const asked: number[] = [];
    const faces = Array.from({ length: count }, (_, i) => ({
      load: () => {
        asked.push(i);
        return new Promise<void>((ok, fail) => settle.push({ ok: () => ok(), fail: () => fail(new Error("bad face")) }));
      },
    }));
    return { set: Object.assign(faces, { ready: Promise.resolve() }), settle, asked };
  }

  const cases: Array<{ name: string; count: number; outcomes: Array<"ok" | "fail"> }> = [
    { name: "every face loads", count: 3, outcomes: ["ok", "ok", "ok"] },
    { name: "a face that fails does not hold the window back", count: 3, outcomes: ["ok", "fail", "ok"] },
    { name: "no declared faces", count: 0, outcomes: [] },
  ];
  it.each(cases)("$name: resolves only after every face has settled", async ({ count, outcomes }) => {
    const { set, settle, asked } = faceSet(count);
    let done = false;
    void fontFacesLoaded(set).then(() => (done = true));
    expect(asked).toEqual([...Array(count).keys()]);
    for (const [i, outcome] of outcomes.entries()) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(done, `before face ${i} settled`).toBe(false);
      settle[i]![outcome]();
    }
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(done).toBe(true);
  });
});
