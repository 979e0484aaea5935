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
