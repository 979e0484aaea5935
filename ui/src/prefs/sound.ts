import { preferencesStore } from "./preferences";

let audio: AudioContext | null = null;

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
  if (audio.state === "suspended") {
    audio.resume().catch((failure) => console.warn("[ui] audio resume failed", failure));
  }
}

export function playCompletionBeep(): void {
  if (!preferencesStore.getPreferences().sound || !audio || audio.state !== "running") return;
  const t = audio.currentTime;
  const oscillator = audio.createOscillator();
  const gain = audio.createGain();
  oscillator.type = "sine";
  oscillator.frequency.value = 660;
  gain.gain.setValueAtTime(0, t);
  gain.gain.linearRampToValueAtTime(0.06, t + 0.02);
  gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.24);
  oscillator.connect(gain);
  gain.connect(audio.destination);
  oscillator.onended = () => {
    oscillator.disconnect();
    gain.disconnect();
  };
  oscillator.start(t);
  oscillator.stop(t + 0.26);
}
