import { useSyncExternalStore } from "preact/compat";
import { PREFERENCES_KEY, readStored, writeStored } from "./storage";

export interface InterfacePreferences {
  sound: boolean;
  reducedMotion: boolean;
}

function systemPrefersReducedMotion(): boolean {
  try {
    return globalThis.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
  } catch {
    return false;
  }
}

export function defaultPreferences(): InterfacePreferences {
  return { sound: true, reducedMotion: systemPrefersReducedMotion() };
}

/** Reads the stored preferences; a damaged or foreign value falls back field by field. */
export function loadPreferences(): InterfacePreferences {
  const defaults = defaultPreferences();
  let parsed: unknown;
  try {
    parsed = JSON.parse(readStored(PREFERENCES_KEY) ?? "null");
  } catch (failure) {
    console.error("[ui] could not parse preferences", failure);
    return defaults;
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return defaults;
  const record = parsed as Record<string, unknown>;
  return {
    sound: typeof record.sound === "boolean" ? record.sound : defaults.sound,
    reducedMotion: typeof record.reducedMotion === "boolean" ? record.reducedMotion : defaults.reducedMotion,
  };
}

export interface PreferencesStore {
  getPreferences(): InterfacePreferences;
  subscribe(callback: () => void): () => void;
  updatePreferences(partial: Partial<InterfacePreferences>): void;
  resetPreferences(): void;
}

export function createPreferencesStore(): PreferencesStore {
  let current = loadPreferences();
  const listeners = new Set<() => void>();
  const notify = () => {
    for (const listener of [...listeners]) listener();
  };
  return {
    getPreferences: () => current,
    subscribe(callback) {
      listeners.add(callback);
      return () => {
        listeners.delete(callback);
      };
    },
    updatePreferences(partial) {
      const next = { ...current, ...partial };
      current = { sound: next.sound, reducedMotion: next.reducedMotion };
      writeStored(PREFERENCES_KEY, JSON.stringify(current));
      notify();
    },
    resetPreferences() {
      current = defaultPreferences();
      writeStored(PREFERENCES_KEY, null);
      notify();
    },
  };
}

export const preferencesStore: PreferencesStore = createPreferencesStore();

export function usePreferences(store: PreferencesStore = preferencesStore): InterfacePreferences {
  return useSyncExternalStore(store.subscribe, store.getPreferences);
}

export const updatePreferences = (partial: Partial<InterfacePreferences>) => preferencesStore.updatePreferences(partial);
export const resetPreferences = () => preferencesStore.resetPreferences();
