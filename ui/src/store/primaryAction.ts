import { launcherActions } from "../bridge";
import type { LauncherSnapshot } from "../types/snapshot";

export type PrimaryActionKind =
  | "waiting"
  | "cancel"
  | "retry"
  | "install"
  | "resume"
  | "update"
  | "sign_in"
  | "play";

export interface PrimaryAction {
  kind: PrimaryActionKind;
  label: string;
  disabled: boolean;
  run: () => Promise<unknown>;
}

const nothing = async (): Promise<void> => {};

function waiting(label: string): PrimaryAction {
  return { kind: "waiting", label, disabled: true, run: nothing };
}

function enabled(kind: PrimaryActionKind, label: string, run: () => Promise<unknown>): PrimaryAction {
  return { kind, label, disabled: false, run };
}

const RETRY_STATUSES = new Set(["not_installed", "paused", "update_available", "update_required"]);

/** The dock's one big button: the single most useful next step for this snapshot. */
export function derivePrimaryAction(snapshot: LauncherSnapshot | undefined | null): PrimaryAction {
  if (!snapshot) return waiting("Checking...");
  if (snapshot.launcher.update.required) return waiting("Play now");

  const { task, error, game, auth } = snapshot;
  if (task) {
    const label = task.kind === "repair" ? "Cancel repair" : "Pause download";
    return task.cancelling ? waiting(label) : enabled("cancel", label, launcherActions.pause);
  }
  if (
    error?.retryable === true &&
    (error.action === "install" || error.action === "update") &&
    RETRY_STATUSES.has(game.status)
  ) {
    return enabled("retry", "Retry download", launcherActions.install);
  }

  switch (game.status) {
    case "checking":
      return waiting("Checking...");
    case "offline":
      return waiting("Offline");
    case "maintenance":
      return waiting("Back soon");
    case "unavailable":
      return waiting("Unavailable");
    case "not_installed":
      return enabled("install", "Install game", launcherActions.install);
    case "paused":
      return enabled("resume", "Resume download", launcherActions.install);
    case "update_required":
      return enabled("update", "Update game", launcherActions.install);
    case "installing":
      return waiting("Pause download");
    case "repairing":
      return waiting("Cancel repair");
    default:
      break;
  }

  if (auth.enabled) {
    const selected = auth.accounts.find((account) => account.id === auth.selected);
    if (!selected || selected.expired) return enabled("sign_in", "Sign in to play", nothing);
  }
  const label = snapshot.instances.length > 0 ? "Launch another" : "Play now";
  return game.canPlay ? enabled("play", label, launcherActions.launch) : waiting(label);
}
