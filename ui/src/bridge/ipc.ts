import type { LauncherSnapshot } from "../types/snapshot";
import { DRIVER_COMMANDS, type BackendDriver, type CommandMember, type SnapshotListener } from "./driver";
import { normalizeError } from "./error";
import { SNAPSHOT_EVENT, type ShellBridge } from "./shell";

interface Route {
  readonly command: string;
  readonly key?: string;
  readonly fallback?: unknown;
}

// The command members come from their routes in DRIVER_COMMANDS, set on the prototype below.
export interface IpcDriver extends Pick<BackendDriver, CommandMember> {}

/** The driver inside the program: each command member is one of the program's commands. */
export class IpcDriver implements BackendDriver {
  readonly kind = "ipc" as const;

  constructor(private readonly bridge: ShellBridge) {}

  private async call(command: string, args: Record<string, unknown>): Promise<unknown> {
    try {
      return await this.bridge.invoke(command, args);
    } catch (failure) {
      throw normalizeError(failure);
    }
  }

  async subscribe(listener: SnapshotListener): Promise<() => void> {
    try {
      return await this.bridge.listen(SNAPSHOT_EVENT, (event) => listener(event.payload as LauncherSnapshot));
    } catch (failure) {
      throw normalizeError(failure);
    }
  }

  static {
    for (const [member, route] of Object.entries(DRIVER_COMMANDS) as Array<[CommandMember, Route]>) {
      Object.defineProperty(IpcDriver.prototype, member, {
        configurable: true,
        writable: true,
        value(this: IpcDriver, value?: unknown) {
          const { command, key, fallback } = route;
          return this.call(command, key === undefined ? {} : { [key]: value === undefined ? fallback : value });
        },
      });
    }
  }
}
