import { refreshSnapshot } from "../bridge";
import type { FrameProps } from "./context";
import { Sticker } from "./components";

export function ConnectionBanner({ ctx }: FrameProps) {
  const { snapshot, derived } = ctx;
  if (!derived.banner) return null;

  const offline = derived.banner === "offline";
  const heading = offline ? "The tin-can phone went quiet." : "The camp is getting a little TLC.";
  let line: string;
  if (!offline) {
    line = derived.maintenance?.message ?? "Servers are down for maintenance. Your stuff is safe.";
  } else if (snapshot.config) {
    line = "Cannot reach the servers. Showing the last saved information.";
  } else {
    line = "Cannot reach the servers. Connect to the internet to get started.";
  }

  const checkAgain = () => {
    void ctx.runAction(refreshSnapshot()).then((result) => {
      if (!result.ok) return;
      const fresh = result.value;
      if (fresh.sync.offline) ctx.showToast("Still can't reach the servers.");
      else if (fresh.config?.maintenance.active) ctx.showToast("Still tidying up. Check back soon.");
      else ctx.showToast("Connection restored.");
    });
  };

  return (
    <div class="connection-banner" role="status">
      <Sticker name={offline ? "ui-error" : "claw-hammer"} />
      <div class="connection-banner-text">
        <strong>{heading}</strong>
        <span>{line}</span>
      </div>
      <button type="button" class="text-button" disabled={snapshot.sync.loading} onClick={checkAgain}>
        Check again
      </button>
    </div>
  );
}
