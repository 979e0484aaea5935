import { options } from "preact";

/** The part of a document that choosing when effects run needs. */
export interface Visibility {
  readonly visibilityState: DocumentVisibilityState;
}

/** The timers and the frame callback that scheduling effects needs. */
export interface FrameClock {
  setTimeout(run: () => void, delay: number): unknown;
  requestAnimationFrame(run: () => void): unknown;
}

/**
 * Preact runs a render's effects after the next frame, or after a 35 ms timer when no frame
 * comes. The main window stays hidden until the page says it is ready, and a hidden page draws
 * no frames, so the first render's effects (the snapshot subscription among them) would wait out
 * that timer on the way to the window being shown. While the document is hidden its effects run
 * on a zero-delay timer instead; once it is shown they run after the next frame, as before.
 */
export function scheduleAfterPaint(visibility: Visibility, clock: FrameClock): (run: () => void) => void {
  return (run) => {
    if (visibility.visibilityState === "hidden") {
      clock.setTimeout(run, 0);
      return;
    }
    clock.requestAnimationFrame(() => clock.setTimeout(run, 0));
  };
}

/** Installs `scheduleAfterPaint` as Preact's effect scheduler for this page. */
export function runEffectsPromptlyWhileHidden(): void {
  if (typeof document === "undefined" || typeof requestAnimationFrame !== "function") return;
  options.requestAnimationFrame = scheduleAfterPaint(document, {
    setTimeout: (run, delay) => setTimeout(run, delay),
    requestAnimationFrame: (run) => requestAnimationFrame(run),
  });
}
