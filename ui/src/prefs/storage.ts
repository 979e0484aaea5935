// Local storage keys of the page. Losing them only resets preferences and marks.
export const PREFERENCES_KEY = "quarnelith-preferences";
export const LAUNCHER_VERSION_KEY = "quarnelith-launcher-version";
export const NOTIFICATIONS_KEY = "quarnelith-notifications";

function storage(): Storage {
  return globalThis.localStorage;
}

export function readStored(key: string): string | null {
  try {
    return storage().getItem(key);
  } catch (failure) {
    console.error(`[ui] could not read ${key}`, failure);
    return null;
  }
}

export function writeStored(key: string, text: string | null): void {
  try {
    if (text === null) storage().removeItem(key);
    else storage().setItem(key, text);
  } catch (failure) {
    console.error(`[ui] could not save ${key}`, failure);
  }
}
