import { capitalize, formatEta, toPercent } from "../format/format";
import type {
  AccountSummary,
  LauncherSnapshot,
  LauncherUpdate,
  Maintenance,
  SnapshotError,
} from "../types/snapshot";

/** Values that the frame and the views read from every snapshot. */
export interface DerivedValues {
  taskRunning: boolean;
  crashError: SnapshotError | null;
  otherError: SnapshotError | null;
  offline: boolean;
  maintenance: Maintenance | null;
  banner: "offline" | "maintenance" | null;
  downloadShown: boolean;
  targetOffered: boolean;
  shortOfSpace: boolean;
  selectedAccount: AccountSummary | null;
  needsSignIn: boolean;
  channelLabel: string;
  gameVersion: string | null;
  downloadPercent: number;
  timeLeft: string;
}

const OFFERING_STATUSES = new Set(["not_installed", "update_available", "update_required"]);

export function deriveValues(snapshot: LauncherSnapshot): DerivedValues {
  const { task, error, game, config, disk, auth } = snapshot;
  const taskRunning = task !== null;
  const crashError = error?.action === "game" ? error : null;
  const otherError = error && !crashError ? error : null;
  const offline = snapshot.sync.offline || game.status === "offline";
  const maintenance = config?.maintenance.active ? config.maintenance : null;
  const selectedAccount = auth.accounts.find((account) => account.id === auth.selected) ?? null;

  let downloadPercent = 0;
  if (task) downloadPercent = toPercent(task.progress.fraction ?? 0);
  else if (game.resume && game.resume.bytesTotal > 0) {
    downloadPercent = toPercent(game.resume.bytesDone / game.resume.bytesTotal);
  }

  return {
    taskRunning,
    crashError,
    otherError,
    offline,
    maintenance,
    banner: offline ? "offline" : maintenance ? "maintenance" : null,
    downloadShown: taskRunning || (game.status === "paused" && !otherError),
    targetOffered: game.target !== null && OFFERING_STATUSES.has(game.status),
    shortOfSpace: disk !== null && disk.requiredBytes > disk.freeBytes,
    selectedAccount,
    needsSignIn: !selectedAccount || selectedAccount.expired,
    channelLabel: capitalize(snapshot.channel),
    gameVersion: game.installed?.version ?? game.target?.version ?? null,
    downloadPercent,
    timeLeft: formatEta(task?.progress.etaSecs ?? null),
  };
}

/** The launcher's update percent: 0 without a known total. */
export function launcherPercent(update: LauncherUpdate): number {
  return update.totalBytes ? toPercent(update.downloadedBytes / update.totalBytes) : 0;
}

/** One line about the launcher's own update, shared by the settings view and the notifications. */
export function launcherLine(update: LauncherUpdate): string {
  const what = update.version ? `Version ${update.version}` : "The update";
  switch (update.status) {
    case "ready":
      return `${what} is packed and ready.`;
    case "available":
      return `${what} is on its way.`;
    case "downloading":
      return `${what} is downloading. ${launcherPercent(update)}%`;
    case "installing":
      return `${what} is installing.`;
    case "checking":
      return "Checking for updates.";
    case "error":
      return update.error ?? "The launcher update failed.";
    default:
      return "Up to date. No loose screws.";
  }
}
