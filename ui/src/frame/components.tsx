import type { ComponentChildren, TargetedMouseEvent } from "preact";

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

export function ProgressBar({ value, label }: { value: number; label: string }) {
  // Set through the style object (CSSOM), which the page's policy allows; a style attribute in
  // markup would not be.
  return (
    <span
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
