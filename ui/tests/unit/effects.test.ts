import { describe, expect, it } from "vitest";
import { scheduleAfterPaint } from "../../src/frame/effects";

// A clock whose timers and frames run only when the test says so.
function manualClock() {
  const timers: Array<() => void> = [];
  const frames: Array<() => void> = [];
  return {
    timers,
    frames,
    clock: {
      setTimeout: (run: () => void, delay: number) => {
        expect(delay).toBe(0);
        timers.push(run);
      },
      requestAnimationFrame: (run: () => void) => {
        frames.push(run);
      },
    },
    runTimers() {
      for (const run of timers.splice(0)) run();
    },
    drawFrame() {
      for (const run of frames.splice(0)) run();
    },
  };
}

describe("effects while the window is hidden", () => {
  it.each([
    // A hidden page draws no frame: its effects must not wait for one.
    { state: "hidden" as const, framesNeeded: 0 },
    // A shown page keeps Preact's order: after the next frame, then a timer.
    { state: "visible" as const, framesNeeded: 1 },
  ])("a $state page runs its effects after $framesNeeded frame(s) and a zero-delay timer", ({ state, framesNeeded }) => {
    const manual = manualClock();
    let ran = 0;
    scheduleAfterPaint({ visibilityState: state }, manual.clock)(() => ran++);
    manual.runTimers();
    expect(ran).toBe(framesNeeded === 0 ? 1 : 0);
    for (let frame = 0; frame < framesNeeded; frame++) manual.drawFrame();
    manual.runTimers();
    expect(ran).toBe(1);
    expect(manual.frames).toHaveLength(0);
  });

  it("reads the visibility at each scheduling, so effects after the window is shown wait for a frame", () => {
    const manual = manualClock();
    const page = { visibilityState: "hidden" as DocumentVisibilityState };
    const schedule = scheduleAfterPaint(page, manual.clock);
    const order: string[] = [];
    schedule(() => order.push("first render"));
    page.visibilityState = "visible";
    schedule(() => order.push("after show"));
    manual.runTimers();
    expect(order).toEqual(["first render"]);
    manual.drawFrame();
    manual.runTimers();
    expect(order).toEqual(["first render", "after show"]);
  });
});
