// The program's error rows, as `qcore catalogue` prints them into ui/shared/catalogue.json (a test
// of the program keeps that copy current): the preview refuses with the program's own kind, code,
// message and retry flag, never with a copy of its own.
import shared from "../../shared/catalogue.json";
import type { UiError } from "../bridge/error";
import type { ErrorKind } from "../types/snapshot";

type Catalogues = typeof shared.catalogues;

interface Row {
  code: string;
  kind: string;
  retryable: boolean;
  message: string;
}

/** The row's error, each "{}" of its message filled in order with `values`. */
export function rowError<C extends keyof Catalogues>(
  catalogue: C,
  key: keyof Catalogues[C] & string,
  values: readonly string[] = [],
  details = "",
): UiError {
  const row = (shared.catalogues[catalogue] as Record<string, Row>)[key]!;
  let next = 0;
  const message = row.message.replace(/\{\}/g, () => values[next++] ?? "");
  return { kind: row.kind as ErrorKind, code: row.code, message, details, retryable: row.retryable };
}

/** An outside value in a message, quoted as the program quotes it. */
export function quoted(value: string): string {
  return JSON.stringify(value);
}
