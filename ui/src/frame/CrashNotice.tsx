import { launcherActions } from "../bridge";
import type { FrameProps } from "./context";
import { Sticker } from "./components";

export function CrashNotice({ ctx }: FrameProps) {
  const crash = ctx.derived.crashError;
  if (!crash || ctx.dialog !== null) return null;
  return (
    <div class="crash-notice k-cardboard" role="alert">
      <Sticker name="ui-error" size={34} />
      <div class="crash-notice-text">
        <strong>That game stopped unexpectedly.</strong>
        <small>
          {ctx.snapshot.instances.length > 0 ? "Your other games are still running." : "The instance log has the details."}
        </small>
      </div>
      <div class="crash-notice-actions">
        <button type="button" class="text-button details-button" onClick={() => ctx.openDialog("diagnostics")}>
          Details
        </button>
        <button
          type="button"
          class="text-button"
          aria-label="Dismiss crash"
          onClick={() => void ctx.runAction(launcherActions.dismissError(crash.id))}
        >
          Close
        </button>
      </div>
    </div>
  );
}
