import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { normalizeError, type UiError } from "../bridge";
import { TOAST_MS } from "./Toast";

export type ActionResult<T> = { ok: true; value: T } | { ok: false; error: UiError };

export type RunAction = <T>(promise: Promise<T>) => Promise<ActionResult<T>>;

/** Every button's command goes through here: a failure becomes the toast and never escapes. */
export function makeRunAction(showToast: (message: string) => void): RunAction {
  return async <T,>(promise: Promise<T>): Promise<ActionResult<T>> => {
    try {
      return { ok: true, value: await promise };
    } catch (failure) {
      const error = normalizeError(failure);
      console.error("[launcher] action failed", error);
      showToast(error.message);
      return { ok: false, error };
    }
  };
}

/** One toast at a time; the same text again does not restart its timer. */
export function useToast(): [string, (message: string) => void] {
  const [message, setMessage] = useState("");
  const current = useRef("");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const show = useCallback((next: string) => {
    if (next === current.current) return;
    current.current = next;
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    if (next) {
      timer.current = setTimeout(() => {
        timer.current = null;
        current.current = "";
        setMessage("");
      }, TOAST_MS);
    }
    setMessage(next);
  }, []);

  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );

  return [message, show];
}
