import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

class FakeParam {
  calls: Array<[string, number, number]> = [];
  value = 0;
  setValueAtTime(v: number, t: number) {
    this.calls.push(["set", v, t]);
  }
  linearRampToValueAtTime(v: number, t: number) {
    this.calls.push(["linear", v, t]);
  }
  exponentialRampToValueAtTime(v: number, t: number) {
    this.calls.push(["exponential", v, t]);
  }
}

class FakeNode {
  connected: unknown[] = [];
  disconnected = false;
  connect(to: unknown) {
    this.connected.push(to);
  }
  disconnect() {
    this.disconnected = true;
  }
}

class FakeOscillator extends FakeNode {
  type = "";
  frequency = new FakeParam();
  onended: (() => void) | null = null;
  started = -1;
  stopped = -1;
  start(t: number) {
    this.started = t;
  }
  stop(t: number) {
    this.stopped = t;
  }
}

class FakeGain extends FakeNode {
  gain = new FakeParam();
}

const made: FakeAudio[] = [];
class FakeAudio {
  state: "suspended" | "running" = "suspended";
  currentTime = 2;
  destination = {};
  oscillators: FakeOscillator[] = [];
  gains: FakeGain[] = [];
  resumes = 0;
  suspends = 0;
  constructor() {
    made.push(this);
  }
  resume() {
    this.resumes += 1;
    this.state = "running";
    return Promise.resolve();
  }
  suspend() {
    this.suspends += 1;
    this.state = "suspended";
    return Promise.resolve();
  }
  createOscillator() {
    const o = new FakeOscillator();
    this.oscillators.push(o);
    return o;
  }
  createGain() {
    const g = new FakeGain();
    this.gains.push(g);
    return g;
  }
}

beforeEach(() => {
  vi.resetModules();
  made.length = 0;
  vi.stubGlobal("AudioContext", FakeAudio);
});

afterEach(() => vi.unstubAllGlobals());

async function load() {
  const prefs = await import("../../src/prefs/preferences");
  const sound = await import("../../src/prefs/sound");
  return { ...prefs, ...sound };
}

describe("interface sound", () => {
  it("with sound off no audio context is ever made and nothing plays", async () => {
    const { updatePreferences, unlockAudio, playCompletionBeep } = await load();
    updatePreferences({ sound: false });
    unlockAudio();
    playCompletionBeep();
    expect(made).toHaveLength(0);
  });

  it("the first press makes one context and resumes it; the beep is 660 Hz and short", async () => {
    const { updatePreferences, unlockAudio, playCompletionBeep } = await load();
    updatePreferences({ sound: true });
    playCompletionBeep();
    unlockAudio();
    unlockAudio();
    expect(made).toHaveLength(1);
    const audio = made[0]!;
    expect(audio.resumes).toBe(1);
    expect(audio.oscillators).toHaveLength(0);
    playCompletionBeep();
    const [osc] = audio.oscillators;
    const [gain] = audio.gains;
    expect(osc?.type).toBe("sine");
    expect(osc?.frequency.value).toBe(660);
    expect(gain?.gain.calls).toEqual([
      ["set", 0, 2],
      ["linear", 0.06, 2.02],
      ["exponential", 0.0001, 2.24],
    ]);
    expect([osc?.started, osc?.stopped]).toEqual([2, 2.26]);
    osc?.onended?.();
    expect(osc?.disconnected && gain?.disconnected).toBe(true);
  });

  // A running context renders silence for as long as it runs: the web view's process then never
  // rests. It runs only while a sound plays.
  it("a press lets the context run once, then it rests; a beep wakes it and it rests again after", async () => {
    const { updatePreferences, unlockAudio, playCompletionBeep } = await load();
    updatePreferences({ sound: true });
    unlockAudio();
    const audio = made[0]!;
    await Promise.resolve();
    expect([audio.state, audio.resumes, audio.suspends]).toEqual(["suspended", 1, 1]);
    // Later presses have nothing to unlock.
    unlockAudio();
    await Promise.resolve();
    expect([audio.state, audio.resumes]).toEqual(["suspended", 1]);
    playCompletionBeep();
    expect([audio.state, audio.resumes, audio.oscillators.length]).toEqual(["running", 2, 1]);
    // A press while it sounds does not cut it short.
    unlockAudio();
    playCompletionBeep();
    audio.oscillators[0]!.onended?.();
    expect(audio.state).toBe("running");
    audio.oscillators[1]!.onended?.();
    expect([audio.state, audio.suspends]).toEqual(["suspended", 2]);
  });

  it("a context the browser never let run stays silent and is not woken by a beep", async () => {
    const { updatePreferences, unlockAudio, playCompletionBeep } = await load();
    updatePreferences({ sound: true });
    vi.stubGlobal("AudioContext", class extends FakeAudio {
      override resume() {
        this.resumes += 1;
        return Promise.reject(new Error("not allowed"));
      }
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    try {
      unlockAudio();
      await Promise.resolve();
      await Promise.resolve();
      playCompletionBeep();
      const audio = made[0]!;
      expect([audio.state, audio.resumes, audio.oscillators.length]).toEqual(["suspended", 1, 0]);
      expect(warn.mock.calls[0]?.[0]).toBe("[ui] audio resume failed");
    } finally {
      warn.mockRestore();
    }
  });

  it("a context that cannot be made is logged and the page goes on", async () => {
    vi.stubGlobal("AudioContext", class {
      constructor() {
        throw new Error("no audio device");
      }
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { updatePreferences, unlockAudio, playCompletionBeep } = await load();
    updatePreferences({ sound: true });
    unlockAudio();
    playCompletionBeep();
    expect(error.mock.calls[0]?.[0]).toBe("[ui] interface sound unavailable");
    error.mockRestore();
  });
});
