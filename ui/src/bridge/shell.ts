// The program's side of the page: the object its shell puts on the page's global object, as
// `__QUARNELITH__`, before any of the page's scripts run. The page only needs a synchronous
// "inside the program" test, a call that sends a command name with a JSON object, a listener on
// a named event, and the window operations that it is permitted.

import type pageBridge from "../../shared/page-bridge.json";

export const SNAPSHOT_EVENT = "launcher://snapshot";
export const WINDOW_RESIZED_EVENT = "window://resized";

/**
 * The main window's operations that the page may use, as the program's table names them
 * (`qcore page-bridge`); each resolves with the operation's JSON answer.
 */
export type ShellWindow = { readonly [Method in keyof typeof pageBridge.window]: () => Promise<unknown> };

/** What a listener receives: the event's name and its JSON payload. */
export interface ShellEvent {
  event: string;
  payload: unknown;
}

export interface ShellBridge {
  /** True: the page runs inside the program. */
  inProgram: boolean;
  /** Resolves with the command's JSON answer; rejects with its error object or the shell's text. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Listens from any source; resolves to the function that stops listening. */
  listen(event: string, handler: (event: ShellEvent) => void): Promise<() => void>;
  window: ShellWindow;
  /** The https origin of the content file host, the one outside origin of the page's `img-src`. */
  contentFileOrigin?: string;
}

declare global {
  interface Window {
    /** Put there by the program's shell; absent in an ordinary browser. */
    __QUARNELITH__?: Partial<ShellBridge>;
  }
}

const BROWSER_PROTOCOLS = new Set(["http:", "https:", "file:"]);

/**
 * The page runs inside the program when the shell's flag is set, and also when it was loaded
 * from any scheme a browser would not use for it (the program's own): there a missing flag is a
 * broken bridge, never a reason to show made-up data.
 */
export function isInsideProgram(scope: Pick<Window, "__QUARNELITH__" | "location"> = window): boolean {
  if (scope.__QUARNELITH__?.inProgram === true) return true;
  return !BROWSER_PROTOCOLS.has(scope.location.protocol);
}

/** The shell's bridge when it is whole, else null. */
export function shellBridge(scope: Pick<Window, "__QUARNELITH__"> = window): ShellBridge | null {
  const bridge = scope.__QUARNELITH__;
  if (typeof bridge !== "object" || bridge === null) return null;
  if (typeof bridge.invoke !== "function" || typeof bridge.listen !== "function") return null;
  return bridge as ShellBridge;
}

/** The window half of the bridge, when the page has a handle on its own window. */
export function shellWindow(): ShellWindow | null {
  if (typeof window === "undefined" || !isInsideProgram()) return null;
  const win = shellBridge()?.window;
  return typeof win === "object" && win !== null ? win : null;
}

/**
 * The origin that news pictures may come from, as the program states it; null outside the
 * program (the preview shows only the page's own pictures) or when the statement is no https
 * origin.
 */
export function contentFileOrigin(scope: Pick<Window, "__QUARNELITH__"> | undefined = globalThis.window): string | null {
  const stated = scope?.__QUARNELITH__?.contentFileOrigin;
  if (typeof stated !== "string") return null;
  try {
    const url = new URL(stated);
    return url.protocol === "https:" && !url.username && !url.password && url.pathname === "/" ? url.origin : null;
  } catch {
    return null;
  }
}
