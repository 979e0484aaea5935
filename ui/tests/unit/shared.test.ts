// What the page shares with the program, compared with what the program itself prints
// (`qcore catalogue` and `qcore snapshot-sample`, committed in ui/shared/ and checked against the
// program by its own tests): the error kinds, and every key of the snapshot document.
import { fileURLToPath } from "node:url";
import { API, SymbolFlags, TypeFlags, type Type, type TypeReference } from "typescript/unstable/sync";
import { describe, expect, it } from "vitest";
import { ERROR_KINDS } from "../../src/types/snapshot";
import catalogue from "../../shared/catalogue.json";
import sample from "../../shared/snapshot-sample.json";

const UI_DIR = fileURLToPath(new URL("../..", import.meta.url));
const SNAPSHOT_TYPES = fileURLToPath(new URL("../../src/types/snapshot.ts", import.meta.url));
// The type checker is a process of its own that loads the page's project: on a small, busy
// machine that takes longer than a test is given by default.
const TYPE_CHECKER_LIMIT_MS = 60_000;

const join = (path: string, key: string) => (path === "" ? key : `${path}.${key}`);

/** Every key path of a JSON value ("game.target.seq"); array elements share their array's path. */
function documentPaths(value: unknown, path = "", into = new Set<string>()): Set<string> {
  if (Array.isArray(value)) {
    for (const item of value) documentPaths(item, path, into);
  } else if (typeof value === "object" && value !== null) {
    for (const [key, member] of Object.entries(value)) {
      into.add(join(path, key));
      documentPaths(member, join(path, key), into);
    }
  }
  return into;
}

/** The paths of values that show no keys below them: null, or an empty list. */
function emptyPaths(value: unknown, path = ""): string[] {
  if (value === null || (Array.isArray(value) && value.length === 0)) return [path];
  if (Array.isArray(value)) return value.flatMap((item) => emptyPaths(item, path));
  if (typeof value === "object") {
    return Object.entries(value).flatMap(([key, member]) => emptyPaths(member, join(path, key)));
  }
  return [];
}

/** Every key path of the page's `LauncherSnapshot` type, as the type checker reads it. */
function typePaths(): Set<string> {
  const api = new API({ cwd: UI_DIR });
  try {
    const project = api.updateSnapshot({ openProjects: ["tsconfig.json"] }).getProjects()[0]!;
    const { checker } = project;
    const symbol = checker.resolveName("LauncherSnapshot", SymbolFlags.Interface, {
      document: SNAPSHOT_TYPES,
      position: 0,
    });
    if (!symbol) throw new Error("no LauncherSnapshot in src/types/snapshot.ts");
    const paths = new Set<string>();
    const walk = (type: Type, prefix: string, depth: number) => {
      if (depth > 8) throw new Error(`the snapshot type nests deeper than its document at ${prefix}`);
      for (const property of checker.getPropertiesOfType(type)) {
        const path = join(prefix, property.name);
        paths.add(path);
        let inner = checker.getNonNullableType(checker.getTypeOfSymbol(property)!)!;
        if (checker.isArrayType(inner)) inner = checker.getTypeArguments(inner as TypeReference)[0]!;
        if (inner.flags & TypeFlags.Object) walk(inner, path, depth + 1);
      }
    };
    walk(checker.getDeclaredTypeOfSymbol(symbol), "", 0);
    return paths;
  } finally {
    api.close();
  }
}

describe("the page and the program agree", () => {
  it("on the error kinds, in the program's order", () => {
    expect(ERROR_KINDS).toEqual(catalogue.kinds);
  });

  it("the program's sample snapshot has a value at every key, so that every key shows", () => {
    expect(emptyPaths(sample)).toEqual([]);
  });

  it("on every key of the snapshot document", () => {
    const inDocument = documentPaths(sample);
    const inType = typePaths();
    expect({
      missingFromType: [...inDocument].filter((path) => !inType.has(path)),
      missingFromDocument: [...inType].filter((path) => !inDocument.has(path)),
    }).toEqual({ missingFromType: [], missingFromDocument: [] });
  }, TYPE_CHECKER_LIMIT_MS);
});
