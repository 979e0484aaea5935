import type { LauncherSnapshot, SnapshotError } from "../types/snapshot";

/** The copyable report of one error; lines without content are left out. */
export function buildDiagnosticsText(error: SnapshotError, snapshot: Pick<LauncherSnapshot, "launcher" | "channel">): string {
  const at = new Date(error.at);
  return [
    `${error.code}: ${error.message}`,
    `Action: ${error.action} / Kind: ${error.kind}`,
    `Launcher ${snapshot.launcher.version} / ${snapshot.launcher.platform} / ${snapshot.channel}`,
    Number.isNaN(at.getTime()) ? "" : `Time: ${at.toISOString()}`,
    error.details,
  ]
    .filter((line) => line !== "")
    .join("\n");
}

export interface RetryAction {
  label: string;
  command: "install" | "repair";
}

export function retryFor(error: SnapshotError): RetryAction | null {
  if (!error.retryable) return null;
  if (error.action === "install" || error.action === "update") return { label: "Retry download", command: "install" };
  if (error.action === "repair") return { label: "Retry repair", command: "repair" };
  return null;
}
