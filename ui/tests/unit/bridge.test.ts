import { describe, expect, it, vi } from "vitest";
import { IpcDriver, launcherActions, normalizeError, resetDriverForTests, type BackendDriver } from "../../src/bridge";
import { contentFileOrigin, isInsideProgram, shellBridge, type ShellBridge } from "../../src/bridge/shell";
import { isScenario, PREVIEW_SCENARIOS } from "../../src/bridge/scenarios";

describe("normalizeError", () => {
  it.each([
    [
      "the program's error object",
      { kind: "busy", code: "busy", message: "A download is already running.", details: "", retryable: false },
      { kind: "busy", code: "busy", message: "A download is already running.", details: "", retryable: false },
    ],
    [
      "a kind outside the sixteen",
      { kind: "weird", code: "odd", message: "Odd." },
      { kind: "internal", code: "odd", message: "Odd.", details: "", retryable: false },
    ],
    [
      "retryable as a text",
      { kind: "offline", code: "offline", message: "Gone.", retryable: "true" },
      { kind: "offline", code: "offline", message: "Gone.", details: "", retryable: false },
    ],
    [
      "details that are not a text",
      { kind: "io", code: "io", message: "A file operation failed.", details: 42, retryable: true },
      { kind: "io", code: "io", message: "A file operation failed.", details: "", retryable: true },
    ],
    [
      "an array carrying code and message",
      Object.assign([], { code: "c", message: "m" }),
      { kind: "internal", code: "c", message: "m", details: "", retryable: false },
    ],
    [
      "the shell's plain text",
      "Command Install not found",
      { kind: "internal", code: "internal", message: "Command Install not found", details: "", retryable: false },
    ],
    [
      "a script error",
      new TypeError("bridge.invoke is not a function"),
      { kind: "internal", code: "internal", message: "bridge.invoke is not a function", details: "", retryable: false },
    ],
    ["null", null, { kind: "internal", code: "internal", message: "Unexpected error", details: "", retryable: false }],
    ["a number", 7, { kind: "internal", code: "internal", message: "Unexpected error", details: "", retryable: false }],
    [
      "an object without code",
      { message: "half an error" },
      { kind: "internal", code: "internal", message: "Unexpected error", details: "", retryable: false },
    ],
    [
      "a code that is not a text",
      { code: 5, message: "five" },
      { kind: "internal", code: "internal", message: "Unexpected error", details: "", retryable: false },
    ],
  ])("%s", (_name, value, expected) => {
    expect(normalizeError(value)).toEqual(expected);
  });
});

interface Call {
  command: string;
  args: Record<string, unknown>;
}

function recordingBridge(reject?: unknown): {
  bridge: ShellBridge;
  calls: Call[];
  listened: string[];
  emit: (event: string, payload: unknown) => void;
} {
  const calls: Call[] = [];
  const listened: string[] = [];
  const handlers: Array<[string, (event: { event: string; payload: unknown }) => void]> = [];
  const win = async () => {};
  const bridge: ShellBridge = {
    inProgram: true,
    async invoke(command, args) {
      calls.push({ command, args });
      if (reject !== undefined) throw reject;
      return command === "launch" ? { id: "i1", accountName: null } : null;
    },
    async listen(event, handler) {
      listened.push(event);
      handlers.push([event, handler]);
      return () => {};
    },
    window: {
      minimize: win,
      toggleMaximize: win,
      isMaximized: async () => false,
      close: win,
      startDragging: win,
      internalToggleMaximize: win,
    },
  };
  const emit = (event: string, payload: unknown) => {
    for (const [name, handler] of handlers) if (name === event) handler({ event, payload });
  };
  return { bridge, calls, listened, emit };
}

describe("IpcDriver", () => {
  it("sends each member as its command with its argument object", async () => {
    const { bridge, calls, listened } = recordingBridge();
    const driver = new IpcDriver(bridge);
    await driver.snapshot();
    await driver.refresh();
    await driver.install();
    await driver.repair();
    await driver.cancelTask();
    await driver.cancelTask(true);
    await driver.launch();
    await driver.setChannel("beta");
    await driver.selectAccount("a1");
    await driver.selectAccount(null);
    await driver.login({ username: "pip", password: "pw", otp: "123456" });
    await driver.removeAccount("a1");
    await driver.dismissError(7);
    await driver.openExternal("https://example.org/");
    await driver.openFolder("logs");
    await driver.installLauncherUpdate();
    await driver.uiReady();
    await driver.subscribe(() => {});
    expect(calls).toEqual([
      { command: "snapshot", args: {} },
      { command: "refresh", args: {} },
      { command: "install", args: {} },
      { command: "repair", args: {} },
      { command: "cancel_task", args: { discard: false } },
      { command: "cancel_task", args: { discard: true } },
      { command: "launch", args: {} },
      { command: "set_channel", args: { channel: "beta" } },
      { command: "select_account", args: { id: "a1" } },
      { command: "select_account", args: { id: null } },
      { command: "login", args: { input: { username: "pip", password: "pw", otp: "123456" } } },
      { command: "remove_account", args: { id: "a1" } },
      { command: "dismiss_error", args: { id: 7 } },
      { command: "open_external", args: { url: "https://example.org/" } },
      { command: "open_folder", args: { target: "logs" } },
      { command: "launcher_update_install", args: {} },
      { command: "ui_ready", args: {} },
    ]);
    expect(listened).toEqual(["launcher://snapshot"]);
    expect(driver.kind).toBe("ipc");
    expect((driver as BackendDriver).preview).toBeUndefined();
  });

  it("hands the listener each event's payload, the snapshot itself", async () => {
    const { bridge, emit } = recordingBridge();
    const seen: unknown[] = [];
    await new IpcDriver(bridge).subscribe((snapshot) => seen.push(snapshot));
    emit("launcher://snapshot", { rev: 3 });
    emit("window://resized", { width: 1 });
    expect(seen).toEqual([{ rev: 3 }]);
  });

  it("turns every rejection into a UiError", async () => {
    const text = recordingBridge("invalid args `id` for command `dismiss_error`: command dismiss_error missing required key id");
    await expect(new IpcDriver(text.bridge).dismissError(1)).rejects.toEqual({
      kind: "internal",
      code: "internal",
      message: "invalid args `id` for command `dismiss_error`: command dismiss_error missing required key id",
      details: "",
      retryable: false,
    });
    const object = recordingBridge({ kind: "auth", code: "otp_required", message: "Code?", details: "HTTP 401", retryable: false });
    await expect(new IpcDriver(object.bridge).login({ username: "a", password: "b" })).rejects.toMatchObject({
      code: "otp_required",
      details: "HTTP 401",
    });
  });
});

describe("launcherActions", () => {
  it("runs each entry as its command through the page's one driver", async () => {
    const { bridge, calls } = recordingBridge();
    vi.stubGlobal("window", { location: { protocol: "quarnelith:" }, __QUARNELITH__: bridge });
    resetDriverForTests();
    try {
      expect(Object.keys(launcherActions).sort()).toEqual(
        [
          "refresh", "install", "repair", "pause", "cancel", "launch", "setChannel", "selectAccount", "login",
          "removeAccount", "dismissError", "openExternal", "openFolder", "installLauncherUpdate",
        ].sort(),
      );
      await launcherActions.refresh();
      await launcherActions.install();
      await launcherActions.repair();
      await launcherActions.pause();
      await launcherActions.cancel();
      await launcherActions.cancel(true);
      expect(await launcherActions.launch()).toEqual({ id: "i1", accountName: null });
      await launcherActions.setChannel("beta");
      await launcherActions.selectAccount(null);
      await launcherActions.login({ username: "pip", password: "pw" });
      await launcherActions.removeAccount("a1");
      await launcherActions.dismissError(7);
      await launcherActions.openExternal("https://example.org/");
      await launcherActions.openFolder("data");
      await launcherActions.installLauncherUpdate();
      expect(calls).toEqual([
        { command: "refresh", args: {} },
        { command: "install", args: {} },
        { command: "repair", args: {} },
        { command: "cancel_task", args: { discard: false } },
        { command: "cancel_task", args: { discard: false } },
        { command: "cancel_task", args: { discard: true } },
        { command: "launch", args: {} },
        { command: "set_channel", args: { channel: "beta" } },
        { command: "select_account", args: { id: null } },
        { command: "login", args: { input: { username: "pip", password: "pw" } } },
        { command: "remove_account", args: { id: "a1" } },
        { command: "dismiss_error", args: { id: 7 } },
        { command: "open_external", args: { url: "https://example.org/" } },
        { command: "open_folder", args: { target: "data" } },
        { command: "launcher_update_install", args: {} },
      ]);
    } finally {
      vi.unstubAllGlobals();
      resetDriverForTests();
    }
  });
});

describe("inside the program", () => {
  const at = (protocol: string, flag?: boolean) =>
    ({ location: { protocol }, __QUARNELITH__: flag === undefined ? undefined : { inProgram: flag } }) as unknown as Window;

  it.each([
    ["the shell's flag", at("http:", true), true],
    ["an ordinary browser page", at("http:"), false],
    ["a file opened in a browser", at("file:"), false],
    ["the program's own scheme without the flag", at("quarnelith:"), true],
  ])("%s", (_name, scope, inside) => {
    expect(isInsideProgram(scope)).toBe(inside);
  });

  it("a bridge without its functions is no bridge", () => {
    expect(shellBridge({} as Window)).toBeNull();
    expect(shellBridge({ __QUARNELITH__: { inProgram: true } } as unknown as Window)).toBeNull();
    expect(shellBridge({ __QUARNELITH__: { inProgram: true, invoke: 1 } } as unknown as Window)).toBeNull();
    const whole = recordingBridge().bridge;
    expect(shellBridge({ __QUARNELITH__: whole } as unknown as Window)).toBe(whole);
  });
});

describe("contentFileOrigin", () => {
  const stating = (origin: unknown) => ({ __QUARNELITH__: { inProgram: true, contentFileOrigin: origin } }) as unknown as Window;
  it.each([
    ["https://files.quarnelith.example", "https://files.quarnelith.example"],
    ["https://FILES.quarnelith.example/", "https://files.quarnelith.example"],
    ["https://localhost:8443", "https://localhost:8443"],
    ["https://files.quarnelith.example:443", "https://files.quarnelith.example"],
    ["http://files.quarnelith.example", null],
    ["https://user:pw@files.quarnelith.example", null],
    ["https://files.quarnelith.example/news", null],
    ["files.quarnelith.example", null],
    ["", null],
    [7, null],
  ])("the program's %j gives %j", (stated, origin) => {
    expect(contentFileOrigin(stating(stated))).toBe(origin);
  });

  it("is none outside the program", () => {
    expect(contentFileOrigin({} as Window)).toBeNull();
  });
});

describe("isScenario", () => {
  it("knows exactly the 26 keys", () => {
    expect(PREVIEW_SCENARIOS).toHaveLength(26);
    for (const [key] of PREVIEW_SCENARIOS) expect(isScenario(key)).toBe(true);
  });

  it.each(["nonsense", "Ready", " ready", "", "toString", "__proto__", null, 3, undefined])("%j is not one", (value) => {
    expect(isScenario(value)).toBe(false);
  });
});
