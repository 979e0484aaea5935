// The preview's prepared situations, in the order of its choice list. Kept here rather than in
// the preview module so the page can check a key and list the choices without loading it.

export const PREVIEW_SCENARIOS = [
  ["ready", "Ready to play"],
  ["first-install", "First install"],
  ["downloading", "Downloading"],
  ["verifying", "Verifying files"],
  ["finalizing", "Finishing up"],
  ["paused", "Download paused"],
  ["update-available", "Optional game update"],
  ["update-required", "Required game update"],
  ["repaired", "Repair complete"],
  ["repair", "Repairing game files"],
  ["instances", "Multiple games running"],
  ["signed-out", "Signed out"],
  ["session-expired", "Session expired"],
  ["no-auth", "No account required"],
  ["offline", "Offline"],
  ["offline-first-run", "Offline first launch"],
  ["maintenance", "Maintenance"],
  ["unsupported", "Platform unavailable"],
  ["low-disk", "Not enough disk space"],
  ["error", "Download failed"],
  ["game-crash", "Game crashed"],
  ["launcher-update", "Launcher update ready"],
  ["launcher-required", "Required launcher update"],
  ["launcher-downloading", "Downloading launcher update"],
  ["launcher-error", "Launcher update failed"],
  ["empty", "No news or server feed"],
] as const;

export type PreviewScenario = (typeof PREVIEW_SCENARIOS)[number][0];

const SCENARIO_KEYS: ReadonlySet<string> = new Set(PREVIEW_SCENARIOS.map(([key]) => key));

/** True for exactly the 26 scenario keys; anything else (case, blanks, prototype names) is not one. */
export function isScenario(value: unknown): value is PreviewScenario {
  return typeof value === "string" && SCENARIO_KEYS.has(value);
}

export function scenarioLabel(key: PreviewScenario): string {
  return PREVIEW_SCENARIOS.find(([k]) => k === key)?.[1] ?? key;
}
