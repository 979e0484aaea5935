import type { LauncherSnapshot } from "../types/snapshot";
import type { BackendDriver, FolderTarget, LoginInput } from "./driver";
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

/** The commands as the views run them (through `runAction`). */
export const launcherActions = {
  refresh: async () => (await getDriver()).refresh(),
  install: async () => (await getDriver()).install(),
  repair: async () => (await getDriver()).repair(),
  pause: async () => (await getDriver()).cancelTask(false),
  cancel: async (discard = false) => (await getDriver()).cancelTask(discard),
  launch: async () => (await getDriver()).launch(),
  setChannel: async (channel: string) => (await getDriver()).setChannel(channel),
  selectAccount: async (id: string | null) => (await getDriver()).selectAccount(id),
  login: async (input: LoginInput) => (await getDriver()).login(input),
  removeAccount: async (id: string) => (await getDriver()).removeAccount(id),
  dismissError: async (id: number) => (await getDriver()).dismissError(id),
  openExternal: async (url: string) => (await getDriver()).openExternal(url),
  openFolder: async (target: FolderTarget) => (await getDriver()).openFolder(target),
  installLauncherUpdate: async () => (await getDriver()).installLauncherUpdate(),
};

export type LauncherActions = typeof launcherActions;

/** Refreshes, then fetches a snapshot only to choose a toast; the store is fed by pushed events. */
export async function refreshSnapshot(): Promise<LauncherSnapshot> {
  await launcherActions.refresh();
  return (await getDriver()).snapshot();
}
