import { launcherActions } from "../bridge";
import { formatBytes } from "../format/format";
import { closeWindow } from "../prefs/window";
import type { FrameProps } from "./context";
import { KitButton, ProgressBar, Sticker } from "./components";
import { launcherPercent } from "./derived";
import { Modal } from "./Modal";

const noClose = () => {};

export function LauncherRequiredDialog({ ctx }: FrameProps) {
  const { update } = ctx.snapshot.launcher;
  const version = update.version ?? ctx.snapshot.config?.minLauncherVersion ?? null;
  const who = version ? `Launcher ${version}` : "A newer launcher";
  const working = update.status === "downloading" || update.status === "installing";
  const percent = launcherPercent(update);
  const amount = update.totalBytes
    ? `${formatBytes(update.downloadedBytes)} of ${formatBytes(update.totalBytes)}`
    : formatBytes(update.downloadedBytes);

  let buttonLabel = "Update launcher";
  if (update.status === "ready") buttonLabel = "Restart to update";
  else if (update.status === "error") buttonLabel = "Retry update";

  return (
    <Modal title="A QUICK PIT STOP." close={noClose} blocking>
      <div class="launcher-required">
        <Sticker name="rw-toolbox" size={92} />
        <h3>Fresh tools before you head out.</h3>
        <p>{`${who} is required to keep playing. Your game files and accounts stay put.`}</p>
        {working ? (
          <>
            <ProgressBar value={percent} label="Launcher update" />
            <span class="receipt-number">{`${percent}% / ${amount}`}</span>
          </>
        ) : (
          <>
            {update.status === "error" ? (
              <p class="warning" role="alert">
                {update.error || "The download lost its connection. Try again to pick up where it stopped."}
              </p>
            ) : null}
            <KitButton
              kind="go"
              disabled={update.status === "checking"}
              onClick={() => void ctx.runAction(launcherActions.installLauncherUpdate())}
            >
              {buttonLabel}
            </KitButton>
          </>
        )}
        <button type="button" class="text-button" onClick={closeWindow}>
          Quit launcher
        </button>
      </div>
    </Modal>
  );
}
