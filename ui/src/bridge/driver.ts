import type {
  AccountSummary,
  LauncherSnapshot,
  RunningInstanceSummary,
} from "../types/snapshot";
import type { PreviewScenario } from "./scenarios";

export type FolderTarget = "install" | "logs" | "data";

/** What the sign-in dialog sends: `otp` only at the code step. */
export interface LoginInput {
  username: string;
  password: string;
  otp?: string;
}

export type SnapshotListener = (snapshot: LauncherSnapshot) => void;

/** The preview driver's scenario switch; absent inside the program. */
export interface PreviewHandle {
  readonly scenario: PreviewScenario;
  setScenario(key: PreviewScenario): void;
}

/**
 * The page's one way to the program. Every member returns a promise and rejects only with a
 * `UiError`. Only `snapshot` and `launch` resolve to data the page uses.
 */
export interface BackendDriver {
  readonly kind: "ipc" | "mock";
  snapshot(): Promise<LauncherSnapshot>;
  subscribe(listener: SnapshotListener): Promise<() => void>;
  refresh(): Promise<void>;
  install(): Promise<void>;
  repair(): Promise<void>;
  cancelTask(discard?: boolean): Promise<void>;
  launch(): Promise<RunningInstanceSummary>;
  setChannel(channel: string): Promise<void>;
  selectAccount(id: string | null): Promise<void>;
  login(input: LoginInput): Promise<AccountSummary | void>;
  removeAccount(id: string): Promise<void>;
  dismissError(id: number): Promise<void>;
  openExternal(url: string): Promise<void>;
  openFolder(target: FolderTarget): Promise<void>;
  installLauncherUpdate(): Promise<void>;
  uiReady(): Promise<void>;
  readonly preview?: PreviewHandle;
}

/** The members that each stand for one of the program's commands. */
export type CommandMember = Exclude<keyof BackendDriver, "kind" | "subscribe" | "preview">;

/**
 * How a member reaches the program: the command's name and, for a member that takes a value, the
 * key it travels under in the argument object (with the value sent when the caller gives none).
 */
export type CommandRoute<M extends CommandMember> = Parameters<BackendDriver[M]> extends []
  ? { readonly command: string }
  : { readonly command: string; readonly key: string; readonly fallback?: Parameters<BackendDriver[M]>[0] };

/** Every command member, in the program's order; a member missing here does not compile. */
export const DRIVER_COMMANDS: { readonly [M in CommandMember]: CommandRoute<M> } = {
  snapshot: { command: "snapshot" },
  uiReady: { command: "ui_ready" },
  refresh: { command: "refresh" },
  install: { command: "install" },
  repair: { command: "repair" },
  cancelTask: { command: "cancel_task", key: "discard", fallback: false },
  launch: { command: "launch" },
  setChannel: { command: "set_channel", key: "channel" },
  selectAccount: { command: "select_account", key: "id" },
  login: { command: "login", key: "input" },
  removeAccount: { command: "remove_account", key: "id" },
  dismissError: { command: "dismiss_error", key: "id" },
  openExternal: { command: "open_external", key: "url" },
  openFolder: { command: "open_folder", key: "target" },
  installLauncherUpdate: { command: "launcher_update_install" },
};
