import type { LauncherSnapshot } from "../types/snapshot";
import { DRIVER_COMMANDS, type BackendDriver, type CommandMember } from "./driver";
import { normalizeError, uiError } from "./error";
import { IpcDriver } from "./ipc";
import { isInsideProgram, shellBridge } from "./shell";

export type { BackendDriver, FolderTarget, LoginInput, PreviewHandle, SnapshotListener } from "./driver";
export { normalizeError, type UiError } from "./error";
export { IpcDriver } from "./ipc";
export { isScenario, PREVIEW_SCENARIOS, type PreviewScenario } from "./scenarios";

let driverPromise: Promise<BackendDriver> | null = null;

async function connect(): Promise<BackendDriver> {
  if (isInsideProgram()) {
    const bridge = shellBridge();
    // Inside the program the preview must never stand in for the real launcher.
    if (!bridge) throw uiError("internal", "bridge_unavailable", "The launcher could not reach its own program.");
    return new IpcDriver(bridge);
  }
  try {
    const { createMockDriver } = await import("../preview/mock");
    return createMockDriver();
  } catch (failure) {
    throw normalizeError(failure);
  }
}

/** The page's one driver; the first call decides, every later call gets the same promise. */
export function getDriver(): Promise<BackendDriver> {
  driverPromise ??= connect();
  return driverPromise;
}

/** Forgets the cached driver; for tests that start a fresh page. */
export function resetDriverForTests(): void {
  driverPromise = null;
}

/** What the snapshot store sends itself, and the member the views reach as `pause` and `cancel`. */
type NotForwarded = "snapshot" | "uiReady" | "cancelTask";
type Forwarded = Exclude<CommandMember, NotForwarded>;
const NOT_FORWARDED: ReadonlySet<CommandMember> = new Set<NotForwarded>(["snapshot", "uiReady", "cancelTask"]);

/** A member of the driver that `getDriver` gives, called once that has resolved. */
function forwarder<M extends Forwarded>(member: M): BackendDriver[M] {
  const forward = async (...args: unknown[]) => {
    const driver = await getDriver();
    return (driver[member] as (...args: unknown[]) => Promise<unknown>).apply(driver, args);
  };
  return forward as BackendDriver[M];
}

const forwarders = Object.fromEntries(
  (Object.keys(DRIVER_COMMANDS) as CommandMember[])
    .filter((member): member is Forwarded => !NOT_FORWARDED.has(member))
    .map((member) => [member, forwarder(member)]),
) as { readonly [M in Forwarded]: BackendDriver[M] };

/** The commands as the views run them (through `runAction`). */
export const launcherActions = {
  ...forwarders,
  pause: async () => (await getDriver()).cancelTask(false),
  cancel: async (discard = false) => (await getDriver()).cancelTask(discard),
};

export type LauncherActions = typeof launcherActions;

/** Refreshes, then fetches a snapshot only to choose a toast; the store is fed by pushed events. */
export async function refreshSnapshot(): Promise<LauncherSnapshot> {
  await launcherActions.refresh();
  return (await getDriver()).snapshot();
}
