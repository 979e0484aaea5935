/**
 * Structural merge that keeps the old value wherever the content is unchanged, so views that
 * depend only on unchanged parts see the same objects and need not redraw.
 */
export function mergeSnapshot<T>(oldValue: T, newValue: T): T {
  if (Object.is(oldValue, newValue)) return oldValue;
  if (Array.isArray(oldValue) && Array.isArray(newValue)) {
    return mergeArray(oldValue, newValue) as T;
  }
  if (isPlainObject(oldValue) && isPlainObject(newValue)) {
    return mergeObject(oldValue, newValue) as T;
  }
  return newValue;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function mergeArray(oldArray: unknown[], newArray: unknown[]): unknown[] {
  let same = oldArray.length === newArray.length;
  const merged = newArray.map((item, index) => {
    if (index >= oldArray.length) return item;
    const value = mergeSnapshot(oldArray[index], item);
    if (!Object.is(value, oldArray[index])) same = false;
    return value;
  });
  return same ? oldArray : merged;
}

function mergeObject(
  oldObject: Record<string, unknown>,
  newObject: Record<string, unknown>,
): Record<string, unknown> {
  const keys = Object.keys(newObject);
  let same = keys.length === Object.keys(oldObject).length;
  const merged: Record<string, unknown> = {};
  for (const key of keys) {
    const oldChild = Object.hasOwn(oldObject, key) ? oldObject[key] : undefined;
    const value = Object.hasOwn(oldObject, key) ? mergeSnapshot(oldChild, newObject[key]) : newObject[key];
    if (!Object.hasOwn(oldObject, key) || !Object.is(value, oldChild)) same = false;
    merged[key] = value;
  }
  return same ? oldObject : merged;
}
