import type { FrameProps } from "../frame/context";

/** The toolbox: channel, repair, folders, preferences and the launcher's own update. */
export function SettingsView(_props: FrameProps) {
  return <section class="page-section" />;
}
