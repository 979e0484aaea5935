import { launcherActions, refreshSnapshot, type FolderTarget } from "../bridge";
import { capitalize, isNewerVersion } from "../format/format";
import type { FrameContext, FrameProps } from "../frame/context";
import { Arrow, KitButton } from "../frame/components";
import { PageHeading } from "./PageHeading";
import { launcherLine } from "../frame/derived";
import { resetPreferences, updatePreferences } from "../prefs/preferences";

export const FOLDER_BUTTONS: ReadonlyArray<[string, FolderTarget]> = [
  ["Game files", "install"],
  ["Logs", "logs"],
  ["Data", "data"],
];

function GameCard({ ctx }: FrameProps) {
  const { snapshot, derived } = ctx;
  const chooseChannel = (event: Event) => {
    const select = event.currentTarget as HTMLSelectElement;
    const channel = select.value;
    // The select keeps showing the channel in force until a snapshot says it changed.
    select.value = snapshot.channel;
    if (!snapshot.channels.includes(channel) || channel === snapshot.channel) return;
    void ctx.runAction(launcherActions.setChannel(channel)).then((result) => {
      if (result.ok) ctx.showToast(`Switched to ${capitalize(channel)}.`);
    });
  };
  const repair = () => {
    void ctx.runAction(launcherActions.repair());
    ctx.setView("camp");
  };
  return (
    <div class="k-cardboard settings-card">
      <h3>YOUR GAME</h3>
      <div class="settings-block">
        <strong>Release channel</strong>
        <select
          class="k-field"
          aria-label="Release channel"
          value={snapshot.channel}
          disabled={derived.taskRunning}
          onChange={chooseChannel}
        >
          {snapshot.channels.map((channel) => (
            <option key={channel} value={channel}>
              {capitalize(channel)}
            </option>
          ))}
        </select>
      </div>
      <div class="settings-block">
        <strong>Check and repair</strong>
        <p>Find missing or damaged files. Keep the good ones.</p>
        <KitButton disabled={derived.taskRunning || snapshot.game.installed === null} onClick={repair}>
          Repair game
        </KitButton>
      </div>
      <div class="settings-block">
        <strong>Files on this machine</strong>
        <code class="data-root">{snapshot.launcher.root}</code>
        <div class="folder-buttons">
          {FOLDER_BUTTONS.map(([text, target]) => (
            <button
              key={target}
              type="button"
              class="text-button"
              onClick={() => void ctx.runAction(launcherActions.openFolder(target))}
            >
              {text} <Arrow />
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}

function Toggle({ title, line, on, flip }: { title: string; line: string; on: boolean; flip: () => void }) {
  return (
    <div class="toggle-row">
      <div>
        <strong>{title}</strong>
        <br />
        <small>{line}</small>
      </div>
      <button type="button" role="switch" aria-checked={on} aria-label={title} class={on ? "on" : undefined} onClick={flip} />
    </div>
  );
}

function PreferencesCard({ ctx }: FrameProps) {
  const { sound, reducedMotion } = ctx.preferences;
  return (
    <div class="k-cardboard settings-card">
      <h3>MAKE IT YOURS</h3>
      <Toggle
        title="Interface sounds"
        line="A little noise when things finish."
        on={sound}
        flip={() => updatePreferences({ sound: !sound })}
      />
      <Toggle
        title="Reduced motion"
        line="Keep the launcher still."
        on={reducedMotion}
        flip={() => updatePreferences({ reducedMotion: !reducedMotion })}
      />
      <button
        type="button"
        class="text-button reset-preferences"
        onClick={() => {
          resetPreferences();
          ctx.showToast("Preferences reset.");
        }}
      >
        Reset preferences
      </button>
    </div>
  );
}

function checkForUpdates(ctx: FrameContext): void {
  void ctx.runAction(refreshSnapshot()).then((result) => {
    if (!result.ok) return;
    const { config, launcher } = result.value;
    const latest = config?.latestLauncherVersion ?? null;
    ctx.showToast(
      latest && isNewerVersion(latest, launcher.version)
        ? `Version ${latest} is on its way.`
        : "Checked for updates. You have the latest launcher.",
    );
  });
}

function LauncherCard({ ctx }: FrameProps) {
  const { version, update } = ctx.snapshot.launcher;
  const install = () => void ctx.runAction(launcherActions.installLauncherUpdate());
  let button;
  if (update.status === "ready") button = <KitButton onClick={install}>Restart to update</KitButton>;
  else if (["available", "error", "downloading", "installing"].includes(update.status)) {
    const working = update.status === "downloading" || update.status === "installing";
    button = (
      <KitButton disabled={working} onClick={install}>
        Update launcher
      </KitButton>
    );
  } else {
    button = (
      <KitButton disabled={update.status === "checking"} onClick={() => checkForUpdates(ctx)}>
        Check for updates
      </KitButton>
    );
  }
  return (
    <div class="k-tin settings-card launcher-settings">
      <div class="flex items-center justify-between">
        <h3>THE LAUNCHER</h3>
        <span class="receipt-number">{`v${version}`}</span>
      </div>
      <p class="launcher-line">{launcherLine(update)}</p>
      {button}
    </div>
  );
}

/** The toolbox: channel, repair, folders, preferences and the launcher's own update. */
export function SettingsView({ ctx }: FrameProps) {
  return (
    <section class="page-section" aria-labelledby="settings-heading">
      <PageHeading id="settings-heading" eyebrow="KEEP THINGS TICKING" title="THE TOOLBOX" sticker="rw-toolbox" size={56} />
      <div class="settings-grid">
        <GameCard ctx={ctx} />
        <div class="settings-column">
          <PreferencesCard ctx={ctx} />
          <LauncherCard ctx={ctx} />
        </div>
      </div>
    </section>
  );
}
