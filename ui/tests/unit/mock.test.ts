import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BackendDriver } from "../../src/bridge";
import { createMockDriver } from "../../src/preview/mock";
import { REFUSED_PASSWORD, SAMPLE_OTP } from "../../src/preview/sample";
import type { LauncherSnapshot } from "../../src/types/snapshot";
import shared from "../../shared/catalogue.json";

let address: URL;

beforeEach(() => {
  vi.useFakeTimers();
  address = new URL("http://127.0.0.1/?scenario=ready");
  vi.stubGlobal("location", {
    get href() {
      return address.href;
    },
    get search() {
      return address.search;
    },
  });
  vi.stubGlobal("history", {
    state: null,
    replaceState: (_state: unknown, _title: string, url: URL | string) => {
      address = new URL(String(url));
    },
  });
  vi.spyOn(console, "log").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function driverAt(scenario: string): BackendDriver {
  address = new URL(`http://127.0.0.1/?scenario=${scenario}`);
  return createMockDriver();
}

async function settled<T>(promise: Promise<T>): Promise<{ ok: true; value: T } | { ok: false; error: unknown }> {
  return promise.then(
    (value) => ({ ok: true as const, value }),
    (error: unknown) => ({ ok: false as const, error }),
  );
}

/** What the program raises from a row of one of its catalogues, its "{}" filled in order. */
function programRow(catalogue: keyof typeof shared.catalogues, key: string, ...values: string[]) {
  const row = (shared.catalogues[catalogue] as Record<string, { code: string; kind: string; retryable: boolean; message: string }>)[key];
  if (!row) throw new Error(`the program has no ${catalogue} row ${key}`);
  let next = 0;
  const message = row.message.replace(/\{\}/g, () => values[next++] ?? "");
  return { kind: row.kind, code: row.code, message, retryable: row.retryable };
}

/** Runs the simulated clock until the promise settles (bounded, so a stuck wait fails the test). */
async function finish<T>(promise: Promise<T>, ms = 60_000) {
  const result = settled(promise);
  await vi.advanceTimersByTimeAsync(ms);
  return result;
}

describe("scenario choice", () => {
  it.each([
    ["nonsense", "ready"],
    ["game-crash", "game-crash"],
    ["READY", "ready"],
    ["", "ready"],
  ])("the address %j starts in %s", async (value, key) => {
    const driver = driverAt(value);
    expect(driver.preview?.scenario).toBe(key);
    expect(console.log).toHaveBeenCalledWith(`[mock] scenario "${key}"`);
  });

  it("game-crash carries the crash error", async () => {
    const s = await driverAt("game-crash").snapshot();
    expect(s.error).toMatchObject({ code: "game_crashed", action: "game", kind: "internal" });
  });

  it("a scenario change bumps rev, writes the address and fails a waiting command", async () => {
    const driver = driverAt("ready");
    const before = await driver.snapshot();
    const pushed: LauncherSnapshot[] = [];
    await driver.subscribe((s) => pushed.push(s));
    const login = settled(driver.login({ username: "pip", password: "pw" }));
    driver.preview!.setScenario("offline");
    await vi.advanceTimersByTimeAsync(1000);
    expect(await login).toEqual({
      ok: false,
      error: { kind: "cancelled", code: "cancelled", message: "The preview state changed.", details: "", retryable: false },
    });
    expect(pushed.at(-1)?.rev).toBeGreaterThan(before.rev);
    expect(pushed.at(-1)?.sync.offline).toBe(true);
    expect(address.searchParams.get("scenario")).toBe("offline");
  });

  it("a scenario change stops a running download", async () => {
    const driver = driverAt("first-install");
    await driver.install();
    await vi.advanceTimersByTimeAsync(1000);
    expect((await driver.snapshot()).task).not.toBeNull();
    driver.preview!.setScenario("ready");
    const rev = (await driver.snapshot()).rev;
    await vi.advanceTimersByTimeAsync(5000);
    const after = await driver.snapshot();
    expect(after.task).toBeNull();
    expect(after.rev).toBe(rev);
  });
});

describe("snapshots", () => {
  it("every change is pushed as a new document, never a shared one", async () => {
    const driver = driverAt("ready");
    const pushed: LauncherSnapshot[] = [];
    await driver.subscribe((s) => pushed.push(s));
    await driver.selectAccount("mock-pip");
    await driver.selectAccount("mock-rusty");
    expect(pushed.map((s) => s.rev)).toEqual([2, 3]);
    expect(pushed[0]!.auth).not.toBe(pushed[1]!.auth);
    expect(pushed[0]!.auth.selected).toBe("mock-pip");
  });
});

describe("simulated tasks", () => {
  it("an install runs through every phase to a finished build", async () => {
    const driver = driverAt("first-install");
    const phases = new Set<string>();
    let lastFraction = 0;
    let fell = false;
    await driver.subscribe((s) => {
      if (!s.task) return;
      phases.add(s.task.phase);
      if ((s.task.progress.fraction ?? 0) < lastFraction) fell = true;
      lastFraction = s.task.progress.fraction ?? 0;
    });
    await driver.install();
    await vi.advanceTimersByTimeAsync(20_000);
    const s = await driver.snapshot();
    expect([...phases]).toEqual(["preparing", "verifying", "downloading", "finalizing"]);
    expect(fell).toBe(false);
    expect(s.task).toBeNull();
    expect(s.game.status).toBe("ready");
    expect(s.lastInstall).toMatchObject({ kind: "install", version: "0.14.3" });
  });

  it("cancelling a repair leaves no resume record", async () => {
    const driver = driverAt("ready");
    await driver.repair();
    await vi.advanceTimersByTimeAsync(500);
    expect((await finish(driver.cancelTask())).ok).toBe(true);
    const s = await driver.snapshot();
    expect(s.task).toBeNull();
    expect(s.game.resume).toBeNull();
  });

  it("pausing an update keeps its bytes, and install resumes from them", async () => {
    const driver = driverAt("update-available");
    await driver.install();
    await vi.advanceTimersByTimeAsync(2500);
    await finish(driver.cancelTask(false), 1000);
    const paused = await driver.snapshot();
    expect(paused.game.status).toBe("paused");
    const bytes = paused.game.resume!.bytesDone;
    expect(bytes).toBeGreaterThan(0);
    await driver.install();
    expect((await driver.snapshot()).task!.progress.downloadDone).toBe(bytes);
  });

  it("discarding without a task drops the paused download", async () => {
    const driver = driverAt("paused");
    await driver.cancelTask(true);
    expect((await driver.snapshot()).game.status).toBe("update_available");
  });

  it("too little space fails the started task as the program's engine does", async () => {
    const driver = driverAt("low-disk");
    await driver.install();
    await vi.advanceTimersByTimeAsync(1000);
    const s = await driver.snapshot();
    expect(s.task).toBeNull();
    expect(s.error).toMatchObject({ ...programRow("core", "insufficient_space", "2.9 GB", "640.0 MB"), action: "install" });
    expect(s.error?.message).toBe("Not enough disk space: 2.9 GB needed, 640.0 MB free.");
  });
});

// The program's own refusals come from its catalogues as it prints them (ui/shared/catalogue.json,
// checked against the program by its tests); the sign-in server's answers are the preview's own.
describe("refusals with the program's codes and messages", () => {
  const reject = (kind: string, code: string, message: string, retryable = false) => ({ kind, code, message, retryable });

  it.each<[string, string, (d: BackendDriver) => Promise<unknown>, ReturnType<typeof reject>]>([
    ["a second install", "downloading", (d) => d.install(), programRow("launcher", "download_running")],
    ["install with no configuration", "offline-first-run", (d) => d.install(), programRow("core", "offline")],
    ["install needing a launcher update", "launcher-required", (d) => d.install(), programRow("launcher", "launcher_update_required")],
    ["launch needing a launcher update", "launcher-required", (d) => d.launch(), programRow("launcher", "launcher_update_required")],
    ["install with no build", "unsupported", (d) => d.install(), programRow("core", "no_build")],
    ["repair with nothing installed", "first-install", (d) => d.repair(), programRow("core", "not_installed")],
    ["launch with nothing installed", "first-install", (d) => d.launch(), programRow("core", "not_installed")],
    ["launch during a repair", "repair", (d) => d.launch(), programRow("launcher", "repair_running")],
    ["launch with a required update", "update-required", (d) => d.launch(), programRow("launcher", "update_required")],
    ["launch in maintenance", "maintenance", (d) => d.launch(), { ...programRow("core", "maintenance"), message: "Back around 14:00 UTC. Your stuff is safe." }],
    ["launch signed out", "signed-out", (d) => d.launch(), programRow("core", "sign_in_required")],
    ["launch with an expired session", "session-expired", (d) => d.launch(), programRow("core", "session_expired")],
    ["switching channel during a task", "downloading", (d) => d.setChannel("beta"), programRow("launcher", "download_in_the_way")],
    ["an unknown channel", "ready", (d) => d.setChannel("nightly"), programRow("launcher", "unknown_channel", '"nightly"')],
    ["an unknown account", "ready", (d) => d.selectAccount("nobody"), programRow("core", "unknown_account")],
    ["sign-in when it is off", "no-auth", (d) => d.login({ username: "pip", password: "pw" }), programRow("launcher", "auth_disabled")],
    ["sign-in with a blank name", "ready", (d) => d.login({ username: "  ", password: "pw" }), programRow("core", "invalid_credentials")],
    ["sign-in with an overlong code", "ready", (d) => d.login({ username: "pip", password: "pw", otp: "1".repeat(33) }), programRow("core", "invalid_code")],
    ["sign-in with the refused password", "ready", (d) => d.login({ username: "pip", password: REFUSED_PASSWORD }), reject("auth", "invalid_credentials", "That username and password don't match.")],
    ["a banned account", "ready", (d) => d.login({ username: "BANNED", password: "pw" }), reject("auth", "banned", "This account has been banned.")],
    ["sign-in without a code", "ready", (d) => d.login({ username: "pip", password: "pw" }), reject("auth", "otp_required", "Enter the code from your authenticator app.")],
    ["sign-in with a wrong code", "ready", (d) => d.login({ username: "pip", password: "pw", otp: "111111" }), reject("auth", "invalid_otp", "That code didn't work. Try again.")],
    ["a link that is not a URL", "ready", (d) => d.openExternal("not a link"), programRow("launcher", "invalid_link")],
    ["an http link", "ready", (d) => d.openExternal("http://example.org/"), programRow("launcher", "link_not_https")],
    ["a mailto link", "ready", (d) => d.openExternal("mailto:camp@example.org"), programRow("launcher", "link_not_https")],
    ["a launcher update while one downloads", "launcher-downloading", (d) => d.installLauncherUpdate(), programRow("updater", "launcher_update_busy")],
    ["a launcher update when none is offered", "ready", (d) => d.installLauncherUpdate(), programRow("updater", "no_launcher_update")],
  ])("%s", async (_name, scenario, call, expected) => {
    const result = await finish(call(driverAt(scenario)), 2000);
    expect(result.ok).toBe(false);
    expect(result.ok ? null : result.error).toMatchObject(expected);
  });

  it("install when the offered build is installed answers and starts nothing", async () => {
    const driver = driverAt("ready");
    await driver.install();
    expect((await driver.snapshot()).task).toBeNull();
  });
});

describe("sign-in, launch and the launcher update", () => {
  it("a sign-in with the sample code selects the account and returns it", async () => {
    const driver = driverAt("signed-out");
    const result = await finish(driver.login({ username: " Newbie ", password: "pw", otp: SAMPLE_OTP }), 1000);
    expect(result).toMatchObject({ ok: true, value: { id: "mock-newbie", displayName: "Newbie", expired: false } });
    expect((await driver.snapshot()).auth.selected).toBe("mock-newbie");
  });

  it("signing in again refreshes an expired account instead of adding one", async () => {
    const driver = driverAt("session-expired");
    await finish(driver.login({ username: "marlow", password: "pw", otp: SAMPLE_OTP }), 1000);
    const s = await driver.snapshot();
    expect(s.auth.accounts).toHaveLength(3);
    expect(s.auth.accounts.find((a) => a.id === "mock-marlow")?.expired).toBe(false);
  });

  it("a launch adds a running game of the selected account", async () => {
    const driver = driverAt("ready");
    const result = await finish(driver.launch(), 1000);
    expect(result).toMatchObject({ ok: true, value: { id: "mock-instance-1", pid: 4101, accountName: "Rusty" } });
    expect((await driver.snapshot()).instances).toHaveLength(1);
  });

  it("a launch without accounts runs as a guest", async () => {
    const result = await finish(driverAt("no-auth").launch(), 1000);
    expect(result).toMatchObject({ ok: true, value: { accountId: null, accountName: null } });
  });

  it("the launcher update downloads, installs and clears the requirement", async () => {
    const driver = driverAt("launcher-required");
    const statuses: string[] = [];
    await driver.subscribe((s) => {
      if (statuses.at(-1) !== s.launcher.update.status) statuses.push(s.launcher.update.status);
    });
    const result = await finish(driver.installLauncherUpdate(), 10_000);
    expect(result.ok).toBe(true);
    expect(statuses).toEqual(["downloading", "ready", "installing", "up_to_date"]);
    const s = await driver.snapshot();
    expect(s.launcher.version).toBe("1.3.1");
    expect(s.launcher.update.required).toBe(false);
    expect(s.game.canPlay).toBe(true);
  });

  it("refresh brings an offline first start online with its release", async () => {
    const driver = driverAt("offline-first-run");
    expect((await driver.snapshot()).game.status).toBe("offline");
    await finish(driver.refresh(), 1000);
    const s = await driver.snapshot();
    expect(s.sync).toMatchObject({ loading: false, source: "network", offline: false });
    expect(s.server).toMatchObject({ state: "online", players: 1284 });
    expect(s.auth.enabled).toBe(true);
    expect(s.game.status).toBe("not_installed");
  });
});
