import { launcherActions } from "../bridge";
import { formatBytes, formatCount, formatSpeed } from "../format/format";
import type { FrameContext, FrameProps } from "../frame/context";
import { Arrow, ProgressBar, Sticker } from "../frame/components";
import type { TaskPhase } from "../types/snapshot";
import { releaseArticle, serverLine } from "./content";

export const DOWNLOAD_PHASES: ReadonlyArray<[TaskPhase, string]> = [
  ["preparing", "Prepare the cart"],
  ["verifying", "Check every file"],
  ["downloading", "Download the pieces"],
  ["finalizing", "Pack it all up"],
];

export function panelHeading({ snapshot, derived }: Pick<FrameContext, "snapshot" | "derived">): string {
  const { task, game } = snapshot;
  if (derived.downloadShown) {
    if (!task) return "Taking a breather.";
    if (task.kind === "repair") return "Fixing the loose bits.";
    if (task.phase === "verifying") return "Checking every piece.";
    if (task.phase === "finalizing") return "Tying it all together.";
    return "Packing your cart.";
  }
  if (derived.otherError) return "Hit a bump in the road.";
  if (derived.offline) return "Lost the signal.";
  if (derived.maintenance) return "A little camp upkeep.";
  switch (game.status) {
    case "unavailable":
      return "Not on this machine. Yet.";
    case "checking":
      return "Getting things ready.";
    case "not_installed":
      return derived.shortOfSpace ? "Need a little more room." : "Make yourself at home.";
    case "update_available":
    case "update_required":
      return "Fresh stuff just landed.";
    default:
      return snapshot.lastInstall?.kind === "repair" ? "Good as new. Almost." : "All packed. All yours.";
  }
}

function panelArt({ snapshot, derived }: Pick<FrameContext, "snapshot" | "derived">): string {
  if (derived.downloadShown) return "./kit/frames/spot-loading-cart.svg";
  if (snapshot.error) return "./kit/frames/spot-server-down.svg";
  return "./kit/frames/spot-welcome-back.svg";
}

function progressLabel({ snapshot }: Pick<FrameContext, "snapshot">): string {
  const { task } = snapshot;
  if (!task) return "Download paused";
  if (task.kind === "repair") return "Checking game files";
  if (task.phase === "verifying") return "Verifying files";
  if (task.phase === "finalizing") return "Finalizing";
  return task.kind === "install" ? "Downloading game" : "Downloading update";
}

function SpaceWarning({ ctx }: FrameProps) {
  const { disk } = ctx.snapshot;
  if (!disk || !ctx.derived.shortOfSpace) return null;
  return (
    <p class="warning" role="alert">
      {`Free up another ${formatBytes(disk.requiredBytes - disk.freeBytes)} to get started.`}
    </p>
  );
}

function DownloadDetails({ ctx }: FrameProps) {
  const { snapshot, derived } = ctx;
  const { task, game } = snapshot;
  let amount = "";
  let speed = "Progress saved";
  if (task) {
    const p = task.progress;
    const downloadFigures = (task.phase === "downloading" || task.phase === "finalizing") && p.downloadTotal > 0;
    amount = downloadFigures
      ? `${formatBytes(p.downloadDone)} / ${formatBytes(p.downloadTotal)}`
      : `${formatBytes(p.bytesDone)} / ${formatBytes(p.bytesTotal)}`;
    speed = task.phase === "downloading" && (p.speedBps ?? 0) > 0 ? formatSpeed(p.speedBps ?? 0) : "";
  } else if (game.resume) {
    amount = `${formatBytes(game.resume.bytesDone)} / ${formatBytes(game.resume.bytesTotal)}`;
  }
  const current = DOWNLOAD_PHASES.findIndex(([phase]) => phase === (task ? task.phase : "downloading"));

  return (
    <div class="download-details">
      <div class="flex items-center justify-between">
        <span>{progressLabel(ctx)}</span>
        <span class="receipt-number">{`${derived.downloadPercent}%`}</span>
      </div>
      <ProgressBar value={derived.downloadPercent} label="Game download" />
      <div class="download-stats">
        <span>{amount}</span>
        <span>{speed}</span>
      </div>
      {/* Resuming asks for what the staged files still lack: refused when that does not fit. */}
      {task ? null : <SpaceWarning ctx={ctx} />}
      <ol class="phase-list" aria-label="Steps">
        {DOWNLOAD_PHASES.map(([phase, label], index) => {
          const state = current < 0 ? "" : index < current ? "complete" : index === current ? "current" : "";
          return (
            <li key={phase} class={state || undefined} aria-current={state === "current" ? "step" : undefined}>
              {label}
            </li>
          );
        })}
      </ol>
      {task ? null : (
        <button
          type="button"
          class="text-button discard-download"
          onClick={() => void ctx.runAction(launcherActions.cancel(true))}
        >
          Discard download
        </button>
      )}
    </div>
  );
}

function Fact({ name, value, error = false }: { name: string; value: string; error?: boolean }) {
  return (
    <div>
      <dt>{name}</dt>
      <dd class={error ? "error" : undefined}>{value}</dd>
    </div>
  );
}

function FactsAndNotes({ ctx }: FrameProps) {
  const { snapshot, derived } = ctx;
  const { game, disk, config } = snapshot;
  const version = derived.gameVersion ?? config?.release?.version ?? null;
  const note = releaseArticle(snapshot);
  const target = game.target;

  let filesValue = "Not installed";
  if (game.installed) filesValue = game.status === "ready" ? "All accounted for" : "Saved on this device";

  let unavailable = "";
  if (game.status === "unavailable") {
    unavailable =
      !snapshot.launcher.supported || config?.release?.hasBuild === false
        ? "This release has no build for your platform. Check back after the next update."
        : "Nothing has shipped on this channel yet. Check back soon.";
  }

  return (
    <>
      <dl class="game-facts">
        {version ? <Fact name={game.installed ? "Installed version" : "Game version"} value={version} /> : null}
        {derived.targetOffered && target ? (
          <>
            <Fact name="Download" value={formatBytes(target.downloadSize)} />
            {/* What the program asks for before it installs, as its refusal for space says it. */}
            <Fact name="Space needed" value={formatBytes(disk && disk.requiredBytes > 0 ? disk.requiredBytes : target.installSize)} />
            {disk ? <Fact name="Free space" value={formatBytes(disk.freeBytes)} error={derived.shortOfSpace} /> : null}
          </>
        ) : (
          <Fact name="Game files" value={filesValue} />
        )}
      </dl>
      {derived.targetOffered ? <SpaceWarning ctx={ctx} /> : null}
      {unavailable ? <p class="panel-note">{unavailable}</p> : null}
      {derived.otherError ? (
        <div class="panel-error">
          <p class="warning" role="alert">
            {derived.otherError.message}
          </p>
          <button type="button" class="text-button" onClick={() => ctx.openDialog("diagnostics")}>
            View error details
          </button>
        </div>
      ) : null}
      {game.status === "update_required" ? <p class="panel-note">Update before heading back to camp.</p> : null}
      {game.status === "update_available" ? (
        <p class="panel-note">An update is ready. You can still play this version.</p>
      ) : null}
      {game.status === "ready" && !derived.otherError && note ? (
        <div class="patch-note">
          <span class="pixel">LATEST DELIVERY</span>
          <strong>{note.title}</strong>
          <p>{note.body.join("\n")}</p>
          <button type="button" class="text-button" onClick={() => ctx.openArticle(note)}>
            Read patch notes <Arrow />
          </button>
        </div>
      ) : null}
    </>
  );
}

/** What state the game is in, with the facts that matter; its actions live in the dock. */
export function GamePanel({ ctx }: FrameProps) {
  const { derived } = ctx;
  const line = serverLine(ctx.snapshot);
  return (
    <aside class="game-panel k-cardboard" aria-label="Your game">
      <div class="panel-kicker">
        <Sticker name="rw-box-open" size={34} />
        <span class="pixel">YOUR GAME</span>
        <span class="version-stamp">{derived.channelLabel.toUpperCase()}</span>
      </div>
      <img class="panel-art" src={panelArt(ctx)} alt="" width={256} height={192} draggable={false} />
      <h2 class="hand-heading">{panelHeading(ctx)}</h2>
      {derived.downloadShown ? <DownloadDetails ctx={ctx} /> : <FactsAndNotes ctx={ctx} />}
      {line ? (
        <div class="panel-footer">
          <span class={line.online ? "status-dot" : "status-dot offline"} aria-hidden="true" />
          <span>{line.label}</span>
          {line.players !== null ? <span class="players">{`${formatCount(line.players)} players`}</span> : null}
        </div>
      ) : null}
    </aside>
  );
}
