import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { shellBridge, shellWindow, WINDOW_RESIZED_EVENT } from "../bridge/shell";

// Only inside the program does the page hold a handle on its own window; outside it minimise and
// close do nothing and the maximise toggle only flips the flag.

export function minimizeWindow(): void {
  shellWindow()
    ?.minimize()
    .catch((failure) => console.error("[window] minimize failed", failure));
}

export function closeWindow(): void {
  shellWindow()
    ?.close()
    .catch((failure) => console.error("[window] close failed", failure));
}

export interface FrameScheduler {
  request(run: () => void): number;
  cancel(handle: number): void;
}

const animationFrames: FrameScheduler = {
  request: (run) => requestAnimationFrame(run),
  cancel: (handle) => cancelAnimationFrame(handle),
};

export function useWindowMaximized(frames: FrameScheduler = animationFrames): [boolean, () => void] {
  const [maximized, setMaximized] = useState(false);
  const win = shellWindow();
  const waiting = useRef<number | null>(null);

  useEffect(() => {
    if (!win) return undefined;
    let gone = false;
    let stopListening: (() => void) | null = null;

    const check = () => {
      waiting.current = null;
      win
        .isMaximized()
        .then((value) => {
          if (!gone) setMaximized(value === true);
        })
        .catch((failure) => console.warn("[window] isMaximized failed", failure));
    };
    // A burst of resize events costs one query per frame.
    const schedule = () => {
      if (waiting.current !== null) return;
      waiting.current = frames.request(check);
    };

    schedule();
    shellBridge()
      ?.listen(WINDOW_RESIZED_EVENT, () => schedule())
      .then((stop) => {
        if (gone) stop();
        else stopListening = stop;
      })
      .catch((failure) => console.warn("[window] resize listener failed", failure));

    return () => {
      gone = true;
      if (waiting.current !== null) frames.cancel(waiting.current);
      waiting.current = null;
      stopListening?.();
    };
  }, [win, frames]);

  const toggle = useCallback(() => {
    if (!win) {
      setMaximized((value) => !value);
      return;
    }
    win.toggleMaximize().catch((failure) => console.error("[window] toggle maximize failed", failure));
  }, [win]);

  return [maximized, toggle];
}

/** The title bar drags the window; a double click toggles maximisation. */
export function startWindowDrag(): void {
  shellWindow()
    ?.startDragging()
    .catch((failure) => console.error("[window] start dragging failed", failure));
}

export function dragRegionDoubleClick(toggleWithoutWindow: () => void): void {
  const win = shellWindow();
  if (!win) {
    toggleWithoutWindow();
    return;
  }
  win.internalToggleMaximize().catch((failure) => console.error("[window] toggle maximize failed", failure));
}
