import { launcherActions } from "../bridge";
import type { FrameProps } from "../frame/context";
import { KitButton } from "../frame/components";
import { Modal } from "../frame/Modal";
import { buildDiagnosticsText, retryFor } from "./diagnostics";

/**
 * The crash notice hides while a dialog is open, so the details it opened return the focus to its
 * "Details" again, or, once the error is gone with the notice, to the dock.
 */
function focusAfterDetails(): HTMLElement | null {
  return (
    document.querySelector<HTMLElement>(".crash-notice .details-button") ??
    document.querySelector<HTMLElement>(".launch-dock .play-button:not(:disabled)") ??
    document.querySelector<HTMLElement>(".launch-dock button:not(:disabled)")
  );
}

/** Rendered only while the snapshot carries an error. */
export function DiagnosticsDialog({ ctx }: FrameProps) {
  const error = ctx.snapshot.error;
  if (!error) return null;
  const text = buildDiagnosticsText(error, ctx.snapshot);
  const retry = retryFor(error);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      ctx.showToast("Details copied.");
    } catch (failure) {
      console.warn("Could not copy launcher diagnostics", failure);
      ctx.showToast("Clipboard unavailable. Select the details and copy them.");
    }
  };
  return (
    <Modal title="WHAT WENT WRONG" close={ctx.closeDialog} wide returnFocus={focusAfterDetails}>
      <p class="intro">
        {error.action === "game" ? "The game closed unexpectedly. Its log can help track down the problem." : error.message}
      </p>
      <pre class="diagnostics-text" tabIndex={0} aria-label="Error details">
        {text}
      </pre>
      <div class="modal-actions">
        <div class="flex items-center diagnostics-links">
          <button type="button" class="text-button" onClick={() => void copy()}>
            Copy details
          </button>
          <button type="button" class="text-button" onClick={() => void ctx.runAction(launcherActions.openFolder("logs"))}>
            Open logs
          </button>
        </div>
        {retry ? (
          <KitButton
            kind="go"
            onClick={() => {
              ctx.closeDialog();
              void ctx.runAction(retry.command === "install" ? launcherActions.install() : launcherActions.repair());
            }}
          >
            {retry.label}
          </KitButton>
        ) : null}
      </div>
    </Modal>
  );
}
