import type {
  AccountSummary,
  LauncherSnapshot,
  RunningInstanceSummary,
} from "../types/snapshot";
import type { BackendDriver, FolderTarget, LoginInput, SnapshotListener } from "./driver";
import { normalizeError } from "./error";
import { SNAPSHOT_EVENT, type ShellBridge } from "./shell";

/** The driver inside the program: each member is one of the program's fifteen commands. */
export class IpcDriver implements BackendDriver {
  readonly kind = "ipc" as const;

  constructor(private readonly bridge: ShellBridge) {}

  private async call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    try {
      return (await this.bridge.invoke(command, args)) as T;
    } catch (failure) {
      throw normalizeError(failure);
    }
  }

  snapshot(): Promise<LauncherSnapshot> {
    return this.call("snapshot");
  }

  async subscribe(listener: SnapshotListener): Promise<() => void> {
    try {
      return await this.bridge.listen(SNAPSHOT_EVENT, (event) => listener(event.payload as LauncherSnapshot));
    } catch (failure) {
      throw normalizeError(failure);
    }
  }

  refresh(): Promise<void> {
    return this.call("refresh");
  }
  install(): Promise<void> {
    return this.call("install");
  }
  repair(): Promise<void> {
    return this.call("repair");
  }
  cancelTask(discard = false): Promise<void> {
    return this.call("cancel_task", { discard });
  }
  launch(): Promise<RunningInstanceSummary> {
    return this.call("launch");
  }
  setChannel(channel: string): Promise<void> {
    return this.call("set_channel", { channel });
  }
  selectAccount(id: string | null): Promise<void> {
    return this.call("select_account", { id });
  }
  login(input: LoginInput): Promise<AccountSummary> {
    return this.call("login", { input });
  }
  removeAccount(id: string): Promise<void> {
    return this.call("remove_account", { id });
  }
  dismissError(id: number): Promise<void> {
    return this.call("dismiss_error", { id });
  }
  openExternal(url: string): Promise<void> {
    return this.call("open_external", { url });
  }
  openFolder(target: FolderTarget): Promise<void> {
    return this.call("open_folder", { target });
  }
  installLauncherUpdate(): Promise<void> {
    return this.call("launcher_update_install");
  }
  uiReady(): Promise<void> {
    return this.call("ui_ready");
  }
}
