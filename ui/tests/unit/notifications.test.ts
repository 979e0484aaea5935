import { describe, expect, it, vi } from "vitest";
import { launcherLine } from "../../src/frame/derived";
import { buildNotifications, hasUnreadNotifications, notificationKey } from "../../src/prefs/notifications";
import { scenarioSnapshot } from "../../src/preview/sample";
import type { LauncherSnapshot, LauncherUpdateStatus } from "../../src/types/snapshot";

const now = Date.UTC(2026, 10, 3, 12);

function snap(change: (s: LauncherSnapshot) => void = () => {}): LauncherSnapshot {
  const s = scenarioSnapshot("ready", now);
  change(s);
  return s;
}

const none = (s: LauncherSnapshot) => {
  s.game.target = null;
  s.config!.news = [];
};

describe("notificationKey", () => {
  it.each<[string, LauncherSnapshot, string]>([
    [
      "launcher ready, game offered, first news",
      snap((s) => {
        Object.assign(s.launcher.update, { status: "ready", version: "0.1.2" });
        s.game.target!.version = "1.4.0";
        s.config!.news[0]!.id = "spring-fair";
      }),
      "launcher:0.1.2|game:1.4.0|news:spring-fair",
    ],
    ["nothing to announce", snap(none), ""],
    ["an update on its way is not announced", snap((s) => { none(s); Object.assign(s.launcher.update, { status: "available", version: "0.1.2" }); }), ""],
    ["only news", snap((s) => { s.game.target = null; }), "news:spring-fair"],
    ["no configuration", snap((s) => { s.config = null; s.game.target = null; }), ""],
  ])("%s", (_name, snapshot, key) => {
    expect(notificationKey(snapshot)).toBe(key);
  });

  it.each<[string, string | null, boolean]>([
    ["", null, false],
    ["", "", false],
    ["news:a", null, true],
    ["news:a", "news:a", false],
    ["news:b", "news:a", true],
  ])("key %j acknowledged %j: unread %s", (key, acknowledged, unread) => {
    expect(hasUnreadNotifications(key, acknowledged)).toBe(unread);
  });
});

describe("the notification list", () => {
  const targets = () => ({ openSettings: vi.fn(), openCamp: vi.fn(), openArticle: vi.fn() });

  it("holds the launcher entry alone when nothing is announced", () => {
    const list = buildNotifications(snap(none), targets(), now);
    expect(list.map((e) => [e.key, e.icon, e.title, e.detail])).toEqual([
      ["launcher", "rw-toolbox", "Launcher is up to date", "All the latest fixes are packed in."],
    ]);
  });

  it("lists launcher, game and news in that order, each opening its place", () => {
    const t = targets();
    const s = snap((x) => {
      x.game.target!.publishedAt = new Date(now - 2 * 86_400_000).toISOString();
      x.config!.news[0]!.publishedAt = null;
    });
    const list = buildNotifications(s, t, now);
    expect(list.map((e) => [e.key, e.icon, e.title, e.detail])).toEqual([
      ["launcher", "rw-toolbox", "Launcher is up to date", "All the latest fixes are packed in."],
      ["game", "rw-box-open", "Game update 0.14.3", "New delivery / 2 days ago"],
      ["news", "newspaper-stack", "The spring fair rolls into camp", "From the noticeboard"],
    ]);
    list.forEach((entry) => entry.open());
    expect(t.openSettings).toHaveBeenCalledTimes(1);
    expect(t.openCamp).toHaveBeenCalledTimes(1);
    expect(t.openArticle).toHaveBeenCalledWith(s.config!.news[0]);
  });

  it.each<[LauncherUpdateStatus, string | null, string, string]>([
    ["ready", "1.3.1", "Launcher update ready", "Version 1.3.1 is packed and ready."],
    ["available", "1.3.1", "Launcher update on the way", "Version 1.3.1 is on its way."],
    ["downloading", null, "Launcher update on the way", "The update is downloading. 0%"],
    ["installing", "1.3.1", "Launcher update on the way", "Version 1.3.1 is installing."],
    ["error", "1.3.1", "Launcher update failed", "The launcher update failed."],
    ["checking", null, "Launcher is up to date", "All the latest fixes are packed in."],
    ["idle", null, "Launcher is up to date", "All the latest fixes are packed in."],
  ])("launcher update %s", (status, version, title, detail) => {
    const s = snap((x) => Object.assign(x.launcher.update, { status, version, totalBytes: null }));
    const [launcher] = buildNotifications(s, targets(), now);
    expect([launcher?.title, launcher?.detail]).toEqual([title, detail]);
  });

  it("the launcher line counts the download against its total", () => {
    const s = snap((x) => Object.assign(x.launcher.update, { status: "downloading", version: "1.3.1", downloadedBytes: 21, totalBytes: 50 }));
    expect(launcherLine(s.launcher.update)).toBe("Version 1.3.1 is downloading. 42%");
    expect(launcherLine({ ...s.launcher.update, status: "up_to_date" })).toBe("Up to date. No loose screws.");
    expect(launcherLine({ ...s.launcher.update, status: "error", error: "Signature did not match." })).toBe("Signature did not match.");
  });
});
