import { launcherActions } from "../bridge";
import { joinParts } from "../format/format";
import type { FrameContext, FrameProps } from "./context";
import { Arrow, KitButton, ProgressBar, Sticker } from "./components";

const PORTRAITS = ["avatar-eyepatch", "ui-profile", "beans-can"] as const;

/** The portrait sticker handed out by the account's position in the list. */
export function portraitFor(ctx: Pick<FrameContext, "snapshot">, accountId: string | null | undefined): string {
  const index = ctx.snapshot.auth.accounts.findIndex((account) => account.id === accountId);
  return index < 0 ? "ui-profile" : (PORTRAITS[index % PORTRAITS.length] ?? "ui-profile");
}

function AccountButton({ ctx }: FrameProps) {
  const { derived } = ctx;
  const selected = derived.selectedAccount;
  let name = selected?.displayName ?? "Sign in";
  if (selected?.expired) name = "Sign in again";
  return (
    <button
      type="button"
      class="active-account"
      onClick={() => (derived.needsSignIn ? ctx.openSignIn("") : ctx.openDialog("accounts"))}
    >
      <span class="portrait">
        <Sticker name={derived.needsSignIn ? "ui-profile" : portraitFor(ctx, selected?.id)} size={42} />
      </span>
      <span class="active-account-text">
        <small>{derived.needsSignIn ? "YOUR ACCOUNT" : "PLAYING AS"}</small>
        <strong>{name}</strong>
      </span>
      <span class="chevron" aria-hidden="true">
        ⌄
      </span>
    </button>
  );
}

function DockStatus({ ctx }: FrameProps) {
  const { snapshot, derived } = ctx;
  const { game } = snapshot;
  let label = "THE STREETS ARE WAITING";
  if (derived.taskRunning) label = "GETTING READY";
  else if (derived.downloadShown) label = "DOWNLOAD PAUSED";
  else if (game.status === "not_installed") label = "YOUR FIRST DAY STARTS HERE";

  let below;
  if (derived.downloadShown) {
    let line = "Pick up right where you left off.";
    if (derived.taskRunning) {
      line = derived.timeLeft
        ? `${derived.downloadPercent}% / About ${derived.timeLeft} left`
        : `${derived.downloadPercent}%`;
    }
    below = (
      <>
        <ProgressBar value={derived.downloadPercent} label="Download progress" />
        <small class="dock-line">{line}</small>
      </>
    );
  } else if (snapshot.instances.length > 0) {
    const count = snapshot.instances.length;
    below = (
      <button type="button" class="running-link" onClick={() => ctx.openDialog("sessions")}>
        <span class="status-dot" aria-hidden="true" />
        {count === 1 ? `${count} game running ` : `${count} games running `}
        <Arrow />
      </button>
    );
  } else {
    let line = joinParts(`${derived.channelLabel} channel`, derived.gameVersion ? `v${derived.gameVersion}` : "");
    if (game.status === "update_required") line = "A game update is required.";
    else if (derived.targetOffered && derived.shortOfSpace) line = "Not enough space to install.";
    below = <small class="dock-line">{line}</small>;
  }

  return (
    <div class="dock-status">
      <span class="dock-label">{label}</span>
      {below}
    </div>
  );
}

export function LaunchDock({ ctx }: FrameProps) {
  const { snapshot, primaryAction, derived } = ctx;
  const onPlay = () => {
    if (primaryAction.kind === "sign_in") ctx.openDialog("signin");
    else if (primaryAction.kind === "play") ctx.launch();
    else void ctx.runAction(primaryAction.run());
  };
  return (
    <footer class="launch-dock">
      {snapshot.auth.enabled ? <AccountButton ctx={ctx} /> : null}
      <DockStatus ctx={ctx} />
      {snapshot.game.status === "update_available" ? (
        <KitButton kind="secondary" onClick={() => void ctx.runAction(launcherActions.install())}>
          Update
        </KitButton>
      ) : null}
      <KitButton
        className="play-button"
        kind={derived.taskRunning ? "secondary" : "go"}
        disabled={primaryAction.disabled}
        onClick={onPlay}
      >
        <Sticker name={derived.taskRunning ? "ui-download" : "ui-play"} size={32} />
        <span>{primaryAction.label}</span>
      </KitButton>
    </footer>
  );
}
