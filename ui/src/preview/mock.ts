// The preview backend: answers every command in memory, with the program's own error codes and
// messages, so the page can be designed and tested in an ordinary browser. Inside the program
// this module is never loaded.
import type { BackendDriver, FolderTarget, LoginInput, PreviewHandle, SnapshotListener } from "../bridge/driver";
import { uiError, type UiError } from "../bridge/error";
import { quoted, rowError } from "./catalogue";
import { isScenario, type PreviewScenario } from "../bridge/scenarios";
import type {
  AccountSummary,
  LauncherSnapshot,
  RunningInstanceSummary,
  TaskKind,
  TaskPhase,
} from "../types/snapshot";
import {
  LAUNCHER_DOWNLOAD,
  REFUSED_PASSWORD,
  RELEASES,
  REPAIR_VOLUME,
  SAMPLE_OTP,
  deriveGame,
  sampleConfig,
  scenarioSnapshot,
  spaceNeeded,
  targetOf,
  taskProgress,
} from "./sample";

const TICK_MS = 100;
const PREPARE_TICKS = 3;
const FINALIZE_TICKS = 6;
const VERIFY_TICKS: Record<TaskKind, number> = { install: 4, update: 10, repair: 30 };

const BUSY = () => rowError("launcher", "download_running");
const LAUNCHER_REQUIRED = () => rowError("launcher", "launcher_update_required");
const NOT_INSTALLED = () => rowError("core", "not_installed");
const NO_BUILD = () => rowError("core", "no_build");
const PREVIEW_CHANGED = () => uiError("cancelled", "cancelled", "The preview state changed.");

/** A byte count as the program's own messages write it: always one decimal above bytes. */
function sizeText(bytes: number): string {
  if (bytes < 1024) return `${Math.floor(bytes)} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

interface SimulatedTask {
  kind: TaskKind;
  version: string;
  seq: number;
  volume: number;
  phase: TaskPhase;
  ticks: number;
  downloaded: number;
}

function scenarioFromAddress(): PreviewScenario {
  const value = new URLSearchParams(globalThis.location?.search ?? "").get("scenario");
  return isScenario(value) ? value : "ready";
}

export function createMockDriver(initial: PreviewScenario = scenarioFromAddress()): BackendDriver {
  console.log(`[mock] scenario "${initial}"`);
  let scenario = initial;
  let state = scenarioSnapshot(initial, Date.now());
  let generation = 0;
  let errorIds = 1;
  let instanceCount = state.instances.length;
  let simulated: SimulatedTask | null = null;
  let ticker: ReturnType<typeof setInterval> | null = null;
  const listeners = new Set<SnapshotListener>();

  const copy = (): LauncherSnapshot => structuredClone(state);

  /** Every change goes out as a new snapshot with the next `rev`, as the program's emitter does. */
  function emit(): void {
    deriveGame(state);
    state.rev += 1;
    for (const listener of [...listeners]) listener(copy());
  }

  /** A simulated delay that fails when the scenario changes meanwhile. */
  function wait(ms: number): Promise<void> {
    const started = generation;
    return new Promise((resolve, reject) => {
      setTimeout(() => (started === generation ? resolve() : reject(PREVIEW_CHANGED())), ms);
    });
  }

  function fail(error: UiError): never {
    throw error;
  }

  function stopTicker(): void {
    if (ticker !== null) clearInterval(ticker);
    ticker = null;
    simulated = null;
  }

  function publishProgress(sim: SimulatedTask, speed: number): void {
    if (!state.task) return;
    const checks = sim.phase === "verifying" ? sim.ticks / VERIFY_TICKS[sim.kind] : 1;
    const progress = taskProgress(sim.kind, sim.phase, checks, sim.downloaded, sim.volume, speed);
    // The fraction never falls during a task.
    progress.fraction = Math.max(progress.fraction ?? 0, state.task.progress.fraction ?? 0);
    state.task.phase = sim.phase;
    state.task.progress = progress;
  }

  function finishTask(sim: SimulatedTask): void {
    stopTicker();
    state.task = null;
    state.error = null;
    state.game.resume = null;
    state.lastInstall = { kind: sim.kind, version: sim.version, at: Date.now() };
    state.game.installed = { version: sim.version, seq: sim.seq, installedAt: Date.now() };
  }

  /** The engine's disk check: the program reports it as the task's failure, after it started. */
  function failForSpace(sim: SimulatedTask): void {
    stopTicker();
    const free = state.disk?.freeBytes ?? 0;
    const needed = spaceNeeded(state.game.target?.installSize ?? 0);
    state.task = null;
    state.error = {
      id: errorIds++,
      ...rowError("core", "insufficient_space", [sizeText(needed), sizeText(free)],
        `${state.launcher.root} needs ${needed} bytes, ${free} available`),
      action: sim.kind,
      at: Date.now(),
    };
  }

  function tick(): void {
    const sim = simulated;
    if (!sim || !state.task || state.task.cancelling) return;
    sim.ticks += 1;
    let speed = 0;
    if (sim.phase === "preparing" && sim.ticks >= PREPARE_TICKS) {
      const free = state.disk?.freeBytes ?? Number.POSITIVE_INFINITY;
      if (sim.kind !== "repair" && spaceNeeded(state.game.target?.installSize ?? 0) > free) {
        failForSpace(sim);
        emit();
        return;
      }
      sim.phase = "verifying";
      sim.ticks = 0;
    } else if (sim.phase === "verifying" && sim.ticks >= VERIFY_TICKS[sim.kind]) {
      sim.phase = "downloading";
      sim.ticks = 0;
    } else if (sim.phase === "downloading") {
      speed = (sim.volume / 6) * (0.9 + Math.random() * 0.2);
      sim.downloaded = Math.min(sim.volume, sim.downloaded + speed * (TICK_MS / 1000));
      if (sim.downloaded >= sim.volume) {
        sim.phase = "finalizing";
        sim.ticks = 0;
      }
    } else if (sim.phase === "finalizing" && sim.ticks >= FINALIZE_TICKS) {
      finishTask(sim);
      emit();
      return;
    }
    publishProgress(sim, speed);
    emit();
  }

  function startTask(kind: TaskKind): void {
    const installed = state.game.installed;
    const target = state.game.target;
    const build = kind === "repair" ? installed : target;
    if (!build) fail(NO_BUILD());
    const resume = state.game.resume;
    const volume = kind === "repair" ? REPAIR_VOLUME : (target?.downloadSize ?? 0);
    const fromResume = kind !== "repair" && resume && resume.version === build.version ? resume.bytesDone : 0;
    simulated = { kind, version: build.version, seq: build.seq, volume, phase: "preparing", ticks: 0, downloaded: fromResume };
    state.error = null;
    state.game.resume = null;
    state.task = {
      kind,
      phase: "preparing",
      version: build.version,
      cancelling: false,
      progress: taskProgress(kind, "preparing", 0, fromResume, volume, 0),
    };
    ticker = setInterval(tick, TICK_MS);
    emit();
  }

  function selectedAccount(): AccountSummary | undefined {
    return state.auth.accounts.find((account) => account.id === state.auth.selected);
  }

  const preview: PreviewHandle = {
    get scenario() {
      return scenario;
    },
    setScenario(key: PreviewScenario) {
      stopTicker();
      generation += 1;
      scenario = key;
      const rev = state.rev;
      state = scenarioSnapshot(key, Date.now());
      state.rev = rev;
      instanceCount = state.instances.length;
      const url = new URL(globalThis.location.href);
      url.searchParams.set("scenario", key);
      globalThis.history.replaceState(globalThis.history.state, "", url);
      emit();
    },
  };

  async function runLauncherUpdate(): Promise<void> {
    const update = state.launcher.update;
    const total = update.totalBytes ?? LAUNCHER_DOWNLOAD;
    if (update.status !== "ready") {
      update.status = "downloading";
      update.error = null;
      emit();
      while (state.launcher.update.downloadedBytes < total) {
        await wait(TICK_MS);
        const u = state.launcher.update;
        u.downloadedBytes = Math.min(total, u.downloadedBytes + total / 30);
        emit();
      }
      state.launcher.update.status = "ready";
      emit();
    }
    state.launcher.update.status = "installing";
    emit();
    await wait(1500);
    const offered = state.launcher.update.version ?? state.launcher.version;
    state.launcher.version = offered;
    Object.assign(state.launcher.update, { status: "up_to_date", required: false });
    state.task = null;
    state.lastInstall = null;
    state.error = null;
    stopTicker();
    emit();
  }

  return {
    kind: "mock",
    preview,

    async snapshot() {
      return copy();
    },

    async subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },

    async refresh() {
      const wasOffline = state.sync.offline;
      const hadConfig = state.config !== null;
      state.sync.loading = true;
      emit();
      await wait(300);
      const config = state.config ?? sampleConfig(state.channel);
      state.config = config;
      state.sync = { loading: false, source: "network", fetchedAt: Date.now(), offline: false };
      if (wasOffline) state.server = { state: "online", players: 1284, updatedAt: new Date().toISOString() };
      if (!hadConfig) {
        state.auth.enabled = config.authEnabled;
        const release = RELEASES[state.channel];
        if (!state.game.target && release && config.release?.hasBuild) {
          state.game.target = targetOf(release, state.game.installed !== null);
        }
      }
      emit();
    },

    async install() {
      if (state.task) fail(BUSY());
      if (!state.config) {
        fail(rowError("core", "offline", [], "no configuration available"));
      }
      if (state.launcher.update.required) fail(LAUNCHER_REQUIRED());
      const target = state.game.target;
      if (!target || !state.config.release?.hasBuild) fail(NO_BUILD());
      const installed = state.game.installed;
      // An installed build as new as the offer: the program answers and starts nothing.
      if (installed && installed.seq >= target.seq) return;
      startTask(installed ? "update" : "install");
    },

    async repair() {
      if (state.task) fail(BUSY());
      if (!state.game.installed) fail(NOT_INSTALLED());
      startTask("repair");
    },

    async cancelTask(discard = false) {
      const running = state.task;
      if (!running) {
        if (discard && state.game.resume) {
          state.game.resume = null;
          emit();
        }
        return;
      }
      if (running.cancelling) return;
      running.cancelling = true;
      emit();
      await wait(400);
      const sim = simulated;
      const current = state.task;
      stopTicker();
      state.task = null;
      if (current && !discard && current.kind !== "repair") {
        state.game.resume = {
          version: current.version,
          bytesDone: Math.round(sim ? sim.downloaded : current.progress.downloadDone),
          bytesTotal: sim ? sim.volume : current.progress.downloadTotal,
        };
      }
      emit();
    },

    async launch(): Promise<RunningInstanceSummary> {
      const { config, game } = state;
      if (state.launcher.update.required) fail(LAUNCHER_REQUIRED());
      if (state.task?.kind === "repair") fail(rowError("launcher", "repair_running"));
      const release = config?.release;
      if (release?.hasBuild && release.required && game.installed && game.installed.seq < release.seq) {
        fail(rowError("launcher", "update_required"));
      }
      if (!game.installed) fail(NOT_INSTALLED());
      if (config?.maintenance.active) {
        const refusal = rowError("core", "maintenance");
        fail({ ...refusal, message: config.maintenance.message ?? refusal.message });
      }
      if (config?.authEnabled || (!config && state.auth.selected)) {
        const account = selectedAccount();
        if (!account) fail(rowError("core", "sign_in_required"));
        if (account.expired) fail(rowError("core", "session_expired"));
      }
      await wait(300);
      const account = state.auth.enabled ? selectedAccount() : undefined;
      instanceCount += 1;
      const instance: RunningInstanceSummary = {
        id: `mock-instance-${instanceCount}`,
        pid: 4100 + instanceCount,
        channel: state.channel,
        version: state.game.installed?.version ?? "",
        accountId: account?.id ?? null,
        accountName: account?.displayName ?? null,
        startedAt: Date.now(),
      };
      state.instances.push(instance);
      emit();
      return structuredClone(instance);
    },

    async setChannel(channel: string) {
      if (state.task) fail(rowError("launcher", "download_in_the_way"));
      if (!state.channels.includes(channel)) fail(rowError("launcher", "unknown_channel", [quoted(channel)]));
      await wait(200);
      state.channel = channel;
      state.game.resume = null;
      const release = RELEASES[channel];
      if (state.config && release) {
        state.config.release = sampleConfig(channel).release;
        state.game.target = targetOf(release, state.game.installed !== null);
      } else {
        state.game.target = null;
      }
      emit();
    },

    async selectAccount(id: string | null) {
      if (id !== null && !state.auth.accounts.some((account) => account.id === id)) {
        fail(rowError("core", "unknown_account"));
      }
      state.auth.selected = id;
      emit();
    },

    async login(input: LoginInput): Promise<AccountSummary> {
      if (!state.config?.authEnabled) fail(rowError("launcher", "auth_disabled"));
      const username = input.username.trim();
      if (username === "" || input.password === "") fail(rowError("core", "invalid_credentials"));
      const otp = input.otp?.trim() ?? "";
      if (otp.length > 32) fail(rowError("core", "invalid_code"));
      await wait(400);
      // What a sign-in server answers: the program passes its code and message on as they come.
      if (input.password === REFUSED_PASSWORD) {
        fail(uiError("auth", "invalid_credentials", "That username and password don't match.", false, "HTTP 401"));
      }
      if (username.toLowerCase() === "banned") fail(uiError("auth", "banned", "This account has been banned.", false, "HTTP 403"));
      if (otp === "") fail(uiError("auth", "otp_required", "Enter the code from your authenticator app.", false, "HTTP 401"));
      if (otp !== SAMPLE_OTP) fail(uiError("auth", "invalid_otp", "That code didn't work. Try again.", false, "HTTP 401"));

      const now = Date.now();
      const expiresAt = new Date(now + 30 * 24 * 3_600_000).toISOString();
      const accounts = state.auth.accounts;
      let account = accounts.find((a) => a.displayName.toLowerCase() === username.toLowerCase());
      if (account) Object.assign(account, { lastUsedAt: now, expiresAt, expired: false });
      else {
        account = { id: `mock-${username.toLowerCase()}`, displayName: username, lastUsedAt: now, expiresAt, expired: false };
        accounts.push(account);
      }
      state.auth.selected = account.id;
      emit();
      return structuredClone(account);
    },

    async removeAccount(id: string) {
      state.auth.accounts = state.auth.accounts.filter((account) => account.id !== id);
      if (state.auth.selected === id) state.auth.selected = null;
      emit();
    },

    async dismissError(id: number) {
      if (state.error?.id !== id) return;
      state.error = null;
      emit();
    },

    async openExternal(url: string) {
      let parsed: URL;
      try {
        parsed = new URL(url);
      } catch (failure) {
        fail(rowError("launcher", "invalid_link", [], failure instanceof Error ? failure.message : ""));
      }
      if (parsed.protocol !== "https:" || parsed.hostname === "") {
        fail(rowError("launcher", "link_not_https"));
      }
      console.log("[mock] open", url);
    },

    async openFolder(target: FolderTarget) {
      console.log("[mock] open folder", target);
    },

    async installLauncherUpdate() {
      const update = state.launcher.update;
      if (update.status === "checking" || update.status === "downloading" || update.status === "installing") {
        fail(rowError("updater", "launcher_update_busy"));
      }
      if (!update.version) fail(rowError("updater", "no_launcher_update"));
      await runLauncherUpdate();
    },

    async uiReady() {},
  };
}

