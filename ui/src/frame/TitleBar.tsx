import type { TargetedMouseEvent } from "preact";
import { closeWindow, dragRegionDoubleClick, minimizeWindow, startWindowDrag } from "../prefs/window";
import { CloseGlyph, Sticker } from "./components";

const INTERACTIVE = "button, a, input, select, textarea, [role='button']";

export interface TitleBarProps {
  maximized: boolean;
  toggleMaximized: () => void;
  goHome: () => void;
}

export function TitleBar({ maximized, toggleMaximized, goHome }: TitleBarProps) {
  // The whole bar, its non-interactive contents included, is the window's drag region: the
  // window has no system decorations.
  const onMouseDown = (event: TargetedMouseEvent<HTMLElement>) => {
    if (event.button !== 0) return;
    if ((event.target as Element).closest(INTERACTIVE)) return;
    if (event.detail === 2) dragRegionDoubleClick(toggleMaximized);
    else startWindowDrag();
  };

  return (
    <header class="titlebar k-signboard" data-drag-region="deep" onMouseDown={onMouseDown}>
      <button type="button" class="brand" aria-label="Quarnelith home" onClick={goHome}>
        <Sticker name="can" size={36} />
        <span class="k-sign k-sign--24">QUARNELITH</span>
      </button>
      <span class="titlebar-sub">a place for the rest of us</span>
      <div class="window-controls">
        <button type="button" class="window-button window-minimize" aria-label="Minimize" title="Minimize" onClick={minimizeWindow}>
          <span class="window-glyph" aria-hidden="true" />
        </button>
        <button
          type="button"
          class="window-button window-maximize"
          aria-label={maximized ? "Restore window" : "Maximize"}
          title={maximized ? "Restore window" : "Maximize"}
          onClick={toggleMaximized}
        >
          <span class="window-glyph" aria-hidden="true" />
        </button>
        <button type="button" class="window-button window-close" aria-label="Close launcher" title="Close launcher" onClick={closeWindow}>
          <CloseGlyph />
        </button>
      </div>
    </header>
  );
}
