// Made-up launcher states for design work in an ordinary browser. Sizes are in units of 1024.
import type { PreviewScenario } from "../bridge/scenarios";
import { rowError } from "./catalogue";
import type {
  AccountSummary,
  ConfigSummary,
  LauncherSnapshot,
  ReleaseSummary,
  TargetBuild,
  TaskKind,
  TaskPhase,
  TaskProgress,
  TaskState,
} from "../types/snapshot";

export const MiB = 1024 * 1024;
export const GiB = 1024 * MiB;
const MINUTE = 60_000;
const DAY = 24 * 60 * MINUTE;

export const INSTALL_SIZE = Math.round(2.8 * GiB);
/** What the program's engine keeps free beside the build it installs. */
export const SPACE_RESERVE = 64 * MiB;
export const UPDATE_DOWNLOAD = 248 * MiB;
export const REPAIR_VOLUME = 64 * MiB;
export const CHUNK_SIZE = 4 * MiB;
export const LAUNCHER_DOWNLOAD = 42 * MiB;
export const NEWER_LAUNCHER = "1.3.1";

/** The one code the preview's sign-in accepts, and the one password it refuses. */
export const SAMPLE_OTP = "424242";
export const REFUSED_PASSWORD = "wrong-password";
const LAUNCHER_NOTES = "Sturdier downloads and a quicker start.";

export interface ChannelRelease extends ReleaseSummary {
  downloadSize: number;
  installSize: number;
}

export const RELEASES: Record<string, ChannelRelease> = {
  live: {
    version: "0.14.3",
    seq: 14,
    publishedAt: "2026-10-30T10:00:00Z",
    required: false,
    notes: "Market stalls restock at dawn.\nLanterns no longer flicker in the rain.\nFaster camp loading.",
    hasBuild: true,
    downloadSize: Math.round(1.2 * GiB),
    installSize: INSTALL_SIZE,
  },
  beta: {
    version: "0.15.0-beta.2",
    seq: 15,
    publishedAt: "2026-11-02T10:00:00Z",
    required: false,
    notes: "Try the new rooftop gardens.\nCrates can be stacked three high.",
    hasBuild: true,
    downloadSize: 96 * MiB,
    installSize: INSTALL_SIZE,
  },
};

const OLDER_BUILD = { version: "0.14.2", seq: 13 };

function releaseSummary(release: ChannelRelease): ReleaseSummary {
  const { downloadSize: _d, installSize: _i, ...summary } = release;
  return summary;
}

/** The free space the program asks for before it installs a build of this size. */
export function spaceNeeded(installSize: number): number {
  return installSize + SPACE_RESERVE;
}

/** The offered build of a release: a small update over an installed build, else the whole game. */
export function targetOf(release: ChannelRelease, updating: boolean): TargetBuild {
  return {
    version: release.version,
    seq: release.seq,
    required: release.required,
    downloadSize: updating ? UPDATE_DOWNLOAD : release.downloadSize,
    installSize: release.installSize,
    notes: release.notes,
    publishedAt: release.publishedAt,
  };
}

export function sampleConfig(channel: string): ConfigSummary {
  const release = RELEASES[channel] ?? RELEASES.live!;
  return {
    maintenance: { active: false, message: null },
    authEnabled: true,
    release: releaseSummary(release),
    news: [
      {
        id: "spring-fair",
        title: "The spring fair rolls into camp",
        summary: "Stalls, games and a very loud brass band.",
        body: [
          "The fair sets up by the old containers this week.",
          "Bring your best scrap: the judges are picky.",
        ],
        url: "https://quarnelith.example/news/spring-fair",
        image: "./media/desk.jpg",
        tag: "Event",
        pinned: true,
        featured: true,
        publishedAt: "2026-11-01T09:00:00Z",
      },
      {
        id: "patch-0-14-3",
        title: "Patch 0.14.3: lanterns and loading",
        summary: null,
        body: ["Lanterns behave in the rain and the camp loads faster."],
        url: null,
        image: "./media/desk-close.jpg",
        tag: "Update",
        pinned: false,
        featured: false,
        publishedAt: "2026-10-30T10:00:00Z",
      },
      {
        id: "night-market",
        title: "Night market opens after dusk",
        summary: "Trade under string lights until the small hours.",
        body: [],
        url: "https://quarnelith.example/news/night-market",
        image: "./media/desk-dusk.jpg",
        tag: null,
        pinned: false,
        featured: false,
        publishedAt: "2026-10-24T18:00:00Z",
      },
    ],
    links: [
      { id: "discord", label: "Discord", detail: "Chat with the camp", url: "https://discord.example/quarnelith" },
      { id: "wiki", label: "Wiki", detail: "Recipes, maps and lore", url: "https://wiki.quarnelith.example/" },
      { id: "forums", label: "Forums", detail: null, url: "https://forums.quarnelith.example/" },
      { id: "hiscores", label: "Hiscores", detail: "Who hauled the most scrap", url: "https://quarnelith.example/hiscores" },
      { id: "support", label: "Support", detail: "Stuck? We can help.", url: "https://support.quarnelith.example/" },
    ],
    latestLauncherVersion: "1.3.0",
    minLauncherVersion: "1.0.0",
  };
}

function sampleAccounts(now: number): AccountSummary[] {
  return [
    { id: "mock-rusty", displayName: "Rusty", lastUsedAt: now - 2 * 60 * MINUTE, expiresAt: new Date(now + 20 * DAY).toISOString(), expired: false },
    { id: "mock-pip", displayName: "Pip", lastUsedAt: now - 3 * DAY, expiresAt: new Date(now + 12 * DAY).toISOString(), expired: false },
    { id: "mock-marlow", displayName: "Marlow", lastUsedAt: now - 9 * DAY, expiresAt: new Date(now - DAY).toISOString(), expired: true },
  ];
}

export function baseSnapshot(now: number): LauncherSnapshot {
  const release = RELEASES.live!;
  return {
    rev: 1,
    launcher: {
      version: "1.3.0",
      platform: "linux-x86_64",
      supported: true,
      root: "/home/player/.local/share/quarnelith",
      update: {
        status: "up_to_date",
        required: false,
        version: null,
        notes: null,
        downloadedBytes: 0,
        totalBytes: null,
        error: null,
      },
    },
    channel: "live",
    channels: ["live", "beta"],
    config: sampleConfig("live"),
    sync: { loading: false, source: "network", fetchedAt: now - 5 * MINUTE, offline: false },
    server: { state: "online", players: 1284, updatedAt: new Date(now - MINUTE).toISOString() },
    game: {
      status: "ready",
      installed: { version: release.version, seq: release.seq, installedAt: now - 3 * DAY },
      target: targetOf(release, false),
      resume: null,
      canPlay: true,
    },
    disk: { freeBytes: Math.round(42.6 * GiB), requiredBytes: 0 },
    task: null,
    instances: [],
    auth: { enabled: true, accounts: sampleAccounts(now), selected: "mock-rusty", storage: "keychain" },
    lastInstall: null,
    error: null,
  };
}

const VERIFY_SHARE: Record<TaskKind, number> = { install: 0.02, update: 0.3, repair: 0.9 };

/** Progress of a task at a point of its run, as the program's counters would report it. */
export function taskProgress(
  kind: TaskKind,
  phase: TaskPhase,
  checksPart: number,
  downloaded: number,
  volume: number,
  speed: number,
): TaskProgress {
  const share = VERIFY_SHARE[kind];
  let fraction = 0;
  if (phase === "verifying") fraction = share * checksPart;
  else if (phase === "downloading") fraction = share + (1 - share) * (volume > 0 ? downloaded / volume : 1);
  else if (phase === "finalizing") fraction = 1;
  fraction = Math.min(1, Math.max(0, fraction));
  const downloading = phase === "downloading";
  return {
    bytesDone: Math.round(INSTALL_SIZE * fraction),
    bytesTotal: INSTALL_SIZE,
    downloadDone: Math.round(downloaded),
    downloadTotal: volume,
    chunksDone: Math.ceil(downloaded / CHUNK_SIZE),
    chunksTotal: Math.ceil(volume / CHUNK_SIZE),
    speedBps: downloading ? speed : 0,
    etaSecs: downloading && speed > 0 ? (volume - downloaded) / speed : null,
    fraction,
  };
}

function task(kind: TaskKind, phase: TaskPhase, version: string, checksPart: number, downloadedShare: number, volume: number): TaskState {
  return {
    kind,
    phase,
    version,
    cancelling: false,
    progress: taskProgress(kind, phase, checksPart, volume * downloadedShare, volume, volume / 6),
  };
}

/** Derives what the program derives after every change: status, Play, space needed. */
export function deriveGame(snapshot: LauncherSnapshot): void {
  const { game, task: running, config, launcher } = snapshot;
  const installed = game.installed;
  const target = game.target;
  const pending = target !== null && (installed === null || target.seq !== installed.seq);
  const maintenance = config?.maintenance.active === true;
  let status: LauncherSnapshot["game"]["status"];
  if (running) status = running.kind === "repair" ? "repairing" : "installing";
  else if (!config && !installed) status = snapshot.sync.offline ? "offline" : "checking";
  else if (!installed && !target) status = "unavailable";
  else if (installed) {
    if (pending && game.resume) status = "paused";
    else if (pending && target?.required) status = "update_required";
    else if (maintenance) status = "maintenance";
    else if (pending) status = "update_available";
    else status = "ready";
  } else status = game.resume ? "paused" : "not_installed";
  game.status = status;
  game.canPlay =
    installed !== null &&
    !maintenance &&
    !(pending && target?.required) &&
    !launcher.update.required &&
    running?.kind !== "repair";
  if (snapshot.disk) snapshot.disk.requiredBytes = pending && target ? spaceNeeded(target.installSize) : 0;
}

const GAME_LOG = [
  "[12:00:01] camp: loading district 4",
  "[12:00:03] render: lost the graphics device",
  "[12:00:03] fatal: shutting down (exit code 134)",
].join("\n");

function withOlderBuild(s: LauncherSnapshot, now: number): void {
  s.game.installed = { ...OLDER_BUILD, installedAt: now - 20 * DAY };
  s.game.target = targetOf(RELEASES.live!, true);
}

function withNewerLauncher(s: LauncherSnapshot, required: boolean): void {
  s.config!.latestLauncherVersion = NEWER_LAUNCHER;
  if (required) s.config!.minLauncherVersion = NEWER_LAUNCHER;
  Object.assign(s.launcher.update, {
    required,
    version: NEWER_LAUNCHER,
    notes: LAUNCHER_NOTES,
    totalBytes: LAUNCHER_DOWNLOAD,
  });
}

/** The snapshot of one scenario, freshly made. */
export function scenarioSnapshot(key: PreviewScenario, now: number): LauncherSnapshot {
  const s = baseSnapshot(now);
  const live = RELEASES.live!;
  switch (key) {
    case "ready":
      break;
    case "first-install":
      s.game.installed = null;
      break;
    case "downloading":
      withOlderBuild(s, now);
      s.task = task("update", "downloading", live.version, 1, 0.6, UPDATE_DOWNLOAD);
      break;
    case "verifying":
      withOlderBuild(s, now);
      s.task = task("update", "verifying", live.version, 0.6, 0, UPDATE_DOWNLOAD);
      break;
    case "finalizing":
      withOlderBuild(s, now);
      s.task = task("update", "finalizing", live.version, 1, 1, UPDATE_DOWNLOAD);
      break;
    case "paused":
    case "error":
      withOlderBuild(s, now);
      s.game.resume = { version: live.version, bytesDone: Math.round(UPDATE_DOWNLOAD * 0.6), bytesTotal: UPDATE_DOWNLOAD };
      if (key === "error") {
        s.error = {
          id: 1,
          ...rowError("core", "offline", [],
            "GET https://files.quarnelith.example/chunks/5e/5e1f: connection timed out\nafter 3 retries over 42 s"),
          action: "update",
          at: now - 2 * MINUTE,
        };
      }
      break;
    case "update-available":
      withOlderBuild(s, now);
      break;
    case "update-required":
      withOlderBuild(s, now);
      s.game.target!.required = true;
      s.config!.release!.required = true;
      break;
    case "repaired":
      s.lastInstall = { kind: "repair", version: live.version, at: now - MINUTE };
      break;
    case "repair":
      s.task = task("repair", "verifying", live.version, 0.4, 0, REPAIR_VOLUME);
      break;
    case "instances":
      s.instances = s.auth.accounts.slice(0, 2).map((account, index) => ({
        id: `mock-instance-${index + 1}`,
        pid: 4101 + index,
        channel: "live",
        version: live.version,
        accountId: account.id,
        accountName: account.displayName,
        startedAt: now - (index === 0 ? 12 : 3) * MINUTE,
      }));
      break;
    case "signed-out":
      s.auth.selected = null;
      break;
    case "session-expired":
      s.auth.selected = "mock-marlow";
      break;
    case "no-auth":
      s.config!.authEnabled = false;
      s.auth = { enabled: false, accounts: [], selected: null, storage: "keychain" };
      break;
    case "offline":
      s.sync = { loading: false, source: "cache", fetchedAt: now - 2 * 60 * MINUTE, offline: true };
      s.server = { state: "unknown", players: null, updatedAt: null };
      break;
    case "offline-first-run":
      s.config = null;
      s.sync = { loading: false, source: "none", fetchedAt: null, offline: true };
      s.server = { state: "unknown", players: null, updatedAt: null };
      s.auth = { enabled: false, accounts: [], selected: null, storage: "keychain" };
      s.game.installed = null;
      s.game.target = null;
      break;
    case "maintenance":
      s.config!.maintenance = { active: true, message: "Back around 14:00 UTC. Your stuff is safe." };
      s.server = { state: "offline", players: null, updatedAt: new Date(now - MINUTE).toISOString() };
      break;
    case "unsupported":
      s.config!.release!.hasBuild = false;
      s.game.installed = null;
      s.game.target = null;
      break;
    case "low-disk":
      s.game.installed = null;
      s.disk = { freeBytes: 640 * MiB, requiredBytes: 0 };
      break;
    case "game-crash":
      s.error = {
        id: 1,
        ...rowError("launcher", "game_crashed", [], GAME_LOG),
        action: "game",
        at: now - MINUTE,
      };
      break;
    case "launcher-update":
      withNewerLauncher(s, false);
      s.launcher.update.status = "ready";
      s.launcher.update.downloadedBytes = LAUNCHER_DOWNLOAD;
      break;
    case "launcher-required":
      withNewerLauncher(s, true);
      s.launcher.update.status = "available";
      break;
    case "launcher-downloading":
    case "launcher-error":
      withNewerLauncher(s, true);
      s.launcher.update.status = key === "launcher-error" ? "error" : "downloading";
      s.launcher.update.downloadedBytes = Math.round(LAUNCHER_DOWNLOAD * 0.4);
      if (key === "launcher-error") {
        s.launcher.update.error = "The download lost its connection. Try again to pick up where it stopped.";
      }
      break;
    case "empty":
      s.config!.news = [];
      s.config!.links = [];
      s.server = { state: "none", players: null, updatedAt: null };
      break;
  }
  deriveGame(s);
  return s;
}
