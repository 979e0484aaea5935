import { afterEach, describe, expect, it, vi } from "vitest";
import { createPreferencesStore, loadPreferences } from "../../src/prefs/preferences";
import { PREFERENCES_KEY, readStored, writeStored } from "../../src/prefs/storage";
import { installStorage } from "./storage-stub";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("loading the preferences", () => {
  it.each<[string, string | null, boolean, { sound: boolean; reducedMotion: boolean }]>([
    ["nothing stored", null, false, { sound: true, reducedMotion: false }],
    ["nothing stored, system asks for less motion", null, true, { sound: true, reducedMotion: true }],
    ["only sound off", '{"sound":false}', true, { sound: false, reducedMotion: true }],
    ["sound as a text", '{"sound":"no","reducedMotion":true}', false, { sound: true, reducedMotion: true }],
    ["null", "null", false, { sound: true, reducedMotion: false }],
    ["an array", "[false,false]", false, { sound: true, reducedMotion: false }],
    ["a number", "0", false, { sound: true, reducedMotion: false }],
    ["a text", '"quiet"', false, { sound: true, reducedMotion: false }],
    ["numbers for booleans", '{"sound":0,"reducedMotion":1}', false, { sound: true, reducedMotion: false }],
    ["extra keys", '{"sound":false,"reducedMotion":false,"theme":"dark"}', true, { sound: false, reducedMotion: false }],
  ])("%s", (_name, stored, systemReduced, expected) => {
    const storage = installStorage(systemReduced);
    if (stored !== null) storage.setItem(PREFERENCES_KEY, stored);
    expect(loadPreferences()).toEqual(expected);
  });

  it("a text that is not JSON gives the defaults, logs, and stays stored as it was", () => {
    const storage = installStorage();
    storage.setItem(PREFERENCES_KEY, "{sound: off");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(loadPreferences()).toEqual({ sound: true, reducedMotion: false });
    expect(error.mock.calls[0]?.[0]).toBe("[ui] could not parse preferences");
    expect(storage.getItem(PREFERENCES_KEY)).toBe("{sound: off");
  });

  it("a storage that throws gives the defaults and logs the read", () => {
    const storage = installStorage();
    storage.broken = true;
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(loadPreferences()).toEqual({ sound: true, reducedMotion: false });
    expect(error.mock.calls[0]?.[0]).toBe("[ui] could not read quarnelith-preferences");
  });
});

describe("the preferences store", () => {
  it("an update keeps the other field and writes both keys in order", () => {
    const storage = installStorage(true);
    const store = createPreferencesStore();
    const seen = vi.fn();
    store.subscribe(seen);
    store.updatePreferences({ reducedMotion: false });
    expect(store.getPreferences()).toEqual({ sound: true, reducedMotion: false });
    expect(storage.getItem(PREFERENCES_KEY)).toBe('{"sound":true,"reducedMotion":false}');
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it("a reset removes the key and takes the system's motion setting again", () => {
    const storage = installStorage(true);
    const store = createPreferencesStore();
    store.updatePreferences({ sound: false, reducedMotion: false });
    store.resetPreferences();
    expect(storage.getItem(PREFERENCES_KEY)).toBeNull();
    expect(store.getPreferences()).toEqual({ sound: true, reducedMotion: true });
  });

  it("a storage that refuses writes logs and the page goes on with the new value", () => {
    const storage = installStorage();
    const store = createPreferencesStore();
    storage.broken = true;
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    store.updatePreferences({ sound: false });
    expect(store.getPreferences().sound).toBe(false);
    expect(error.mock.calls[0]?.[0]).toBe("[ui] could not save quarnelith-preferences");
  });

  it("an unsubscribed listener hears nothing", () => {
    installStorage();
    const store = createPreferencesStore();
    const seen = vi.fn();
    store.subscribe(seen)();
    store.updatePreferences({ sound: false });
    expect(seen).not.toHaveBeenCalled();
  });
});

describe("readStored and writeStored", () => {
  it("null removes the key", () => {
    const storage = installStorage();
    writeStored("quarnelith-notifications", "news:a");
    expect(readStored("quarnelith-notifications")).toBe("news:a");
    writeStored("quarnelith-notifications", null);
    expect(storage.getItem("quarnelith-notifications")).toBeNull();
  });
});
