// One English style for every size, speed, time and version the page shows. Dates are shown in
// the user's local time zone.

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

export function formatBytes(bytes: number, digits = 1): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 B";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  // The unit is chosen before rounding, so 1,048,575 bytes read 1024 KB rather than 1.0 MB.
  const decimals = unit === 0 || value >= 100 ? 0 : digits;
  return `${value.toFixed(decimals)} ${BYTE_UNITS[unit]}`;
}

export function formatSpeed(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond)}/s`;
}

export function toPercent(fraction: number): number {
  const value = Number.isFinite(fraction) ? Math.min(1, Math.max(0, fraction)) : 0;
  return Math.floor(value * 100);
}

function counted(count: number, unit: string): string {
  return `${count} ${unit}${count === 1 ? "" : "s"}`;
}

export function formatEta(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return "";
  const secs = Math.max(1, Math.round(seconds));
  if (secs < 60) return counted(secs, "second");
  const minutes = Math.round(secs / 60);
  if (minutes < 60) return counted(minutes, "minute");
  return counted(Math.round(minutes / 60), "hour");
}

export type DateInput = string | number | null | undefined;

function toDate(date: DateInput): Date | null {
  if (date === null || date === undefined || date === "") return null;
  const parsed = new Date(date);
  return Number.isNaN(parsed.getTime()) ? null : parsed;
}

/**
 * Made on first use. The first `Intl` object a page builds loads the ICU data, 10-25 ms in the
 * program's web view, and a formatter built as its module loads makes the window wait for that.
 */
function onFirstUse<T>(make: () => T): () => T {
  let made: T | undefined;
  return () => (made ??= make());
}

/** The month names of `Intl.DateTimeFormat("en-GB", { month: "short" })`, without building it. */
const SHORT_MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sept", "Oct", "Nov", "Dec"] as const;

/** The local day, two digits, and the short month, upper-cased: "03 NOV". */
export function formatShortDate(date: DateInput): string {
  const parsed = toDate(date);
  if (!parsed) return "";
  const day = String(parsed.getDate()).padStart(2, "0");
  return `${day} ${SHORT_MONTHS[parsed.getMonth()]}`.toUpperCase();
}

const relative = onFirstUse(() => new Intl.RelativeTimeFormat("en", { numeric: "auto" }));

const RELATIVE_UNITS: ReadonlyArray<[Intl.RelativeTimeFormatUnit, number]> = [
  ["year", 31_536_000],
  ["month", 2_592_000],
  ["week", 604_800],
  ["day", 86_400],
  ["hour", 3_600],
  ["minute", 60],
];

export function formatRelativeTime(date: DateInput, now: number | Date = Date.now()): string {
  const parsed = toDate(date);
  if (!parsed) return "";
  const nowMs = typeof now === "number" ? now : now.getTime();
  const diff = Math.round((parsed.getTime() - nowMs) / 1000);
  for (const [unit, size] of RELATIVE_UNITS) {
    if (Math.abs(diff) >= size) return relative().format(Math.trunc(diff / size), unit);
  }
  return relative().format(0, "second");
}

interface ParsedVersion {
  core: number[];
  pre: string;
}

function parseVersion(text: string): ParsedVersion {
  const withoutBuild = text.split("+", 1)[0] ?? "";
  const dash = withoutBuild.indexOf("-");
  const core = dash < 0 ? withoutBuild : withoutBuild.slice(0, dash);
  const pre = dash < 0 ? "" : withoutBuild.slice(dash + 1);
  // Only plain digit runs are numbers here: Number() would also take "", " 1", "0x10" and "1e2".
  return { core: core.split(".").map((part) => (/^\d+$/.test(part) ? Number(part) : Number.NaN)), pre };
}

const preReleaseOrder = onFirstUse(() => new Intl.Collator("en", { numeric: true }));

/** True when `a` is strictly newer than `b`; a version that does not parse is never newer. */
export function isNewerVersion(a: string | null | undefined, b: string | null | undefined): boolean {
  if (!a) return false;
  const left = parseVersion(a);
  const right = parseVersion(b ?? "");
  for (let i = 0; i < 3; i += 1) {
    const diff = (left.core[i] ?? 0) - (right.core[i] ?? 0);
    if (Number.isNaN(diff)) return false;
    if (diff !== 0) return diff > 0;
  }
  if (left.pre === right.pre) return false;
  if (left.pre === "") return true;
  if (right.pre === "") return false;
  return preReleaseOrder().compare(left.pre, right.pre) > 0;
}

export function joinParts(...texts: Array<string | null | undefined>): string {
  return texts.filter((text): text is string => typeof text === "string" && text !== "").join(" / ");
}

export function capitalize(text: string): string {
  return text === "" ? "" : text.charAt(0).toUpperCase() + text.slice(1);
}

const playerCount = onFirstUse(() => new Intl.NumberFormat("en-US"));

/** A count with en-US digit grouping ("1,284"); whole numbers are grouped here, without `Intl`. */
export function formatCount(count: number): string {
  if (!Number.isSafeInteger(count) || Object.is(count, -0)) return playerCount().format(count);
  return String(count).replace(/\B(?=(\d{3})+$)/g, ",");
}
