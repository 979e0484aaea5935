import { describe, expect, it } from "vitest";
import { launcherActions } from "../../src/bridge";
import { scenarioSnapshot } from "../../src/preview/sample";
import { derivePrimaryAction } from "../../src/store/primaryAction";
import type { GameStatus, LauncherSnapshot } from "../../src/types/snapshot";

const now = Date.UTC(2026, 10, 3, 12);

function snap(change: (s: LauncherSnapshot) => void = () => {}): LauncherSnapshot {
  const s = scenarioSnapshot("ready", now);
  change(s);
  return s;
}

function runningTask(kind: "install" | "update" | "repair", cancelling = false) {
  return (s: LauncherSnapshot) => {
    s.task = scenarioSnapshot(kind === "repair" ? "repair" : "downloading", now).task;
    s.task!.kind = kind;
    s.task!.cancelling = cancelling;
  };
}

function retryableError(action: "install" | "update" | "repair" | "game", status: GameStatus, retryable = true) {
  return (s: LauncherSnapshot) => {
    s.game.status = status;
    s.error = { id: 1, kind: "offline", code: "offline", message: "m", details: "", action, retryable, at: now };
  };
}

describe("derivePrimaryAction", () => {
  it.each<[string, LauncherSnapshot | undefined, string, string, boolean]>([
    ["no snapshot yet", undefined, "waiting", "Checking...", true],
    ["a required launcher update wins over a task", snap((s) => { s.launcher.update.required = true; runningTask("update")(s); }), "waiting", "Play now", true],
    ["a required launcher update wins over a status", snap((s) => { s.launcher.update.required = true; s.game.status = "not_installed"; }), "waiting", "Play now", true],
    ["a running install", snap(runningTask("install")), "cancel", "Pause download", false],
    ["a running update", snap(runningTask("update")), "cancel", "Pause download", false],
    ["a running install being paused", snap(runningTask("install", true)), "waiting", "Pause download", true],
    ["a running repair", snap(runningTask("repair")), "cancel", "Cancel repair", false],
    ["a running repair being cancelled", snap(runningTask("repair", true)), "waiting", "Cancel repair", true],
    ["a retryable update failure while paused", snap(retryableError("update", "paused")), "retry", "Retry download", false],
    ["a retryable install failure, not installed", snap(retryableError("install", "not_installed")), "retry", "Retry download", false],
    ["a retryable update failure, update offered", snap(retryableError("update", "update_available")), "retry", "Retry download", false],
    ["a retryable update failure, update required", snap(retryableError("update", "update_required")), "retry", "Retry download", false],
    ["a retryable install failure when ready plays", snap(retryableError("install", "ready")), "play", "Play now", false],
    ["a retryable repair failure never retries here", snap(retryableError("repair", "paused")), "resume", "Resume download", false],
    ["a failure that is not retryable", snap(retryableError("update", "paused", false)), "resume", "Resume download", false],
    ["checking", snap((s) => { s.game.status = "checking"; }), "waiting", "Checking...", true],
    ["offline", snap((s) => { s.game.status = "offline"; }), "waiting", "Offline", true],
    ["maintenance", snap((s) => { s.game.status = "maintenance"; }), "waiting", "Back soon", true],
    ["unavailable", snap((s) => { s.game.status = "unavailable"; }), "waiting", "Unavailable", true],
    ["not installed", snap((s) => { s.game.status = "not_installed"; }), "install", "Install game", false],
    ["paused", snap((s) => { s.game.status = "paused"; }), "resume", "Resume download", false],
    ["update required", snap((s) => { s.game.status = "update_required"; }), "update", "Update game", false],
    ["installing without a task", snap((s) => { s.game.status = "installing"; }), "waiting", "Pause download", true],
    ["repairing without a task", snap((s) => { s.game.status = "repairing"; }), "waiting", "Cancel repair", true],
    ["optional update with a valid account", snap((s) => { s.game.status = "update_available"; }), "play", "Play now", false],
    ["optional update, nobody selected", snap((s) => { s.game.status = "update_available"; s.auth.selected = null; }), "sign_in", "Sign in to play", false],
    ["ready, selected account expired", snap((s) => { s.auth.selected = "mock-marlow"; }), "sign_in", "Sign in to play", false],
    ["ready, selection names no stored account", snap((s) => { s.auth.selected = "gone"; }), "sign_in", "Sign in to play", false],
    ["sign-in off and no accounts", snap((s) => { s.auth = { enabled: false, accounts: [], selected: null, storage: "keychain" }; }), "play", "Play now", false],
    ["a game running", snap((s) => { s.instances = scenarioSnapshot("instances", now).instances.slice(0, 1); }), "play", "Launch another", false],
    ["a game running, Play not allowed", snap((s) => { s.instances = scenarioSnapshot("instances", now).instances.slice(0, 1); s.game.canPlay = false; }), "waiting", "Launch another", true],
    ["ready, Play not allowed", snap((s) => { s.game.canPlay = false; }), "waiting", "Play now", true],
  ])("%s", (_name, snapshot, kind, label, disabled) => {
    const action = derivePrimaryAction(snapshot);
    expect({ kind: action.kind, label: action.label, disabled: action.disabled }).toEqual({ kind, label, disabled });
  });

  it.each<[string, LauncherSnapshot, unknown]>([
    ["cancel pauses without discarding", snap(runningTask("install")), launcherActions.pause],
    ["retry installs", snap(retryableError("update", "paused")), launcherActions.install],
    ["install installs", snap((s) => { s.game.status = "not_installed"; }), launcherActions.install],
    ["resume installs", snap((s) => { s.game.status = "paused"; }), launcherActions.install],
    ["update installs", snap((s) => { s.game.status = "update_required"; }), launcherActions.install],
    ["play launches", snap(), launcherActions.launch],
  ])("%s", (_name, snapshot, run) => {
    expect(derivePrimaryAction(snapshot).run).toBe(run);
  });

  it("waiting and sign-in run nothing", async () => {
    for (const s of [undefined, snap((x) => { x.auth.selected = null; })]) {
      const action = derivePrimaryAction(s);
      expect([launcherActions.install, launcherActions.launch, launcherActions.pause]).not.toContain(action.run);
      await expect(action.run()).resolves.toBeUndefined();
    }
  });
});
