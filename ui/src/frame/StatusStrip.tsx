import type { FrameProps } from "./context";

export function StatusStrip({ ctx }: FrameProps) {
  const { snapshot, derived } = ctx;
  let right = `Launcher ${snapshot.launcher.version}`;
  if (derived.taskRunning) right = "Close to keep downloading in the tray";
  else if (snapshot.instances.length > 0) right = "Your games keep running when the launcher closes";
  return (
    <div class="status-strip">
      <span class="status-left">
        QUARNELITH <span class="status-divider">/</span> {derived.channelLabel.toUpperCase()}
      </span>
      <span class="status-right">
        {right} <span class="status-bolt" aria-hidden="true" />
      </span>
    </div>
  );
}
