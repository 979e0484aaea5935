import { describe, expect, it } from "vitest";
import {
  capitalize,
  formatBytes,
  formatCount,
  formatEta,
  formatRelativeTime,
  formatShortDate,
  formatSpeed,
  isNewerVersion,
  joinParts,
  toPercent,
} from "../../src/format/format";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [-5, "0 B"],
    [Number.NaN, "0 B"],
    [Number.POSITIVE_INFINITY, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [102_400, "100 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1.0 MB"],
    [1024 ** 3 * 2.8, "2.8 GB"],
    [1024 ** 4 * 2000, "2000 TB"],
  ])("%s bytes read %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it("takes its number of decimals", () => {
    expect(formatBytes(1536, 2)).toBe("1.50 KB");
    expect(formatBytes(1536, 0)).toBe("2 KB");
  });

  it("speeds are bytes per second", () => {
    expect(formatSpeed(1536)).toBe("1.5 KB/s");
  });
});

describe("toPercent", () => {
  it.each([
    [0, 0],
    [0.5, 50],
    [0.999, 99],
    [1, 100],
    [1.7, 100],
    [-0.2, 0],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
  ])("%s gives %s", (fraction, percent) => {
    expect(toPercent(fraction)).toBe(percent);
  });
});

describe("formatEta", () => {
  it.each([
    [0, "1 second"],
    [0.2, "1 second"],
    [59.4, "59 seconds"],
    [59.5, "1 minute"],
    [89, "1 minute"],
    [90, "2 minutes"],
    [3570, "1 hour"],
    [3600, "1 hour"],
    [5400, "2 hours"],
    [-1, ""],
    [Number.NaN, ""],
    [null, ""],
    [undefined, ""],
  ])("%s seconds read %j", (seconds, text) => {
    expect(formatEta(seconds)).toBe(text);
  });
});

describe("dates", () => {
  const now = new Date(2026, 10, 3, 12, 0, 0).getTime();

  it("short dates are the local day and month, upper-cased", () => {
    expect(formatShortDate(now)).toBe("03 NOV");
    expect(formatShortDate(new Date(2026, 0, 9, 23, 59).toISOString())).toBe("09 JAN");
    expect(formatShortDate("not a date")).toBe("");
    expect(formatShortDate(null)).toBe("");
    expect(formatShortDate("")).toBe("");
  });

  it("short dates read as the en-GB formatter writes them, every month and both ends of one", () => {
    const reference = new Intl.DateTimeFormat("en-GB", { day: "2-digit", month: "short" });
    const expected = (date: Date) => {
      const parts = reference.formatToParts(date);
      const part = (type: string) => parts.find((p) => p.type === type)?.value ?? "";
      return `${part("day")} ${part("month")}`.toUpperCase();
    };
    for (let month = 0; month < 12; month++) {
      for (const date of [new Date(2027, month, 1, 0, 0), new Date(2027, month + 1, 0, 23, 59, 59)]) {
        expect(formatShortDate(date.getTime())).toBe(expected(date));
      }
    }
  });

  it.each([
    [now - 90_000, "1 minute ago"],
    [now - 30_000, "now"],
    [now + 30_000, "now"],
    [now - 36 * 3_600_000, "yesterday"],
    [now - 400 * 86_400_000, "last year"],
    [now + 3 * 3_600_000, "in 3 hours"],
    [now - 5 * 60_000, "5 minutes ago"],
    [now - 8 * 86_400_000, "last week"],
    [now + 31 * 86_400_000, "next month"],
  ])("%s relative to now reads %s", (date, text) => {
    expect(formatRelativeTime(date, now)).toBe(text);
  });

  it("relative time of nothing or nonsense is empty", () => {
    expect(formatRelativeTime(null, now)).toBe("");
    expect(formatRelativeTime("yesterday-ish", now)).toBe("");
  });
});

describe("isNewerVersion", () => {
  it.each([
    ["0.2.0", "0.1.9", true],
    ["1.0.0", "1.0.0-beta.1", true],
    ["1.0.0-beta.2", "1.0.0", false],
    ["1.0.0-beta.10", "1.0.0-beta.9", true],
    ["1.0.0-beta.9", "1.0.0-beta.10", false],
    ["1.2", "1.2.0", false],
    ["1.2.1", "1.2", true],
    ["1.0.0+build5", "1.0.0", false],
    ["", "1.0.0", false],
    ["x.1", "1.0", false],
    ["1.0", "x.1", false],
    ["0x10.0.0", "1.0.0", false],
    ["1.3.1", "1.3.0", true],
    ["1.3.0", "1.3.0", false],
    ["10.0.0", "9.9.9", true],
  ])("%s over %s is %s", (a, b, newer) => {
    expect(isNewerVersion(a, b)).toBe(newer);
  });

  it("a missing version is never newer", () => {
    expect(isNewerVersion(null, "1.0.0")).toBe(false);
    expect(isNewerVersion(undefined, "1.0.0")).toBe(false);
  });
});

describe("small texts", () => {
  it("joins the non-empty parts", () => {
    expect(joinParts("New delivery", "")).toBe("New delivery");
    expect(joinParts("Live channel", "v0.14.3")).toBe("Live channel / v0.14.3");
    expect(joinParts("", null, undefined)).toBe("");
  });

  it("capitalises the first character only", () => {
    expect(capitalize("beta")).toBe("Beta");
    expect(capitalize("")).toBe("");
    expect(capitalize("live channel")).toBe("Live channel");
  });

  it("groups player counts as in the United States", () => {
    expect(formatCount(1284)).toBe("1,284");
    const reference = new Intl.NumberFormat("en-US");
    const counts = [0, -0, 7, 12, 999, 1000, 1284, 12_345, 999_999, 1_000_000, 123_456_789, -1, -1234, -1_000_000];
    for (const count of [...counts, Number.MAX_SAFE_INTEGER, -Number.MAX_SAFE_INTEGER, 2 ** 60, 1.5, -0.25, NaN, Infinity]) {
      expect(formatCount(count), String(count)).toBe(reference.format(count));
    }
  });
});
