import type { FrameProps } from "../frame/context";

/** The home view: hero, noticeboard and game panel. */
export function CampView(_props: FrameProps) {
  return (
    <div class="camp-layout">
      <section class="camp-feed" aria-label="Camp news" />
      <aside class="game-panel k-cardboard" />
    </div>
  );
}
