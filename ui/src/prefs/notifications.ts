import { formatRelativeTime, joinParts } from "../format/format";
import { launcherLine } from "../frame/derived";
import type { LauncherSnapshot, NewsItem } from "../types/snapshot";

export type NotificationKey = "launcher" | "game" | "news";

export interface NotificationEntry {
  key: NotificationKey;
  icon: string;
  title: string;
  detail: string;
  open: () => void;
}

export interface NotificationTargets {
  openSettings(): void;
  openCamp(): void;
  openArticle(item: NewsItem): void;
}

/** Changes whenever something new is announced, which lights the bell's mark again. */
export function notificationKey(snapshot: LauncherSnapshot): string {
  const parts: string[] = [];
  const update = snapshot.launcher.update;
  if (update.status === "ready") parts.push(`launcher:${update.version ?? ""}`);
  if (snapshot.game.target) parts.push(`game:${snapshot.game.target.version}`);
  const first = snapshot.config?.news[0];
  if (first) parts.push(`news:${first.id}`);
  return parts.join("|");
}

export function hasUnreadNotifications(key: string, acknowledged: string | null): boolean {
  return key !== "" && key !== acknowledged;
}

const ANNOUNCED_UPDATE = new Set(["ready", "available", "downloading", "installing"]);

export function buildNotifications(
  snapshot: LauncherSnapshot,
  targets: NotificationTargets,
  now: number = Date.now(),
): NotificationEntry[] {
  const update = snapshot.launcher.update;
  let title = "Launcher is up to date";
  let detail = "All the latest fixes are packed in.";
  if (ANNOUNCED_UPDATE.has(update.status)) {
    title = update.status === "ready" ? "Launcher update ready" : "Launcher update on the way";
    detail = launcherLine(update);
  } else if (update.status === "error") {
    title = "Launcher update failed";
    detail = launcherLine(update);
  }
  const entries: NotificationEntry[] = [
    { key: "launcher", icon: "rw-toolbox", title, detail, open: targets.openSettings },
  ];
  const target = snapshot.game.target;
  if (target) {
    entries.push({
      key: "game",
      icon: "rw-box-open",
      title: `Game update ${target.version}`,
      detail: joinParts("New delivery", formatRelativeTime(target.publishedAt, now)),
      open: targets.openCamp,
    });
  }
  const first = snapshot.config?.news[0];
  if (first) {
    entries.push({
      key: "news",
      icon: "newspaper-stack",
      title: first.title,
      detail: joinParts("From the noticeboard", formatRelativeTime(first.publishedAt, now)),
      open: () => targets.openArticle(first),
    });
  }
  return entries;
}
