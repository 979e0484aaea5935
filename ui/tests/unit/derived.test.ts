import { describe, expect, it } from "vitest";
import { deriveValues } from "../../src/frame/derived";
import { scenarioSnapshot } from "../../src/preview/sample";
import type { LauncherSnapshot } from "../../src/types/snapshot";

const now = Date.UTC(2026, 10, 3, 12);

function snap(key: Parameters<typeof scenarioSnapshot>[0], change: (s: LauncherSnapshot) => void = () => {}) {
  const s = scenarioSnapshot(key, now);
  change(s);
  return deriveValues(s);
}

describe("values derived from a snapshot", () => {
  it.each<[string, ReturnType<typeof deriveValues>["banner"], ReturnType<typeof snap>]>([
    ["offline wins over maintenance", "offline", snap("maintenance", (s) => (s.sync.offline = true))],
    ["an offline game status is offline too", "offline", snap("ready", (s) => (s.game.status = "offline"))],
    ["maintenance alone", "maintenance", snap("maintenance")],
    ["neither", null, snap("ready")],
  ])("%s", (_name, banner, derived) => {
    expect(derived.banner).toBe(banner);
  });

  it("a paused download with an install error shows no download block", () => {
    const derived = snap("paused", (s) => {
      s.error = { id: 2, kind: "io", code: "io", message: "m", details: "", action: "install", retryable: false, at: now };
    });
    expect(derived.downloadShown).toBe(false);
    expect(derived.otherError?.code).toBe("io");
    expect(snap("paused").downloadShown).toBe(true);
  });

  it("a crash is not an other error", () => {
    const derived = snap("game-crash");
    expect(derived.crashError?.code).toBe("game_crashed");
    expect(derived.otherError).toBeNull();
  });

  it.each<[string, number, ReturnType<typeof snap>]>([
    ["a task's fraction", 72, snap("downloading")],
    ["a resume record", 60, snap("paused")],
    ["a resume record of no bytes", 0, snap("paused", (s) => (s.game.resume = { version: "0.14.3", bytesDone: 10, bytesTotal: 0 }))],
    ["a fraction that is not a number", 0, snap("downloading", (s) => (s.task!.progress.fraction = null))],
    ["nothing running", 0, snap("ready")],
  ])("download percent of %s", (_name, percent, derived) => {
    expect(derived.downloadPercent).toBe(percent);
  });

  it("sign-in is needed with no selection, a lost selection or an expired account", () => {
    expect(snap("ready").needsSignIn).toBe(false);
    expect(snap("signed-out").needsSignIn).toBe(true);
    expect(snap("session-expired").needsSignIn).toBe(true);
    expect(snap("ready", (s) => (s.auth.selected = "gone")).needsSignIn).toBe(true);
  });

  it("space is short only with disk figures that say so, and a target is offered only while it can be fetched", () => {
    expect(snap("low-disk").shortOfSpace).toBe(true);
    expect(snap("low-disk").targetOffered).toBe(true);
    expect(snap("low-disk", (s) => (s.disk = null)).shortOfSpace).toBe(false);
    expect(snap("ready").targetOffered).toBe(false);
    expect(snap("update-available").targetOffered).toBe(true);
  });

  it("the game version is the installed one, else the offered one", () => {
    expect(snap("update-available").gameVersion).toBe("0.14.2");
    expect(snap("first-install").gameVersion).toBe("0.14.3");
    expect(snap("unsupported").gameVersion).toBeNull();
    expect(snap("ready", (s) => (s.channel = "beta")).channelLabel).toBe("Beta");
  });
});
