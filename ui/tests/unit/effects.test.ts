import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { runEffectsPromptlyWhileHidden, type EffectOptions } from "../../src/frame/effects";

// A document whose visibility the test sets, announcing each change as the browser does.
class Page extends EventTarget {
  constructor(public visibilityState: DocumentVisibilityState) {
    super();
  }
  show(state: DocumentVisibilityState) {
    this.visibilityState = state;
    this.dispatchEvent(new Event("visibilitychange"));
  }
}

describe("effects while the window is hidden", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("a hidden page runs its effects on the next task, not after a frame it never draws", () => {
    const preact: EffectOptions = {};
    runEffectsPromptlyWhileHidden(new Page("hidden"), preact);
    let ran = 0;
    preact.requestAnimationFrame?.(() => ran++);
    expect(ran).toBe(0);
    vi.advanceTimersByTime(0);
    expect(ran).toBe(1);
  });

  it("a shown page leaves the scheduling to Preact", () => {
    const preact: EffectOptions = {};
    runEffectsPromptlyWhileHidden(new Page("visible"), preact);
    expect(preact.requestAnimationFrame).toBeUndefined();
  });

  it("follows the page as the window is shown, minimised and shown again", () => {
    const preact: EffectOptions = {};
    const page = new Page("hidden");
    runEffectsPromptlyWhileHidden(page, preact);
    const seen: boolean[] = [];
    for (const state of ["visible", "hidden", "visible"] as const) {
      page.show(state);
      seen.push(preact.requestAnimationFrame !== undefined);
    }
    expect(seen).toEqual([false, true, false]);
  });
});
