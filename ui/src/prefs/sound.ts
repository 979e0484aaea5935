import { preferencesStore } from "./preferences";

let audio: AudioContext | null = null;
/**
 * The context was let run and then suspended by the page itself while nothing played. A running
 * context renders silence without end, a steady load on the web view's process; once a press has
 * let it run, it may be resumed again for a sound without another one.
 */
let parked = false;
/** Sounds scheduled and not yet ended; the context is parked only when none is left. */
let sounding = 0;

function park(context: AudioContext): void {
  if (sounding > 0 || context.state !== "running") return;
  parked = true;
  context.suspend().catch((failure) => console.warn("[ui] audio suspend failed", failure));
}

/** On every pointer press: browsers only let a page start sound after a gesture. */
export function unlockAudio(): void {
  if (!preferencesStore.getPreferences().sound) return;
  if (!audio) {
    try {
      audio = new AudioContext();
    } catch (failure) {
      console.error("[ui] interface sound unavailable", failure);
      return;
    }
  }
  if (audio.state === "suspended" && !parked) {
    const context = audio;
    context.resume().then(
      () => park(context),
      (failure) => console.warn("[ui] audio resume failed", failure),
    );
  }
}

export function playCompletionBeep(): void {
  if (!preferencesStore.getPreferences().sound || !audio) return;
  const context = audio;
  if (context.state !== "running" && !(parked && context.state === "suspended")) return;
  if (context.state === "suspended") {
    parked = false;
    context.resume().catch((failure) => console.warn("[ui] audio resume failed", failure));
  }
  // A suspended context holds its clock, so the sound starts from here once it runs.
  const t = context.currentTime;
  const oscillator = context.createOscillator();
  const gain = context.createGain();
  oscillator.type = "sine";
  oscillator.frequency.value = 660;
  gain.gain.setValueAtTime(0, t);
  gain.gain.linearRampToValueAtTime(0.06, t + 0.02);
  gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.24);
  oscillator.connect(gain);
  gain.connect(context.destination);
  sounding += 1;
  oscillator.onended = () => {
    oscillator.disconnect();
    gain.disconnect();
    sounding -= 1;
    park(context);
  };
  oscillator.start(t);
  oscillator.stop(t + 0.26);
}
