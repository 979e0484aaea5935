import type { ComponentChildren, TargetedMouseEvent } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";

export function Sticker({ name, size = 28 }: { name: string; size?: number }) {
  return (
    <img
      class="sticker"
      src={`./kit/icons/${name}.svg`}
      width={size}
      height={size}
      alt=""
      draggable={false}
    />
  );
}

/** The trailing "↗" of a link text, which assistive technology should not read. */
export function Arrow() {
  return <span aria-hidden="true">↗</span>;
}

export function CloseGlyph() {
  return <span class="k-glyph k-g-close" aria-hidden="true" />;
}

export type KitButtonKind = "primary" | "secondary" | "go" | "danger";

export interface KitButtonProps {
  children: ComponentChildren;
  onClick?: (event: TargetedMouseEvent<HTMLButtonElement>) => void;
  kind?: KitButtonKind;
  disabled?: boolean;
  className?: string;
  type?: "button" | "submit";
}

export function KitButton({
  children,
  onClick,
  kind = "secondary",
  disabled = false,
  className = "",
  type = "button",
}: KitButtonProps) {
  const classes = ["k-btn", `k-btn--${kind}`, className].filter(Boolean).join(" ");
  return (
    <button type={type} class={classes} disabled={disabled} onClick={onClick}>
      {children}
    </button>
  );
}

/** The steps of the kit's bar move (its fill's width transition). */
const BAR_STEPS = 8;

export function ProgressBar({ value, label }: { value: number; label: string }) {
  const bar = useRef<HTMLSpanElement>(null);
  const last = useRef(value);
  // A new value restarts the fill's stepped move from wherever the running one has got to, and
  // the web view takes that from the last frame it drew: while a busy page draws few frames and
  // the values come ten a second, every move starts from further behind, and the bar trails its
  // own number by half its length. So the last value is put in place first, at once, and the move
  // to the new one starts from there: the bar is never more than one step behind its number.
  useLayoutEffect(() => {
    const from = last.current;
    last.current = value;
    const track = bar.current;
    const fill = track?.firstElementChild;
    if (!track || !(fill instanceof HTMLElement) || from === value) return;
    fill.style.transition = "none";
    // A move of less than a pixel a step draws no step of its own, yet the web view draws a frame
    // for each: during a download, ten values a second a pixel or two apart kept it drawing frames
    // all the time. Such a move is put in place at once; a longer one moves in its steps.
    const stepped = (Math.abs(value - from) / 100) * track.clientWidth >= BAR_STEPS;
    track.style.setProperty("--value", `${stepped ? from : value}%`);
    void getComputedStyle(fill).opacity;
    fill.style.removeProperty("transition");
    if (stepped) track.style.setProperty("--value", `${value}%`);
  }, [value]);
  // Set through the style object (CSSOM), which the page's policy allows; a style attribute in
  // markup would not be.
  return (
    <span
      ref={bar}
      class="k-bar k-bar--stamina download-bar"
      style={{ "--value": `${value}%` }}
      role="progressbar"
      aria-valuenow={value}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-label={label}
    >
      <span />
    </span>
  );
}
