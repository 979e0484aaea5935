import { options } from "preact";

/** The part of a document that choosing when effects run needs. */
export interface Visibility extends EventTarget {
  readonly visibilityState: DocumentVisibilityState;
}

/** Where Preact looks for its effect scheduler; no scheduler means its own. */
export interface EffectOptions {
  requestAnimationFrame?: (run: () => void) => void;
}

const runOnNextTask = (run: () => void): void => {
  setTimeout(run, 0);
};

/**
 * Preact runs a render's effects after the next frame, or after a 35 ms timer when no frame
 * comes. The main window stays hidden until the page says it is ready, and a hidden page draws
 * no frames, so the first render's effects (the snapshot subscription among them) would wait out
 * that timer on the way to the window being shown. While the document is hidden its effects run
 * on the next task instead; while it is shown Preact schedules them itself, as before.
 */
export function runEffectsPromptlyWhileHidden(
  page: Visibility | undefined = typeof document === "undefined" ? undefined : document,
  preact: EffectOptions = options,
): void {
  if (!page) return;
  const choose = () => {
    preact.requestAnimationFrame = page.visibilityState === "hidden" ? runOnNextTask : undefined;
  };
  choose();
  page.addEventListener("visibilitychange", choose);
}
