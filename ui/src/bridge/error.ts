import { ERROR_KINDS, type ErrorKind } from "../types/snapshot";

/** The one failure record of the page: whatever crossed the bridge, in one shape. */
export interface UiError {
  kind: ErrorKind;
  code: string;
  message: string;
  details: string;
  retryable: boolean;
}

const KNOWN_KINDS: ReadonlySet<string> = new Set(ERROR_KINDS);

export function isErrorKind(value: unknown): value is ErrorKind {
  return typeof value === "string" && KNOWN_KINDS.has(value);
}

/**
 * Turns any rejection into a `UiError`. The program rejects with its error object; the shell
 * itself rejects with plain texts (unknown command, unreadable argument, refused permission),
 * which become `internal` errors carrying the text.
 */
export function normalizeError(value: unknown): UiError {
  if (typeof value === "object" && value !== null) {
    const record = value as Record<string, unknown>;
    if (typeof record.code === "string" && typeof record.message === "string") {
      return {
        kind: isErrorKind(record.kind) ? record.kind : "internal",
        code: record.code,
        message: record.message,
        details: typeof record.details === "string" ? record.details : "",
        retryable: record.retryable === true,
      };
    }
  }
  let message = "Unexpected error";
  if (value instanceof Error) message = value.message;
  else if (typeof value === "string") message = value;
  return { kind: "internal", code: "internal", message, details: "", retryable: false };
}

/** Builds a rejection value in the program's own error shape. */
export function uiError(
  kind: ErrorKind,
  code: string,
  message: string,
  retryable = false,
  details = "",
): UiError {
  return { kind, code, message, details, retryable };
}
